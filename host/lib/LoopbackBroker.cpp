#include "lib/LoopbackBroker.h"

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

namespace
{
enum : uint8_t
{
    kConnect = 1,
    kConnAck = 2,
    kPublish = 3,
    kPubAck = 4,
    kPubRec = 5,
    kPubRel = 6,
    kPubComp = 7,
    kSubscribe = 8,
    kSubAck = 9,
    kUnsubscribe = 10,
    kUnsubAck = 11,
    kPingReq = 12,
    kPingResp = 13,
    kDisconnect = 14,
};

// A client sends nothing this large in a test; a larger length means a broken stream.
constexpr size_t kLargestPacket = 64u * 1024 * 1024;

std::string Frame(uint8_t firstByte, const std::string& body)
{
    std::string packet(1, static_cast<char>(firstByte));
    size_t length = body.size();
    do
    {
        uint8_t digit = length % 128;
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        packet.push_back(static_cast<char>(digit));
    } while (length > 0);
    return packet + body;
}

std::string TwoBytes(size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

uint16_t ReadTwoBytes(const std::string& body, size_t at)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]));
}

// A length-prefixed string of `body` at `at`; false when it runs past the end.
bool ReadString(const std::string& body, size_t& at, std::string& text)
{
    if (at + 2 > body.size())
        return false;
    const size_t length = ReadTwoBytes(body, at);
    if (at + 2 + length > body.size())
        return false;
    text = body.substr(at + 2, length);
    at += 2 + length;
    return true;
}

// Splits the first whole packet off `stream`: 1 done, 0 more bytes needed, -1 broken.
int TakePacket(std::string& stream, uint8_t& firstByte, std::string& body)
{
    size_t length = 0;
    size_t at = 1;
    for (int shift = 0;; shift += 7, ++at)
    {
        if (at >= stream.size())
            return 0;
        if (shift > 21)
            return -1;
        const auto digit = static_cast<uint8_t>(stream[at]);
        length |= static_cast<size_t>(digit & 0x7F) << shift;
        if ((digit & 0x80) == 0)
            break;
    }
    if (length > kLargestPacket)
        return -1;
    if (stream.size() < at + 1 + length)
        return 0;
    firstByte = static_cast<uint8_t>(stream[0]);
    body = stream.substr(at + 1, length);
    stream.erase(0, at + 1 + length);
    return 1;
}
} // namespace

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
    std::string body = TwoBytes(topic.size());
    body.append(topic);
    body.append(payload);
    std::lock_guard lock(m_mutex);
    return m_client >= 0 && Send(m_client, Frame(kPublish << 4, body));
}

std::vector<std::pair<std::string, std::string>> CLoopbackBroker::Received()
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

// Sends are made under m_mutex, so the serving thread and Publish never interleave bytes.
bool CLoopbackBroker::Send(int client, const std::string& packet)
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

bool CLoopbackBroker::Answer(int client, uint8_t type, uint8_t flags, const std::string& body)
{
    std::lock_guard lock(m_mutex);
    return Send(client, Frame(static_cast<uint8_t>(type << 4 | flags), body));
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
    std::string stream;
    char chunk[16384];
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
        stream.append(chunk, static_cast<size_t>(n));
        uint8_t firstByte = 0;
        std::string body;
        int taken = 0;
        while ((taken = TakePacket(stream, firstByte, body)) == 1)
        {
            const uint8_t type = firstByte >> 4;
            bool ok = true;
            switch (type)
            {
            case kConnect:
                ok = Answer(client, kConnAck, 0, std::string(2, '\0'));
                break;
            case kPublish:
            {
                const int qos = (firstByte >> 1) & 3;
                size_t at = 0;
                std::string topic;
                if (!ReadString(body, at, topic) || (qos > 0 && at + 2 > body.size()))
                    return false;
                const std::string id = qos > 0 ? body.substr(at, 2) : std::string();
                at += id.size();
                {
                    std::lock_guard lock(m_mutex);
                    m_received.emplace_back(topic, body.substr(at));
                }
                if (qos == 1)
                    ok = Answer(client, kPubAck, 0, id);
                else if (qos == 2)
                    ok = Answer(client, kPubRec, 0, id);
                break;
            }
            case kPubRel:
                ok = body.size() == 2 && Answer(client, kPubComp, 0, body);
                break;
            case kSubscribe:
            case kUnsubscribe:
            {
                if (body.size() < 2)
                    return false;
                std::string answer = body.substr(0, 2);
                std::vector<std::string> filters;
                for (size_t at = 2; at < body.size();)
                {
                    std::string filter;
                    if (!ReadString(body, at, filter))
                        return false;
                    if (type == kSubscribe)
                    {
                        if (at >= body.size())
                            return false;
                        answer.push_back(static_cast<char>(std::min(body[at++] & 3, 2)));
                    }
                    filters.push_back(filter);
                }
                ok = Answer(client, type == kSubscribe ? kSubAck : kUnsubAck, 0, answer);
                if (type == kSubscribe)
                {
                    std::lock_guard lock(m_mutex);
                    m_filters.insert(m_filters.end(), filters.begin(), filters.end());
                }
                m_changed.notify_all();
                break;
            }
            case kPingReq:
                ok = Answer(client, kPingResp, 0, {});
                break;
            case kDisconnect:
                return false;
            default:
                break;
            }
            if (!ok)
                return false;
        }
        if (taken < 0)
            return false;
    }
}
