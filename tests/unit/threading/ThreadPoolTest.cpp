/*
 * Exercises the job thread pool with real threads. Each job runs RunJob on an SJobContext whose
 * manual-reset gate lets a test hold a job on its thread. This forces several jobs to be busy at
 * once, so the tests can watch threads being created, reused, retired and stopped. A fresh pool
 * counts one client, and once the client count reaches zero the pool stops its idle threads. The
 * last test checks that globals objects made on one service provider share one pool and count as
 * its clients.
 */
#include "threading/ThreadPool.h"

#include "core/IOGlobals.h"
#include "platform/Thread.h"
#include "support/TestHelpers.h"
#include "threading/ServiceProvider.h"

#include <atomic>
#include <gtest/gtest.h>

using ThreadPool::CThreadPool;

namespace
{
constexpr uint32_t kWaitMs = uint32_t(kTestWait.count());

// What a job does: optionally waits for its gate, then records where it ran.
struct SJobContext
{
    // Starts signalled, so jobs run at once; a test calls Reset before Start to hold a job until
    // it calls Set.
    CEvent gate{CEvent::EReset::Manual, true};
    std::atomic<bool> ran{false};
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> sawJobThread{false};
    // Filled in after a suspended job is created, so RunJob can ask that job whether it is running
    // on the job's own thread.
    IIOJob* job = nullptr;
};

// Blocks on the gate first, so a held job keeps its thread busy; only then does it record which
// thread ran it.
int32_t IOCALL RunJob(void* user)
{
    auto* c = static_cast<SJobContext*>(user);
    c->gate.Wait(WAIT_INFINITE);
    c->threadId = CurrentThreadId();
    if (c->job)
        c->sawJobThread = c->job->IsJobThread();
    c->ran = true;
    return 0;
}

// Uses EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
// that return void.
TIOPtr<IIOJob> Start(CThreadPool* pool, SJobContext& c, bool suspended = false)
{
    TIOPtr<IIOJob> job;
    EXPECT_EQ(pool->CreateJob(u"test job", RunJob, &c, suspended, job.Out()), S_OK);
    return job;
}

class ThreadPoolTest : public ::testing::Test
{
protected:
    // A new pool starts with one client; removing it here shuts the pool down unless the test has
    // already done so.
    void TearDown() override
    {
        if (m_pool && m_pool->Clients() > 0)
            m_pool->RemoveClient();
    }
    TIOPtr<CThreadPool> m_pool = TIOPtr<CThreadPool>::Adopt(CThreadPool::Create());
};
} // namespace

