// The MQTT session of one host: everything that belongs to one connection's MQTT state.
//
// - CONNECT once per connection, the CONNACK and its bounded wait, keep-alive pings;
// - the connection generation: every packet read off the link carries the generation it
//   arrived on, and every send other than CONNECT must belong to the accepted session of
//   the current generation (checked under the send lock, which the link-down notice takes
//   too), so nothing of an old session ever reaches a new connection before its CONNECT;
// - packet identifiers, the three in-flight stores and their retransmission;
// - the queue of received packets, worked off by the stack's own thread, which completes
//   the QoS handshakes and reports what arrived to the sinks.
//
// It sends through IMQTTLink (the host, over the physical layer) and reports received
// messages to IMQTTMessageSink and subscription answers to IMQTTSubscriptionSink.
#pragma once
#include "mqtt/MQTTCodec.h"
#include "mqtt/MQTTPacket.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

// Milestones of a session that the host reports to the operator.
enum class EMQTTSessionEvent
{
    Accepted,  // CONNACK 0
    Refused,   // CONNACK with a refusal code; detail: the refusal text
    NoConnAck, // no CONNACK within the bound; detail: the bound in ms
};

// The link below the session: the host over the physical layer.
struct IMQTTLink
{
    // Hands one framed packet to the physical layer and returns its status; may block until
    // the layer's thread has written it. Never called on the layer's own thread.
    virtual HRESULT Transmit(CBuffer& packet) = 0;
    // Closes connection `connection` when it is still the current one; the physical layer
    // then reconnects by its schedule (and may switch to a backup address).
    virtual void DropLink(uint32_t connection) = 0;
    virtual void OnSessionEvent(EMQTTSessionEvent event, const char* detail) = 0;

protected:
    ~IMQTTLink() = default;
};

// Receives every PUBLISH to deliver: QoS 0 and 1 on receipt (QoS 1 after its PUBACK), QoS 2
// when its PUBREL arrives. Called on the stack thread with no session lock held; the packet
// is checked (Topic and Payload are valid) and lent for the call only.
struct IMQTTMessageSink
{
    virtual void OnMessage(const CMQTTPacket& publish) = 0;

protected:
    ~IMQTTMessageSink() = default;
};

// Receives the subscription answers of the broker and a peer's own requests.
struct IMQTTSubscriptionSink
{
    virtual void OnSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes) = 0;
    virtual void OnUnsubAck(uint16_t packetId) = 0;
    // A topic of a peer's SUBSCRIBE: returns the SUBACK return code.
    virtual uint8_t OnPeerSubscribe(const std::string& topic, uint8_t requestedQoS) = 0;
    virtual void OnPeerUnsubscribe(const std::string& topic) = 0;

protected:
    ~IMQTTSubscriptionSink() = default;
};

// SUBSCRIBE and UNSUBSCRIBE for the subscription pass. `beforeSend` runs with the packet
// identifier before the packet leaves, so an answer always finds what it answers.
struct IMQTTSubscribeSender
{
    virtual HRESULT SendSubscribe(std::span<const std::string> topics,
                                  const std::function<void(uint16_t)>& beforeSend) = 0;
    virtual HRESULT SendUnsubscribe(std::span<const std::string> topics,
                                    const std::function<void(uint16_t)>& beforeSend) = 0;

protected:
    ~IMQTTSubscribeSender() = default;
};

// Requested QoS of DoPublish that selects the configured publish QoS.
constexpr uint8_t MQTT_QOS_CONFIGURED = 0xFF;

// PUBLISH for writes and commands.
struct IMQTTPublisher
{
    // A text payload at `qos` 0, 1 or 2 (MQTT_QOS_CONFIGURED, or any value above 2, selects the
    // configured publish QoS). IO_E_NOT_CONNECTED with "Publish Failed, not connected!" without
    // a session.
    virtual HRESULT DoPublish(std::string_view topic, std::string_view payload, uint8_t qos) = 0;

protected:
    ~IMQTTPublisher() = default;
};

