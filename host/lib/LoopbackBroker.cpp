/*
 * Runs a one-client MQTT broker on its own thread. Serve accepts connections one after another,
 * ServeClient splits each byte stream into packets, and Reply answers each packet. The caller's
 * thread uses WaitForSubscription, Publish and Received, so the client socket, the filters and the
 * received messages are shared under m_mutex, and every send goes through Send under that mutex.
 * Stop sets the manual-reset event that both wait loops watch, then joins the thread.
 */
#include "lib/LoopbackBroker.h"

#include "lib/MqttWire.h"

#include <algorithm>
#include <chrono>

using namespace MqttWire;

CLoopbackBroker::~CLoopbackBroker()
{
    Stop();
}

bool CLoopbackBroker::Start(std::string& error)
{
    SSocketAddress address;
    m_listener = NetSocket(false, true);
    // The listener's address is read back after binding, so m_port holds the port actually bound.
    if (m_listener == INVALID_SOCKET_HANDLE ||
        NetParseLiteral("127.0.0.1", false, 0, &address) != EParseResult::Parsed ||
        !NetBind(m_listener, address) || !NetListen(m_listener, 1) || !NetLocalAddress(m_listener, &address))
    {
        error = std::string("cannot listen on the loopback interface: ") + NetErrorName(NetLastError());
        Stop();
        return false;
    }
    m_port = NetPort(address);
    // The manual-reset event stays set after an earlier Stop, so it must be cleared before the
    // thread starts; otherwise Serve would return at once.
    m_stop.Reset();
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CLoopbackBroker::Stop()
{
    if (m_thread.joinable())
    {
        // The event is set only while a thread runs. It wakes whichever wait Serve or ServeClient
        // is in, and the join then lasts until the connection has been closed.
        m_stop.Set();
        m_thread.join();
    }
    if (m_listener != INVALID_SOCKET_HANDLE)
        NetClose(m_listener);
    m_listener = INVALID_SOCKET_HANDLE;
}

bool CLoopbackBroker::WaitForSubscription(const std::string& filter, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // The predicate is re-checked under the lock each time Reply's notify_all fires; on timeout,
    // wait_for returns its last result. Filters are cleared when a connection ends, so only the
    // current connection's subscriptions count.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&]
                              {
                                  for (const std::string& f : m_filters)
                                  {
                                      if (f == filter)
                                          return true;
                                  }
                                  return false;
                              });
}

bool CLoopbackBroker::Publish(std::string_view topic, std::string_view payload)
{
    const Bytes packet = MqttWire::Publish(std::string(topic), std::string(payload));
    std::lock_guard lock(m_mutex);
    return m_client != INVALID_SOCKET_HANDLE && Send(m_client, packet);
}

std::vector<std::pair<std::string, std::string>> CLoopbackBroker::Received()
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

