// Items used from the threads that use them in the driver at once: the stack thread
// delivering payloads and answering SUBACKs, the session thread running passes and marking
// items bad, and the host's threads adding and removing tags and writing.
#include "SubscriptionTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace
{
// Cache tag that only counts deliveries; the counter is atomic because tag updates can come from
// more than one of the test's threads at once.
class CCountingTag final : public TIOUnknown<IIOCacheTag>
{
public:
    HRESULT UpdateValues(HVALUE, uint32_t) override
    {
        ++updates;
        return S_OK;
    }
    const SCacheTagAddress* GetAddress() override { return &m_address; }

    std::atomic<int> updates{0};

private:
    ~CCountingTag() override = default;
    SCacheTagAddress m_address;
};

// Every key names the same tag.
class COneTagSection final : public TIOUnknown<IIOCacheSection>
{
public:
    // The key is ignored and the one tag is handed out with a reference added, so every topic's
    // deliveries land on the single counter the test checks at the end.
    HRESULT FindTag(const char*, IIOCacheTag** tag) override
    {
        m_tag->AddRef();
        *tag = m_tag.Get();
        return S_OK;
    }
    HRESULT FindOrCreateTag(const char*, const SCacheTagAddress*, IIOCacheTag**) override
    {
        return E_NOTIMPL;
    }
    HRESULT EnumTags(const char*, uint32_t, IIOCacheTagVisitor*) override { return E_NOTIMPL; }

    CCountingTag& Tag() { return *m_tag; }

private:
    ~COneTagSection() override = default;
    TIOPtr<CCountingTag> m_tag = TIOPtr<CCountingTag>::Adopt(new CCountingTag);
};

// Host whose send calls are entered from several threads: request ids come from an atomic counter,
// and SUBSCRIBE ids are queued under the mutex for the stack thread to acknowledge.
class CThreadedHost final : public ITestItemHost
{
public:
    uint32_t Now() override { return now.load(); }
    IIOLogger* Logger() override { return nullptr; }
    HRESULT SendSubscribe(std::span<const std::string>,
                          const std::function<void(uint16_t)>& beforeSend) override
    {
        const uint16_t id = uint16_t(nextId.fetch_add(1));
        // beforeSend runs before the id is queued, so the items already hold the id by the time
        // the stack thread can take it and answer it.
        beforeSend(id);
        std::lock_guard guard(lock);
        sent.push_back(id);
        return S_OK;
    }
    HRESULT SendUnsubscribe(std::span<const std::string>,
                            const std::function<void(uint16_t)>& beforeSend) override
    {
        // UNSUBSCRIBE ids are not queued; the stack thread sends UNSUBACKs with its loop counter
        // as the id instead.
        beforeSend(uint16_t(nextId.fetch_add(1)));
        return S_OK;
    }
    // The clock moves forward and the call returns at once, so the waits between batches cost no
    // real time.
    bool Pause(uint32_t ms) override
    {
        now += ms;
        return true;
    }
    HRESULT Publish(std::string_view, std::string_view, uint8_t) override
    {
        ++publishes;
        return S_OK;
    }
    TIOPtr<IIOCacheSection> CacheSection() override { return TIOPtr<IIOCacheSection>(section.Get()); }
    CMQTTTemplateRegistry& Templates() override { return templates; }
    bool RouteWrite(const std::string&, HVALUE, HRESULT&) override { return false; }

    // Takes the oldest queued SUBSCRIBE id, or returns 0 when nothing waits; the stack thread
    // skips a 0.
    uint16_t TakeSent()
    {
        std::lock_guard guard(lock);
        if (sent.empty())
            return 0;
        const uint16_t id = sent.front();
        sent.erase(sent.begin());
        return id;
    }

    std::atomic<uint32_t> now{0};
    std::atomic<int> nextId{1};
    std::atomic<int> publishes{0};
    TIOPtr<COneTagSection> section = TIOPtr<COneTagSection>::Adopt(new COneTagSection);
    CMQTTTemplateRegistry templates;
    std::mutex lock;
    std::vector<uint16_t> sent;
};
} // namespace

// Four threads each run 400 rounds against one set of items, each playing one role the header
// names, with no ordering between them; what is checked comes only after all four are joined.
TEST(SubscriptionConcurrency, ThreadsOfTheDriverShareTheItems)
{
    CThreadedHost host;
    SItemsUnderTest subs(host, SMQTTItemSettings{});
    const std::vector<std::string> topics = {"c/a", "c/b", "c/c", "c/d"};
    constexpr int kRounds = 400;
    for (const std::string& topic : topics)
        ASSERT_EQ(subs.OnTagAdded(TagAddress(topic)), S_OK);

    std::thread tags(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                const SCacheTagAddress tag = TagAddress(topics[size_t(i) % topics.size()]);
                subs.OnTagAdded(tag);
                // Every third round undoes that round's extra add, and each topic still keeps the
                // tag added before the threads start, so the item count at the end stays at four.
                if (i % 3 == 0)
                    subs.OnTagRemoved(tag);
            }
        });
    std::thread stack(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                subs.OnPublish(topics[size_t(i) % topics.size()], std::to_string(i));
                if (const uint16_t id = host.TakeSent())
                {
                    // Four granting codes cover a batch holding any of the four topics.
                    CMQTTPacket ack = SubAck(id, {0, 0, 0, 0});
                    subs.OnSubAck(ack);
                }
                // The loop counter used as an UNSUBACK id mostly matches nothing, which races the
                // lookup of acknowledgements against the other threads.
                subs.OnUnsubAck(uint16_t(i));
            }
        });
    std::thread session(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                subs.SubscriptionPass();
                // Every 50th round plays a link loss, 8 times in 400 rounds.
                if (i % 50 == 0)
                    subs.MarkAllItemsBad();
                // One second per round lets the expiry rules fire while the other threads run.
                host.now += 1000;
            }
        });
    std::thread writer(
        [&]
        {
            CValue value(hvCreate());
            for (int i = 0; i < kRounds; ++i)
            {
                hvSetR64(value.Get(), i);
                EXPECT_EQ(subs.WriteTag(topics[size_t(i) % topics.size()], value.Get()), S_OK);
            }
        });
    tags.join();
    stack.join();
    session.join();
    writer.join();

    // The adds and removes raced by the tags thread leave all four topics in place.
    EXPECT_EQ(subs.Items().size(), topics.size());
    // Each of the 400 writes is expected to reach the host's Publish.
    EXPECT_GE(host.publishes.load(), kRounds);
    // Each of the 400 publishes is expected to reach the shared tag.
    EXPECT_GE(host.section->Tag().updates.load(), kRounds);
}
