#include "mqtt/MQTTStack.h"

#include "platform/Text.h"
#include "platform/Tick.h"

#include <cstdio>
#include <new>
#include <utility>
#include <vector>

namespace
{
// Before Start, and between Stop and the end of the thread: the wake ends the wait anyway.
constexpr uint32_t THREAD_WAIT_MS = 500;

// The topic of a stored PUBLISH body, for log lines.
std::string BodyTopic(const CBuffer& body)
{
    if (body.Length() < 2)
        return {};
    const uint32_t length = (uint32_t(body.Data()[0]) << 8) | body.Data()[1];
    const uint32_t take = std::min<uint32_t>(length, body.Length() - 2);
    return std::string(reinterpret_cast<const char*>(body.Data()) + 2, take);
}
} // namespace

uint32_t MQTTKeepAliveDueMs(bool pingOutstanding, uint32_t reference, uint32_t now, uint32_t keepAliveSeconds)
{
    const uint32_t limit =
        pingOutstanding ? (keepAliveSeconds + keepAliveSeconds / 2) * 1000 : keepAliveSeconds * 1000;
    return TickRemaining(reference, now, limit);
}

EMQTTKeepAlive MQTTKeepAliveStep(bool pingOutstanding, uint32_t reference, uint32_t now,
                                 uint32_t keepAliveSeconds)
{
    const uint32_t elapsed = TickElapsed(reference, now);
    if (elapsed < keepAliveSeconds * 1000)
        return EMQTTKeepAlive::Alive;
    if (!pingOutstanding)
        return EMQTTKeepAlive::SendPing;
    if (elapsed < (keepAliveSeconds + keepAliveSeconds / 2) * 1000)
        return EMQTTKeepAlive::Alive;
    return EMQTTKeepAlive::Expired;
}

const char* MQTTConnAckText(uint8_t code, char (&buffer)[32])
{
    static const char* const texts[] = {
        "Connection Accepted!",
        "Connection Refused, unacceptable protocol version!",
        "Connection Refused, identifier rejected!",
        "Connection Refused, server unavailable!",
        "Connection Refused, bad user name or password!",
        "Connection Refused, not authorized!",
    };
    if (code < std::size(texts))
        return texts[code];
    std::snprintf(buffer, sizeof buffer, "Unknown Code %d!", code);
    return buffer;
}

CMQTTStack::CMQTTStack(IMQTTLink& link, IIOLogger* logger, SMQTTSessionSettings settings, Clock clock)
    : m_link(link), m_logger(logger), m_settings(std::move(settings)),
      m_clock(clock ? std::move(clock) : Clock(GetTickCount32)), m_wake(CEvent::EReset::Auto),
      m_lastPass(m_clock())
{
    m_keepAliveRef.store(m_lastPass);
}

CMQTTStack::~CMQTTStack()
{
    Stop();
    ClearAll();
}

void CMQTTStack::Stop()
{
    m_threadState.store(THREAD_STOP);
    m_wake.Set();
    m_thread.Join();
}

void CMQTTStack::SetSinks(IMQTTMessageSink* messages, IMQTTSubscriptionSink* subscriptions)
{
    m_messages = messages;
    m_subscriptions = subscriptions;
}

HRESULT CMQTTStack::Start()
{
    if (!m_thread.IsRunning() && !m_thread.Start([this] { ThreadLoop(); }))
        return E_FAIL;
    if (m_threadState.exchange(THREAD_RUNNING) != THREAD_RUNNING)
        m_wake.Set();
    return S_OK;
}

void CMQTTStack::ThreadLoop()
{
    for (;;)
    {
        const int state = m_threadState.load();
        if (state == THREAD_STOP)
            return;
        uint32_t waitMs = THREAD_WAIT_MS;
        if (state == THREAD_RUNNING)
        {
            Process(m_clock());
            // Received packets wake the thread; otherwise only the retransmission beat needs
            // it, and only while a message waits for its acknowledgement (storing the first
            // one wakes the thread).
            waitMs = StoresEmpty() ? WAIT_INFINITE : TickRemaining(m_lastPass, m_clock(), RETRANSMIT_BEAT_MS);
        }
        m_wake.Wait(waitMs);
    }
}

// --- The link -------------------------------------------------------------------------------

void CMQTTStack::OnLinkDown()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    m_connection.fetch_add(1);
    m_acceptedOn = NO_CONNECTION;
    m_pingOutstanding.store(false);
}