// Return code of a SUBACK refusal.
constexpr uint8_t MQTT_SUBACK_FAILURE = 0x80;

// The session settings, loaded by the host from the configuration.
struct SMQTTSessionSettings
{
    SMQTTConnectFields connect;
    uint32_t keepAliveSeconds = 5; // 2 to 65535
    bool retain = false;
    uint8_t readQoS = 0;
    uint8_t publishQoS = 0;
    // How long a CONNECT waits for its CONNACK before the connection is dropped.
    uint32_t connAckTimeoutMs = 10000;
};

class CMQTTStack final : public IMQTTSubscribeSender, public IMQTTPublisher
{
public:
    using Clock = std::function<uint32_t()>;

    static constexpr uint32_t RETRANSMIT_BEAT_MS = 10000;
    static constexpr uint32_t RETRANSMIT_AGE_MS = 20000;
    // A QoS 2 message is sent once and retransmitted at most this many times.
    static constexpr uint8_t QOS2_MAX_RETRIES = 4;
    // Unacknowledged writes carried over a lost session: at most this many, none older.
    static constexpr size_t CARRY_OVER_LIMIT = 1000;
    static constexpr uint32_t CARRY_OVER_AGE_MS = 600000;
    static constexpr uint32_t DISCONNECT_LINGER_MS = 100;
    // A CONNECT that could not be sent on a link that is up is tried again after this pause.
    static constexpr uint32_t CONNECT_RETRY_MS = 500;

    // `logger` may be null. `clock` gives the millisecond tick (default: the system's).
    CMQTTStack(IMQTTLink& link, IIOLogger* logger, SMQTTSessionSettings settings, Clock clock = {});
    ~CMQTTStack();
    CMQTTStack(const CMQTTStack&) = delete;
    CMQTTStack& operator=(const CMQTTStack&) = delete;

    // Where received messages and subscription answers go; set before Start. Null drops them.
    void SetSinks(IMQTTMessageSink* messages, IMQTTSubscriptionSink* subscriptions);

    const SMQTTSessionSettings& Settings() const { return m_settings; }
    IIOLogger* Logger() const { return m_logger.Get(); }
    uint32_t Now() const { return m_clock(); }

    // Starts the stack thread and sets it running; E_FAIL when the thread cannot start.
    HRESULT Start();
    // Ends the stack thread (joining it); nothing is dispatched afterwards, as the receiving
    // thread has ended before (the host stops its interface first). Safe to call twice.
    void Stop();
    bool IsRunning() const { return m_threadState.load() == THREAD_RUNNING; }

    // --- The link (physical-layer thread) --------------------------------------------------
    // The generation of the current connection; received packets are stamped with it.
    uint32_t Connection() const { return m_connection.load(); }
    // The connection went down: the session of that connection ends, and nothing is sent
    // until the next connection's CONNACK accepts a new one.
    void OnLinkDown();
    // A received packet: acted on at once on the calling thread when nothing is queued or
    // being acted on and the stack runs; otherwise queued for the stack thread, in order.
    HRESULT Enqueue(MQTTPacketPtr packet);

    // --- The session (session thread) -----------------------------------------------------
    // One session check at `now` with the physical link `linkUp`: sends CONNECT once per
    // connection, watches the CONNACK wait and the keep-alive. True when the session is
    // accepted and alive. `versionNumber` is the protocol version for CONNECT.
    bool CheckSession(bool linkUp, int32_t versionNumber, uint32_t now);
    // Milliseconds from `now` until CheckSession has something to do (the CONNACK time-out,
    // the keep-alive ping or its expiry); WAIT_INFINITE while only an event can change that.
    // Early, never late: traffic only moves the keep-alive deadline further out.
    uint32_t NextCheckInMs(bool linkUp, uint32_t now);
    // The session ended with its link: in-flight state is kept or dropped as the session
    // settings say; unacknowledged writes wait for the next session's CONNACK.
    void OnSessionLost();
    // True while the current connection has an accepted session.
    bool IsConnected() const;
    // Stops every send of this host: a DISCONNECT goes out first when a session is
    // accepted, and is the last packet; waits DISCONNECT_LINGER_MS after it.
    void Close();
    // Allows sends again (a new physical layer is about to start).
    void Open();

