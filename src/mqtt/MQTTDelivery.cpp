/*
 * Turns received messages into cache tag values. CMQTTDelivery asks the item registry which items
 * take a topic and lets each item decode the payload per tag reference. It hands the values
 * through CMQTTTagCallbacks, which looks up the cache section and the tag again on every call.
 * Decode failures and last-will messages go back to the subscriptions object, which marks items
 * bad or subscribes them again.
 */
#include "mqtt/MQTTDelivery.h"

#include "mqtt/MQTTSubscriptions.h"

#include <mutex>
#include <new>

void CMQTTTagCallbacks::SendCallBack(const std::string& address, HVALUE value)
{
    if (address.empty())
    {
        Log(Logger(), LOG_DRIVER, "SendCallBack: empty address");
        return;
    }
    const TIOPtr<IIOCacheSection> section = m_cache.CacheSection();
    // With no open section the value is dropped without a log line.
    if (!section)
        return;
    IIOCacheTag* found = nullptr;
    const HRESULT hr = section->FindTag(address.c_str(), &found);
    if (FAILED(hr) || found == nullptr)
    {
        Log(Logger(), LOG_DRIVER, "SendCallBack: failed to get tag '%s'(%08X)", address.c_str(),
            static_cast<unsigned>(hr));
        return;
    }
    TIOPtr<IIOCacheTag> tag;
    // Attach adopts the pointer FindTag filled in, so the tag is released when `tag` goes out of
    // scope.
    tag.Attach(found);
    tag->UpdateValues(value, 0);
}

bool CMQTTTagCallbacks::SendNoValue(CMQTTItem& item, uint8_t quality)
{
    const TIOPtr<IIOCacheSection> section = m_cache.CacheSection();
    // One empty value, carrying the quality and the current time, serves every reference. If it
    // cannot be created, addresses are still checked but no tag is updated.
    CValue empty = CValue::Create();
    if (empty)
    {
        hvSetQuality(empty.Get(), quality);
        hvSetTimestamp(empty.Get(), hvNow());
    }
    for (CMQTTTagReference* reference : item.References())
    {
        if (reference->address.empty())
        {
            Log(Logger(), LOG_DRIVER, "Error: Callback Reference String is Empty!");
            // Tags of earlier references have already been updated by this point.
            return false;
        }
        IIOCacheTag* found = nullptr;
        if (section && empty && SUCCEEDED(section->FindTag(reference->address.c_str(), &found)) && found)
        {
            TIOPtr<IIOCacheTag> tag;
            tag.Attach(found);
            tag->UpdateValues(empty.Get(), 0);
        }
    }
    return true;
}

CMQTTDelivery::CMQTTDelivery(CMQTTItemRegistry& items, CMQTTTagCallbacks& tags,
                             CMQTTSubscriptions& subscriptions, SMQTTDeliverySettings settings)
    : m_items(items), m_tags(tags), m_subscriptions(subscriptions), m_settings(std::move(settings))
{
}

void CMQTTDelivery::OnPublish(const std::string& topic, std::string_view payload, bool retain)
try
{
    IIOLogger* logger = m_tags.Logger();
    // A bad_alloc thrown anywhere, even halfway through the receivers, ends the delivery and skips
    // the last-will rule.
    const std::vector<CMQTTItem*> receivers = m_items.Receivers(topic);
    if (receivers.empty())
        Log(logger, LOG_DRIVER, "Item %s does not exist!", topic.c_str());
    for (CMQTTItem* item : receivers)
    {
        Log(logger, LOG_DRIVER, "Parsing from %s..", topic.c_str());
        Log(logger, LOG_DRIVER, "Msg: %.*s", int(payload.size()), payload.data());
        OnMessage(*item, topic, payload, retain);
    }
    ApplyLastWill(topic, payload);
}
catch (const std::bad_alloc&)
{
    Log(m_tags.Logger(), LOG_DRIVER, "Out of Memory!");
}

void CMQTTDelivery::OnMessage(CMQTTItem& item, const std::string& topic, std::string_view payload,
                              bool retain)
{
    item.OnData();
    CValue topicText = CValue::Create();
    CValue retainFlag = CValue::Create();
    // The topic and retain values are built once per message. If any step fails, values still go
    // out, only without these two properties.
    const bool sourceKnown = topicText && retainFlag &&
                             hvSetTextN(topicText.Get(), topic.data(), topic.size()) &&
                             hvSetI32(retainFlag.Get(), retain ? 1 : 0);
    for (CMQTTTagReference* reference : item.References())
    {
        const CValue value = item.Decode(*reference, payload, m_settings.applyLocalTZ);
        if (!value)
        {
            // Only a template reference's failure marks the item bad; other failures are skipped
            // quietly.
            if (reference->Template())
                m_subscriptions.MarkItemBad(item, MQTT_BAD_CONNECTION);
            continue;
        }
        if (sourceKnown)
        {
            // The value is the reference's current one too: it changes under the item's lock.
            std::lock_guard guard(item.Lock());
            hvSetProperty(value.Get(), MQTT_TOPIC_PROPERTY, topicText.Get());
            hvSetProperty(value.Get(), MQTT_RETAIN_PROPERTY, retainFlag.Get());
        }
        m_tags.SendCallBack(reference->address, value.Get());
        item.ClearBad();
        // The payload is compared exactly with the configured will message. For each delivered
        // reference, a true result from ReleaseLastWill subscribes the item's topic again.
        const bool stillWill = payload == m_settings.willMessage;
        if (item.ReleaseLastWill(stillWill))
            m_subscriptions.Resubscribe(item.Topic());
    }
}

void CMQTTDelivery::ApplyLastWill(const std::string& topic, std::string_view payload)
{
    if (!m_settings.useLastWillForQuality || payload != m_settings.willMessage)
        return;
    for (CMQTTItem* item : m_items.Items())
    {
        // This is a plain string prefix, not a topic-level match, so a will on "plant/1" also
        // marks "plant/10". Only the exact topic becomes the last-will holder.
        if (!item->Topic().starts_with(topic))
            continue;
        m_subscriptions.MarkItemBad(*item, MQTT_BAD_LAST_WILL);
        if (item->Topic() == topic)
            item->SetLastWillHolder();
    }
}
