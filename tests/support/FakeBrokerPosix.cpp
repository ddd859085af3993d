/*
 * Runs the scripted fake MQTT broker on one background thread that polls an eventfd, the listening
 * socket and every open connection socket. Each accepted socket becomes a Connection appended to
 * m_links, so its index is its position there; bytes received on it are buffered, split into whole
 * packets by MqttWire::TakePacket, recorded under m_mutex and then answered by React according to
 * the script copied when the connection was accepted. Test threads read that record through the
 * locked accessors and block in WaitFor, which Changed wakes through a generation counter and a
 * condition variable. Any thread closes a link through CloseLink, which closes the fd under the
 * link's own mutex and then wakes the poll loop so it rebuilds its set without that link. Start
 * must come first; Stop joins the thread before it closes any socket.
 */
#include "support/FakeBroker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using MqttWire::Packet;

// Held through shared_ptr so the poll loop and test threads can keep using a link after m_mutex is
// released; m_links only ever grows, so an index keeps naming the same connection until the broker
// is destroyed.
struct FakeBroker::Connection
{
    // The script is copied once, when the connection is accepted, and is const, so a later
    // SetScript or SetScriptFor leaves this connection unchanged.
    explicit Connection(int socket, FakeBrokerScript s) : fd(socket), script(std::move(s)) {}

    std::mutex mutex; // guards fd: sends from any thread, the close, the broker's recv
    // Becomes -1 once CloseLink has run; every send, recv and close checks it while holding
    // `mutex`.
    int fd;
    const FakeBrokerScript script;
    // Holds received bytes that do not yet form a whole packet; the unfinished tail stays here
    // until the next recv.
    Bytes input; // touched by the broker thread only

    // Guarded by FakeBroker::m_mutex.
    std::vector<Packet> packets;
    // Cleared by CloseLink and never set again; the poll loop skips links where it is false.
    bool open = true;
    bool malformed = false;
};

FakeBroker::FakeBroker() = default;

FakeBroker::~FakeBroker()
{
    // This also works when Start never ran or failed: the thread is not joinable and closed
    // descriptors are already -1.
    Stop();
}

::testing::AssertionResult FakeBroker::Start()
{
    if (m_thread.joinable())
        return ::testing::AssertionFailure() << "fake broker already started";
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel chooses a free one; getsockname then reads back the port it
    // chose.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_listen < 0 || m_wake < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        // errno is saved first because the close calls inside Stop may overwrite it.
        const int err = errno;
        Stop();
        return ::testing::AssertionFailure() << "fake broker cannot listen: " << std::strerror(err);
    }
    m_port = ntohs(addr.sin_port);
    {
        std::lock_guard lock(m_mutex);
        // Stop leaves this true, so without the reset a Start after a Stop would make Run return
        // at once.
        m_stopping = false;
    }
    m_thread = std::thread([this] { Run(); });
    return ::testing::AssertionSuccess();
}

void FakeBroker::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag and then waking the poll makes Run return at the top of its next
        // iteration; the join follows, so no reaction can run while the links are being closed.
        m_stopping = true;
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    // The list is copied under the lock and the links are closed outside it, because CloseLink
    // takes m_mutex itself and std::mutex is not recursive.
    std::vector<std::shared_ptr<Connection>> links;
    {
        std::lock_guard lock(m_mutex);
        links = m_links;
    }
    for (const auto& link : links)
        CloseLink(*link, false);
    if (m_listen >= 0)
        close(m_listen);
    if (m_wake >= 0)
        close(m_wake);
    m_listen = m_wake = -1;
}

void FakeBroker::SetScript(FakeBrokerScript script)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

void FakeBroker::SetScriptFor(size_t connection, FakeBrokerScript script)
{
    std::lock_guard lock(m_mutex);
    // The key is a future accept index; an entry whose index has already been accepted has no
    // effect.
    m_scriptFor[connection] = std::move(script);
}