    // Keep-alive fields.
    bool IsPingOutstanding() const { return m_pingOutstanding.load(); }
    uint32_t KeepAliveReference() const { return m_keepAliveRef.load(); }

    // --- Senders --------------------------------------------------------------------------
    HRESULT SendSubscribe(std::span<const std::string> topics,
                          const std::function<void(uint16_t)>& beforeSend) override;
    HRESULT SendUnsubscribe(std::span<const std::string> topics,
                            const std::function<void(uint16_t)>& beforeSend) override;
    HRESULT DoPublish(std::string_view topic, std::string_view payload, uint8_t qos) override;
    // PUBLISH at QoS 0 of a binary payload.
    HRESULT PublishBinary(std::string_view topic, std::string_view payload);
    // PUBLISH of a JSON command document at the configured QoS, its password values marked
    // secret so that no trace shows them.
    HRESULT PublishCommand(std::string_view topic, std::string_view document);

    // Packet identifiers: one atomic take-and-advance; after 65535 comes 1, never 0, and an
    // identifier still held by an outgoing message is skipped.
    uint16_t TakePacketId();
    uint16_t PeekPacketId() const { return m_nextId.load(); }

    // --- In-flight stores -----------------------------------------------------------------
    // Storing takes ownership, stamps the record with the current tick and replaces (and
    // frees) any record already held under the identifier.
    HRESULT StoreQoS1(MQTTPacketPtr packet, uint16_t packetId);
    HRESULT StoreQoS2(MQTTPacketPtr packet, uint16_t packetId);
    MQTTPacketPtr TakeQoS1(uint16_t packetId);
    MQTTPacketPtr TakeQoS2(uint16_t packetId);
    MQTTPacketPtr TakeIncoming(uint16_t packetId);
    void ClearAll();

    size_t QueuedCount();
    size_t OutgoingQoS1Count();
    size_t OutgoingQoS2Count();
    size_t IncomingQoS2Count();

    // One processing step at `now`, as the thread runs it: the retransmission pass when the
    // beat is due, then every queued packet in arrival order.
    void Process(uint32_t now);
    // Acts on one received packet at `now`. May throw std::bad_alloc (Process catches it).
    void Dispatch(MQTTPacketPtr packet, uint32_t now);
    // Dispatch, with a packet lost to a lack of memory logged.
    void DispatchCaught(MQTTPacketPtr packet, uint32_t now);
    // The retransmission pass at `now` (normally run by Process on its beat).
    void Retransmit(uint32_t now);

private:
    using Store = std::map<uint16_t, MQTTPacketPtr>;
    enum EThreadState : int
    {
        THREAD_IDLE = 0,
        THREAD_STOP = 1,
        THREAD_RUNNING = 2,
    };
    static constexpr uint32_t NO_CONNECTION = 0xFFFFFFFF;

    void ThreadLoop();
    MQTTPacketPtr Dequeue();
    HRESULT Put(Store& store, MQTTPacketPtr packet, uint16_t packetId, uint32_t now);
    MQTTPacketPtr Take(Store& store, uint16_t packetId);
    size_t Count(const Store& store);
    // No message waits for an acknowledgement in either direction.
    bool StoresEmpty();
    bool StoresEmptyLocked() const; // store lock held
    bool IdInUse(uint16_t packetId);