HRESULT CMQTTStack::Enqueue(MQTTPacketPtr packet)
{
    if (!packet)
        return E_POINTER;
    if (const char* malformed = MQTTCheckReceived(*packet))
    {
        MQTTLog(Logger(), "Malformed packet from the broker: %s", malformed);
        return E_INVALIDARG;
    }
    // The answer to a ping counts when it arrives, not when the stack thread works its way to
    // it: behind a long queue of messages it would come too late, and a busy but live
    // session would be declared dead (losing the QoS 1 messages the broker still holds).
    if (packet->Type() == MQTT_PINGRESP && packet->connection == m_connection.load())
    {
        m_keepAliveRef.store(packet->stamp);
        m_pingOutstanding.store(false);
    }
    bool wasEmpty = false;
    bool handleHere = false;
    try
    {
        CLockGuard guard(m_queueLock);
        wasEmpty = m_queue.empty();
        // Nothing ahead of it and nobody handling a packet: acting on it on the receiving
        // thread keeps the arrival order and saves a switch to the stack thread and back,
        // which would cost more than handling most packets does.
        handleHere = wasEmpty && !m_dispatching && m_threadState.load() == THREAD_RUNNING;
        if (handleHere)
            m_dispatching = true;
        else
            m_queue.push_back(std::move(packet));
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    if (handleHere)
    {
        DispatchCaught(std::move(packet), m_clock());
        CLockGuard guard(m_queueLock);
        m_dispatching = false;
        if (!m_queue.empty())
            m_wake.Set();
        return S_OK;
    }
    // The thread empties the queue before it waits, and it finds the queue empty under the
    // same lock: only a packet that finds the queue empty needs to wake it.
    if (wasEmpty)
        m_wake.Set();
    return S_OK;
}

MQTTPacketPtr CMQTTStack::Dequeue()
{
    CLockGuard guard(m_queueLock);
    // Until the caller comes back for the next packet it is handling this one: a packet
    // that arrives meanwhile waits in the queue behind it.
    m_dispatching = !m_queue.empty();
    if (m_queue.empty())
        return nullptr;
    MQTTPacketPtr packet = std::move(m_queue.front());
    m_queue.pop_front();
    return packet;
}

size_t CMQTTStack::QueuedCount()
{
    CLockGuard guard(m_queueLock);
    return m_queue.size();
}

// --- The session ----------------------------------------------------------------------------

bool CMQTTStack::IsConnectedLocked() const
{
    return !m_closed && m_acceptedOn == m_connection.load();
}

bool CMQTTStack::IsConnected() const
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    return IsConnectedLocked();
}

HRESULT CMQTTStack::SendInSessionLocked(CBuffer& packet)
{
    if (!IsConnectedLocked())
        return E_FAIL;
    return m_link.Transmit(packet);
}

HRESULT CMQTTStack::SendInSession(CBuffer& packet)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    return SendInSessionLocked(packet);
}

bool CMQTTStack::SendConnect(uint32_t connection, int32_t versionNumber, uint32_t now)
{
    CBuffer packet;
    const HRESULT encoded = MQTTEncodeConnect(m_settings.connect, versionNumber, packet);
    if (FAILED(encoded))
    {
        MQTTLog(Logger(), "Cannot build the CONNECT packet (hr=%08X)!", unsigned(encoded));
        return false;
    }
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_closed || m_connection.load() != connection)
        return false;
    m_connectSentOn = connection;
    m_refusedOn = NO_CONNECTION;
    m_connectTime.store(now);
    m_keepAliveRef.store(now);
    m_pingOutstanding.store(false);
    MQTTLog(Logger(), "Connect Request");
    return SUCCEEDED(m_link.Transmit(packet));
}

