/*
 * Runs a physical layer on a worker thread. The thread initialises the medium, connects or
 * accepts, passes received packets to the host, runs requests from callers, and reconnects or
 * gives up as configured. PhysicalLayerSchedule holds the timing and statistics arithmetic as free
 * functions. CRequestManager is a one-slot handoff: a caller submits a request and blocks, the
 * thread begins, runs and completes or cancels it, and each outcome sets the done event. Transact
 * chooses among running on the layer thread, sending from the caller's thread, running under the
 * caller lock when there is no job, or submitting. State changes and sends share m_sendLock, and
 * statistics share m_statsLock.
 */
#include "transport/PhysicalLayer.h"

#include "core/ConfigData.h"
#include "core/IOGlobals.h"
#include "core/Value.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "threading/ThreadPool.h"
#include "transport/PhysicalLayerEthernet.h"

#include <algorithm>
#include <new>

namespace
{
// Default length of each loop wait, and of each idle wait after giving up.
constexpr uint32_t kIdleWaitMs = 1000;
// Short wait after a failed receive pump, used together with socket polling turned off.
constexpr uint32_t kPollWaitMs = 40;
// Connected and idle: no periodic wake-up beyond this, since data, requests, a forced
// disconnection and the stop all wake the thread.
constexpr uint32_t kConnectedIdleWaitMs = 10000;
// Time limit on one receive pump, so that pending requests and connection checks still get a turn
// during a steady stream of data.
constexpr uint32_t kPumpSliceMs = 1000;
// Once the held sends reach this many bytes they are flushed at once rather than at the end of the
// pump.
constexpr uint32_t kHeldSendBytes = 4096;
// Capacity of the socket array that GetReadinessWaits may fill.
constexpr size_t kMaxSocketWaits = 4;

} // namespace

namespace PhysicalLayerSchedule
{
// Allows the first attempt at once, and later attempts only after the recover period. Example: a
// period of 30 s and a last attempt at tick 1000 allow the next one from tick 31000, because an
// elapsed time of 30000 is at least 30000. The 64-bit product keeps large periods from
// overflowing.
bool MayAttempt(bool attempted, uint32_t lastAttemptTick, uint32_t recoverPeriodSec, uint32_t now)
{
    return !attempted || uint64_t(TickElapsed(lastAttemptTick, now)) >= uint64_t(recoverPeriodSec) * 1000u;
}

// Because the counter is raised before this check, giveUpTries 3 gives up on the third failure,
// and giveUpTries 0 gives up on the first.
bool ShouldGiveUp(bool giveUpEnable, uint32_t retryCount, uint32_t giveUpTries)
{
    return giveUpEnable && retryCount >= giveUpTries;
}

// The comparison is strict and a period of 0 disables the check. With 10 s, an elapsed time of
// 10000 ms has not expired, but 10001 ms has.
bool InactivityExpired(bool enable, uint32_t periodSec, uint32_t stateTime, uint32_t now)
{
    return enable && periodSec > 0 && uint64_t(TickElapsed(stateTime, now)) > uint64_t(periodSec) * 1000u;
}

// Gives how long the connected loop may sleep before the inactivity check would fire. The +1
// matches the strict comparison in InactivityExpired. Example: a period of 10 s and 4000 ms
// elapsed give min(10001 - 4000, 10000) = 6001 ms. Once 10001 ms have elapsed the result is 0. If
// the check is disabled the result is longestMs.
uint32_t ConnectedWaitMs(bool enable, uint32_t periodSec, uint32_t stateTime, uint32_t now,
                         uint32_t longestMs)
{
    if (!enable || periodSec == 0)
        return longestMs;
    const uint64_t expiresAfter = uint64_t(periodSec) * 1000u + 1;
    const uint64_t elapsed = TickElapsed(stateTime, now);
    return elapsed >= expiresAfter ? 0 : uint32_t(std::min<uint64_t>(expiresAfter - elapsed, longestMs));
}

// Adds the time since lastUpdateTick to whichever state was counted until now, then records the
// new state. Partial counters restart at each transition. Going from connected to disconnected
// clears the partial connected time and byte counts. Going from disconnected to connected clears
// the partial disconnected time and counts one connection.
void UpdateStatistics(PhysicalLayerStats& stats, bool connectedNow, uint32_t now)
{
    // Returns early only when both the state and the tick are unchanged, so a repeated call within
    // the same tick adds nothing.
    if (stats.countsAsConnected == connectedNow && stats.lastUpdateTick == now)
        return;
    const uint32_t elapsed = TickElapsed(stats.lastUpdateTick, now);
    stats.lastUpdateTick = now;
    if (stats.countsAsConnected)
    {
        stats.Total.TimeConnected += elapsed;
        if (connectedNow)
        {
            stats.Partial.TimeConnected += elapsed;
        }
        else
        {
            stats.Partial.TimeConnected = 0;
            stats.Partial.BytesSent = 0;
            stats.Partial.BytesRecv = 0;
            stats.countsAsConnected = false;
        }
    }
    else
    {
        stats.Total.TimeDisconnected += elapsed;
        if (connectedNow)
        {
            // The count rises once per transition, because countsAsConnected flips here and later
            // calls take the connected branch.
            ++stats.Total.ConnectionCount;
            stats.Partial.TimeDisconnected = 0;
            stats.countsAsConnected = true;
        }
        else
        {
            stats.Partial.TimeDisconnected += elapsed;
        }
    }
}
} // namespace PhysicalLayerSchedule

