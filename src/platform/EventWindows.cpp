#include "platform/Event.h"
#include "platform/Net.h"
#include "platform/Tick.h"
#include "platform/WindowsApi.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <vector>
#include <winsock2.h>

// A thread inside WaitForAny, registered with every event it waits on. Set wakes it: through
// the condition when it waits for events only, or by a byte to its wake socket when it polls
// sockets too (a poll cannot wait on anything but sockets).
struct CEvent::SWaiter
{
    std::mutex lock; // taken after the event's lock, never before it
    std::condition_variable condition;
    bool woken = false;
    SocketHandle wakeSocket = INVALID_SOCKET_HANDLE;

    void Wake()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (woken)
            return;
        woken = true;
        if (wakeSocket != INVALID_SOCKET_HANDLE)
            send(wakeSocket, "", 1, 0);
        else
            condition.notify_one();
    }

    // Forgets earlier wake-ups before the events are checked again: a Set after the check
    // wakes the wait that follows it.
    void Rearm()
    {
        std::lock_guard<std::mutex> guard(lock);
        woken = false;
        if (wakeSocket == INVALID_SOCKET_HANDLE)
            return;
        char drained[16];
        while (recv(wakeSocket, drained, sizeof drained, 0) > 0)
        {
        }
    }

    // Waits for Wake at most remainingMs (negative: without limit); true when woken.
    bool Sleep(int remainingMs)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (remainingMs < 0)
            condition.wait(guard, [this] { return woken; });
        else
            condition.wait_for(guard, std::chrono::milliseconds(remainingMs), [this] { return woken; });
        return woken;
    }
};

namespace
{
// Remaining milliseconds of a wait, or -1 for an infinite one.
int RemainingMs(uint32_t timeoutMs, uint32_t started)
{
    if (timeoutMs == WAIT_INFINITE)
        return -1;
    const uint32_t elapsed = TickElapsed(started, GetTickCount32());
    return elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
}

// A loopback datagram socket connected to itself: a byte sent to it makes it readable.
SocketHandle OpenWakeSocket()
{
    const SocketHandle s = NetSocket(false, false);
    if (s == INVALID_SOCKET_HANDLE)
        return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (bind(s, raw, length) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(s, raw, length) != 0 || !NetSetNonBlocking(s))
    {
        NetFailWith(WSAGetLastError());
        NetClose(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

// Wake sockets are lent to one wait at a time and kept for the next: a wait with sockets
// happens on every turn of a physical layer's loop. There are never more of them than
// threads that waited on sockets at the same time.
class CWakeSocketPool
{
public:
    SocketHandle Take()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_free.empty())
            {
                const SocketHandle s = m_free.back();
                m_free.pop_back();
                return s;
            }
        }
        return OpenWakeSocket();
    }

    void Give(SocketHandle s)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_free.push_back(s);
    }

private:
    std::mutex m_lock;
    std::vector<SocketHandle> m_free;
};

CWakeSocketPool& WakeSockets()
{
    // Never destroyed: a thread may still wait while the process exits.
    static CWakeSocketPool* pool = new CWakeSocketPool;
    return *pool;
}

class CWakeSocketLease
{
public:
    CWakeSocketLease() : m_socket(WakeSockets().Take()) {}
    ~CWakeSocketLease()
    {
        if (m_socket != INVALID_SOCKET_HANDLE)
            WakeSockets().Give(m_socket);
    }
    CWakeSocketLease(const CWakeSocketLease&) = delete;
    CWakeSocketLease& operator=(const CWakeSocketLease&) = delete;
    SocketHandle Socket() const { return m_socket; }

private:
    SocketHandle m_socket;
};
} // namespace

CEvent::CEvent(EReset reset, bool initiallySet) : m_reset(reset), m_set(initiallySet) {}

CEvent::~CEvent() = default;

void CEvent::Set()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_set = true;
    // Every waiter looks; of an auto-reset event's waiters the first to check consumes it.
    for (SWaiter* waiter : m_waiters)
        waiter->Wake();
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_set = false;
}

bool CEvent::TryConsume()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool set = m_set;
    if (m_reset == EReset::Auto)
        m_set = false;
    return set;
}

bool CEvent::Wait(uint32_t timeoutMs)
{
    CEvent* self = this;
    return WaitForAny({&self, 1}, {}, timeoutMs) == 0;
}

bool CEvent::ConsumeOrRegister(SWaiter& waiter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_set)
    {
        if (m_reset == EReset::Auto)
            m_set = false;
        return true;
    }
    if (std::find(m_waiters.begin(), m_waiters.end(), &waiter) == m_waiters.end())
        m_waiters.push_back(&waiter);
    return false;
}

void CEvent::Unregister(SWaiter& waiter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), &waiter), m_waiters.end());
}

int WaitForAny(std::span<CEvent* const> events, std::span<SocketWait> sockets, uint32_t timeoutMs)
{
    for (CEvent* e : events)
    {
        if (e == nullptr)
            return WAIT_FAILED_RESULT;
    }
    std::vector<WSAPOLLFD> fds;
    std::unique_ptr<CWakeSocketLease> wake;
    CEvent::SWaiter waiter;
    if (!sockets.empty())
    {
        wake = std::make_unique<CWakeSocketLease>();
        if (wake->Socket() == INVALID_SOCKET_HANDLE)
            return WAIT_FAILED_RESULT;
        waiter.wakeSocket = wake->Socket();
        fds.reserve(sockets.size() + 1);
        for (SocketWait& s : sockets)
        {
            s.ready = 0;
            fds.push_back(WSAPOLLFD{s.fd, s.events, 0});
        }
        fds.push_back(WSAPOLLFD{wake->Socket(), POLLRDNORM, 0});
    }

    const uint32_t started = GetTickCount32();
    int result = WAIT_TIMEOUT_RESULT;
    bool waited = false;
    for (;;)
    {
        waiter.Rearm();
        // Events first, so a stop request is never starved by incoming bytes.
        int fired = -1;
        for (size_t i = 0; i < events.size() && fired < 0; ++i)
        {
            if (events[i]->ConsumeOrRegister(waiter))
                fired = static_cast<int>(i);
        }
        if (fired >= 0)
        {
            result = fired;
            break;
        }
        if (waited)
        {
            for (size_t i = 0; i < sockets.size() && fired < 0; ++i)
            {
                if (sockets[i].ready != 0)
                    fired = static_cast<int>(events.size() + i);
            }
            if (fired >= 0)
            {
                result = fired;
                break;
            }
        }
        const int remaining = RemainingMs(timeoutMs, started);
        if (waited && remaining == 0)
            break;
        waited = true;
        if (sockets.empty())
        {
            if (!waiter.Sleep(remaining))
                break;
            continue;
        }
        const int polled = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), remaining);
        if (polled == SOCKET_ERROR)
        {
            NetFailWith(WSAGetLastError());
            result = WAIT_FAILED_RESULT;
            break;
        }
        for (size_t i = 0; i < sockets.size(); ++i)
        {
            // WSAPoll reports a peer's orderly close as a hang-up alone; a read then returns at
            // once (the end of the stream), which is what readable means, as poll(2) has it.
            sockets[i].ready = fds[i].revents;
            if ((fds[i].revents & POLLHUP) != 0 && (fds[i].events & POLLRDNORM) != 0)
                sockets[i].ready |= POLLRDNORM;
        }
        if (polled == 0)
            break;
    }
    for (CEvent* e : events)
        e->Unregister(waiter);
    return result;
}