bool CMQTTStack::CheckSession(bool linkUp, int32_t versionNumber, uint32_t now)
{
    if (!linkUp)
        return false;
    const uint32_t connection = m_connection.load();
    bool accepted = false;
    bool connectSent = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (m_closed)
            return false;
        accepted = m_acceptedOn == connection;
        connectSent = m_connectSentOn == connection;
        refused = m_refusedOn == connection;
    }
    if (!accepted)
    {
        // One CONNECT per connection: a second one on the same connection is a protocol
        // violation the broker answers by closing it.
        if (!connectSent)
        {
            SendConnect(connection, versionNumber, now);
            return false;
        }
        if (TickElapsed(m_connectTime.load(), now) < m_settings.connAckTimeoutMs)
            return false;
        if (!refused)
        {
            MQTTLog(Logger(), "No CONNACK within %u ms, closing the connection",
                    unsigned(m_settings.connAckTimeoutMs));
            char detail[16];
            std::snprintf(detail, sizeof detail, "%u", unsigned(m_settings.connAckTimeoutMs));
            m_link.OnSessionEvent(EMQTTSessionEvent::NoConnAck, detail);
        }
        m_connectTime.store(now);
        m_link.DropLink(connection);
        return false;
    }

    switch (
        MQTTKeepAliveStep(m_pingOutstanding.load(), m_keepAliveRef.load(), now, m_settings.keepAliveSeconds))
    {
    case EMQTTKeepAlive::Alive:
        return true;
    case EMQTTKeepAlive::SendPing:
    {
        // A ping that goes out late (none may go before the CONNACK, which may itself come
        // late, and a busy session thread may come late) leaves the broker the same half
        // period to answer as one sent on time: counted from the reference, the answer would
        // be overdue at once.
        const uint32_t periodMs = m_settings.keepAliveSeconds * 1000;
        if (TickElapsed(m_keepAliveRef.load(), now) > periodMs)
            m_keepAliveRef.store(now - periodMs);
        m_pingOutstanding.store(true);
        MQTTLog(Logger(), "Ping Request");
        CBuffer ping;
        if (SUCCEEDED(MQTTEncodeEmpty(MQTT_PINGREQ, ping)) && SUCCEEDED(SendInSession(ping)))
            return true;
        m_pingOutstanding.store(false);
        MQTTLog(Logger(), "Could not send Ping Request!");
        EndSession(connection, false);
        return false;
    }
    case EMQTTKeepAlive::Expired:
        MQTTLog(Logger(), "Exceeded KeepAlive Time = %d ms", int(TickElapsed(m_keepAliveRef.load(), now)));
        // A broker that stopped answering pings may sit behind a half-open link: a new
        // session needs a new connection.
        EndSession(connection, true);
        return false;
    }
    return false;
}

uint32_t CMQTTStack::NextCheckInMs(bool linkUp, uint32_t now)
{
    if (!linkUp)
        return WAIT_INFINITE; // the link-up notice wakes the session thread
    const uint32_t connection = m_connection.load();
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (m_closed)
            return WAIT_INFINITE;
        if (m_acceptedOn != connection)
        {
            // A CONNECT that could not be sent is tried again soon; one sent waits for its
            // CONNACK until the time-out.
            if (m_connectSentOn != connection)
                return CONNECT_RETRY_MS;
            return TickRemaining(m_connectTime.load(), now, m_settings.connAckTimeoutMs);
        }
    }
    return MQTTKeepAliveDueMs(m_pingOutstanding.load(), m_keepAliveRef.load(), now,
                              m_settings.keepAliveSeconds);
}

void CMQTTStack::SendDisconnectLocked()
{
    CBuffer packet;
    MQTTLog(Logger(), "Disconnect Request");
    if (SUCCEEDED(MQTTEncodeEmpty(MQTT_DISCONNECT, packet)))
        m_link.Transmit(packet);
}

void CMQTTStack::EndSession(uint32_t connection, bool sendDisconnect)
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (m_connection.load() != connection)
            return; // that link is gone already
        if (sendDisconnect && IsConnectedLocked())
        {
            SendDisconnectLocked();
            sent = true;
        }
        m_acceptedOn = NO_CONNECTION;
        // No session follows on this connection: until the link-down notice arrives, the
        // CONNACK wait must not report a CONNACK as missing.
        m_refusedOn = connection;
        m_connectTime.store(m_clock());
    }
    if (sent)
        SleepMs(DISCONNECT_LINGER_MS);
    m_link.DropLink(connection);
}

void CMQTTStack::Close()
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (m_closed)
            return;
        // Also before the CONNACK: the broker reads CONNECT and DISCONNECT in order, so a
        // session it is about to accept still ends cleanly and its will stays unpublished.
        const uint32_t connection = m_connection.load();
        if (IsConnectedLocked() || (m_connectSentOn == connection && m_refusedOn != connection))
        {
            SendDisconnectLocked();
            sent = true;
        }
        m_closed = true;
        m_acceptedOn = NO_CONNECTION;
    }
    if (sent)
        SleepMs(DISCONNECT_LINGER_MS);
}

void CMQTTStack::Open()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    m_closed = false;
}