// Sends are made under m_mutex, so the serving thread and Publish never interleave bytes.
bool CLoopbackBroker::Send(SocketHandle client, const Bytes& packet)
{
    size_t sent = 0;
    while (sent < packet.size())
    {
        // NetSend may take only part of the packet, so the loop resumes from the first unsent
        // byte; a zero or negative result returns false.
        const long n = NetSend(client, packet.data() + sent, static_cast<uint32_t>(packet.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CLoopbackBroker::Answer(SocketHandle client, const Bytes& packet)
{
    std::lock_guard lock(m_mutex);
    return Send(client, packet);
}

void CLoopbackBroker::Serve()
{
    CEvent* const stop[] = {&m_stop};
    for (;;)
    {
        SocketWait listener{m_listener, POLL_READABLE, 0};
        const int woken = WaitForAny(stop, {&listener, 1}, WAIT_INFINITE);
        // Index 0 is the stop event, the only entry of `stop`; any other result means the listener
        // is readable.
        if (woken == 0 || woken == WAIT_FAILED_RESULT)
            return;
        const SocketHandle client = NetAccept(m_listener, nullptr);
        if (client == INVALID_SOCKET_HANDLE)
            continue;
        {
            std::lock_guard lock(m_mutex);
            m_client = client;
        }
        const bool stopped = ServeClient(client);
        {
            std::lock_guard lock(m_mutex);
            // m_client is cleared under the lock before the socket closes, so a concurrent Publish
            // either sends before the close or finds no client.
            m_client = INVALID_SOCKET_HANDLE;
            m_filters.clear();
        }
        NetClose(client);
        if (stopped)
            return;
    }
}

// Serves one connection until it ends (false) or Stop is called (true).
bool CLoopbackBroker::ServeClient(SocketHandle client)
{
    CEvent* const stop[] = {&m_stop};
    Bytes stream;
    uint8_t chunk[16384];
    for (;;)
    {
        SocketWait connection{client, POLL_READABLE, 0};
        const int woken = WaitForAny(stop, {&connection, 1}, WAIT_INFINITE);
        if (woken == 0)
            return true;
        if (woken == WAIT_FAILED_RESULT)
            return false;
        const long n = NetRecv(client, chunk, sizeof(chunk), nullptr);
        if (n <= 0)
            return false;
        stream.insert(stream.end(), chunk, chunk + n);
        Packet packet;
        ParseStatus status;
        // Every complete packet in the buffer is answered; the bytes of an unfinished packet stay
        // in `stream` until the next read.
        while ((status = TakePacket(stream, &packet)) == ParseStatus::Complete)
        {
            if (!Reply(client, packet))
                return false;
        }
        if (status == ParseStatus::Malformed)
            return false;
    }
}

// Answers one packet; false when the connection must end.
bool CLoopbackBroker::Reply(SocketHandle client, const Packet& packet)
{
    switch (packet.Type())
    {
    case CONNECT:
        return Answer(client, Connack(0));
    case PUBLISH:
    {
        const std::optional<PublishFields> message = ParsePublish(packet);
        if (!message)
            return false;
        {
            std::lock_guard lock(m_mutex);
            // The message is recorded before it is acknowledged. For QoS 2 the client's later
            // PUBREL is answered with PUBCOMP.
            m_received.emplace_back(message->topic, message->payload);
        }
        if (message->qos == 1)
            return Answer(client, Ack(PUBACK, message->packetId));
        if (message->qos == 2)
            return Answer(client, Ack(PUBREC, message->packetId));
        return true;
    }
    case PUBREL:
    {
        const std::optional<uint16_t> id = PacketId(packet);
        return id && Answer(client, Ack(PUBCOMP, *id));
    }
    case SUBSCRIBE:
    {
        const std::optional<SubscribeFields> subscribe = ParseSubscribe(packet);
        if (!subscribe)
            return false;
        std::vector<uint8_t> granted;
        for (const auto& [filter, qos] : subscribe->topics)
            granted.push_back(std::min<uint8_t>(qos, 2));
        // The SUBACK goes out before the filters are recorded, so a caller woken by
        // WaitForSubscription publishes only after the client has its acknowledgement. Answer
        // takes m_mutex itself, so the recording needs its own lock section.
        const bool answered = Answer(client, Suback(subscribe->packetId, granted));
        {
            std::lock_guard lock(m_mutex);
            for (const auto& topic : subscribe->topics)
                m_filters.push_back(topic.first);
        }
        m_changed.notify_all();
        return answered;
    }
    case UNSUBSCRIBE:
    {
        const std::optional<UnsubscribeFields> unsubscribe = ParseUnsubscribe(packet);
        return unsubscribe && Answer(client, Ack(UNSUBACK, unsubscribe->packetId));
    }
    case PINGREQ:
        return Answer(client, Pingresp());
    case DISCONNECT:
        // Returning false ends the connection; Serve then closes it and accepts the next one.
        return false;
    default:
        // Other packets, such as PUBACK or PUBCOMP from the client, need no answer.
        return true;
    }
}