std::shared_ptr<FakeBroker::Connection> FakeBroker::Find(size_t connection) const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy of the shared_ptr so the caller can use the link after the lock is released;
    // an index that was never accepted gives nullptr.
    return connection < m_links.size() ? m_links[connection] : nullptr;
}

size_t FakeBroker::ConnectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_links.size();
}

bool FakeBroker::IsOpen(size_t connection) const
{
    std::lock_guard lock(m_mutex);
    return connection < m_links.size() && m_links[connection]->open;
}

bool FakeBroker::SawMalformed(size_t connection) const
{
    std::lock_guard lock(m_mutex);
    return connection < m_links.size() && m_links[connection]->malformed;
}

std::vector<Packet> FakeBroker::Packets(size_t connection) const
{
    std::lock_guard lock(m_mutex);
    return connection < m_links.size() ? m_links[connection]->packets : std::vector<Packet>();
}

std::vector<Packet> FakeBroker::PacketsOfType(size_t connection, uint8_t type) const
{
    std::vector<Packet> found;
    // Filters a snapshot copy taken under the lock, so moving packets out of it leaves the stored
    // record untouched.
    for (auto& packet : Packets(connection))
        if (packet.Type() == type)
            found.push_back(std::move(packet));
    return found;
}

bool FakeBroker::SendTo(Connection& link, const Bytes& bytes)
{
    // The link mutex is held for the whole message, so concurrent sends never interleave their
    // bytes and a close cannot swap the fd in the middle of a send.
    std::lock_guard lock(link.mutex);
    size_t sent = 0;
    while (link.fd >= 0 && sent < bytes.size())
    {
        // MSG_NOSIGNAL makes a send to a peer that has gone away return an error instead of
        // raising SIGPIPE in the test process; a short send loops on the remainder, and EINTR
        // retries.
        const ssize_t n = send(link.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    // A link that was already closed gives false, even for an empty byte string.
    return link.fd >= 0;
}

bool FakeBroker::Send(size_t connection, const Bytes& bytes)
{
    const auto link = Find(connection);
    return link && SendTo(*link, bytes);
}

bool FakeBroker::SendPublish(size_t connection, const std::string& topic, const std::string& payload, int qos,
                             bool retain, uint16_t packetId)
{
    return Send(connection, MqttWire::Publish(topic, payload, qos, retain, packetId));
}

bool FakeBroker::SendDisconnect(size_t connection)
{
    return Send(connection, MqttWire::Disconnect());
}

// Calling this again on the same link finds fd at -1 but still clears `open` and notifies waiters;
// the two locks are taken one after the other, never nested.
void FakeBroker::CloseLink(Connection& link, bool reset)
{
    {
        std::lock_guard lock(link.mutex);
        if (link.fd >= 0)
        {
            if (reset)
            {
                const linger abortive{1, 0};
                // SO_LINGER with a zero timeout makes close discard unsent data and send a TCP
                // RST.
                setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            }
            close(link.fd);
            link.fd = -1;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        link.open = false;
    }
    Changed();
    // The wake is needed because the poll has no timeout and would otherwise keep waiting on a set
    // that still holds the closed fd.
    Wake(); // the broker thread drops the link from its poll set
}

void FakeBroker::Drop(size_t connection, bool reset)
{
    if (const auto link = Find(connection))
        CloseLink(*link, reset);
}

bool FakeBroker::SendPartialAndDrop(size_t connection, const Bytes& packet, size_t count)
{
    // count is clamped to the packet size: a 10-byte packet with count 20 sends all 10 bytes. The
    // drop happens even when the send failed.
    const Bytes head(packet.begin(),
                     packet.begin() + static_cast<std::ptrdiff_t>(std::min(count, packet.size())));
    const bool sent = Send(connection, head);
    Drop(connection);
    return sent;
}

void FakeBroker::Changed()
{
    {
        std::lock_guard lock(m_mutex);
        // The generation is advanced under m_mutex, so a waiter that read the old value before
        // this change sees a different one; the notify comes after the lock is released.
        ++m_generation;
    }
    m_changed.notify_all();
}

void FakeBroker::Wake() const
{
    if (m_wake >= 0)
    {
        // Adds 1 to the eventfd counter, which makes it readable; Run reads the counter back to 0.
        // The descriptor is non-blocking, so the write never stalls the caller.
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }
}

bool FakeBroker::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        // The generation is read before the condition is evaluated, so a change made while the
        // condition runs (seen 4, Changed makes it 5) ends the wait at once instead of being
        // missed.
        const uint64_t seen = m_generation;
        lock.unlock();
        // The condition runs without m_mutex because the accessors it may call lock that mutex
        // themselves.
        const bool holds = condition();
        lock.lock();
        if (holds)
            return true;
        if (!m_changed.wait_until(lock, deadline, [&] { return m_generation != seen; }))
        {
            // On timeout the condition is evaluated once more, so a change that races the deadline
            // still counts.
            lock.unlock();
            return condition();
        }
    }
}

bool FakeBroker::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    return WaitFor([&] { return ConnectionCount() >= count; }, timeout);
}

