#include "mqtt/MQTTSubscriptions.h"

#include "mqtt/MQTTTemplate.h"
#include "platform/Event.h"
#include "platform/Text.h"

#include <algorithm>
#include <new>

namespace
{
// The items a JSON-array item string names, or the item string itself.
HRESULT PlainItems(const std::string& address, std::vector<std::string>& items)
{
    const HRESULT hr = MQTTSplitArrayItem(address, items);
    if (hr == S_FALSE)
        items.assign(1, address);
    return FAILED(hr) ? hr : S_OK;
}

// The topic field of a plain item; the deadband clauses are cut whether or not they are valid.
std::string TopicOf(const std::string& item)
{
    std::string prepared = item;
    MQTTPrepareItem(prepared, nullptr);
    return SplitFields(prepared).front();
}
} // namespace

CMQTTSubscriptions::CMQTTSubscriptions(CMQTTItemRegistry& items, IMQTTSubscribeSender& sender,
                                       CMQTTTagCallbacks& tags, CMQTTTemplateRegistry& templates,
                                       IMQTTSubscriptionHost& host, SMQTTSubscriptionSettings settings)
    : m_items(items), m_sender(sender), m_tags(tags), m_templates(templates), m_host(host),
      m_settings(settings)
{
}

HRESULT CMQTTSubscriptions::OutOfMemory()
{
    Log(Logger(), LOG_DRIVER, "Out of Memory!");
    return E_OUTOFMEMORY;
}

HRESULT CMQTTSubscriptions::OnTagAdded(const SCacheTagAddress& tag)
try
{
    std::vector<std::string> items;
    if (FAILED(PlainItems(tag.item, items)))
    {
        Log(Logger(), LOG_DRIVER, "Error: Invalid Item format = %s!", tag.item.c_str());
        return E_FAIL;
    }
    for (const std::string& item : items)
    {
        const HRESULT hr = ParseEnterItem(tag, item);
        if (FAILED(hr))
        {
            Log(Logger(), LOG_DRIVER, "Error: Invalid Item format = %s!", item.c_str());
            return hr;
        }
    }
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return OutOfMemory();
}

HRESULT CMQTTSubscriptions::ParseEnterItem(const SCacheTagAddress& tag, const std::string& itemText)
{
    std::string prepared = itemText;
    MQTTPrepareItem(prepared, nullptr);
    const std::vector<std::string> fields = SplitFields(prepared);
    if (MQTTIsReservedItem(fields[0]))
        return S_OK;
    // One invalid filter in a SUBSCRIBE makes the broker drop the session, and with it every
    // valid topic of the batch: such a tag never enters.
    if (const char* invalid = MQTTCheckItemTopic(fields[0]))
    {
        Log(Logger(), LOG_DRIVER, "Error: Invalid topic filter '%s': %s", fields[0].c_str(), invalid);
        return IO_E_INVALID_ITEM;
    }

    CMQTTItem* item = m_items.FindOrCreate(fields[0], m_host.Now());
    if (item == nullptr)
    {
        Log(Logger(), LOG_DRIVER, "Error: Out of memory on ParseEnterItem!");
        return E_OUTOFMEMORY;
    }
    const std::string templateName = fields.size() > 1 ? fields[1] : std::string();
    const std::string filter = fields.size() > 2 ? fields[2] : std::string();
    CMQTTTemplate* tmpl = fields.size() > 1 ? m_templates.Find(templateName) : nullptr;
    const HRESULT added = item->AddReference(tag.item, templateName, filter, tmpl, Logger());
    if (added == E_OUTOFMEMORY)
        return E_OUTOFMEMORY;
    // Such a tag still decodes, as a plain number or text; the line lets an operator see the
    // misspelt name. A duplicate reference was reported when it first entered.
    if (added == S_OK && tmpl == nullptr && !templateName.empty())
        Log(Logger(), LOG_DRIVER, "Template %s not found for item %s", templateName.c_str(),
            tag.item.c_str());
    item->Enter(tag.item, tag.size);
    return S_OK;
}

HRESULT CMQTTSubscriptions::OnTagRemoved(const SCacheTagAddress& tag)
try
{
    // Mirrors OnTagAdded item for item, JSON arrays included, so every entry is undone.
    std::vector<std::string> items;
    if (FAILED(PlainItems(tag.item, items)))
        return E_FAIL;
    HRESULT result = S_OK;
    for (const std::string& itemText : items)
    {
        const std::string topic = TopicOf(itemText);
        if (MQTTIsReservedItem(topic) || topic.empty())
            continue;
        CMQTTItem* item = m_items.Find(topic);
        if (item)
            item->Leave();
        else
            result = E_FAIL;
    }
    return result;
}
catch (const std::bad_alloc&)
{
    return OutOfMemory();
}

