// Waitable events: auto-reset (a successful wait consumes the signal) and manual-reset
// (stays signalled until Reset). On Linux each event is an eventfd, so events and socket
// descriptors can be waited on together in one poll. On Windows an event is a flag under a
// lock with the list of the threads waiting on it; a waiter that also watches sockets polls
// them together with a loopback socket of its own, which Set writes to.
//
// An event orders memory like a lock: whatever a thread wrote before Set is visible to a
// thread whose wait (Wait, TryConsume, WaitForAny) reports that event as set.
#pragma once
#include "platform/SocketHandle.h"

#include <atomic>
#include <cstdint>
#include <span>
#if defined(_WIN32)
#include <mutex>
#include <vector>
#endif

struct SocketWait;

class CEvent
{
public:
    enum class EReset
    {
        Auto,
        Manual
    };

    explicit CEvent(EReset reset = EReset::Auto, bool initiallySet = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

#if defined(_WIN32)
    bool IsValid() const
    {
        return true;
    }
#else
    bool IsValid() const
    {
        return m_fd >= 0;
    }
#endif
    bool IsManualReset() const
    {
        return m_reset == EReset::Manual;
    }

    void Set();
    void Reset();
    // Waits until set or until timeoutMs elapses (WAIT_INFINITE waits forever).
    // Returns true when the event was set; an auto-reset event is consumed.
    bool Wait(uint32_t timeoutMs);
    // Non-blocking: true if set (and consumes an auto-reset event).
    bool TryConsume();

#if defined(_WIN32)
private:
    friend int WaitForAny(std::span<CEvent* const> events, std::span<SocketWait> sockets, uint32_t timeoutMs);
    // One thread inside WaitForAny; defined with it.
    struct SWaiter;
    // True when set (an auto-reset signal is consumed); otherwise `waiter` stays registered,
    // so a later Set wakes it.
    bool ConsumeOrRegister(SWaiter& waiter);
    void Unregister(SWaiter& waiter);

    std::mutex m_lock; // guards the fields below; taken after no other lock
    EReset m_reset;
    bool m_set = false;
    std::vector<SWaiter*> m_waiters;
#else
    // The descriptor to poll for readability; owned by the event.
    int Handle() const
    {
        return m_fd;
    }

private:
    // The kernel orders the eventfd's counter, but a wait that only polls (a manual-reset
    // event is never read) gives the memory model no edge from the setter; this counter
    // carries it: Set releases before it writes the descriptor, a satisfied wait acquires.
    void Acquired() const
    {
        (void)m_published.load(std::memory_order_acquire);
    }

    int m_fd = -1;
    EReset m_reset;
    std::atomic<uint32_t> m_published{0};
#endif
};

constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFFu;
// WaitForAny results beyond the index of a ready object.
constexpr int WAIT_TIMEOUT_RESULT = -1;
constexpr int WAIT_FAILED_RESULT = -2;

// One socket to watch alongside events. `events` takes POLL_READABLE and POLL_WRITABLE;
// `ready` receives what the system's poll reported (those bits, POLL_FAILED, POLL_HANGUP).
struct SocketWait
{
    SocketHandle fd = INVALID_SOCKET_HANDLE;
    short events = 0;
    short ready = 0;
};

// Waits in one poll for any of the events or sockets, at most timeoutMs.
// Returns the index of the first signalled event (an auto-reset event is consumed), or
// events.size() + i for the first ready socket i (every socket's `ready` is filled), or
// WAIT_TIMEOUT_RESULT, or WAIT_FAILED_RESULT. Events take priority over sockets so a stop
// request is never starved by incoming bytes.
int WaitForAny(std::span<CEvent* const> events, std::span<SocketWait> sockets, uint32_t timeoutMs);
