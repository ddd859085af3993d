/*
 * Runs each job on a pool thread. CreateJob takes the oldest idle thread or starts a new one,
 * Assign hands it the job and wakes its loop, and the loop runs the job, puts the thread back at
 * the end of the idle list and only then signals the job's end. Idle threads wake at least every
 * IDLE_CHECK_MS and take themselves off the list once their idle lifetime has passed. When the
 * last client leaves, Shutdown stops the idle threads, busy threads end after their job because
 * ReturnIdle refuses them, and the threads are joined within SHUTDOWN_WAIT_MS.
 */
#include "threading/ThreadPool.h"

#include "platform/Lock.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/Tick.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace ThreadPool
{
// ---- CJob ----

CJob* CJob::Create(const char16_t* name, IOJobCallback callback, void* userData)
{
    CJob* job = new (std::nothrow) CJob();
    if (job == nullptr)
        return nullptr;
    try
    {
        // A null name gives an empty name, and the statistics of every such job share the empty
        // key.
        job->m_name = name ? Utf16ToUtf8(name) : std::string();
    }
    catch (const std::bad_alloc&)
    {
        // Release discards the half-built job, so the caller only ever gets a complete job or
        // null.
        job->Release();
        return nullptr;
    }
    job->m_callback = callback;
    job->m_userData = userData;
    // Without either event the job could neither be started nor report its end, so it is
    // discarded.
    if (!job->m_start.IsValid() || !job->m_done.IsValid())
    {
        job->Release();
        return nullptr;
    }
    return job;
}

HRESULT CJob::StartJob()
{
    m_start.Set();
    return S_OK;
}

uint32_t CJob::WaitJob(uint32_t timeoutMs)
{
    // The done event is manual-reset, so once the job has ended every later call, with any
    // timeout, reports IO_WAIT_OBJECT_0.
    return m_done.Wait(timeoutMs) ? IO_WAIT_OBJECT_0 : IO_WAIT_TIMEOUT;
}

bool CJob::IsJobThread()
{
    return m_threadId.load() == CurrentThreadId();
}

uint32_t CJob::GetJobThreadId()
{
    return m_threadId.load();
}

int32_t CJob::Run()
{
    // Stored before waiting for the start, so IsJobThread and GetJobThreadId already answer for a
    // suspended job whose thread is parked on m_start; until then the id reads 0.
    m_threadId = CurrentThreadId();
    m_start.Wait(WAIT_INFINITE);
    return m_callback(m_userData);
}

// ---- CPoolThread ----

CPoolThread::CPoolThread(CThreadPool* pool, uint32_t serial) : m_pool(pool), m_serial(serial) {}

HRESULT CPoolThread::Start(CThreadPool* pool, uint32_t serial, TIOPtr<CPoolThread>* out)
{
    CPoolThread* raw = new (std::nothrow) CPoolThread(pool, serial);
    if (raw == nullptr)
        return E_OUTOFMEMORY;
    auto thread = TIOPtr<CPoolThread>::Adopt(raw);
    // Checked before any thread exists, so a failure here only drops the new object.
    if (!raw->m_work.IsValid() || !raw->m_started.IsValid() || !raw->m_exited.IsValid())
        return E_FAIL;
    raw->m_lastJobTick = GetTickCount32();
    try
    {
        // The running loop holds its own reference, so whoever drops the last one, the loop
        // included, never destroys a running thread. The pool joins the thread later.
        TIOPtr<CPoolThread> self = thread;
        pool->AdoptWorker(thread, std::thread([self]() { self->Loop(); }));
    }
    catch (const std::system_error& e)
    {
        // std::thread reports a failure to create the thread as system_error, and its error code
        // becomes the HRESULT.
        return HRESULT_FROM_SYSTEM(e.code().value());
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    // Returns only after Loop has run ThreadStarted, so LiveThreads already counts this thread.
    raw->m_started.Wait(WAIT_INFINITE);
    *out = std::move(thread);
    return S_OK;
}

HRESULT CPoolThread::Assign(CJob* job, bool startSuspended)
{
    {
        // The job is stored under the lock before m_work is signalled, so the loop that wakes
        // always finds it; a thread whose job is still set refuses a second one.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_job)
            return E_UNEXPECTED;
        m_job = TIOPtr<CJob>(job);
    }
    // Waking the loop and starting the job are separate steps: the loop wakes and blocks in Run on
    // the job's start event until StartJob, which for a suspended job the caller issues later.
    m_work.Set();
    if (!startSuspended)
        job->StartJob();
    return S_OK;
}

void CPoolThread::RequestStop()
{
    // The flag is set before the wake, so a loop that wakes with no job finds it and leaves.
    m_stop = true;
    m_work.Set();
}

void CPoolThread::Loop()
{
    m_pool->ThreadStarted();
    m_started.Set();
    while (!m_stop)
    {
        // Waits at most IDLE_CHECK_MS so the idle lifetime is checked regularly: with the default
        // lifetime of 7200000 ms it wakes every 5000 ms, with a lifetime of 1000 ms every 1000 ms.
        m_work.Wait(std::min(CThreadPool::IDLE_CHECK_MS, m_pool->IdleLifetime()));
        TIOPtr<CJob> job;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Copied under the lock and run outside it, so Assign is never blocked by a running
            // job.
            job = m_job;
        }
        if (job)
        {
            const uint64_t began = GetMicroseconds();
            job->Run();
            // Elapsed microseconds are recorded as whole milliseconds: a run of 2500900 µs adds
            // 2500 ms.
            m_pool->AddStats(job->Name(), (GetMicroseconds() - began) / 1000);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_job = nullptr;
            }
            // A thread with serial 0 was started when no client was left, so it runs this one job
            // and ends instead of joining the idle list; a thread refused by ReturnIdle ends too.
            m_lastJobTick = GetTickCount32();
            // Back in the idle list before the job reports its end, so that a job created
            // after WaitJob returned finds this thread.
            if (m_serial == 0 || !m_pool->ReturnIdle(this))
                m_stop = true;
            job->SignalDone();
            continue;
        }
        // Once the lifetime has passed, RetireIdle decides: if CreateJob already took this thread
        // off the idle list it returns false, the loop goes on and the next wake finds the job.
        if (TickElapsed(m_lastJobTick, GetTickCount32()) >= m_pool->IdleLifetime() &&
            m_pool->RetireIdle(this))
            m_stop = true;
    }
    // Exited is signalled after the live count drops, so a thread seen as exited has nothing left
    // to do but return from the loop.
    m_pool->ThreadEnded();
    m_exited.Set();
}

