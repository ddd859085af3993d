// Doubles for the item and subscription tests: a host that records every SUBSCRIBE,
// UNSUBSCRIBE, pause and publish under synthetic time, a cache section whose tags keep the
// values handed to them, and a template that shows what the item layer passes through.
#pragma once
#include "CodecTestDoubles.h"
#include "mqtt/MQTTDelivery.h"
#include "mqtt/MQTTItemRegistry.h"
#include "mqtt/MQTTSubscriptions.h"
#include "mqtt/MQTTTemplate.h"
#include "mqtt/MQTTWrites.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a cache tag was handed, read out of the value.
struct SDelivered
{
    // Each field starts at the value a test sees when ReadDelivered gets nothing for it: HV_NULL,
    // quality 0, number 0, empty text and timestamp 0.
    uint8_t type = HV_NULL;
    uint8_t quality = 0;
    double number = 0;
    std::string text;
    double timestamp = 0;
};

// Copies the parts of a value into a plain record, so a test can inspect them after the HVALUE has
// gone back to the code under test. The results of hvGetR64 and hvGetTimestamp are not checked, so
// number and timestamp hold whatever those reads leave in the zeroed fields.
inline SDelivered ReadDelivered(HVALUE value)
{
    SDelivered delivered;
    delivered.type = hvGetType(value);
    delivered.quality = hvGetQuality(value);
    hvGetR64(value, &delivered.number);
    const char* text = nullptr;
    size_t length = 0;
    // The text is copied only when the value gives one. It is assigned with its length, so bytes
    // after an embedded NUL are kept.
    if (hvGetTextN(value, &text, &length))
        delivered.text.assign(text, length);
    hvGetTimestamp(value, &delivered.timestamp);
    return delivered;
}

// A cache tag that appends every value it is handed to `values`, in call order. Its address item
// is the key the section filed it under.
class CFakeCacheTag final : public TIOUnknown<IIOCacheTag>
{
public:
    explicit CFakeCacheTag(const std::string& key) { m_address.item = key; }

    // The second argument is ignored. Each call appends one record, so values.size() counts the
    // updates. onUpdate runs after the record is stored, so it already sees this value in
    // `values`. It always returns S_OK.
    HRESULT UpdateValues(HVALUE value, uint32_t) override
    {
        values.push_back(ReadDelivered(value));
        if (onUpdate)
            onUpdate(value);
        return S_OK;
    }
    const SCacheTagAddress* GetAddress() override { return &m_address; }

    std::vector<SDelivered> values;
    std::function<void(HVALUE)> onUpdate; // sees the value itself, properties included

private:
    // A private destructor keeps the tag from being built on the stack or deleted directly. Tags
    // are made with new and held through TIOPtr.
    ~CFakeCacheTag() override = default;
    SCacheTagAddress m_address;
};

// A section whose tags exist only once a test has asked for them through Tag(). FindTag finds only
// those tags, and creating or enumerating tags is not implemented.
class CFakeSection final : public TIOUnknown<IIOCacheSection>
{
public:
    // A tag of the section under `key` (made on first use).
    CFakeCacheTag& Tag(const std::string& key)
    {
        // The first lookup of a key inserts an empty pointer, which is then filled. Later calls
        // return the same tag, so values recorded before the code under test looked it up stay
        // visible.
        TIOPtr<CFakeCacheTag>& tag = m_tags[key];
        if (!tag)
            tag = TIOPtr<CFakeCacheTag>::Adopt(new CFakeCacheTag(key));
        return *tag;
    }

    // Returns E_FAIL for any key never passed to Tag(). On success the tag is AddRef'ed before it
    // is handed out, so the caller owns that reference and must release it.
    HRESULT FindTag(const char* key, IIOCacheTag** tag) override
    {
        auto found = m_tags.find(key);
        if (found == m_tags.end())
            return E_FAIL;
        found->second->AddRef();
        *tag = found->second.Get();
        return S_OK;
    }
    // Returns E_NOTIMPL, so the code under test cannot add tags here. Tests make them with Tag().
    HRESULT FindOrCreateTag(const char*, const SCacheTagAddress*, IIOCacheTag**) override
    {
        return E_NOTIMPL;
    }
    HRESULT EnumTags(const char*, uint32_t, IIOCacheTagVisitor*) override { return E_NOTIMPL; }

private:
    ~CFakeSection() override = default;
    std::map<std::string, TIOPtr<CFakeCacheTag>> m_tags;
};