std::optional<Packet> FakeBroker::WaitForPacket(size_t connection, uint8_t type, size_t nth,
                                                std::chrono::milliseconds timeout) const
{
    std::optional<Packet> found;
    // WaitFor's result is ignored; on timeout `found` is still empty, so the caller gets nullopt.
    WaitFor(
        [&]
        {
            const auto packets = PacketsOfType(connection, type);
            if (packets.size() <= nth)
                return false;
            found = packets[nth];
            return true;
        },
        timeout);
    return found;
}

bool FakeBroker::WaitForClosed(size_t connection, std::chrono::milliseconds timeout) const
{
    // An index that has not been accepted yet never satisfies this, so the wait runs until the
    // timeout.
    return WaitFor([&] { return connection < ConnectionCount() && !IsOpen(connection); }, timeout);
}

void FakeBroker::Run()
{
    for (;;)
    {
        // The poll set is rebuilt on every iteration: slot 0 is the wake eventfd, slot 1 the
        // listener, and polled[i] corresponds to fds[i + 2].
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}};
        std::vector<std::pair<size_t, std::shared_ptr<Connection>>> polled;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            for (size_t i = 0; i < m_links.size(); ++i)
            {
                if (!m_links[i]->open)
                    continue;
                // The link mutex is taken inside m_mutex, in the declared lock order, so a
                // concurrent CloseLink cannot leave a stale fd in the set.
                std::lock_guard linkLock(m_links[i]->mutex);
                if (m_links[i]->fd < 0)
                    continue;
                fds.push_back({m_links[i]->fd, POLLIN, 0});
                polled.emplace_back(i, m_links[i]);
            }
        }
        // The poll has no timeout and returns only on a wake, a new connection or socket activity;
        // any error other than EINTR ends the thread.
        if (poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
        {
            // Reading drains the counter, so the next poll blocks again instead of returning at
            // once.
            uint64_t count;
            (void)!read(m_wake, &count, sizeof(count));
        }
        if (fds[1].revents)
            Accept();
        for (size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 2].revents)
                Receive(polled[i].first, polled[i].second);
    }
}

void FakeBroker::Accept()
{
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    const int on = 1;
    // With TCP_NODELAY each small packet is sent without Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A client that stops reading must not hang a test in send().
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    {
        std::lock_guard lock(m_mutex);
        // The index and the script lookup happen under the same lock that SetScriptFor takes, so a
        // script set for this index beforehand is always found.
        const size_t index = m_links.size();
        const auto scripted = m_scriptFor.find(index);
        m_links.push_back(
            std::make_shared<Connection>(fd, scripted != m_scriptFor.end() ? scripted->second : m_script));
    }
    Changed();
}