// ---- CThreadPool ----

CThreadPool* CThreadPool::Create()
{
    return new (std::nothrow) CThreadPool();
}

HRESULT CThreadPool::CreateJob(const char16_t* name, IOJobCallback callback, void* userData,
                               bool startSuspended, IIOJob** job)
{
    // The output is checked and cleared first, so every later failure leaves *job null.
    if (job == nullptr)
        return E_POINTER;
    *job = nullptr;
    if (callback == nullptr)
        return E_POINTER;
    auto created = TIOPtr<CJob>::Adopt(CJob::Create(name, callback, userData));
    if (!created)
        return E_OUTOFMEMORY;

    TIOPtr<CPoolThread> thread;
    uint32_t serial = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_idle.empty())
        {
            thread = std::move(m_idle.front());
            m_idle.pop_front();
        }
        else
        {
            // Serials count up from 1 while the pool has clients; 0 goes to a thread started after
            // the last client left.
            serial = m_clients >= 1 ? ++m_serialCounter : 0;
            ++m_threadsCreated;
        }
    }
    if (!thread)
    {
        // Started outside the lock, since Start calls AdoptWorker, which takes it, and waits for
        // the new thread.
        const HRESULT hr = CPoolThread::Start(this, serial, &thread);
        if (FAILED(hr))
            return hr;
    }
    const HRESULT hr = thread->Assign(created.Get(), startSuspended);
    if (FAILED(hr))
        return hr;
    *job = created.Detach();
    return S_OK;
}

HRESULT CThreadPool::AddClient()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_clients;
    return S_OK;
}

HRESULT CThreadPool::RemoveClient()
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Removing more clients than were added returns S_FALSE and changes nothing; only the step
        // from one client to none runs Shutdown.
        if (m_clients == 0)
            return S_FALSE;
        last = --m_clients == 0;
    }
    // Runs after the lock is released, since Shutdown takes the lock itself and waits for threads.
    if (last)
        Shutdown();
    return S_OK;
}