// Decodes "bad" as a failure, everything else into the text "<payload>|<filter>"; encodes a
// number n as {"v":n} and fails on anything else.
class CStubTemplate final : public CMQTTTemplate
{
public:
    CStubTemplate() : CMQTTTemplate(nullptr, MQTT_TEMPLATE_JSON) {}

    HRESULT Initialize(const std::string&) override { return S_OK; }
    // The final flag is ignored. Example: payload "21" under filter "plant/#" is stored as the
    // text "21|plant/#".
    HRESULT ParseResponse(HVALUE value, std::string_view payload, const std::string& filter, bool) override
    {
        if (payload == "bad")
        {
            // As a template that fails after taking part of the payload.
            hvSetText(value, "half taken");
            return E_FAIL;
        }
        hvSetText(value, (std::string(payload) + "|" + filter).c_str());
        return S_OK;
    }
    // Only values that hvGetI32 accepts are encoded: 7 becomes {"v":7}. Any other value returns
    // E_FAIL and leaves payload untouched.
    HRESULT ParsePublish(HVALUE value, std::string& payload) override
    {
        int32_t number = 0;
        if (!hvGetI32(value, &number))
            return E_FAIL;
        payload = "{\"v\":" + std::to_string(number) + "}";
        return S_OK;
    }
};

// One publish that CFakeItemHost::Publish accepted. qos has no default, so it is set from the
// aggregate in every record.
struct SPublished
{
    std::string topic;
    std::string payload;
    uint8_t qos;
};

// Everything the item layer reaches outside itself, in one place for the tests: the
// session's senders, the cache section, the session thread's clock and pause, the templates
// and the host's write routing. SItemsUnderTest wires it to the real item objects.
struct ITestItemHost
{
    // Now uses the same units that Pause advances it by in CFakeItemHost.
    virtual uint32_t Now() = 0;
    virtual IIOLogger* Logger() = 0;
    // The sender picks a packet id and calls beforeSend with it before it sends, as
    // CFakeItemHost::Send does. The caller can therefore record the id even when the send then
    // fails.
    virtual HRESULT SendSubscribe(std::span<const std::string> topics,
                                  const std::function<void(uint16_t)>& beforeSend) = 0;
    virtual HRESULT SendUnsubscribe(std::span<const std::string> topics,
                                    const std::function<void(uint16_t)>& beforeSend) = 0;
    // Returns false to tell the caller to stop, as the fake does once `stopping` is set.
    virtual bool Pause(uint32_t ms) = 0;
    virtual HRESULT Publish(std::string_view topic, std::string_view payload, uint8_t qos) = 0;
    virtual TIOPtr<IIOCacheSection> CacheSection() = 0;
    virtual CMQTTTemplateRegistry& Templates() = 0;
    // Returns true when the host took the write itself, with `status` set to its outcome. It
    // returns false to let the item layer handle the write.
    virtual bool RouteWrite(const std::string& topic, HVALUE value, HRESULT& status) = 0;
    // Does nothing by default, so a host that ignores refusals need not override it.
    virtual void OnSubscriptionRefused(const std::string&) {}

protected:
    // The destructor is protected and not virtual, so a host cannot be deleted through this
    // interface.
    ~ITestItemHost() = default;
};

// The settings of the item layer as one record.
struct SMQTTItemSettings
{
    uint32_t maxRequests = 50;
    uint32_t resendSubscriptionSeconds = 40;
    bool useLastWillForQuality = false;
    std::string willMessage;
    bool applyLocalTZ = false;
    double writeDeadbandFraction = 0;
};

