#include "lib/LoopbackBroker.h"

#include "lib/MqttWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace MqttWire;

CLoopbackBroker::~CLoopbackBroker()
{
    Stop();
}

bool CLoopbackBroker::Start(std::string& error)
{
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0)
    {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 1) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        error = std::string("cannot listen on the loopback interface: ") + std::strerror(errno);
        Stop();
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CLoopbackBroker::Stop()
{
    if (m_thread.joinable())
    {
        const char stop = 1;
        while (write(m_stopPipe[1], &stop, 1) < 0 && errno == EINTR)
        {
        }
        m_thread.join();
    }
    for (int* fd : {&m_listener, &m_stopPipe[0], &m_stopPipe[1]})
    {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool CLoopbackBroker::WaitForSubscription(const std::string& filter, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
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
    return m_client >= 0 && Send(m_client, packet);
}

std::vector<std::pair<std::string, std::string>> CLoopbackBroker::Received()
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

// Sends are made under m_mutex, so the serving thread and Publish never interleave bytes.
bool CLoopbackBroker::Send(int client, const Bytes& packet)
{
    size_t sent = 0;
    while (sent < packet.size())
    {
        const ssize_t n = send(client, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CLoopbackBroker::Answer(int client, const Bytes& packet)
{
    std::lock_guard lock(m_mutex);
    return Send(client, packet);
}

void CLoopbackBroker::Serve()
{
    for (;;)
    {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents != 0)
            return;
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        {
            std::lock_guard lock(m_mutex);
            m_client = client;
        }
        const bool stopped = ServeClient(client);
        {
            std::lock_guard lock(m_mutex);
            m_client = -1;
            m_filters.clear();
        }
        close(client);
        if (stopped)
            return;
    }
}

// Serves one connection until it ends (false) or Stop is called (true).
bool CLoopbackBroker::ServeClient(int client)
{
    Bytes stream;
    uint8_t chunk[16384];
    for (;;)
    {
        pollfd waits[2] = {{client, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (waits[1].revents != 0)
            return true;
        const ssize_t n = recv(client, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        stream.insert(stream.end(), chunk, chunk + n);
        Packet packet;
        ParseStatus status;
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
bool CLoopbackBroker::Reply(int client, const Packet& packet)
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
        return false;
    default:
        return true;
    }
}