void CThreadPool::Shutdown()
{
    // Keeps the pool alive while its threads end: each of them drops a reference on the way.
    TIOPtr<CThreadPool> keep(this);
    // Only idle threads are asked to stop here; a busy thread stops after its job because
    // ReturnIdle now sees no clients.
    for (;;)
    {
        TIOPtr<CPoolThread> thread;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_idle.empty())
                break;
            thread = std::move(m_idle.front());
            m_idle.pop_front();
        }
        thread->RequestStop();
    }
    std::list<SWorker> workers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The worker list is taken whole, so the joins happen without the lock held.
        workers.swap(m_workers);
    }
    // All joins share one SHUTDOWN_WAIT_MS budget.
    JoinEnded(workers, SHUTDOWN_WAIT_MS);
}

void CThreadPool::AdoptWorker(const TIOPtr<CPoolThread>& thread, std::thread&& os)
{
    std::list<SWorker> ended;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Reaps threads that retired since the last start, so the list stays short.
        for (auto it = m_workers.begin(); it != m_workers.end();)
        {
            auto next = std::next(it);
            // Wait(0) only polls, so a worker is reaped here only when its loop has already ended.
            if (it->thread->Exited().Wait(0))
                ended.splice(ended.end(), m_workers, it);
            it = next;
        }
        // The list node is allocated in a separate list before anything moves, so on an allocation
        // failure the std::thread is still in os to detach, and the later splice cannot fail.
        std::list<SWorker> node;
        if (m_clients == 0)
        {
            // The pool is already shut down: no later shutdown will join this thread, and
            // keeping it here would keep the pool alive for ever.
            os.detach();
        }
        else
        {
            try
            {
                node.emplace_back();
            }
            catch (const std::bad_alloc&)
            {
                // Without a place in the list the thread cannot be joined; letting it go is
                // the only choice left.
                os.detach();
            }
        }
        if (!node.empty())
        {
            node.back().thread = thread;
            node.back().os = std::move(os);
            m_workers.splice(m_workers.end(), node);
        }
    }
    // Reaped threads have already signalled their exit, so a zero deadline is enough for them.
    JoinEnded(ended, 0);
}

void CThreadPool::JoinEnded(std::list<SWorker>& workers, uint32_t deadlineMs)
{
    const uint32_t started = GetTickCount32();
    for (SWorker& worker : workers)
    {
        if (!worker.os.joinable())
            continue;
        // A thread cannot join itself (the last client may leave from a pool thread).
        if (worker.os.get_id() == std::this_thread::get_id())
        {
            worker.os.detach();
            continue;
        }
        const uint32_t elapsed = TickElapsed(started, GetTickCount32());
        // The deadline covers the whole list: with 2000 ms and a first thread that takes 1500 ms
        // to end, the next one is waited for at most 500 ms, and after that each remaining thread
        // is only polled.
        const bool ended = worker.thread->Exited().Wait(elapsed >= deadlineMs ? 0 : deadlineMs - elapsed);
        if (ended)
            ReleaseEndedThread(worker.os);
        else
            worker.os.detach();
    }
    workers.clear();
}

bool CThreadPool::ReturnIdle(CPoolThread* thread)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Refusing the thread when no client is left is how busy threads end after Shutdown.
    if (m_clients == 0)
        return false;
    try
    {
        m_idle.push_back(TIOPtr<CPoolThread>(thread));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

bool CThreadPool::RetireIdle(CPoolThread* thread)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it =
        std::find_if(m_idle.begin(), m_idle.end(), [&](const auto& t) { return t.Get() == thread; });
    if (it == m_idle.end())
        return false;
    m_idle.erase(it);
    return true;
}

void CThreadPool::AddStats(const std::string& name, uint64_t busyMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    try
    {
        SJobStats& stats = m_stats[name];
        ++stats.runs;
        stats.busyMs += busyMs;
    }
    catch (const std::bad_alloc&)
    {
        // Statistics are diagnostics only.
    }
}

size_t CThreadPool::IdleCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idle.size();
}

uint32_t CThreadPool::ThreadsCreated()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threadsCreated;
}

uint32_t CThreadPool::Clients()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clients;
}

void CThreadPool::SetIdleLifetime(uint32_t ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A zero lifetime becomes 1 ms, since the loop waits min(IDLE_CHECK_MS, lifetime) and would
    // otherwise wait 0 ms on every pass.
    m_idleLifetimeMs = ms == 0 ? 1 : ms;
}

uint32_t CThreadPool::IdleLifetime()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idleLifetimeMs;
}

CThreadPool::SJobStats CThreadPool::JobStats(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_stats.find(name);
    // An unknown name reads as zero runs and zero time.
    return it == m_stats.end() ? SJobStats{} : it->second;
}
} // namespace ThreadPool