void CMQTTStack::OnSessionLost()
{
    CLockGuard guard(m_storeLock);
    // A clean session's broker forgets the messages it holds for us, so a PUBREL never
    // comes for them.
    if (!m_settings.connect.useSession)
        m_incomingQoS2.clear();
}

void CMQTTStack::ResendAfterConnAck(bool sessionPresent)
{
    const bool sameSession = m_settings.connect.useSession && sessionPresent;
    const uint32_t now = m_clock();
    std::vector<CBuffer> packets;
    {
        CLockGuard guard(m_storeLock);
        if (!sameSession)
            m_incomingQoS2.clear();
        size_t kept = 0;
        auto carry = [&](Store& store, bool qos2)
        {
            for (auto it = store.begin(); it != store.end();)
            {
                CMQTTPacket& record = *it->second;
                if (TickElapsed(record.created, now) >= CARRY_OVER_AGE_MS || kept >= CARRY_OVER_LIMIT)
                {
                    MQTTLog(Logger(),
                            "Write to %s given up: it was not acknowledged before the session was lost",
                            BodyTopic(record.buffer).c_str());
                    it = store.erase(it);
                    continue;
                }
                ++kept;
                record.stamp = now;
                CBuffer packet;
                HRESULT hr = S_OK;
                if (qos2 && sameSession && record.state == MQTT_QOS2_PUBREL_SENT)
                {
                    hr = MQTTEncodeAcknowledge(MQTT_PUBREL, it->first, packet);
                }
                else
                {
                    // A new session knows nothing of the message: it goes out as a new one.
                    if (!sameSession)
                    {
                        record.state = MQTT_QOS2_SENT;
                        record.retries = 0;
                    }
                    const uint8_t first =
                        uint8_t(sameSession ? record.header | MQTT_FLAG_DUP : record.header & ~MQTT_FLAG_DUP);
                    hr = MQTTFrame(first, record.buffer, packet);
                }
                if (SUCCEEDED(hr))
                    packets.push_back(std::move(packet));
                ++it;
            }
        };
        carry(m_outgoingQoS1, false);
        carry(m_outgoingQoS2, true);
    }
    for (CBuffer& packet : packets)
        SendInSession(packet);
}

// --- Senders --------------------------------------------------------------------------------

uint16_t CMQTTStack::TakePacketId()
{
    for (int attempts = 0; attempts < 0xFFFF; ++attempts)
    {
        uint16_t id = m_nextId.load();
        // The counter never holds 0, so the taken value is always a valid identifier.
        while (!m_nextId.compare_exchange_weak(id, id == 0xFFFF ? uint16_t(1) : uint16_t(id + 1)))
        {
        }
        if (!IdInUse(id))
            return id;
    }
    return m_nextId.load();
}

bool CMQTTStack::IdInUse(uint16_t packetId)
{
    CLockGuard guard(m_storeLock);
    return m_outgoingQoS1.count(packetId) != 0 || m_outgoingQoS2.count(packetId) != 0;
}

HRESULT CMQTTStack::SendTopicBatch(bool subscribe, std::span<const std::string> topics,
                                   const std::function<void(uint16_t)>& beforeSend)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (!IsConnectedLocked())
        return E_FAIL;
    CBuffer packet;
    auto encode = [&](uint16_t id)
    {
        return subscribe ? MQTTEncodeSubscribe(id, topics, m_settings.readQoS, packet)
                         : MQTTEncodeUnsubscribe(id, topics, packet);
    };
    // A batch the codec refuses costs no identifier.
    HRESULT encoded = encode(0);
    if (FAILED(encoded))
        return encoded;
    const uint16_t id = TakePacketId();
    encoded = encode(id);
    if (FAILED(encoded))
        return encoded;
    if (beforeSend)
        beforeSend(id);
    MQTTLog(Logger(), subscribe ? "Subscribe Request ID=%u" : "Unsubscribe Request ID=%u", unsigned(id));
    return m_link.Transmit(packet);
}

HRESULT CMQTTStack::SendSubscribe(std::span<const std::string> topics,
                                  const std::function<void(uint16_t)>& beforeSend)
{
    return SendTopicBatch(true, topics, beforeSend);
}

HRESULT CMQTTStack::SendUnsubscribe(std::span<const std::string> topics,
                                    const std::function<void(uint16_t)>& beforeSend)
{
    return SendTopicBatch(false, topics, beforeSend);
}