// ---- CRequestManager ----

void CRequestManager::Enable()
{
    // Logs only when the state actually changes, so repeated calls are silent.
    CLockGuard guard(m_slotLock);
    if (!m_enabled)
    {
        m_enabled = true;
        Log(m_owner, LOG_DRAVO, "Request handler enabled");
    }
}

void CRequestManager::Disable()
{
    CLockGuard guard(m_slotLock);
    if (m_enabled)
    {
        m_enabled = false;
        Log(m_owner, LOG_DRAVO, "Request handler disabled");
    }
}

bool CRequestManager::IsEnabled()
{
    CLockGuard guard(m_slotLock);
    return m_enabled;
}

// Disable and CancelPending take m_slotLock again while it is held here, so the check and the
// cancel form one step under a recursively taken lock. The return value lets ResetRequestHandler
// restore the previous state.
bool CRequestManager::DisableAndCancel()
{
    CLockGuard guard(m_slotLock);
    const bool wasEnabled = m_enabled;
    if (wasEnabled)
    {
        Disable();
        CancelPending();
    }
    return wasEnabled;
}

// With an empty slot nothing happens and the done event is not set. Otherwise the request counts
// one failure, and a request that Begin marked busy gets E_FAIL (a request not yet begun already
// holds E_FAIL from Submit). The slot is then cleared and the submitter woken.
void CRequestManager::CancelPending()
{
    CLockGuard guard(m_slotLock);
    if (m_pending == nullptr)
        return;
    Log(m_owner, LOG_DRAVO, "Pending request canceled!");
    ++m_pending->counters.failed;
    if (m_pending->busy)
    {
        m_pending->busy = false;
        m_pending->result = E_FAIL;
    }
    m_pending = nullptr;
    m_doneEvent.Set();
}

// The request stays in the slot until Complete or CancelPending clears it. Returns null if nothing
// is pending or if a cancel emptied the slot first.
SIORequest* CRequestManager::Begin()
{
    CLockGuard guard(m_slotLock);
    if (m_pending == nullptr)
        return nullptr;
    m_pending->busy = true;
    m_pending->result = E_FAIL;
    m_pending->counters = SIORequestCounters{};
    return m_pending;
}

// A request that is no longer in the slot was already cancelled, and that cancel set the done
// event. Ignoring it here keeps the event to one signal per request.
void CRequestManager::Complete(SIORequest* request, HRESULT result)
{
    CLockGuard guard(m_slotLock);
    if (m_pending != request)
        return;
    if (request->busy)
    {
        request->busy = false;
        request->result = result;
    }
    m_pending = nullptr;
    m_doneEvent.Set();
}

bool CRequestManager::HasPending()
{
    CLockGuard guard(m_slotLock);
    return m_pending != nullptr;
}

// Rejects the request at once, without waiting, if requests are disabled or another request
// occupies the slot. Setting the request event wakes the thread's Wait at the request position.
HRESULT CRequestManager::Submit(SIORequest* request)
{
    {
        CLockGuard guard(m_slotLock);
        if (!m_enabled || m_pending != nullptr)
            return E_FAIL;
        request->result = E_FAIL;
        request->busy = false;
        m_pending = request;
        m_requestEvent.Set();
    }
    // Every pending request is completed or cancelled by the thread, which signals this
    // event exactly once for it; the thread cancels whatever is pending before it ends.
    m_doneEvent.Wait(WAIT_INFINITE);
    // The lock orders the thread's writes to the request before the caller's reads.
    CLockGuard guard(m_slotLock);
    return request->result;
}

// ---- CPhysicalLayer ----

