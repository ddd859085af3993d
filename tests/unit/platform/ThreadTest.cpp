/*
 * Exercises the platform thread, recursive lock and tick-clock helpers. A CThread is started,
 * joined, checked for its id and restarted. The lock test uses a second thread and an event to
 * show that a held lock refuses other threads. The tick tests check unsigned wrap-around on 32-bit
 * counts and that each clock reads no earlier than before.
 */
#include "platform/Thread.h"

#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/Tick.h"

#include <atomic>
#include <gtest/gtest.h>

namespace
{
// The CEvent wait limit, long enough that only a hung thread exceeds it.
constexpr uint32_t kDeadlineMs = 10000;
}

TEST(Thread, RunsTheBodyOnItsOwnThread)
{
    const uint32_t self = CurrentThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(self, CurrentThreadId());
    EXPECT_NE(CurrentProcessId(), 0u);

    std::atomic<uint32_t> seen{0};
    CThread t;
    // seen is atomic because the body writes it on the new thread while this thread reads it after
    // Join.
    ASSERT_TRUE(t.Start([&] { seen = CurrentThreadId(); }));
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.Start([] {})); // one body per start
    t.Join();
    EXPECT_FALSE(t.IsRunning());
    // Id stays readable after Join and must equal what the body itself read.
    EXPECT_EQ(seen.load(), t.Id());
    EXPECT_NE(t.Id(), self);
    t.Join(); // a second join does nothing

    EXPECT_FALSE(t.Start(nullptr));
    ASSERT_TRUE(t.Start([] {})); // restartable once joined
}

TEST(Lock, IsRecursiveAndExcludesOtherThreads)
{
    CRecursiveLock lock;
    CLockGuard outer(lock);
    {
        CLockGuard inner(lock);
        // The owning thread may take the lock again, through a guard or through TryLock, and each
        // TryLock needs its own Unlock.
        EXPECT_TRUE(lock.TryLock());
        lock.Unlock();
    }
    std::atomic<int> otherGot{-1};
    CEvent tried;
    CThread other;
    ASSERT_TRUE(other.Start(
        [&]
        {
            // TryLock rather than Lock, so a wrongly granted lock shows up as 1 instead of a hang
            // while the outer guard holds the lock on the test thread.
            otherGot = lock.TryLock() ? 1 : 0;
            if (otherGot == 1)
                lock.Unlock();
            tried.Set();
        }));
    ASSERT_TRUE(tried.Wait(kDeadlineMs));
    EXPECT_EQ(otherGot.load(), 0);
}

TEST(Tick, UnsignedArithmeticSurvivesTheWrap)
{
    struct Case
    {
        uint32_t since;
        uint32_t now;
        uint32_t elapsed;
    };
    // Elapsed is now minus since modulo 2^32: 0x00000100 - 0xFFFFFF00 wraps to 0x200.
    const Case cases[] = {
        {1000, 1500, 500},
        {0xFFFFFF00u, 0x00000100u, 0x200},
        {0xFFFFFFFFu, 0, 1},
        {42, 42, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TickElapsed(c.since, c.now), c.elapsed);

    // 0x10 lies 0x20 ticks after 0xFFFFFFF0, so the deadline counts as passed even though it is
    // numerically larger.
    EXPECT_TRUE(TickReached(0xFFFFFFF0u, 0x10u));  // deadline before the wrap, now after
    EXPECT_FALSE(TickReached(0x10u, 0xFFFFFFF0u)); // now before the wrap, deadline after
    EXPECT_TRUE(TickReached(5, 5));
}

TEST(Tick, ClocksAreMonotonic)
{
    const uint32_t t0 = GetTickCount32();
    const uint64_t c0 = GetHighResCounter();
    const uint64_t u0 = GetMicroseconds();
    EXPECT_LT(TickElapsed(t0, GetTickCount32()), 0x80000000u);
    EXPECT_GE(GetHighResCounter(), c0);
    EXPECT_GE(GetMicroseconds(), u0);
    // Fine enough for the microsecond clock on every system (Linux counts nanoseconds).
    EXPECT_GE(GetHighResFrequency(), 1000000u);
}