HRESULT CMQTTStack::DoPublish(std::string_view topic, std::string_view payload, uint8_t qos)
{
    return Publish(topic, payload, qos, false);
}

HRESULT CMQTTStack::PublishBinary(std::string_view topic, std::string_view payload)
{
    return Publish(topic, payload, 0, true);
}

HRESULT CMQTTStack::PublishCommand(std::string_view topic, std::string_view document)
{
    return Publish(topic, document, MQTT_QOS_CONFIGURED, false, true);
}

HRESULT CMQTTStack::Publish(std::string_view topic, std::string_view payload, uint8_t qos, bool binary,
                            bool maskPasswords)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (!IsConnectedLocked())
    {
        MQTTLog(Logger(), "Publish Failed, not connected!");
        // Its own status, so a host can tell the operator why the write was refused.
        return IO_E_NOT_CONNECTED;
    }
    const uint8_t effective = binary ? 0 : qos <= 2 ? qos : m_settings.publishQoS;
    // QoS 3 is reserved: a broker closes the connection on such a PUBLISH.
    if (effective > 2)
    {
        MQTTLog(Logger(), "Invalid QoS!!");
        return E_INVALIDARG;
    }
    MQTTPacketPtr record(new (std::nothrow) CMQTTPacket);
    if (!record)
    {
        MQTTLog(Logger(), "Out of Memory");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = MQTTEncodePublishBody(topic, effective, 0, payload, record->buffer);
    if (hr == E_FAIL)
        MQTTLog(Logger(), "Packet too large to send!");
    if (FAILED(hr))
        return hr;
    // Taken once the body is known to be valid, so a refused message costs no identifier.
    const uint16_t id = effective != 0 ? TakePacketId() : 0;
    if (effective != 0)
        MQTTSetPublishId(record->buffer, id);
    if (maskPasswords)
    {
        const uint32_t payloadAt = record->buffer.Length() - uint32_t(payload.size());
        for (const STextRange& secret : FindPasswordValues(payload))
            record->buffer.MarkSecret(payloadAt + uint32_t(secret.offset), uint32_t(secret.length));
    }
    record->header = MQTTPublishFirstByte(effective, m_settings.retain);
    CBuffer packet;
    hr = MQTTFrame(record->header, record->buffer, packet);
    if (hr == E_OUTOFMEMORY)
        MQTTLog(Logger(), "Out of Memory");
    if (FAILED(hr))
        return hr;

    // Stored before it leaves: the acknowledgement can arrive on the stack thread before
    // Transmit returns here, and must find the record.
    if (effective != 0)
    {
        record->created = m_clock();
        const HRESULT stored =
            effective == 1 ? StoreQoS1(std::move(record), id) : StoreQoS2(std::move(record), id);
        if (FAILED(stored))
            return stored;
        MQTTLog(Logger(), "Publish ID=%u", unsigned(id));
    }
    else
    {
        MQTTLog(Logger(), "Publish QoS 0");
    }
    hr = m_link.Transmit(packet);
    if (FAILED(hr))
    {
        if (effective != 0)
            (void)(effective == 1 ? TakeQoS1(id) : TakeQoS2(id));
        MQTTLog(Logger(), "Cannot Publish data to item %.*s", int(topic.size()), topic.data());
        return hr;
    }
    return S_OK;
}

void CMQTTStack::Acknowledge(EMQTTPacketType type, uint16_t packetId)
{
    switch (type)
    {
    case MQTT_PUBACK:
        MQTTLog(Logger(), "Publish Ack QoS 1 ID=%u", unsigned(packetId));
        break;
    case MQTT_PUBREC:
        MQTTLog(Logger(), "Publish Rec QoS 2 ID=%u", unsigned(packetId));
        break;
    case MQTT_PUBREL:
        MQTTLog(Logger(), "Publish Rel QoS 2 ID=%u", unsigned(packetId));
        break;
    case MQTT_PUBCOMP:
        MQTTLog(Logger(), "Publish Complete QoS 2 ID = %u", unsigned(packetId));
        break;
    case MQTT_UNSUBACK:
        MQTTLog(Logger(), "Unsubscription Ack ID=%u", unsigned(packetId));
        break;
    default:
        break;
    }
    CBuffer packet;
    // Send failures of acknowledgements are not reported: the peer's own retransmission and
    // the retransmission pass recover.
    if (SUCCEEDED(MQTTEncodeAcknowledge(type, packetId, packet)))
        SendInSession(packet);
}

// --- Stores ---------------------------------------------------------------------------------