// Both gates start reset, so the two jobs are busy together and need two threads. After they end
// in the order first, second, the third job lands on first's thread, the one idle longest, and no
// third thread is made. JobStats is keyed by the job's name and counts all three runs.
TEST_F(ThreadPoolTest, ConcurrentJobsGetTheirOwnThreadsAndEndedThreadsAreReusedInOrder)
{
    SJobContext first, second, third;
    first.gate.Reset();
    second.gate.Reset();
    auto j1 = Start(m_pool.Get(), first);
    auto j2 = Start(m_pool.Get(), second);
    EXPECT_EQ(m_pool->ThreadsCreated(), 2u);

    first.gate.Set();
    ASSERT_EQ(j1->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    second.gate.Set();
    ASSERT_EQ(j2->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_NE(first.threadId.load(), second.threadId.load());
    EXPECT_EQ(m_pool->IdleCount(), 2u);

    auto j3 = Start(m_pool.Get(), third);
    ASSERT_EQ(j3->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_EQ(third.threadId.load(), first.threadId.load()) << "the longest idle thread is taken first";
    EXPECT_EQ(m_pool->ThreadsCreated(), 2u);
    EXPECT_EQ(m_pool->JobStats("test job").runs, 3u);
    EXPECT_EQ(j3->WaitJob(0), IO_WAIT_OBJECT_0) << "a finished job stays finished for every wait";
}

TEST_F(ThreadPoolTest, SuspendedJobRunsOnlyAfterStart)
{
    SJobContext c;
    auto job = Start(m_pool.Get(), c, true);
    c.job = job.Get();
    EXPECT_EQ(job->WaitJob(0), IO_WAIT_TIMEOUT);
    EXPECT_FALSE(c.ran.load());
    // Asked from the test's own thread, which is not the job's thread.
    EXPECT_FALSE(job->IsJobThread());
    ASSERT_EQ(job->StartJob(), S_OK);
    ASSERT_EQ(job->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_TRUE(c.ran.load());
    EXPECT_TRUE(c.sawJobThread.load());
    EXPECT_EQ(job->GetJobThreadId(), c.threadId.load());
}

TEST_F(ThreadPoolTest, CreateJobArguments)
{
    TIOPtr<IIOJob> job;
    // A null out pointer or a null job function is refused with E_POINTER, and no job comes back.
    EXPECT_EQ(m_pool->CreateJob(u"x", RunJob, nullptr, false, nullptr), E_POINTER);
    EXPECT_EQ(m_pool->CreateJob(u"x", nullptr, nullptr, false, job.Out()), E_POINTER);
    EXPECT_FALSE(job);
}

// a and b stay held while c runs, so c needs a third thread; once all three end, three idle
// threads wait for the shutdown.
TEST_F(ThreadPoolTest, LastClientStopsIdleThreads)
{
    SJobContext a, b, c;
    a.gate.Reset();
    b.gate.Reset();
    auto ja = Start(m_pool.Get(), a);
    auto jb = Start(m_pool.Get(), b);
    auto jc = Start(m_pool.Get(), c);
    ASSERT_EQ(jc->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    a.gate.Set();
    b.gate.Set();
    ASSERT_EQ(ja->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    ASSERT_EQ(jb->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    ASSERT_EQ(m_pool->LiveThreads(), 3u);

    // Adding and then removing a second client leaves the first one in place, so the threads live
    // on until the final RemoveClient.
    ASSERT_EQ(m_pool->AddClient(), S_OK);
    ASSERT_EQ(m_pool->RemoveClient(), S_OK);
    EXPECT_EQ(m_pool->LiveThreads(), 3u) << "another client remains";
    ASSERT_EQ(m_pool->RemoveClient(), S_OK);
    // The shutdown waits for the idle threads to end before it returns.
    EXPECT_EQ(m_pool->LiveThreads(), 0u);
    EXPECT_EQ(m_pool->IdleCount(), 0u);
}

TEST_F(ThreadPoolTest, BusyThreadEndsAfterItsJobOnceThePoolIsShutDown)
{
    SJobContext c;
    c.gate.Reset();
    auto job = Start(m_pool.Get(), c);
    // Shuts the pool down while the job's thread is still held at the gate, so that thread stays
    // live until the job ends.
    ASSERT_EQ(m_pool->RemoveClient(), S_OK);
    EXPECT_EQ(m_pool->LiveThreads(), 1u);
    c.gate.Set();
    ASSERT_EQ(job->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    // WaitUntil is needed because the thread ends only after the job has signalled completion.
    EXPECT_TRUE(WaitUntil([&] { return m_pool->LiveThreads() == 0; }));

    // Without clients a job still runs, on a thread that ends with it.
    SJobContext late;
    auto lateJob = Start(m_pool.Get(), late);
    ASSERT_EQ(lateJob->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_TRUE(WaitUntil([&] { return m_pool->LiveThreads() == 0; }));
    EXPECT_EQ(m_pool->IdleCount(), 0u);
    // No later shutdown will join that thread: once it has ended nothing of it holds the
    // pool any more, so the test's reference is the last one.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            // Release returns the count left after it, so 1 means only m_pool still refers to the
            // pool.
            m_pool->AddRef();
            return m_pool->Release() == 1;
        }));
}

TEST_F(ThreadPoolTest, IdleThreadsRetireAfterTheirLifetime)
{
    // Idle threads end on their own after this lifetime, so the next job needs a fresh thread,
    // making two created in all.
    m_pool->SetIdleLifetime(30);
    SJobContext c;
    auto job = Start(m_pool.Get(), c);
    ASSERT_EQ(job->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_TRUE(WaitUntil([&] { return m_pool->LiveThreads() == 0; }));
    EXPECT_EQ(m_pool->IdleCount(), 0u);
    SJobContext again;
    auto next = Start(m_pool.Get(), again);
    ASSERT_EQ(next->WaitJob(kWaitMs), IO_WAIT_OBJECT_0);
    EXPECT_EQ(m_pool->ThreadsCreated(), 2u);
}

TEST(GlobalsThreadPool, SharedThroughTheServiceProvider)
{
    auto provider = TIOPtr<CIOServiceProvider>::Adopt(CIOServiceProvider::Create());
    // Globals made without a provider from the loading process keep a private one.
    auto privateGlobals = TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr, "Pool Test"));
    EXPECT_NE(privateGlobals->ServiceProvider(), nullptr);
    // S_FALSE: the globals already hold a provider, so nothing new is made.
    EXPECT_EQ(EnsureServiceProvider(privateGlobals.Get()), S_FALSE);
    TIOPtr<IIOThreadPool> pool;
    ASSERT_EQ(privateGlobals->GetThreadPool(pool.Out()), S_OK);
    EXPECT_TRUE(pool);

    auto bare = TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr, "Bare"));
    // With the provider cleared, no pool can be reached (E_UNEXPECTED) until EnsureServiceProvider
    // makes a provider and returns S_OK.
    bare->SetServiceProvider(nullptr);
    TIOPtr<IIOThreadPool> none;
    EXPECT_EQ(GetThreadPool(bare.Get(), none.Out()), E_UNEXPECTED);
    ASSERT_EQ(EnsureServiceProvider(bare.Get()), S_OK);
    EXPECT_EQ(GetThreadPool(bare.Get(), none.Out()), S_OK);

    // Two instances whose loading process offers one provider share one pool.
    auto a = TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(provider.Get(), "A"));
    auto b = TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(provider.Get(), "B"));
    TIOPtr<IIOThreadPool> poolA, poolA2, poolB;
    ASSERT_EQ(GetThreadPool(a.Get(), poolA.Out()), S_OK);
    ASSERT_EQ(GetThreadPool(a.Get(), poolA2.Out()), S_OK);
    ASSERT_EQ(GetThreadPool(b.Get(), poolB.Out()), S_OK);
    EXPECT_EQ(poolA.Get(), poolA2.Get());
    // Repeated requests and the second globals all get the same pool, which is distinct from the
    // private globals' pool.
    EXPECT_EQ(poolA.Get(), poolB.Get());
    EXPECT_NE(poolA.Get(), pool.Get());
    auto* shared = static_cast<CThreadPool*>(poolA.Get());
    // Each globals made on the shared provider adds one client, and destroying it removes that
    // client: 2, then 1, then 0.
    EXPECT_EQ(shared->Clients(), 2u);
    a = nullptr;
    EXPECT_EQ(shared->Clients(), 1u) << "destroying the globals removes their client";
    b = nullptr;
    EXPECT_EQ(shared->Clients(), 0u);
}