// The registry, subscriptions, delivery and writes of one host over a test host, answering
// to the names the tests use.
class SItemsUnderTest final : private IMQTTSubscribeSender,
                              private IMQTTPublisher,
                              private IMQTTTagCache,
                              private IMQTTSubscriptionHost,
                              private IMQTTWriteRouter
{
public:
    // The item objects take references to one another, so they must be built in declaration order:
    // m_items, m_tags, m_subscriptions, m_delivery, m_writes. Moving a declaration would hand a
    // later object an unbuilt one. *this is passed as the private interfaces, so every call out of
    // the item layer returns through the overrides below to m_host.
    SItemsUnderTest(ITestItemHost& host, SMQTTItemSettings settings)
        : m_host(host), m_settings(std::move(settings)), m_tags(*this, host.Logger()),
          m_subscriptions(
              m_items, *this, m_tags, host.Templates(), *this,
              SMQTTSubscriptionSettings{m_settings.maxRequests, m_settings.resendSubscriptionSeconds}),
          m_delivery(m_items, m_tags, m_subscriptions,
                     SMQTTDeliverySettings{m_settings.useLastWillForQuality, m_settings.willMessage,
                                           m_settings.applyLocalTZ}),
          m_writes(m_items, *this, host.Templates(), *this, host.Logger(), m_settings.writeDeadbandFraction,
                   [this] { return m_host.Now(); })
    {
    }

    const SMQTTItemSettings& Settings() const { return m_settings; }
    CMQTTItemRegistry& Registry() { return m_items; }
    // With create set, a missing item is made and stamped with the host's current time. Without
    // it, the result may be null.
    CMQTTItem* FindItem(const std::string& topic, bool create)
    {
        return create ? m_items.FindOrCreate(topic, m_host.Now()) : m_items.Find(topic);
    }
    // Copies the registry's list into a vector, so tests can index it and keep it while items
    // change.
    std::vector<CMQTTItem*> Items()
    {
        const CMQTTItemList items = m_items.Items();
        return {items.begin(), items.end()};
    }

    HRESULT OnTagAdded(const SCacheTagAddress& tag) { return m_subscriptions.OnTagAdded(tag); }
    HRESULT ParseEnterItem(const SCacheTagAddress& tag, const std::string& text)
    {
        return m_subscriptions.ParseEnterItem(tag, text);
    }
    HRESULT OnTagRemoved(const SCacheTagAddress& tag) { return m_subscriptions.OnTagRemoved(tag); }
    HRESULT WriteTag(const std::string& itemString, HVALUE value)
    {
        return m_writes.WriteTag(itemString, value);
    }
    HRESULT WriteItem(CMQTTItem& item, HVALUE value, const SMQTTDeadband& deadband)
    {
        return m_writes.WriteItem(item, value, deadband);
    }
    void OnPublish(const std::string& topic, const std::string& payload, bool retain = false)
    {
        m_delivery.OnPublish(topic, payload, retain);
    }
    // Delivers with the item's own topic and retain cleared.
    void OnMessage(CMQTTItem& item, const std::string& payload)
    {
        m_delivery.OnMessage(item, item.Topic(), payload, false);
    }
    void SendCallBack(const std::string& address, HVALUE value) { m_tags.SendCallBack(address, value); }
    uint32_t SubscriptionPass() { return m_subscriptions.SubscriptionPass(); }
    // Reads a packet built by SubAck. After the remaining length come the two-byte packet id and
    // then one return code per topic, which are passed on as a span.
    void OnSubAck(CMQTTPacket& suback)
    {
        CMQTTReader reader(suback.buffer);
        reader.SkipRemainingLength();
        const uint16_t id = reader.ReadU16();
        m_subscriptions.OnSubAck(id, std::span<const uint8_t>(reader.Current(), reader.Remaining()));
    }
    void OnUnsubAck(uint16_t packetId) { m_subscriptions.OnUnsubAck(packetId); }
    uint8_t OnPeerSubscribe(const std::string& topic, uint8_t qos)
    {
        return m_subscriptions.OnPeerSubscribe(topic, qos);
    }
    void OnPeerUnsubscribe(const std::string& topic) { m_subscriptions.OnPeerUnsubscribe(topic); }
    void MarkItemBad(CMQTTItem& item, EMQTTBadReason reason) { m_subscriptions.MarkItemBad(item, reason); }
    void MarkAllItemsBad() { m_subscriptions.MarkAllItemsBad(); }
    void Resubscribe(const std::string& prefix) { m_subscriptions.Resubscribe(prefix); }
    size_t PendingCount() { return m_subscriptions.PendingCount(); }

private:
    // Each override forwards unchanged to the test host, so the fake's logs, results and clock
    // decide what the item layer sees.
    HRESULT SendSubscribe(std::span<const std::string> topics,
                          const std::function<void(uint16_t)>& beforeSend) override
    {
        return m_host.SendSubscribe(topics, beforeSend);
    }
    HRESULT SendUnsubscribe(std::span<const std::string> topics,
                            const std::function<void(uint16_t)>& beforeSend) override
    {
        return m_host.SendUnsubscribe(topics, beforeSend);
    }
    HRESULT DoPublish(std::string_view topic, std::string_view payload, uint8_t qos) override
    {
        return m_host.Publish(topic, payload, qos);
    }
    TIOPtr<IIOCacheSection> CacheSection() override { return m_host.CacheSection(); }
    uint32_t Now() override { return m_host.Now(); }
    bool Pause(uint32_t ms) override { return m_host.Pause(ms); }
    // Nothing to end: the fake's Pause returns only after its time has passed or duringPause has
    // run.
    void EndPause() override {}
    void OnSubscriptionRefused(const std::string& topic) override { m_host.OnSubscriptionRefused(topic); }
    bool RouteWrite(const std::string& topic, HVALUE value, HRESULT& status) override
    {
        return m_host.RouteWrite(topic, value, status);
    }

    ITestItemHost& m_host;
    const SMQTTItemSettings m_settings;
    CMQTTItemRegistry m_items;
    CMQTTTagCallbacks m_tags;
    CMQTTSubscriptions m_subscriptions;
    CMQTTDelivery m_delivery;
    CMQTTWrites m_writes;
};