HRESULT CMQTTStack::Put(Store& store, MQTTPacketPtr packet, uint16_t packetId, uint32_t now)
{
    if (!packet)
        return E_POINTER;
    packet->stamp = now;
    bool first = false;
    try
    {
        CLockGuard guard(m_storeLock);
        first = StoresEmptyLocked();
        store[packetId] = std::move(packet);
    }
    catch (const std::bad_alloc&)
    {
        MQTTLog(Logger(), "Out of Memory");
        return E_OUTOFMEMORY;
    }
    if (first)
        m_wake.Set(); // the thread sleeps without a beat while nothing waits
    return S_OK;
}

MQTTPacketPtr CMQTTStack::Take(Store& store, uint16_t packetId)
{
    CLockGuard guard(m_storeLock);
    const auto found = store.find(packetId);
    if (found == store.end())
        return nullptr;
    MQTTPacketPtr packet = std::move(found->second);
    store.erase(found);
    return packet;
}

bool CMQTTStack::StoresEmptyLocked() const
{
    return m_incomingQoS2.empty() && m_outgoingQoS1.empty() && m_outgoingQoS2.empty();
}

bool CMQTTStack::StoresEmpty()
{
    CLockGuard guard(m_storeLock);
    return StoresEmptyLocked();
}

size_t CMQTTStack::Count(const Store& store)
{
    CLockGuard guard(m_storeLock);
    return store.size();
}

HRESULT CMQTTStack::StoreQoS1(MQTTPacketPtr packet, uint16_t packetId)
{
    return Put(m_outgoingQoS1, std::move(packet), packetId, m_clock());
}

HRESULT CMQTTStack::StoreQoS2(MQTTPacketPtr packet, uint16_t packetId)
{
    return Put(m_outgoingQoS2, std::move(packet), packetId, m_clock());
}

MQTTPacketPtr CMQTTStack::TakeQoS1(uint16_t packetId)
{
    return Take(m_outgoingQoS1, packetId);
}

MQTTPacketPtr CMQTTStack::TakeQoS2(uint16_t packetId)
{
    return Take(m_outgoingQoS2, packetId);
}

MQTTPacketPtr CMQTTStack::TakeIncoming(uint16_t packetId)
{
    return Take(m_incomingQoS2, packetId);
}

size_t CMQTTStack::OutgoingQoS1Count()
{
    return Count(m_outgoingQoS1);
}

size_t CMQTTStack::OutgoingQoS2Count()
{
    return Count(m_outgoingQoS2);
}

size_t CMQTTStack::IncomingQoS2Count()
{
    return Count(m_incomingQoS2);
}

void CMQTTStack::ClearAll()
{
    CLockGuard guard(m_storeLock);
    m_incomingQoS2.clear();
    m_outgoingQoS1.clear();
    m_outgoingQoS2.clear();
}

// --- Received packets -----------------------------------------------------------------------

void CMQTTStack::Process(uint32_t now)
{
    for (;;)
    {
        if (TickElapsed(m_lastPass, now) >= RETRANSMIT_BEAT_MS)
        {
            m_lastPass = now;
            Retransmit(now);
        }
        MQTTPacketPtr packet = Dequeue();
        if (!packet)
            return;
        DispatchCaught(std::move(packet), now);
    }
}

void CMQTTStack::DispatchCaught(MQTTPacketPtr packet, uint32_t now)
{
    try
    {
        Dispatch(std::move(packet), now);
    }
    catch (const std::bad_alloc&)
    {
        // The packet is lost; the peer's own retransmission brings it again.
        MQTTLog(Logger(), "Out of Memory");
    }
}