uint32_t CMQTTSubscriptions::SubscriptionPass()
try
{
    const uint32_t now = m_host.Now();
    const uint32_t resendMs = m_settings.resendSubscriptionSeconds * 1000;
    uint32_t dueMs = WAIT_INFINITE;
    // The items' own topics (items live as long as the registry) are read when a batch goes
    // out: a pass over 10,000 items copies no topic and holds a pointer per item.
    std::vector<CMQTTItem*> subscribe;
    std::vector<CMQTTItem*> unsubscribe;
    for (CMQTTItem* item : m_items.Items())
    {
        switch (item->PassStep(now, SUBSCRIPTION_RESPONSE_MS, resendMs, Logger(), dueMs))
        {
        case EMQTTPassStep::Subscribe:
            subscribe.push_back(item);
            break;
        case EMQTTPassStep::Unsubscribe:
            unsubscribe.push_back(item);
            break;
        case EMQTTPassStep::None:
            break;
        }
    }

    const size_t perSubscribe = std::clamp<uint32_t>(m_settings.maxRequests, 1, 50);
    uint16_t previous = 0;
    bool unsent = false;
    for (size_t first = 0; first < subscribe.size(); first += perSubscribe)
    {
        if (first != 0 && !AwaitSubAck(previous))
            return dueMs;
        const size_t count = std::min(perSubscribe, subscribe.size() - first);
        previous = SendSubscribeBatch(std::span<CMQTTItem* const>(subscribe).subspan(first, count));
        if (previous == 0)
            unsent = true;
        else
            dueMs = std::min(dueMs, SUBSCRIPTION_RESPONSE_MS); // its answer is watched from now
    }
    for (size_t first = 0; first < unsubscribe.size(); first += UNSUBSCRIBE_BATCH)
    {
        const size_t count = std::min<size_t>(UNSUBSCRIBE_BATCH, unsubscribe.size() - first);
        if (!SendUnsubscribeBatch(std::span<CMQTTItem* const>(unsubscribe).subspan(first, count)))
            unsent = true;
    }
    // A batch that could not go out leaves its items due; a lost session wakes the thread
    // again when the next one is accepted, anything else is retried after a pause.
    return unsent ? std::min(dueMs, RETRY_UNSENT_MS) : dueMs;
}
catch (const std::bad_alloc&)
{
    OutOfMemory();
    return RETRY_UNSENT_MS;
}

bool CMQTTSubscriptions::AwaitSubAck(uint16_t packetId)
{
    // The gap paces a broker that does not answer; its acknowledgement paces it better.
    const uint32_t start = m_host.Now();
    for (;;)
    {
        if (packetId != 0)
        {
            CLockGuard pending(m_pendingLock);
            if (m_pending.find(packetId) == m_pending.end())
                return true;
        }
        const uint32_t waited = m_host.Now() - start;
        if (waited >= SUBSCRIBE_GAP_MS)
            return true;
        if (!m_host.Pause(SUBSCRIBE_GAP_MS - waited))
            return false;
    }
}

uint16_t CMQTTSubscriptions::SendSubscribeBatch(std::span<CMQTTItem* const> batch)
{
    std::vector<std::string> topics;
    const std::vector<CMQTTItem*> items(batch.begin(), batch.end());
    for (CMQTTItem* item : batch)
        topics.push_back(item->Topic());
    const uint32_t now = m_host.Now();
    bool recorded = false;
    uint16_t packetId = 0;
    // The items move to "sent" before the packet leaves: a SUBACK may be handled on the stack
    // thread before SendSubscribe returns.
    const auto beforeSend = [&](uint16_t id)
    {
        packetId = id;
        {
            CLockGuard pending(m_pendingLock);
            m_pending[id] = items;
        }
        recorded = true;
        for (CMQTTItem* item : items)
            item->RequestSent(MQTT_ITEM_TO_SUBSCRIBE, MQTT_ITEM_SUBSCRIBE_SENT, id, now);
    };
    if (SUCCEEDED(m_sender.SendSubscribe(topics, beforeSend)))
        return packetId;
    if (!recorded)
        return 0;
    {
        CLockGuard pending(m_pendingLock);
        m_pending.erase(packetId);
    }
    for (CMQTTItem* item : items)
        item->RequestFailed(MQTT_ITEM_SUBSCRIBE_SENT, MQTT_ITEM_TO_SUBSCRIBE, packetId);
    return 0;
}

