/*
 * Runs a function on a std::thread owned by CThread. Start waits until the new thread has stored
 * its CurrentThreadId in m_id, so Id() is nonzero once Start returns true.
 */
#include "platform/Thread.h"

#include <system_error>

bool CThread::Start(std::function<void()> body)
{
    if (m_thread.joinable() || !body)
        return false;
    // m_id is cleared so that the wait below can only end on the new thread's id.
    m_id = 0;
    try
    {
        m_thread = std::thread(
            [this, body = std::move(body)]
            {
                {
                    std::lock_guard<std::mutex> guard(m_startLock);
                    m_id = CurrentThreadId();
                    m_startedCondition.notify_all();
                }
                body();
            });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    // Id() is meaningful as soon as Start returns.
    std::unique_lock<std::mutex> lock(m_startLock);
    m_startedCondition.wait(lock, [this] { return m_id.load() != 0; });
    return true;
}

void CThread::Join()
{
    if (!m_thread.joinable())
        return;
    // Called from the thread itself, a join cannot return, so the thread is detached and ends on
    // its own.
    if (m_thread.get_id() == std::this_thread::get_id())
    {
        m_thread.detach();
        return;
    }
    m_thread.join();
}