// A host whose public fields the tests set before acting and read afterwards.
class CFakeItemHost final : public ITestItemHost
{
public:
    // The fake section is made once and reused, so tags made through it persist until CacheSection
    // hands out something else.
    CFakeItemHost()
        : logger(CRecordingLogger::Create()), section(TIOPtr<CFakeSection>::Adopt(new CFakeSection))
    {
    }

    uint32_t Now() override { return now; }
    IIOLogger* Logger() override { return logger.Get(); }
    HRESULT SendSubscribe(std::span<const std::string> topics,
                          const std::function<void(uint16_t)>& beforeSend) override
    {
        return Send(subscribes, topics, beforeSend, subscribeResult);
    }
    HRESULT SendUnsubscribe(std::span<const std::string> topics,
                            const std::function<void(uint16_t)>& beforeSend) override
    {
        return Send(unsubscribes, topics, beforeSend, unsubscribeResult);
    }
    // Each pause is logged. When duringPause is set it runs instead of advancing the clock, so it
    // must move `now` itself if time should pass. Example: now 1000, Pause(500) with no
    // duringPause leaves now at 1500. It returns false once `stopping` is set.
    bool Pause(uint32_t ms) override
    {
        pauses.push_back(ms);
        if (duringPause)
            duringPause();
        else
            now += ms;
        return !stopping;
    }
    // A failing publishResult is returned without recording anything, so `published` holds only
    // accepted publishes.
    HRESULT Publish(std::string_view topic, std::string_view payload, uint8_t qos) override
    {
        if (FAILED(publishResult))
            return publishResult;
        published.push_back({std::string(topic), std::string(payload), qos});
        return S_OK;
    }
    // A closed section gives an empty pointer. When realSection is set it is returned in place of
    // the fake.
    TIOPtr<IIOCacheSection> CacheSection() override
    {
        if (!sectionOpen)
            return TIOPtr<IIOCacheSection>();
        return realSection ? realSection : TIOPtr<IIOCacheSection>(section.Get());
    }
    CMQTTTemplateRegistry& Templates() override { return templates; }
    void OnSubscriptionRefused(const std::string& topic) override { refusedTopics.push_back(topic); }
    // Takes only writes to routedTopic, counting each one in `routed`. The value is ignored and
    // every other topic goes back to the item layer.
    bool RouteWrite(const std::string& topic, HVALUE, HRESULT& status) override
    {
        if (topic != routedTopic)
            return false;
        status = S_OK;
        ++routed;
        return true;
    }