void FakeBroker::Receive(size_t index, const std::shared_ptr<Connection>& link)
{
    uint8_t chunk[65536];
    ssize_t got;
    {
        std::lock_guard lock(link->mutex);
        if (link->fd < 0)
            return; // closed by another thread while polled
        do
            got = recv(link->fd, chunk, sizeof(chunk), 0);
        while (got < 0 && errno == EINTR);
    }
    if (got <= 0)
    {
        // recv returning 0 (an orderly close by the client) or an error closes the link from this
        // side as well.
        CloseLink(*link, false);
        return;
    }
    // One recv can hold several packets or only part of one, so the loop extracts whole packets
    // until TakePacket needs more bytes.
    link->input.insert(link->input.end(), chunk, chunk + got);
    for (;;)
    {
        Packet packet;
        const MqttWire::ParseStatus status = MqttWire::TakePacket(link->input, &packet);
        if (status == MqttWire::ParseStatus::NeedMore)
            return;
        if (status == MqttWire::ParseStatus::Malformed)
        {
            {
                std::lock_guard lock(m_mutex);
                // The flag is set before CloseLink clears `open`, so a waiter that sees the link
                // closed already sees SawMalformed as true.
                link->malformed = true;
            }
            CloseLink(*link, false);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            // The packet is recorded and announced before React runs, so it stays visible even
            // when the reaction closes the link.
            link->packets.push_back(packet);
        }
        Changed();
        React(index, link, packet);
    }
}

void FakeBroker::React(size_t index, const std::shared_ptr<Connection>& link, const Packet& packet)
{
    const FakeBrokerScript& script = link->script;
    // onPacket is called while no broker lock is held, so it can call Send or Drop for this
    // connection; returning true skips the scripted reaction.
    if (script.onPacket && script.onPacket(index, packet))
        return;
    using namespace MqttWire;
    switch (packet.Type())
    {
    case CONNECT:
        // OnConnect::Silent falls through both branches and sends nothing.
        if (script.onConnect == FakeBrokerScript::OnConnect::Accept)
            SendTo(*link, Connack(script.connackCode, script.sessionPresent));
        else if (script.onConnect == FakeBrokerScript::OnConnect::Close)
            CloseLink(*link, false);
        break;
    case PUBLISH:
        // QoS 1 is answered with PUBACK and QoS 2 with PUBREC; QoS 0, or a PUBLISH that does not
        // parse, gets no answer.
        if (const auto publish = ParsePublish(packet);
            publish && script.acknowledgePublish && publish->qos > 0)
            SendTo(*link, Ack(publish->qos == 1 ? PUBACK : PUBREC, publish->packetId));
        break;
    case PUBREC:
    case PUBREL:
        if (const auto id = PacketId(packet); id && script.acknowledgePublish)
            SendTo(*link, Ack(packet.Type() == PUBREC ? PUBREL : PUBCOMP, *id));
        break;
    case SUBSCRIBE:
        if (const auto subscribe = ParseSubscribe(packet); subscribe && script.answerSubscribe)
        {
            std::vector<uint8_t> codes;
            for (size_t i = 0; i < subscribe->topics.size(); ++i)
                codes.push_back(i < script.grantedQos.size() ? script.grantedQos[i]
                                                             : subscribe->topics[i].second);
            SendTo(*link, Suback(subscribe->packetId, codes));
        }
        break;
    case UNSUBSCRIBE:
        if (const auto unsubscribe = ParseUnsubscribe(packet); unsubscribe && script.answerUnsubscribe)
            SendTo(*link, Ack(UNSUBACK, unsubscribe->packetId));
        break;
    case PINGREQ:
        if (script.answerPing)
            SendTo(*link, Pingresp());
        break;
    case DISCONNECT:
        CloseLink(*link, false);
        break;
    default:
        break;
    }
}
