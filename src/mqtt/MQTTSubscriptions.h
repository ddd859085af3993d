// Subscription management: tags entering and leaving items, the subscription pass of the
// session tick (SUBSCRIBE and UNSUBSCRIBE batches, both expiry rules), the broker's
// SUBACK and UNSUBACK, a peer's own SUBSCRIBE and UNSUBSCRIBE, and marking items bad after
// a link loss, a last will or a refused subscription.
//
// Every decision that depends on elapsed time reads the host's tick (Now), so tests drive
// it with synthetic time. The entry points never throw: running out of memory is logged
// "Out of Memory!" and, where there is a status, reported as E_OUTOFMEMORY.
#pragma once
#include "core/IOCacheInterfaces.h"
#include "mqtt/MQTTDelivery.h"
#include "mqtt/MQTTItemRegistry.h"
#include "mqtt/MQTTStack.h"
#include "platform/Lock.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CMQTTTemplateRegistry;

// What the subscription pass needs from the session thread that runs it.
struct IMQTTSubscriptionHost
{
    // Millisecond tick.
    virtual uint32_t Now() = 0;
    // Waits up to `ms` between SUBSCRIBE batches; EndPause (from another thread) ends the wait
    // early, also when it came first. False when the host is stopping: the pass ends and the
    // remaining items stay to be subscribed.
    virtual bool Pause(uint32_t ms) = 0;
    virtual void EndPause() = 0;
    // The broker refused the subscription of `topic` (for the operator's events).
    virtual void OnSubscriptionRefused(const std::string& topic) = 0;

protected:
    ~IMQTTSubscriptionHost() = default;
};

// Settings the subscriptions use, loaded and clamped by the host.
struct SMQTTSubscriptionSettings
{
    uint32_t maxRequests = 50;               // topics per SUBSCRIBE, 1 to 50
    uint32_t resendSubscriptionSeconds = 40; // "MQTT.ResendSubscripionTimeout", at least 10
};

class CMQTTSubscriptions final : public IMQTTSubscriptionSink
{
public:
    static constexpr uint32_t SUBSCRIBE_GAP_MS = 100;
    static constexpr uint32_t UNSUBSCRIBE_BATCH = 50;
    static constexpr uint32_t SUBSCRIPTION_RESPONSE_MS = 30000;
    // A batch the session could not send is tried again after this pause.
    static constexpr uint32_t RETRY_UNSENT_MS = 500;

    CMQTTSubscriptions(CMQTTItemRegistry& items, IMQTTSubscribeSender& sender, CMQTTTagCallbacks& tags,
                       CMQTTTemplateRegistry& templates, IMQTTSubscriptionHost& host,
                       SMQTTSubscriptionSettings settings);
    CMQTTSubscriptions(const CMQTTSubscriptions&) = delete;
    CMQTTSubscriptions& operator=(const CMQTTSubscriptions&) = delete;

    const SMQTTSubscriptionSettings& Settings() const { return m_settings; }

    // Cache events of the host's section (the sink forwards them).
    HRESULT OnTagAdded(const SCacheTagAddress& tag);
    HRESULT ParseEnterItem(const SCacheTagAddress& tag, const std::string& itemText);
    HRESULT OnTagRemoved(const SCacheTagAddress& tag);

    // One pass of the session thread: SUBSCRIBE and UNSUBSCRIBE batches and both expiry
    // rules. Returns the milliseconds until an expiry rule can next apply (WAIT_INFINITE when
    // none can); new work between passes wakes the session thread.
    uint32_t SubscriptionPass();

    // IMQTTSubscriptionSink (the session's stack thread).
    void OnSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes) override;
    void OnUnsubAck(uint16_t packetId) override;
    uint8_t OnPeerSubscribe(const std::string& topic, uint8_t requestedQoS) override;
    void OnPeerUnsubscribe(const std::string& topic) override;

    void MarkItemBad(CMQTTItem& item, EMQTTBadReason reason);
    // The disconnect handling of the session tick: every item is marked bad for the
    // connection and no SUBSCRIBE is awaited any more.
    void MarkAllItemsBad();
    // Items whose topic begins with `prefix` and that are (being) subscribed subscribe again.
    void Resubscribe(const std::string& prefix);

    // Packet identifiers of SUBSCRIBEs whose SUBACK is awaited.
    size_t PendingCount();

private:
    HRESULT OutOfMemory();
    // The packet identifier of the SUBSCRIBE sent, or 0 when none went out.
    uint16_t SendSubscribeBatch(std::span<CMQTTItem* const> batch);
    // Waits until the SUBACK of `packetId` arrives or the gap between batches ends, whichever
    // comes first. False when the host is stopping.
    bool AwaitSubAck(uint16_t packetId);
    // False when the batch did not go out (its items stay due).
    bool SendUnsubscribeBatch(std::span<CMQTTItem* const> batch);
    IIOLogger* Logger() const { return m_tags.Logger(); }

    CMQTTItemRegistry& m_items;
    IMQTTSubscribeSender& m_sender;
    CMQTTTagCallbacks& m_tags;
    CMQTTTemplateRegistry& m_templates;
    IMQTTSubscriptionHost& m_host;
    const SMQTTSubscriptionSettings m_settings;

    // Taken alone.
    CRecursiveLock m_pendingLock;
    std::map<uint16_t, std::vector<CMQTTItem*>> m_pending;
};