    // Sends a framed packet of the accepted session of the current connection; E_FAIL
    // without one. Takes the send lock.
    HRESULT SendInSession(CBuffer& packet);
    HRESULT SendInSessionLocked(CBuffer& packet);
    bool IsConnectedLocked() const;
    void Acknowledge(EMQTTPacketType type, uint16_t packetId);
    HRESULT SendTopicBatch(bool subscribe, std::span<const std::string> topics,
                           const std::function<void(uint16_t)>& beforeSend);
    HRESULT Publish(std::string_view topic, std::string_view payload, uint8_t qos, bool binary,
                    bool maskPasswords = false);
    // CONNECT on connection `connection`; false when the link moved on or the send failed.
    bool SendConnect(uint32_t connection, int32_t versionNumber, uint32_t now);
    void SendDisconnectLocked();

    void OnConnAck(const CMQTTPacket& packet);
    void OnPublish(MQTTPacketPtr packet, uint32_t now);
    void OnPubRec(uint16_t packetId, uint32_t now);
    void OnSubAck(const CMQTTPacket& packet);
    void AnswerSubscribe(const CMQTTPacket& packet);
    void AnswerUnsubscribe(const CMQTTPacket& packet);
    // After a CONNACK: unacknowledged writes go out again (DUP with the session kept,
    // as new messages in a new session), writes too old or too many are given up.
    void ResendAfterConnAck(bool sessionPresent);
    // Ends the session of `connection` from inside (QoS 2 give-up, peer DISCONNECT).
    void EndSession(uint32_t connection, bool sendDisconnect);

    IMQTTLink& m_link;
    TIOPtr<IIOLogger> m_logger;
    const SMQTTSessionSettings m_settings;
    Clock m_clock;
    IMQTTMessageSink* m_messages = nullptr;
    IMQTTSubscriptionSink* m_subscriptions = nullptr;

    // Lock order: the send lock before the store lock; the queue lock is never held with
    // another lock. The send lock is held while a packet is handed to the link, which sends
    // it on the calling thread; the layer never takes it on the way back (it reports a loss
    // only after it has left the connected state, with no send of its own under way).
    mutable std::mutex m_sendLock;
    std::atomic<uint32_t> m_connection{0};
    uint32_t m_acceptedOn = NO_CONNECTION;    // send lock
    uint32_t m_connectSentOn = NO_CONNECTION; // send lock
    uint32_t m_refusedOn = NO_CONNECTION;     // send lock; also a session ended from inside
    std::atomic<uint32_t> m_connectTime{0};   // CONNECT sent, or the session ended
    bool m_closed = false;                    // send lock

    std::atomic<uint16_t> m_nextId{1};
    std::atomic<bool> m_pingOutstanding{false};
    std::atomic<uint32_t> m_keepAliveRef{0};

    CRecursiveLock m_queueLock;
    std::deque<MQTTPacketPtr> m_queue;
    bool m_dispatching = false; // queue lock: a received packet is being acted on
    CRecursiveLock m_storeLock;
    Store m_incomingQoS2;
    Store m_outgoingQoS1;
    Store m_outgoingQoS2;

    CEvent m_wake;
    std::atomic<int> m_threadState{THREAD_IDLE};
    uint32_t m_lastPass; // stack thread only
    CThread m_thread;
};

// What the session check does next, decided from the keep-alive fields at `now`.
enum class EMQTTKeepAlive
{
    Alive,    // within the keep-alive period, or a ping is outstanding and not overdue
    SendPing, // the period has passed and no ping is outstanding
    Expired,  // a ping is outstanding and one and a half periods have passed
};
EMQTTKeepAlive MQTTKeepAliveStep(bool pingOutstanding, uint32_t reference, uint32_t now,
                                 uint32_t keepAliveSeconds);
// Milliseconds from `now` until MQTTKeepAliveStep's answer can change (at least 1).
uint32_t MQTTKeepAliveDueMs(bool pingOutstanding, uint32_t reference, uint32_t now,
                            uint32_t keepAliveSeconds);

// The log text of a CONNACK return code; `buffer` holds the text of unknown codes.
const char* MQTTConnAckText(uint8_t code, char (&buffer)[32]);