void CMQTTStack::Dispatch(MQTTPacketPtr packet, uint32_t now)
{
    if (!packet || packet->buffer.IsEmpty())
        return;
    // A packet of a connection that is gone belongs to a session that is gone.
    if (packet->connection != m_connection.load())
        return;
    IIOLogger* logger = Logger();
    switch (packet->Type())
    {
    case MQTT_PUBLISH:
        MQTTLog(logger, "Data Publish");
        OnPublish(std::move(packet), now);
        break;
    case MQTT_PUBACK:
        MQTTLog(logger, "Publish Ack QoS 1");
        TakeQoS1(MQTTReadPacketId(*packet));
        break;
    case MQTT_PUBREC:
        MQTTLog(logger, "Publish Received QoS 2, part 1");
        OnPubRec(MQTTReadPacketId(*packet), now);
        break;
    case MQTT_PUBREL:
    {
        MQTTLog(logger, "Publish Release QoS 2, part 2");
        const uint16_t id = MQTTReadPacketId(*packet);
        MQTTPacketPtr stored = TakeIncoming(id);
        Acknowledge(MQTT_PUBCOMP, id);
        if (stored && m_messages)
            m_messages->OnMessage(*stored);
        break;
    }
    case MQTT_PUBCOMP:
        MQTTLog(logger, "Publish Received QoS 2, part 3");
        TakeQoS2(MQTTReadPacketId(*packet));
        break;
    case MQTT_CONNACK:
        OnConnAck(*packet);
        break;
    case MQTT_SUBSCRIBE:
        MQTTLog(logger, "Subscribe From");
        AnswerSubscribe(*packet);
        break;
    case MQTT_SUBACK:
        OnSubAck(*packet);
        break;
    case MQTT_UNSUBSCRIBE:
        MQTTLog(logger, "Unsubscribe From");
        AnswerUnsubscribe(*packet);
        break;
    case MQTT_UNSUBACK:
    {
        const uint16_t id = MQTTReadPacketId(*packet);
        MQTTLog(logger, "Unsubscribe Ack From ID=%u", unsigned(id));
        if (m_subscriptions)
            m_subscriptions->OnUnsubAck(id);
        break;
    }
    case MQTT_PINGREQ:
    {
        MQTTLog(logger, "Ping Request");
        MQTTLog(logger, "Ping Response");
        CBuffer answer;
        if (SUCCEEDED(MQTTEncodeEmpty(MQTT_PINGRESP, answer)))
            SendInSession(answer);
        break;
    }
    case MQTT_PINGRESP:
        // The keep-alive fields moved when it arrived (Enqueue): a ping sent since must not be
        // taken as answered by it.
        MQTTLog(logger, "Ping Response");
        break;
    case MQTT_DISCONNECT:
        MQTTLog(logger, "Disconnect From");
        EndSession(packet->connection, false);
        break;
    default:
        // CONNECT is never sent to a client; reserved types never pass the arrival check.
        break;
    }
}

void CMQTTStack::OnConnAck(const CMQTTPacket& packet)
{
    MQTTLog(Logger(), "Connection Ack");
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    const uint8_t flags = reader.ReadByte();
    const uint8_t code = reader.ReadByte();
    char buffer[32];
    const char* text = MQTTConnAckText(code, buffer);
    MQTTLog(Logger(), "ConnAck Result = %s", text);
    bool accepted = false;
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (m_closed || m_connectSentOn != packet.connection)
            return; // not an answer to a CONNECT of this connection
        if (code == 0 && !reader.Failed())
        {
            m_acceptedOn = packet.connection;
            accepted = true;
        }
        else
        {
            // The broker closes the connection after a refusal; the physical layer then
            // reconnects by its schedule or moves to a backup address.
            m_refusedOn = packet.connection;
        }
    }
    if (!accepted)
    {
        m_link.OnSessionEvent(EMQTTSessionEvent::Refused, text);
        return;
    }
    ResendAfterConnAck((flags & 0x01) != 0);
    m_link.OnSessionEvent(EMQTTSessionEvent::Accepted, text);
}

void CMQTTStack::OnPublish(MQTTPacketPtr packet, uint32_t now)
{
    const uint8_t qos = packet->QoS();
    if (qos == 0)
    {
        if (m_messages)
            m_messages->OnMessage(*packet);
        return;
    }
    const uint16_t id = packet->packetId;
    if (qos == 1)
    {
        Acknowledge(MQTT_PUBACK, id);
        if (m_messages)
            m_messages->OnMessage(*packet);
        return;
    }
    // Held before it is acknowledged: a PUBREC for a message that could not be kept would
    // lose it, since the peer never sends it again.
    packet->state = MQTT_QOS2_PUBREC_SENT;
    if (SUCCEEDED(Put(m_incomingQoS2, std::move(packet), id, now)))
        Acknowledge(MQTT_PUBREC, id);
}

void CMQTTStack::OnPubRec(uint16_t packetId, uint32_t now)
{
    {
        CLockGuard guard(m_storeLock);
        MQTTPacketPtr packet = Take(m_outgoingQoS2, packetId);
        if (!packet)
            return;
        packet->state = MQTT_QOS2_PUBREL_SENT;
        Put(m_outgoingQoS2, std::move(packet), packetId, now);
    }
    Acknowledge(MQTT_PUBREL, packetId);
}