    struct SSent
    {
        // `at` is the clock when the packet was sent, so tests can check resend timing.
        uint16_t id;
        uint32_t at;
        std::vector<std::string> topics;
    };

    // Starts at 1000 rather than 0.
    uint32_t now = 1000;
    TIOPtr<CRecordingLogger> logger;
    TIOPtr<CFakeSection> section;
    bool sectionOpen = true;
    TIOPtr<IIOCacheSection> realSection; // replaces the fake section when set
    CMQTTTemplateRegistry templates;
    std::vector<SSent> subscribes;
    std::vector<SSent> unsubscribes;
    std::vector<uint32_t> pauses;
    std::vector<SPublished> published;
    HRESULT subscribeResult = S_OK;
    HRESULT unsubscribeResult = S_OK;
    HRESULT publishResult = S_OK;
    bool stopping = false;
    std::function<void()> duringPause; // instead of the pause's full time passing
    std::string routedTopic = "MosqClientCtrl";
    int routed = 0;
    // Every send takes an id, even a failing one. As a uint16_t it wraps from 65535 to 0.
    uint16_t nextId = 1;
    std::vector<std::string> refusedTopics;

private:
    // The id is taken and beforeSend runs before the result is checked. A failing send therefore
    // still uses up an id and runs beforeSend, but it is not logged.
    HRESULT Send(std::vector<SSent>& log, std::span<const std::string> topics,
                 const std::function<void(uint16_t)>& beforeSend, HRESULT result)
    {
        const uint16_t id = nextId++;
        if (beforeSend)
            beforeSend(id);
        if (SUCCEEDED(result))
            log.push_back({id, now, std::vector<std::string>(topics.begin(), topics.end())});
        return result;
    }
};

// A tag address as the cache hands it to the section's sink.
inline SCacheTagAddress TagAddress(const std::string& item, uint16_t size = 1)
{
    // A size of 1 is used unless the test gives another.
    SCacheTagAddress address;
    address.item = item;
    address.size = size;
    return address;
}

// A received SUBACK for `packetId` with one return code per topic.
inline CMQTTPacket SubAck(uint16_t packetId, const std::vector<uint8_t>& codes)
{
    // 0x90 is the SUBACK packet type byte. The remaining length is one byte of 2 + codes.size(),
    // so it is right only for up to 125 codes. Example: id 0x1234 with codes {0, 1} gives the
    // bytes 90 04 12 34 00 01.
    CMQTTPacket packet;
    packet.header = 0x90;
    const uint8_t head[4] = {0x90, uint8_t(2 + codes.size()), uint8_t(packetId >> 8), uint8_t(packetId)};
    // Appended piecewise: GCC 12 reports a false array-bounds error for vector::insert here.
    packet.buffer.Append(head, sizeof head);
    packet.buffer.Append(codes.data(), uint32_t(codes.size()));
    return packet;
}

// An item registry over a fake host.
class ItemFixture : public ::testing::Test
{
protected:
    // host is declared before subs, so it is built first. This matters because the subs
    // constructor calls host.Logger() and host.Templates().
    explicit ItemFixture(SMQTTItemSettings settings = {}) : subs(host, std::move(settings)) {}

    // A missing item fails the test without stopping it and reads as MQTT_ITEM_IDLE.
    EMQTTItemState StateOf(const std::string& topic)
    {
        CMQTTItem* item = subs.FindItem(topic, false);
        EXPECT_NE(item, nullptr) << topic;
        return item ? item->State() : MQTT_ITEM_IDLE;
    }
    bool Logged(const std::string& line) { return host.logger->Has(line); }

    CFakeItemHost host;
    SItemsUnderTest subs;
};
