// Items behind the framework's tag cache, wired as the MQTT host wires them: the item text is
// the key, activation enters the item, deactivation removes it, and values reach the host's
// callback.
#include "SubscriptionTestSupport.h"
#include "core/IOCache.h"
#include "core/IOCacheSectionEventSink.h"
#include "dravo/IOInterfaces.h"
#include "dravo/IORecords.h"
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <mutex>

namespace
{
// Stands in for the host's driver. The cache key is the item text unchanged, so equal item strings
// share one cache tag, while "plant/temp (Deadband:5%)" gets a tag of its own. Activation and
// deactivation hand the tag's address to the items under test.
class CItemSink
{
public:
    explicit CItemSink(SItemsUnderTest& subs) : m_subs(subs) {}

    HRESULT MakeKey(const SCacheTagAddress& address, std::string& key)
    {
        key = address.item;
        return S_OK;
    }
    void OnTagActivated(IIOCacheTag* tag) { m_subs.OnTagAdded(*tag->GetAddress()); }
    // The int out-parameter is left untouched.
    void OnTagDeactivated(IIOCacheTag* tag, int&) { m_subs.OnTagRemoved(*tag->GetAddress()); }

private:
    SItemsUnderTest& m_subs;
};

class CHostCallback final : public TIOUnknown<IIOAdviseCallback>
{
public:
    // Records the subscription number and the decoded value; a null value is kept as a default
    // SDelivered with hasValue false.
    HRESULT IOCALL Notify(uint32_t number, HVALUE value, uint32_t) override
    {
        // Guards the list so Calls can copy it while notifications arrive.
        std::lock_guard guard(m_mutex);
        m_calls.push_back({number, value ? ReadDelivered(value) : SDelivered{}, value != nullptr});
        return S_OK;
    }

    struct SCall
    {
        uint32_t number;
        SDelivered value;
        bool hasValue;
    };
    std::vector<SCall> Calls()
    {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }

private:
    // The destructor is private, so instances live only behind TIOPtr.
    ~CHostCallback() override = default;
    std::mutex m_mutex;
    std::vector<SCall> m_calls;
};

using CSink = TIOCacheSectionEventSink<CItemSink>;

class ItemCache : public ItemFixture
{
protected:
    // Opens the "MQTTCache" section with the sink and stores the section handle in
    // host.realSection.
    ItemCache() { EXPECT_EQ(cache->OpenSection("MQTTCache", sink.Get(), host.realSection.Out()), S_OK); }
    // Teardown runs in a fixed order: detach the sink, drop the section, then shut the cache down.
    ~ItemCache() override
    {
        sink->Detach();
        host.realSection = nullptr;
        cache->Shutdown();
    }

    HRESULT Subscribe(const std::string& item, uint32_t number, uint16_t size = 1)
    {
        const std::u16string item16 = Utf8ToUtf16(item);
        TagRequest request{};
        request.version = TAG_REQUEST_VERSION_CURRENT;
        request.item = item16.c_str();
        request.device = u"";
        request.size = size;
        return cache->Subscribe(&request, callback.Get(), number);
    }

    // Declared before sink; members initialize in declaration order, so the sink receives a
    // pointer to a driver that is already constructed.
    CItemSink driver{subs};
    TIOPtr<CSink> sink = TIOPtr<CSink>::Adopt(new CSink(&driver));
    TIOPtr<CIOCache> cache = TIOPtr<CIOCache>::Adopt(new CIOCache(nullptr));
    TIOPtr<CHostCallback> callback = TIOPtr<CHostCallback>::Adopt(new CHostCallback);
};
} // namespace

// The two subscriptions differ in item text, so they become two cache tags under one topic item
// (activeTags 2). One SUBSCRIBE goes out for the topic, and a SUBACK with return code 0x00
// confirms it. The decimal-comma payload then reaches numbers 7 and 8, in that order.
TEST_F(ItemCache, SubscribedTagReceivesPayloadsAndLinkLoss)
{
    ASSERT_EQ(Subscribe("plant/temp", 7, 12), S_OK);
    ASSERT_EQ(Subscribe("plant/temp (Deadband:5%)", 8), S_OK);
    EXPECT_EQ(subs.FindItem("plant/temp", false)->Status().activeTags, 2u);

    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 1u);
    CMQTTPacket ack = SubAck(host.subscribes[0].id, {0x00});
    subs.OnSubAck(ack);

    subs.OnPublish("plant/temp", "21,5");
    std::vector<CHostCallback::SCall> calls = callback->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, 7u);
    EXPECT_DOUBLE_EQ(calls[0].value.number, 21.5);
    EXPECT_EQ(calls[0].value.quality, HV_QUALITY_GOOD);
    EXPECT_EQ(calls[1].number, 8u);

    // Each tag gets one more call, a null value with bad quality, and the item goes back to
    // waiting to subscribe.
    subs.MarkAllItemsBad();
    calls = callback->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].value.quality, HV_QUALITY_BAD);
    EXPECT_EQ(calls[2].value.type, HV_NULL);
    EXPECT_EQ(StateOf("plant/temp"), MQTT_ITEM_TO_SUBSCRIBE);
}

TEST_F(ItemCache, UnsubscribingTheLastTagUnsubscribesTheTopic)
{
    ASSERT_EQ(Subscribe("plant/temp", 1), S_OK);
    ASSERT_EQ(Subscribe("plant/temp", 2), S_OK); // same cache tag: enters once
    subs.SubscriptionPass();
    CMQTTPacket ack = SubAck(host.subscribes[0].id, {0x00});
    subs.OnSubAck(ack);

    // One tag remains, so the topic stays subscribed. Removing the last one queues the
    // unsubscribe, and the next pass sends a single UNSUBSCRIBE naming the topic.
    ASSERT_EQ(cache->Unsubscribe(1), S_OK);
    EXPECT_EQ(StateOf("plant/temp"), MQTT_ITEM_SUBSCRIBED);
    ASSERT_EQ(cache->Unsubscribe(2), S_OK);
    EXPECT_EQ(StateOf("plant/temp"), MQTT_ITEM_TO_UNSUBSCRIBE);
    subs.SubscriptionPass();
    ASSERT_EQ(host.unsubscribes.size(), 1u);
    EXPECT_EQ(host.unsubscribes[0].topics, std::vector<std::string>{"plant/temp"});
}
