// A non-recursive lock of four bytes, for objects that exist by the ten thousand (one per
// subscribed topic) where a 40-byte mutex would be a large part of each. A waiter sleeps in
// the kernel (std::atomic wait: a futex on Linux) instead of spinning.
#pragma once
#include <atomic>
#include <cstdint>

class CCompactLock
{
public:
    CCompactLock() = default;
    CCompactLock(const CCompactLock&) = delete;
    CCompactLock& operator=(const CCompactLock&) = delete;

    // Lockable, for std::lock_guard and std::unique_lock. Never taken again by its holder.
    void lock()
    {
        uint32_t expected = FREE;
        if (m_state.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire))
            return;
        // From now on the state says a thread may wait, so that unlock wakes one; a thread
        // that takes the lock this way keeps that mark, which costs at most one needless wake.
        while (m_state.exchange(CONTENDED, std::memory_order_acquire) != FREE)
            m_state.wait(CONTENDED, std::memory_order_relaxed);
    }
    bool try_lock()
    {
        uint32_t expected = FREE;
        return m_state.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire);
    }
    void unlock()
    {
        if (m_state.exchange(FREE, std::memory_order_release) == CONTENDED)
            m_state.notify_one();
    }

private:
    static constexpr uint32_t FREE = 0;
    static constexpr uint32_t LOCKED = 1;
    static constexpr uint32_t CONTENDED = 2; // locked, and a thread may be waiting

    std::atomic<uint32_t> m_state{FREE};
};