void CMQTTStack::OnSubAck(const CMQTTPacket& packet)
{
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    const uint16_t id = reader.ReadU16();
    const std::span<const uint8_t> codes(reader.Current(), reader.Remaining());
    if (m_subscriptions)
        m_subscriptions->OnSubAck(id, codes);
}

void CMQTTStack::AnswerSubscribe(const CMQTTPacket& packet)
{
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    const uint16_t id = (packet.header & MQTT_FLAG_QOS_MASK) != 0 ? reader.ReadU16() : 0;
    std::vector<uint8_t> codes;
    while (!reader.AtEnd())
    {
        const std::string topic = reader.ReadString();
        const uint8_t requested = reader.ReadByte();
        // A pair cut short by the end of the packet is not a request.
        if (reader.Failed())
            break;
        uint8_t code = 0;
        if (!topic.empty())
            code = m_subscriptions ? m_subscriptions->OnPeerSubscribe(topic, requested) : MQTT_SUBACK_FAILURE;
        codes.push_back(code);
    }
    if (codes.empty())
        return;
    MQTTLog(Logger(), "Subscription Ack ID=%u", unsigned(id));
    CBuffer answer;
    if (SUCCEEDED(MQTTEncodeSubAck(id, codes, answer)))
        SendInSession(answer);
}

void CMQTTStack::AnswerUnsubscribe(const CMQTTPacket& packet)
{
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    const uint16_t id = (packet.header & MQTT_FLAG_QOS_MASK) != 0 ? reader.ReadU16() : 0;
    while (!reader.AtEnd())
    {
        const std::string topic = reader.ReadString();
        if (reader.Failed())
            break;
        if (!topic.empty() && m_subscriptions)
            m_subscriptions->OnPeerUnsubscribe(topic);
    }
    Acknowledge(MQTT_UNSUBACK, id);
}

// --- Retransmission -------------------------------------------------------------------------

void CMQTTStack::Retransmit(uint32_t now)
{
    // Nothing is retransmitted outside an accepted session: the next CONNACK sends the
    // unacknowledged messages again anyway.
    if (!IsConnected())
        return;
    const uint32_t connection = m_connection.load();
    auto isOld = [now](const MQTTPacketPtr& packet)
    { return TickElapsed(packet->stamp, now) >= RETRANSMIT_AGE_MS; };
    std::vector<CBuffer> packets;
    bool giveUp = false;
    {
        CLockGuard guard(m_storeLock);
        auto add = [&](HRESULT encoded, CBuffer& packet)
        {
            if (SUCCEEDED(encoded))
                packets.push_back(std::move(packet));
        };
        // Time stamps are not renewed: an unanswered message goes out again on every pass.
        for (const auto& [id, packet] : m_incomingQoS2)
        {
            if (isOld(packet) && packet->state == MQTT_QOS2_PUBREC_SENT)
            {
                MQTTLog(Logger(), "Publish Rec QoS 2 ID=%u", unsigned(id));
                CBuffer bytes;
                add(MQTTEncodeAcknowledge(MQTT_PUBREC, id, bytes), bytes);
            }
        }
        for (const auto& [id, packet] : m_outgoingQoS1)
        {
            if (!isOld(packet))
                continue;
            CBuffer bytes;
            add(MQTTFrame(uint8_t(packet->header | MQTT_FLAG_DUP), packet->buffer, bytes), bytes);
        }
        for (const auto& [id, packet] : m_outgoingQoS2)
        {
            if (!isOld(packet))
                continue;
            if (packet->retries >= QOS2_MAX_RETRIES)
            {
                giveUp = true;
                break;
            }
            ++packet->retries;
            CBuffer bytes;
            if (packet->state == MQTT_QOS2_SENT)
            {
                add(MQTTFrame(uint8_t(packet->header | MQTT_FLAG_DUP), packet->buffer, bytes), bytes);
            }
            else if (packet->state == MQTT_QOS2_PUBREL_SENT)
            {
                MQTTLog(Logger(), "Publish Rel QoS 2 ID=%u", unsigned(id));
                add(MQTTEncodeAcknowledge(MQTT_PUBREL, id, bytes), bytes);
            }
        }
        if (giveUp)
            ClearAll();
    }
    if (giveUp)
    {
        EndSession(connection, true);
        return;
    }
    for (CBuffer& packet : packets)
        SendInSession(packet);
}