bool CMQTTSubscriptions::SendUnsubscribeBatch(std::span<CMQTTItem* const> batch)
{
    std::vector<std::string> topics;
    for (CMQTTItem* item : batch)
        topics.push_back(item->Topic());
    const uint32_t now = m_host.Now();
    bool recorded = false;
    uint16_t packetId = 0;
    const auto beforeSend = [&](uint16_t id)
    {
        packetId = id;
        recorded = true;
        for (CMQTTItem* item : batch)
            item->RequestSent(MQTT_ITEM_TO_UNSUBSCRIBE, MQTT_ITEM_UNSUBSCRIBE_SENT, id, now);
    };
    if (SUCCEEDED(m_sender.SendUnsubscribe(topics, beforeSend)))
        return true;
    if (recorded)
    {
        for (CMQTTItem* item : batch)
            item->RequestFailed(MQTT_ITEM_UNSUBSCRIBE_SENT, MQTT_ITEM_TO_UNSUBSCRIBE, packetId);
    }
    return false;
}

void CMQTTSubscriptions::OnSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes)
try
{
    Log(Logger(), LOG_DRIVER, "Subscription Ack ID=%u", unsigned(packetId));
    std::vector<CMQTTItem*> items;
    {
        CLockGuard pending(m_pendingLock);
        auto found = m_pending.find(packetId);
        if (found == m_pending.end())
            return;
        items = std::move(found->second);
        m_pending.erase(found);
    }
    m_host.EndPause(); // the next batch may go
    const uint32_t now = m_host.Now();
    for (size_t i = 0; i < items.size(); ++i)
    {
        CMQTTItem& item = *items[i];
        const uint8_t code = i < returnCodes.size() ? returnCodes[i] : 0;
        if (item.OnSubAck(packetId, code, now) != EMQTTSubAckResult::Refused)
            continue;
        Log(Logger(), LOG_DRIVER, "Item %s not found at the broker", item.Topic().c_str());
        Log(Logger(), LOG_DRIVER, "Subscription refused for %s", item.Topic().c_str());
        // The tags learn that they get no value; the item is asked for again in the next
        // session.
        bool wasBad = false;
        item.BeginMarkBad(MQTT_BAD_CONNECTION, wasBad);
        m_tags.SendNoValue(item, MQTT_QUALITY_CONFIG_ERROR);
        item.FinishMarkBad(MQTT_BAD_CONNECTION, wasBad, now);
        m_host.OnSubscriptionRefused(item.Topic());
    }
}
catch (const std::bad_alloc&)
{
    OutOfMemory();
}

void CMQTTSubscriptions::OnUnsubAck(uint16_t packetId)
{
    for (CMQTTItem* item : m_items.Items())
        item->OnUnsubAck(packetId);
}

uint8_t CMQTTSubscriptions::OnPeerSubscribe(const std::string& topic, uint8_t requestedQoS)
{
    CMQTTItem* item = m_items.Find(topic);
    if (item == nullptr)
        return MQTT_SUBACK_FAILURE;
    return item->GrantPeerSubscription(requestedQoS);
}

void CMQTTSubscriptions::OnPeerUnsubscribe(const std::string& topic)
{
    if (CMQTTItem* item = m_items.Find(topic))
        item->SetState(MQTT_ITEM_IDLE);
}

void CMQTTSubscriptions::MarkItemBad(CMQTTItem& item, EMQTTBadReason reason)
try
{
    bool wasBad = false;
    if (!item.BeginMarkBad(reason, wasBad))
        return;
    const uint32_t now = m_host.Now();
    m_tags.SendNoValue(item, HV_QUALITY_BAD);
    // The item's fields change even when no tag could be told, so that a lost connection
    // always leads to a new SUBSCRIBE.
    item.FinishMarkBad(reason, wasBad, now);
}
catch (const std::bad_alloc&)
{
    OutOfMemory();
}

void CMQTTSubscriptions::MarkAllItemsBad()
try
{
    for (CMQTTItem* item : m_items.Items())
    {
        MarkItemBad(*item, MQTT_BAD_CONNECTION);
        item->OnSessionEnded();
    }
    CLockGuard pending(m_pendingLock);
    m_pending.clear();
}
catch (const std::bad_alloc&)
{
    OutOfMemory();
}

void CMQTTSubscriptions::Resubscribe(const std::string& prefix)
try
{
    for (CMQTTItem* item : m_items.Items())
    {
        if (item->Topic().starts_with(prefix))
            item->Resubscribe();
    }
}
catch (const std::bad_alloc&)
{
    OutOfMemory();
}

size_t CMQTTSubscriptions::PendingCount()
{
    CLockGuard pending(m_pendingLock);
    return m_pending.size();
}