HRESULT CPhysicalLayer::Create(const char* type, CIOGlobals* globals, IIOHost* host,
                               const CConfigData& config, TIOPtr<CPhysicalLayer>* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // An empty or missing type, "None" or "N" means no interface is configured. Only "Ethernet" or
    // "E" builds a layer, and any other name fails. The type is checked before host and globals.
    if (type == nullptr || *type == 0 || EqualsNoCase(type, "None") || EqualsNoCase(type, "N"))
        return IO_E_NO_INTERFACE;
    if (!EqualsNoCase(type, "Ethernet") && !EqualsNoCase(type, "E"))
        return E_FAIL;
    if (host == nullptr || globals == nullptr)
        return E_POINTER;
    try
    {
        TIOPtr<CPhysicalLayer_Ethernet> layer = CPhysicalLayer_Ethernet::Create(globals, host, config);
        if (!layer)
            return E_OUTOFMEMORY;
        *out = TIOPtr<CPhysicalLayer>(layer.Get());
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// Creates and starts the layer in one call. If Start fails, Stop waits for any job that was
// created before the layer is released.
HRESULT CreateIOInterface(const char* type, CIOGlobals* globals, IIOHost* host, const CConfigData& config,
                          TIOPtr<IIOInterface>* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    TIOPtr<CPhysicalLayer> layer;
    const HRESULT hr = CPhysicalLayer::Create(type, globals, host, config, &layer);
    if (FAILED(hr))
        return hr;
    if (!layer->Start())
    {
        layer->Stop();
        return E_FAIL;
    }
    *out = TIOPtr<IIOInterface>(layer.Get());
    return S_OK;
}

// Settings are read once here. A missing or unconvertible entry takes the default shown, and a
// timeout of 0 becomes 1000 ms.
CPhysicalLayer::CPhysicalLayer(CIOGlobals* globals, IIOHost* host, const CConfigData& config)
    : TIOApi(globals), m_host(host), m_requests(this)
{
    m_settings.timeoutMs = ConfigNumber(config, "IO.TimeoutMs", 1000);
    // Normalised here, so the settings never change once other threads can see the layer.
    if (m_settings.timeoutMs == 0)
        m_settings.timeoutMs = 1000;
    m_settings.connectionMode = ConfigNumber(config, "IO.ConnectionMode", 0);
    m_settings.recoverEnable = ConfigNumber(config, "IO.RecoverEnable", 0) != 0;
    m_settings.recoverPeriodSec = ConfigNumber(config, "IO.RecoverPeriodSec", 30);
    m_settings.giveUpEnable = ConfigNumber(config, "IO.GiveUpEnable", 0) != 0;
    m_settings.giveUpTries = ConfigNumber(config, "IO.GiveUpTries", 3);
    m_settings.inactivityEnable = ConfigNumber(config, "IO.InactivityEnable", 0) != 0;
    m_settings.inactivityPeriodSec = ConfigNumber(config, "IO.InactivityPeriodSec", 10);
    m_stats.lastUpdateTick = GetTickCount32();
}

// Converts a duplicate of the value, so the stored value keeps its type. A negative number wraps
// on the cast, so -1 becomes 4294967295. A missing value, a failed duplicate or a failed
// conversion returns the fallback.
uint32_t CPhysicalLayer::ConfigNumber(const CConfigData& config, const char* name, uint32_t fallback)
{
    CLockGuard guard(config.Lock());
    HVALUE stored = config.Find(name);
    if (stored == 0)
        return fallback;
    const CValue copy(hvDuplicate(stored));
    if (!copy)
        return fallback;
    int32_t number = 0;
    const bool ok = hvChangeType(copy.Get(), HV_I32) && hvGetI32(copy.Get(), &number);
    return ok ? static_cast<uint32_t>(number) : fallback;
}

// Text values are returned as stored and numeric values are formatted into the buffer. Anything
// else, including a missing value, yields an empty string.
std::string CPhysicalLayer::ConfigText(const CConfigData& config, const char* name)
{
    CLockGuard guard(config.Lock());
    HVALUE stored = config.Find(name);
    const char* text = nullptr;
    if (stored != 0 && hvGetText(stored, &text) && text != nullptr)
        return text;
    char buffer[1100];
    if (stored != 0 && hvIsNumeric(stored) && hvGetTextAs(stored, buffer, sizeof(buffer)))
        return buffer;
    return std::string();
}

CPhysicalLayer::~CPhysicalLayer()
{
    // A medium stops the thread in its own destructor, while its steps still exist; this
    // only covers a layer that never started.
    Stop();
}

// Repeated calls return true while the layer runs. If a job already exists but the thread is not
// running, for example after a failed initialisation, the result is false and no second job is
// made. The job starts after m_jobLock is released. The init-done event is set by ThreadBody on
// success and on failure, and by ThreadEntry on out-of-memory, so the wait always ends.
bool CPhysicalLayer::Start()
{
    if (m_running.load())
        return true;
    if (!m_initDoneEvent.IsValid() || !m_stopEvent.IsValid() || !m_requests.EventsValid())
        return false;
    TIOPtr<IIOJob> job;
    {
        CLockGuard guard(m_jobLock);
        if (m_job)
            return m_running.load();
        TIOPtr<IIOThreadPool> pool;
        HRESULT hr = EnsureServiceProvider(Globals());
        if (SUCCEEDED(hr))
            hr = GetThreadPool(Globals(), pool.Out());
        if (SUCCEEDED(hr))
            hr = pool->CreateJob(u"PhysicalLayerThread", &CPhysicalLayer::ThreadEntry, this, true, job.Out());
        if (FAILED(hr))
        {
            Log(this, LOG_DRAVO, "Failed to create physical layer thread! (errorCode=%08Xh)",
                static_cast<uint32_t>(hr));
            return false;
        }
        // Known before the thread runs, so that its own sends recognise it.
        m_job = job;
    }
    job->StartJob();
    m_initDoneEvent.Wait(WAIT_INFINITE);
    return m_running.load();
}

// Clears m_running, sets the stop event to end the current Wait, and calls Abort. On the layer
// thread itself it returns without waiting and leaves m_job set. Otherwise it waits for the job
// and clears m_job only if no other job replaced it.
void CPhysicalLayer::Stop()
{
    TIOPtr<IIOJob> job;
    {
        CLockGuard guard(m_jobLock);
        job = m_job;
    }
    if (!job)
        return;
    Log(this, LOG_DRAVO, "Stopping physical layer thread...");
    m_running = false;
    m_stopEvent.Set();
    Abort();
    if (job->IsJobThread())
        return; // the loop ends when this step returns; waiting here would wait for ourselves
    Log(this, LOG_DRAVO, "Waiting for termination of physical layer thread...");
    job->WaitJob(WAIT_INFINITE);
    Log(this, LOG_DRAVO, "Physical layer thread stopped!");
    CLockGuard guard(m_jobLock);
    if (m_job == job)
        m_job = nullptr;
}

bool CPhysicalLayer::IsLayerThread()
{
    CLockGuard guard(m_jobLock);
    return m_job && m_job->IsJobThread();
}

// Only std::bad_alloc is caught. The handler repeats the final steps of Terminate that waiters
// depend on, and sets the init-done event in case initialisation had not finished.
int32_t IOCALL CPhysicalLayer::ThreadEntry(void* layer)
{
    CPhysicalLayer* self = static_cast<CPhysicalLayer*>(layer);
    try
    {
        self->ThreadBody();
    }
    catch (const std::bad_alloc&)
    {
        // Leave nobody waiting: not Start, not a transacting caller.
        Log(self, LOG_DRAVO, "Physical layer thread ended: out of memory");
        self->m_running = false;
        self->SetState(PLS_STOPPED);
        self->m_requests.Disable();
        self->m_requests.CancelPending();
        self->m_initDoneEvent.Set();
    }
    return 0;
}

// Each change restamps m_stateTime, which the inactivity check measures from. Any state other than
// disconnected ends the starting-up period that GetStatus reports.
void CPhysicalLayer::SetState(uint32_t state)
{
    // A sender on another thread checks the state and sends under this lock, so once the
    // layer has left the connected state no packet meant for that connection goes out on the
    // next one.
    CLockGuard guard(m_sendLock);
    m_state = state;
    m_stateTime = GetTickCount32();
    if (state != PLS_DISCONNECTED)
        m_startingUp = false;
}

void CPhysicalLayer::UpdateStatistics(bool connectedNow)
{
    CLockGuard guard(m_statsLock);
    PhysicalLayerSchedule::UpdateStatistics(m_stats, connectedNow, GetTickCount32());
}

void CPhysicalLayer::PostEvent(int32_t type, int32_t source, int32_t number, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_host->PostEvent(type, source, number, format, args);
    va_end(args);
}

void CPhysicalLayer::PostFrameworkEvent(int32_t type, int32_t number, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_host->PostEvent(type, PL_EVENT_SOURCE_FRAMEWORK, number, format, args);
    va_end(args);
}

// Sets m_running before the init-done event, so Start reads true, and enables requests only
// afterwards. Mode 0 on a layer that is not passive dials out before the loop, while other modes
// wait for DoAccept inside it. LoopStep may shorten the wait or turn off socket polling, and a
// false result ends the loop. Terminate runs on every exit except a failed initialisation.
void CPhysicalLayer::ThreadBody()
{
    m_startingUp = true;
    {
        CLockGuard guard(m_statsLock);
        m_stats.lastUpdateTick = GetTickCount32();
    }
    SetState(PLS_DISCONNECTED);
    PostFrameworkEvent(PL_EVENT_INFORMATION, 1, "Initializing physical layer...");
    Log(this, LOG_DRAVO, "INITIALIZING...");
    if (!DoInitialize())
    {
        PostFrameworkEvent(PL_EVENT_ERROR, 2, "Physical layer initialization failed!");
        Log(this, LOG_DRAVO, "INITIALIZATION FAILED!");
        SetState(PLS_STOPPED);
        m_initDoneEvent.Set();
        return;
    }
    PostFrameworkEvent(PL_EVENT_INFORMATION, 3, "Physical layer initialized!");
    Log(this, LOG_DRAVO, "INITIALIZED!");
    m_running = true;
    m_initDoneEvent.Set();
    m_requests.Enable();

    m_retryCount = 0;
    m_lastAttemptTick = 0;
    m_connected = false;
    m_attempted = false;

    bool alive = true;
    if (m_settings.connectionMode == 0 && !IsPassive())
        alive = FirstConnection();
    m_startingUp = false;
    while (alive && m_running.load())
    {
        uint32_t waitMs = kIdleWaitMs;
        bool pollSockets = true;
        if (!LoopStep(waitMs, pollSockets))
            break;
        Wait(waitMs, pollSockets);
    }
    Terminate();
}

// Stamps the attempt time whether or not the connect succeeds, so MayAttempt spaces out the next
// try. On success the state changes before the host is told and the statistics are updated.
bool CPhysicalLayer::AttemptConnect(int32_t connectedEvent, const char* connectedText,
                                    const char* connectedLine)
{
    m_connected = DoConnect();
    m_lastAttemptTick = GetTickCount32();
    m_attempted = true;
    if (!m_connected)
        return false;
    SetState(PLS_CONNECTED);
    PostFrameworkEvent(PL_EVENT_INFORMATION, connectedEvent, "%s", connectedText);
    Log(this, LOG_DRAVO, "%s", connectedLine);
    m_host->OnInterfaceConnected();
    UpdateStatistics(true);
    return true;
}

// Returns false only after GiveUp. With recovery disabled a single failure gives up. Otherwise the
// first failure counts as retry 1, so giveUpTries 1 gives up at once, and a true result leaves
// later tries to RetryInLoop after the recover period.
bool CPhysicalLayer::FirstConnection()
{
    PostFrameworkEvent(PL_EVENT_INFORMATION, 4, "Connecting physical layer...");
    Log(this, LOG_DRAVO, "CONNECTING...");
    m_retryCount = 0;
    if (AttemptConnect(6, "Physical layer connected!", "CONNECTED!"))
        return true;
    PostFrameworkEvent(PL_EVENT_ERROR, 5, "Failed to connect physical layer!");
    Log(this, LOG_DRAVO, "CONNECTION FAILED!");
    m_startingUp = false;
    if (!m_settings.recoverEnable)
    {
        GiveUp();
        return false;
    }
    ++m_retryCount;
    if (PhysicalLayerSchedule::ShouldGiveUp(m_settings.giveUpEnable, m_retryCount, m_settings.giveUpTries))
    {
        GiveUp();
        return false;
    }
    UpdateStatistics(false);
    return true;
}

// While connected, the order is: loss check, inactivity, host readiness, then the receive pump.
// While disconnected, an incoming connection is accepted first. Only mode 0 on a layer that is not
// passive then dials out again, spaced by the recover period.
bool CPhysicalLayer::LoopStep(uint32_t& waitMs, bool& pollSockets)
{
    if (m_connected)
    {
        bool allowSwitch = true;
        // CheckConnectionLost may clear allowSwitch, which then stops ConnectionLost from moving
        // to the next address.
        if (CheckConnectionLost(allowSwitch))
            return ConnectionLost(allowSwitch);
        const uint32_t now = GetTickCount32();
        const uint32_t since = m_stateTime.load();
        if (PhysicalLayerSchedule::InactivityExpired(m_settings.inactivityEnable,
                                                     m_settings.inactivityPeriodSec, since, now))
        {
            DisconnectForInactivity(TickElapsed(since, now));
            return true;
        }
        if (FAILED(m_host->CanReceiveUnsolicited()))
        {
            // Nobody reads the socket, so its readiness would wake the wait at once forever.
            pollSockets = false;
            return true;
        }
        switch (ReceivePump())
        {
        case EPump::Data:
            // The pump left data behind because its slice ended or a request is pending. A zero
            // wait still checks the events, so the request runs before the next pump.
            waitMs = 0;
            break;
        case EPump::NoData:
        {
            waitMs = PhysicalLayerSchedule::ConnectedWaitMs(
                m_settings.inactivityEnable, m_settings.inactivityPeriodSec, m_stateTime.load(),
                GetTickCount32(), kConnectedIdleWaitMs);
            // Nothing more came: the peer may be holding its next write back until what it
            // sent is acknowledged, so an owed acknowledgement goes out when due.
            const uint32_t acknowledgeMs = AcknowledgementDueMs();
            // A due time of 0 means the acknowledgement is owed now. Otherwise the wait is cut
            // short so that it goes out on time.
            if (acknowledgeMs == 0)
                AcknowledgeOwed();
            else
                waitMs = std::min(waitMs, acknowledgeMs);
            break;
        }
        case EPump::Failed:
            // Bytes the host refused may still be waiting: do not let them spin the wait.
            waitMs = kPollWaitMs;
            pollSockets = false;
            break;
        }
        return true;
    }
    // An accepted connection restarts the retry count, so recovery after a later loss starts from
    // zero.
    if (DoAccept())
    {
        SetState(PLS_CONNECTED);
        PostFrameworkEvent(PL_EVENT_INFORMATION, 11, "Physical layer connected automatically!");
        Log(this, LOG_DRAVO, "CONNECTED AUTOMATICALLY!");
        m_connected = true;
        m_retryCount = 0;
        m_host->OnInterfaceConnected();
        UpdateStatistics(true);
        return true;
    }
    // Other modes and passive layers never dial out and only wait for DoAccept.
    if (m_settings.connectionMode != 0 || IsPassive())
        return true;
    if (!m_settings.recoverEnable)
    {
        GiveUp();
        return false;
    }
    if (PhysicalLayerSchedule::MayAttempt(m_attempted.load(), m_lastAttemptTick, m_settings.recoverPeriodSec,
                                          GetTickCount32()))
        return RetryInLoop();
    return true;
}

// Failures keep raising the count that FirstConnection started. With giveUpTries 3 and a count of
// 1, retry #1 fails and raises it to 2, and retry #2 fails and raises it to 3, which gives up
// after three failed attempts. Success resets the count, and each failure also brings the
// disconnected statistics up to date.
bool CPhysicalLayer::RetryInLoop()
{
    PostFrameworkEvent(PL_EVENT_INFORMATION, 12, "Reconnecting physical layer (retry #%u)...", m_retryCount);
    Log(this, LOG_DRAVO, "RECONNECTING...");
    m_connected = DoConnect();
    m_lastAttemptTick = GetTickCount32();
    m_attempted = true;
    if (m_connected)
    {
        SetState(PLS_CONNECTED);
        PostFrameworkEvent(PL_EVENT_INFORMATION, 14, "Physical layer reconnected (on retry #%u)!",
                           m_retryCount);
        Log(this, LOG_DRAVO, "RECONNECTED!");
        m_retryCount = 0;
        m_host->OnInterfaceConnected();
        UpdateStatistics(true);
        return true;
    }
    PostFrameworkEvent(PL_EVENT_ERROR, 13, "Failed to reconnect physical layer (retry #%u)!", m_retryCount);
    Log(this, LOG_DRAVO, "RECONNECTION FAILED!");
    ++m_retryCount;
    if (PhysicalLayerSchedule::ShouldGiveUp(m_settings.giveUpEnable, m_retryCount, m_settings.giveUpTries))
    {
        GiveUp();
        return false;
    }
    UpdateStatistics(false);
    return true;
}

// Clears the retry count, tears down the connection, and resets requests before any reconnect. If
// the switch to the next address succeeds, the reconnect runs at once regardless of the recover
// period. Otherwise it waits for that period, and the disconnected branch of LoopStep then retries
// through RetryInLoop.
bool CPhysicalLayer::ConnectionLost(bool allowSwitch)
{
    SetState(PLS_DISCONNECTED);
    m_connected = false;
    m_retryCount = 0;
    PostFrameworkEvent(PL_EVENT_ERROR, 7, "Physical layer connection lost!");
    Log(this, LOG_DRAVO, "CONNECTION LOST!");
    DoDisconnect();
    ResetRequestHandler();
    UpdateStatistics(false);
    if (m_settings.connectionMode != 0 || IsPassive())
        return true;
    if (!m_settings.recoverEnable)
    {
        GiveUp();
        return false;
    }
    const bool switched = allowSwitch && SwitchToNextAddress();
    if (!switched && !PhysicalLayerSchedule::MayAttempt(m_attempted.load(), m_lastAttemptTick,
                                                        m_settings.recoverPeriodSec, GetTickCount32()))
    {
        Log(this, LOG_DRAVO, "RECONNECT POSTPONED!");
        return true;
    }
    return Reconnect();
}

// Unlike RetryInLoop, a failure here leaves the statistics alone, because ConnectionLost has just
// updated them.
bool CPhysicalLayer::Reconnect()
{
    PostFrameworkEvent(PL_EVENT_INFORMATION, 8, "Reconnecting physical layer...");
    Log(this, LOG_DRAVO, "RECONNECTING...");
    if (AttemptConnect(10, "Physical layer reconnected!", "RECONNECTED!"))
        return true;
    PostFrameworkEvent(PL_EVENT_ERROR, 9, "Failed to reconnect physical layer!");
    Log(this, LOG_DRAVO, "RECONNECTION FAILED!");
    ++m_retryCount;
    if (PhysicalLayerSchedule::ShouldGiveUp(m_settings.giveUpEnable, m_retryCount, m_settings.giveUpTries))
    {
        GiveUp();
        return false;
    }
    return true;
}

// Neither reconnects nor gives up here. The next LoopStep takes the disconnected branch, which
// applies the usual accept and retry rules.
void CPhysicalLayer::DisconnectForInactivity(uint32_t elapsedMs)
{
    Log(this, LOG_DRAVO, "Closing connection, the channel is inactive for '%u' msec (max=%u)!", elapsedMs,
        m_settings.inactivityPeriodSec * 1000u);
    m_connected = false;
    SetState(PLS_DISCONNECTED);
    PostFrameworkEvent(PL_EVENT_INFORMATION, 19,
                       "Physical layer non-responsive for %u seconds, disconnecting...",
                       m_settings.inactivityPeriodSec);
    DoDisconnect();
    ResetRequestHandler();
    UpdateStatistics(false);
}

// Pending requests are cancelled before the disconnect. The wait loop keeps the thread alive until
// Stop. The caller then returns false, which ends the loop in ThreadBody, so Terminate runs
// afterwards.
void CPhysicalLayer::GiveUp()
{
    m_requests.CancelPending();
    SetState(PLS_DISCONNECTED);
    PostFrameworkEvent(PL_EVENT_INFORMATION, 17, "Disconnecting physical layer...");
    Log(this, LOG_DRAVO, "ABORTING... (maximum number of reconnections was exceeded)");
    DoDisconnect();
    PostFrameworkEvent(PL_EVENT_ERROR, 18, "Physical layer aborted (exhausted all retries)!");
    Log(this, LOG_DRAVO, "ABORTED!");
    SetState(PLS_STOPPED);
    UpdateStatistics(false);
    // Idle until Stop; the stop event ends each wait at once, and requests that slip in
    // are cancelled there because the layer is not connected.
    while (m_running.load())
        Wait(kIdleWaitMs, false);
}

// The byte totals are read under m_statsLock before they are reported. Requests are disabled and
// cancelled last, so no caller remains blocked once the thread ends.
void CPhysicalLayer::Terminate()
{
    if (m_connected)
    {
        m_connected = false;
        SetState(PLS_DISCONNECTED);
        PostFrameworkEvent(PL_EVENT_INFORMATION, 17, "Disconnecting physical layer...");
        DoDisconnect();
        ResetRequestHandler();
    }
    UpdateStatistics(false);
    PostFrameworkEvent(PL_EVENT_INFORMATION, 15, "Terminating physical layer...");
    Log(this, LOG_DRAVO, "TERMINATING...");
    DoTerminate();
    uint32_t sent = 0;
    uint32_t received = 0;
    {
        CLockGuard guard(m_statsLock);
        sent = m_stats.Total.BytesSent;
        received = m_stats.Total.BytesRecv;
    }
    PostFrameworkEvent(PL_EVENT_INFORMATION, 16,
                       "Physical layer terminated! (%u bytes sent, %u bytes received)", sent, received);
    Log(this, LOG_DRAVO, "TERMINATED! (%u bytes sent, %u bytes received)", sent, received);
    SetState(PLS_STOPPED);
    m_requests.Disable();
    m_requests.CancelPending();
}

// Disabling and cancelling makes any blocked caller return E_FAIL before the host hears of the
// disconnection. The handler is re-enabled only if it was enabled before, so one disabled by
// Terminate stays off.
void CPhysicalLayer::ResetRequestHandler()
{
    const bool wasEnabled = m_requests.DisableAndCancel();
    m_host->OnInterfaceDisconnected();
    if (wasEnabled)
        m_requests.Enable();
}

// Position 0 is the stop event and position 1 the request event, and an optional extra handle
// comes after them. Only a result of 1 does work. A stop, the extra handle, socket readiness or a
// timeout simply return to the loop. While disconnected, a request that arrives is cancelled
// rather than run.
void CPhysicalLayer::Wait(uint32_t waitMs, bool pollSockets)
{
    OnIdle();
    CEvent* events[3] = {&m_stopEvent, &m_requests.RequestEvent(), nullptr};
    size_t eventCount = 2;
    if (CEvent* extra = ExtraWaitHandle())
        events[eventCount++] = extra;
    SocketWait sockets[kMaxSocketWaits];
    const size_t socketCount = pollSockets ? GetReadinessWaits(sockets, kMaxSocketWaits) : 0;
    const int fired = WaitForAny(std::span<CEvent* const>(events, eventCount),
                                 std::span<SocketWait>(sockets, socketCount), waitMs);
    if (fired != 1)
        return;
    if (m_connected)
        ProcessRequest();
    else
        m_requests.CancelPending();
}

// While the pump runs, sends made from host callbacks on this thread are held (see Transact and
// HoldSend). The guard's destructor flushes them on every exit, including exceptions. Each packet
// goes to OnPacketReceived and then to OnUnsolicitedPacket. The pump ends with NoData once the
// input is drained, and with Data when a request is pending or 1000 ms have been spent.
CPhysicalLayer::EPump CPhysicalLayer::ReceivePump()
{
    if (!DataAvailable())
        return EPump::NoData;
    struct SHoldSends
    {
        CPhysicalLayer& layer;
        explicit SHoldSends(CPhysicalLayer& layer_) : layer(layer_) { layer.m_holdSends = true; }
        ~SHoldSends()
        {
            layer.m_holdSends = false;
            CLockGuard guard(layer.m_sendLock);
            layer.SendHeldLocked();
        }
    } hold(*this);
    const uint64_t start = GetMicroseconds();
    while (m_running.load())
    {
        CBuffer packet;
        CBuffer context;
        if (FAILED(DoReceive(packet, context)))
            return EPump::Failed;
        m_host->OnPacketReceived(&packet);
        m_host->OnUnsolicitedPacket(&packet);
        // Drained: the wait that follows watches the socket, so no quick look comes first.
        if (!DataAvailable())
            return EPump::NoData;
        if (m_requests.HasPending() || (GetMicroseconds() - start) / 1000 >= kPumpSliceMs)
            break;
    }
    return EPump::Data;
}

// The host reads the packet from this layer. For an answer, requestPacket is the request it
// belongs to; the pump passes an empty buffer.
HRESULT CPhysicalLayer::DoReceive(CBuffer& packet, CBuffer& requestPacket)
{
    Log(this, LOG_RX, "%s", "");
    return m_host->OnDataAvailable(this, &packet, &requestPacket);
}

// With no sockets returned, Wait watches only events and its timeout.
size_t CPhysicalLayer::GetReadinessWaits(SocketWait*, size_t)
{
    return 0;
}

// Begin returns null when a cancel emptied the slot after the request event fired.
void CPhysicalLayer::ProcessRequest()
{
    SIORequest* request = m_requests.Begin();
    if (request == nullptr)
        return;
    const HRESULT result = RunRequest(*request);
    m_requests.Complete(request, result);
}

// Runs on the layer thread during a pump. A packet with secret ranges or its own peer, or one that
// cannot be appended, flushes the held bytes and is then sent directly, but only while the state
// is still connected. Other packets are queued and report success before they go out. Reaching
// 4096 bytes forces a flush.
bool CPhysicalLayer::HoldSend(CBuffer& packet)
{
    CLockGuard guard(m_sendLock);
    // A packet with secrets keeps its marks for the trace, one with its own destination its
    // peer: those go out as they are.
    if (packet.SecretRangeCount() != 0 || packet.Peer() != nullptr ||
        FAILED(m_heldSends.AppendBuffer(packet)))
        return SendHeldLocked() && m_state.load() == PLS_CONNECTED && DoSend(packet);
    // A burst of acknowledgements stays within a few segments.
    if (m_heldSends.Length() >= kHeldSendBytes)
        return SendHeldLocked();
    return true;
}

// Requires m_sendLock. The buffer is cleared even when the send fails or the state is not
// connected, so held bytes are never carried over to a later connection.
bool CPhysicalLayer::SendHeldLocked()
{
    if (m_heldSends.IsEmpty())
        return true;
    const bool sent = m_state.load() == PLS_CONNECTED && DoSend(m_heldSends);
    m_heldSends.Clear();
    return sent;
}

// Held bytes go out first, so the request follows the replies that came before it. Exactly one of
// sent or failed is counted per call.
bool CPhysicalLayer::SendRequestPacket(SIORequest& request, bool onlyWhileConnected)
{
    bool sent = false;
    {
        CLockGuard guard(m_sendLock);
        // What the pump gathered was sent first.
        sent = (!onlyWhileConnected || m_state.load() == PLS_CONNECTED) && SendHeldLocked() &&
               DoSend(*request.sendPacket);
    }
    ++(sent ? request.counters.sent : request.counters.failed);
    return sent;
}

// The sent packet is passed as the context of the receive. A read timeout and other receive errors
// are counted apart, and the error code is returned unchanged.
HRESULT CPhysicalLayer::RunRequest(SIORequest& request)
{
    if (request.sendPacket == nullptr)
        return E_FAIL;
    if (!SendRequestPacket(request, false))
        return E_FAIL;
    if (request.responsePacket == nullptr)
        return S_OK;
    const HRESULT hr = DoReceive(*request.responsePacket, *request.sendPacket);
    if (FAILED(hr))
    {
        if (hr == IO_E_READ_TIMEOUT)
            ++request.counters.timeouts;
        else
            ++request.counters.receiveErrors;
        return hr;
    }
    m_host->OnPacketReceived(request.responsePacket);
    return S_OK;
}

// Counters are zeroed first, and a layer that is not running or not connected fails with failed =
// 1. After that the code picks a path. On the layer thread, send-only packets are held during a
// pump and everything else runs directly. Send-only packets from other threads go out from the
// caller's thread. Without a job the request runs under the caller lock. Otherwise it is submitted
// and the caller blocks, with the caller lock allowing one submitter at a time.
HRESULT CPhysicalLayer::Transact(CBuffer* sendPacket, CBuffer* responsePacket, SIORequestCounters* counters)
{
    if (counters)
        *counters = SIORequestCounters{};
    if (!m_running.load() || m_state.load() != PLS_CONNECTED)
    {
        if (counters)
            counters->failed = 1;
        return E_FAIL;
    }
    SIORequest request;
    request.sendPacket = sendPacket;
    request.responsePacket = responsePacket;
    HRESULT hr;
    bool hasJob;
    {
        CLockGuard guard(m_jobLock);
        hasJob = static_cast<bool>(m_job);
    }
    if (IsLayerThread())
    {
        // The thread itself (a host callback sending): it owns the medium, and it must not
        // take the caller lock that a waiting caller holds.
        if (m_holdSends && responsePacket == nullptr && sendPacket != nullptr)
        {
            const bool held = HoldSend(*sendPacket);
            ++(held ? request.counters.sent : request.counters.failed);
            hr = held ? S_OK : E_FAIL;
        }
        else
            hr = RunRequest(request);
    }
    else if (hasJob && responsePacket == nullptr)
    {
        // A packet that expects no answer goes out from the caller's thread: handing it to
        // the layer thread and waiting for it would cost two thread switches per packet
        // (every acknowledgement of a busy session). The medium serialises its own writes.
        hr = sendPacket == nullptr ? E_FAIL : (SendRequestPacket(request, true) ? S_OK : E_FAIL);
    }
    else if (!hasJob)
    {
        CLockGuard guard(m_requests.CallerLock());
        hr = RunRequest(request);
    }
    else
    {
        CLockGuard guard(m_requests.CallerLock());
        hr = m_requests.Submit(&request);
    }
    if (counters)
        *counters = request.counters;
    return hr;
}

// Only the general status item is readable, and it reports the raw state number.
HRESULT CPhysicalLayer::ReadParameter(uint32_t group, uint32_t item, TagRequest*, HVALUE value)
{
    if (group == PL_GROUP_GENERAL && item == PL_ITEM_STATUS)
        return hvSetI32(value, static_cast<int32_t>(m_state.load())) ? S_OK : E_FAIL;
    return E_FAIL;
}

HRESULT CPhysicalLayer::WriteParameter(uint32_t, uint32_t, TagRequest*, HVALUE)
{
    return E_FAIL;
}

HRESULT CPhysicalLayer::GetStatus(uint32_t* state)
{
    if (state == nullptr)
        return E_POINTER;
    *state = m_state.load();
    // Reports starting-up until the first state change away from disconnected, or the end of the
    // first connection step in ThreadBody.
    return m_startingUp.load() ? IO_S_STARTING : S_OK;
}

HRESULT CPhysicalLayer::ForceDisconnect(bool)
{
    return E_NOTIMPL;
}

HRESULT CPhysicalLayer::GetStatistics(SPhysicalLayerStatistics* statistics)
{
    if (statistics == nullptr)
        return E_POINTER;
    CLockGuard guard(m_statsLock);
    // Brings the counters up to now without changing the connected state, then copies them under
    // the same lock.
    PhysicalLayerSchedule::UpdateStatistics(m_stats, m_stats.countsAsConnected, GetTickCount32());
    *statistics = m_stats;
    return S_OK;
}

HRESULT CPhysicalLayer::sgetc(uint8_t*)
{
    return E_NOTIMPL;
}

HRESULT CPhysicalLayer::sgets(uint8_t*, uint32_t)
{
    return E_NOTIMPL;
}

void CPhysicalLayer::OnBytesSent(uint32_t count)
{
    CLockGuard guard(m_statsLock);
    m_stats.Total.BytesSent += count;
    m_stats.Partial.BytesSent += count;
}

// Receiving also restamps m_stateTime, so incoming traffic resets the inactivity timer, and this
// stamp is taken under m_statsLock rather than m_sendLock.
void CPhysicalLayer::OnBytesReceived(uint32_t count)
{
    CLockGuard guard(m_statsLock);
    m_stats.Total.BytesRecv += count;
    m_stats.Partial.BytesRecv += count;
    m_stateTime = GetTickCount32();
}

void CPhysicalLayer::OnRawData(const uint8_t*, uint32_t) {}
