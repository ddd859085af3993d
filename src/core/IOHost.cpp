/*
 * Runs a driver instance's session. It brings the physical layer online and offline, and it sends
 * each request either to the framework tags or through BeforeIO to the overridable read and write
 * operations. It also queues events, reports statistics and serves the log status names. Most
 * IIOHost slots here are defaults for a concrete driver to override. Log settings live in the
 * configuration snapshot and take effect through ApplyLogSettings, which can dump the snapshot
 * into the newly opened log. Figures of stopped layers add up in the totals, so statistics survive
 * going offline.
 */
#include "core/IOHost.h"

#include "core/BuiltinTags.h"
#include "core/IOGlobals.h"
#include "core/IOLogger.h"
#include "core/ValueText.h"
#include "platform/Text.h"
#include "platform/Thread.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace
{
// How often the first read or write looks whether the first connection attempt has ended.
constexpr uint32_t kReadyPollMs = 10;

// The parameter's text; `fallback` when it is absent or not a text.
std::string ConfigText(const CConfigData& config, const char* name, const char* fallback)
{
    // The lookup and the copy into the returned string both happen under the snapshot's lock.
    CLockGuard guard(config.Lock());
    const char* text = nullptr;
    HVALUE stored = config.Find(name);
    // Any failing check gives the fallback; for example, an integer stored under the name returns
    // the fallback, not its number.
    if (stored == nullptr || !hvIsText(stored) || !hvGetText(stored, &text) || text == nullptr)
        return fallback;
    return text;
}

bool IsLogKey(std::string_view name)
{
    // Configuration keys compare without case, while the status names below compare exactly, so
    // "log" is not a status name.
    return EqualsNoCase(name, "IO.Log.Enable") || EqualsNoCase(name, "IO.Log.Filename");
}

// The status names: the short ones of older hosts and the configuration keys themselves.
bool IsLogEnableStatus(const char* name)
{
    return std::strcmp(name, "LOG") == 0 || std::strcmp(name, "IO.Log.Enable") == 0;
}

bool IsLogFilenameStatus(const char* name)
{
    return std::strcmp(name, "LOGFILE") == 0 || std::strcmp(name, "IO.Log.Filename") == 0;
}
} // namespace

CIOHost::CIOHost(CIOGlobals* globals, const CConfigData& config) : TIOApi(globals), m_config(config)
{
    // No dump here: the configuration is dumped when CreateInterface runs on going online.
    ApplyLogSettings(false);
}

CIOHost::~CIOHost()
{
    // The logger lives in the globals, not in the host, so the host closes its file explicitly.
    if (IIOLogger* logger = Logger())
        logger->Close();
    if (m_stream)
        m_stream->Release();
    m_interface = nullptr;
}

// --- Log settings and the configuration dump -----------------------------------------------

void CIOHost::ApplyLogSettings(bool dump)
{
    IIOLogger* logger = Logger();
    if (logger == nullptr)
        return;
    // Disabling closes the file and skips the dump; enabling with an empty or missing file name
    // still calls SetFile with "".
    if (m_config.GetInteger("IO.Log.Enable") == 0)
    {
        logger->Close();
        return;
    }
    try
    {
        const std::string name = ConfigText(m_config, "IO.Log.Filename", "");
        logger->SetFile(name.c_str());
    }
    catch (const std::bad_alloc&)
    {
        return;
    }
    if (dump)
        DumpConfiguration();
}

void CIOHost::DumpConfiguration()
{
    // The snapshot lock is taken first and the logger's lock second; the count line and the
    // parameter lines are all written under both.
    CLockGuard configGuard(m_config.Lock());
    IIOLogger* logger = Logger();
    if (logger == nullptr)
        return;
    // The dump stays in one piece even while other threads log.
    logger->Lock();
    try
    {
        Log(this, LOG_DRIVER, "%s (%u parameters):", "Current configuration",
            static_cast<uint32_t>(m_config.Count()));
        uint32_t omitted = 0;
        m_config.ForEach(
            [&](const std::string& name, HVALUE value)
            {
                const char* stored = nullptr;
                // A null or empty text counts as empty, so a secret key with no value is shown as
                // it is rather than masked.
                const bool emptyText = hvGetText(value, &stored) && (stored == nullptr || stored[0] == '\0');
                const std::string text = IsSecretConfigKey(name) && !emptyText
                                             ? std::string("****")
                                             : ValueText(value, VALUE_TEXT_PLAIN);
                // Values whose text is "0" are only counted: with A=5, B=0 and C=0 the dump lists
                // A, then reports that 2 parameters were omitted.
                if (text == "0")
                    ++omitted;
                else
                    Log(this, LOG_DRIVER, "  - %s = %s", name.c_str(), text.c_str());
            });
        if (omitted > 0)
            Log(this, LOG_DRIVER, "  - %u parameters with value = 0 were omitted", omitted);
    }
    catch (const std::bad_alloc&)
    {
        // A dump cut short by memory loses only log lines.
    }
    // Unlock comes after the catch, so a dump cut short by bad_alloc still releases the logger.
    logger->Unlock();
}

// --- Online and offline ----------------------------------------------------------------------

HRESULT CIOHost::GoOnline(bool allowStartOffline)
{
    std::unique_lock<CRecursiveLock> lock(m_hostLock);
    // Being online already is a failure, not S_FALSE, so a second GoOnline never replaces a
    // running layer.
    if (m_interface)
        return E_FAIL;
    if (allowStartOffline && m_config.GetInteger("IO.StartOffline") != 0)
    {
        Log(this, LOG_DRIVER, "I/O Interface not activated, the driver is OFFLINE!!!");
        return S_FALSE;
    }
    // The hook runs with no host lock held; another thread may go online meanwhile, hence the
    // check after relocking.
    lock.unlock();
    OnBeforeInterfaceStart();
    lock.lock();

    HRESULT hr = S_OK;
    // If a layer appeared during the hook, hr stays S_OK and no second layer is made.
    if (!m_interface)
        hr = CreateInterface();
    // An interface configured as none counts as offline by configuration (S_FALSE), not as a
    // failure.
    if (hr == IO_E_NO_INTERFACE)
    {
        Log(this, LOG_DRIVER, "I/O Interface was configured as 'NONE', the driver is OFFLINE!!!");
        hr = S_FALSE;
    }
    else if (FAILED(hr))
    {
        Log(this, LOG_DRIVER, "Failed do create I/O Interface (hr = %08X)", static_cast<uint32_t>(hr));
    }
    lock.unlock();
    // The hook receives the final status, S_FALSE and failures included, outside the lock.
    OnInterfaceStarted(hr);
    return hr;
}

// Called with the host lock held.
HRESULT CIOHost::CreateInterface()
{
    // The dump precedes creation, so the log shows the settings the layer started with.
    DumpConfiguration();
    TIOPtr<IIOInterface> layer;
    HRESULT hr = E_OUTOFMEMORY;
    try
    {
        const std::string type = ConfigText(m_config, "IO.Type", "None");
        hr = CreateIOInterface(type.c_str(), Globals(), this, m_config, &layer);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    // m_interface is set only on success; a failed creation leaves the host offline.
    m_interface = std::move(layer);
    return S_OK;
}

HRESULT CIOHost::GoOffline()
{
    bool online = false;
    {
        CLockGuard guard(m_hostLock);
        online = static_cast<bool>(m_interface);
    }
    if (online)
    {
        // Runs outside every host lock, and only when a layer was running.
        BeforeInterfaceStop();
        // Readers of the statistics wait while the layer stops, so they never see its
        // counters missing from both the layer and the totals.
        CLockGuard statsGuard(m_statsLock);
        TIOPtr<IIOInterface> layer;
        {
            CLockGuard guard(m_hostLock);
            // The layer is taken out under the host lock, so IsOnline and Interface report offline
            // at once, while Stop runs without that lock.
            layer = std::move(m_interface);
            m_interface = nullptr;
        }
        if (layer)
        {
            layer->Stop();
            SPhysicalLayerStatistics statistics{};
            // Stop comes first so the final counters are read; if GetStatistics fails, that
            // layer's figures never reach the totals.
            if (SUCCEEDED(layer->GetStatistics(&statistics)))
            {
                m_totals.bytesSent += statistics.Total.BytesSent;
                m_totals.bytesRecv += statistics.Total.BytesRecv;
                m_totals.timeConnected += statistics.Total.TimeConnected;
                m_totals.timeDisconnected += statistics.Total.TimeDisconnected;
                m_totals.connectionCount += statistics.Total.ConnectionCount;
            }
        }
    }
    // Runs even when the host was already offline.
    OnInterfaceStopped();
    return S_OK;
}

TIOPtr<IIOInterface> CIOHost::Interface()
{
    CLockGuard guard(m_hostLock);
    return m_interface;
}

bool CIOHost::IsOnline()
{
    CLockGuard guard(m_hostLock);
    return static_cast<bool>(m_interface);
}

void CIOHost::WaitInterfaceReady()
{
    // exchange lets exactly one caller through to wait; every other caller, concurrent ones
    // included, returns at once. If the host is offline at that first call, the flag is spent and
    // no later call waits.
    if (!m_waitReady.exchange(false))
        return;
    TIOPtr<IIOInterface> itf = Interface();
    if (!itf)
        return;
    uint32_t state = 0;
    // Any status other than IO_S_STARTING, success or failure, ends the wait.
    while (itf->GetStatus(&state) == IO_S_STARTING)
        SleepMs(kReadyPollMs);
}

bool CIOHost::IsConnected()
{
    TIOPtr<IIOInterface> itf = Interface();
    // False when offline, when GetStatus fails or when the state is anything but PLS_CONNECTED.
    uint32_t state = PLS_STOPPED;
    return itf && SUCCEEDED(itf->GetStatus(&state)) && state == PLS_CONNECTED;
}

void CIOHost::Stop()
{
    GoOffline();
}

// --- Requests --------------------------------------------------------------------------------

HRESULT CIOHost::ProcessRequest(TagRequest* request, HVALUE value)
{
    if (request == nullptr)
        return E_POINTER;
    try
    {
        // Framework tags skip BeforeIO, so they never wait for the first connection attempt.
        if (request->n1 == BUILTIN_N1)
            return ProcessFrameworkTag(request, value);
        const HRESULT hr = BeforeIO(request, value);
        if (FAILED(hr))
            return hr;
        return DispatchDriverOperation(request, value);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIOHost::DispatchDriverOperation(TagRequest* request, HVALUE value)
{
    // Operations not listed give E_NOTIMPL without reaching the driver.
    switch (request->operation)
    {
    case IO_OP_READ_VALUE:
        return ReadValue(request, value);
    case IO_OP_WRITE_VALUE:
        return WriteValue(request, value);
    case IO_OP_READ_BLOCK:
        return ReadBlock(request, value);
    case IO_OP_WRITE_BLOCK:
        return WriteBlock(request, value);
    case IO_OP_READ_BLOCK_ELEMENT:
        return ReadBlockElement(request, value);
    case IO_OP_WRITE_BLOCK_ELEMENT:
        return WriteBlockElement(request, value);
    case IO_OP_MASK_WRITE_VALUE:
        return MaskWriteValue(request, value);
    case IO_OP_MASK_WRITE_BLOCK_ELEMENT:
        return MaskWriteBlockElement(request, value);
    default:
        return E_NOTIMPL;
    }
}

// By default the three reads end in ReadTag, the three writes in WriteTag, and both mask writes go
// through MaskWrite to WriteTag, so a driver overrides at whichever level it needs.
HRESULT CIOHost::ReadValue(TagRequest* request, HVALUE value)
{
    return ReadTag(request, value);
}
HRESULT CIOHost::WriteValue(TagRequest* request, HVALUE value)
{
    return WriteTag(request, value);
}
HRESULT CIOHost::ReadBlock(TagRequest* request, HVALUE value)
{
    return ReadTag(request, value);
}
HRESULT CIOHost::WriteBlock(TagRequest* request, HVALUE value)
{
    return WriteTag(request, value);
}
HRESULT CIOHost::ReadBlockElement(TagRequest* request, HVALUE value)
{
    return ReadTag(request, value);
}
HRESULT CIOHost::WriteBlockElement(TagRequest* request, HVALUE value)
{
    return WriteTag(request, value);
}
HRESULT CIOHost::MaskWriteValue(TagRequest* request, HVALUE value)
{
    return MaskWrite(request, value);
}
HRESULT CIOHost::MaskWriteBlockElement(TagRequest* request, HVALUE value)
{
    return MaskWrite(request, value);
}
HRESULT CIOHost::MaskWrite(TagRequest* request, HVALUE value)
{
    return WriteTag(request, value);
}
HRESULT CIOHost::ReadTag(TagRequest*, HVALUE)
{
    return E_NOTIMPL;
}
HRESULT CIOHost::WriteTag(TagRequest*, HVALUE)
{
    return E_NOTIMPL;
}

// An override that does not call this base version skips the wait for the first connection
// attempt.
HRESULT CIOHost::BeforeIO(TagRequest*, HVALUE)
{
    WaitInterfaceReady();
    return S_OK;
}

// --- Notifications of the physical layer -----------------------------------------------------

HRESULT CIOHost::OnInterfaceConnected()
{
    return S_OK;
}
HRESULT CIOHost::OnInterfaceDisconnected()
{
    return S_OK;
}
// By default unsolicited data is refused: this and OnUnsolicitedPacket both return E_FAIL.
HRESULT CIOHost::CanReceiveUnsolicited()
{
    return E_FAIL;
}
void CIOHost::OnBeforeSend(CBuffer*) {}
HRESULT CIOHost::OnPacketReceived(CBuffer*)
{
    return S_OK;
}
HRESULT CIOHost::OnUnsolicitedPacket(CBuffer*)
{
    return E_FAIL;
}
void CIOHost::OnPacketSent(CBuffer*) {}
void CIOHost::OnBeforeInterfaceStart() {}
void CIOHost::OnInterfaceStarted(HRESULT) {}
void CIOHost::OnInterfaceStopped() {}
void CIOHost::BeforeInterfaceStop() {}
void CIOHost::OnParameterChanged(const char*) {}

HRESULT CIOHost::OnDataAvailable(IIOInputStream* stream, CBuffer* packet, CBuffer* requestPacket)
{
    // The stream lock covers the whole ReadPacket call. The new stream is referenced before the
    // old one is released, which keeps it alive when the same stream is passed again.
    CLockGuard guard(m_streamLock);
    if (stream)
        stream->AddRef();
    if (m_stream)
        m_stream->Release();
    m_stream = stream;
    const HRESULT hr = ReadPacket(packet, requestPacket);
    // Cleared after ReadPacket, so CurrentStream is null outside this call.
    if (m_stream)
        m_stream->Release();
    m_stream = nullptr;
    return hr;
}

// --- Events ----------------------------------------------------------------------------------

HRESULT CIOHost::PostEvent(int32_t type, int32_t source, int32_t number, const char* format, va_list args)
{
    if (format == nullptr)
        return E_POINTER;
    std::string description;
    try
    {
        // vsnprintf with a null buffer returns the needed length; va_copy is needed because that
        // pass consumes the argument list.
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        // A zero length (empty result) or a negative one (format error) leaves the description
        // empty, and the event is still posted.
        if (length > 0)
        {
            description.resize(static_cast<size_t>(length));
            // A size of length plus one lets vsnprintf write its terminator into the string's own
            // trailing null.
            std::vsnprintf(description.data(), description.size() + 1, format, args);
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    CValue event = CValue::Create();
    if (!event)
        return E_OUTOFMEMORY;
    // The event is a four-element array of type, source, number and text, stamped with the current
    // time.
    if (!hvMakeArray(event.Get(), HV_HVAL, 4) || !hvSetElementI32(event.Get(), 0, type) ||
        !hvSetElementI32(event.Get(), 1, source) || !hvSetElementI32(event.Get(), 2, number) ||
        !hvSetElementText(event.Get(), 3, description.c_str()))
        return E_OUTOFMEMORY;
    hvSetTimestamp(event.Get(), hvNow());

    {
        CLockGuard guard(m_eventLock);
        try
        {
            m_events.push_back(std::move(event));
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
        // The 101st event pushes out the first, so at most IO_EVENT_QUEUE_LIMIT remain.
        while (m_events.size() > IO_EVENT_QUEUE_LIMIT)
            m_events.pop_front();
    }
    return S_OK;
}

HRESULT CIOHost::PostEventF(int32_t type, int32_t source, int32_t number, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const HRESULT hr = PostEvent(type, source, number, format, args);
    va_end(args);
    return hr;
}

size_t CIOHost::QueuedEventCount()
{
    CLockGuard guard(m_eventLock);
    return m_events.size();
}

// --- Statistics ------------------------------------------------------------------------------

HRESULT CIOHost::GetStatistic(uint32_t number, HVALUE value)
{
    if (value == nullptr)
        return E_POINTER;
    STotals totals;
    SPhysicalLayerStatistics layer{};
    {
        // Copied under the statistics lock, so a concurrent GoOffline cannot make a layer count
        // both in the totals and in its own figures.
        CLockGuard guard(m_statsLock);
        totals = m_totals;
        // Offline or a failed GetStatistics both leave the layer figures zero, so only the totals
        // are reported.
        if (TIOPtr<IIOInterface> itf = Interface(); itf && FAILED(itf->GetStatistics(&layer)))
            layer = SPhysicalLayerStatistics{};
    }

    int ok = 0;
    switch (number)
    {
    // 1000 to 1004 give the totals of stopped layers plus the running one; 1100 to 1103 give only
    // the running layer's partial figures.
    case 1000:
        ok = hvSetU32(value, totals.bytesSent + layer.Total.BytesSent);
        break;
    case 1001:
        ok = hvSetU32(value, totals.bytesRecv + layer.Total.BytesRecv);
        break;
    case 1002:
        // Times are scaled by 0.001: a stored 2500 becomes 2.5.
        ok = hvSetR64(value, static_cast<double>(totals.timeConnected + layer.Total.TimeConnected) * 0.001);
        break;
    case 1003:
        ok = hvSetR64(value,
                      static_cast<double>(totals.timeDisconnected + layer.Total.TimeDisconnected) * 0.001);
        break;
    case 1004:
        ok = hvSetU32(value, totals.connectionCount + layer.Total.ConnectionCount);
        break;
    case 1100:
        ok = hvSetU32(value, layer.Partial.BytesSent);
        break;
    case 1101:
        ok = hvSetU32(value, layer.Partial.BytesRecv);
        break;
    case 1102:
        ok = hvSetR64(value, static_cast<double>(layer.Partial.TimeConnected) * 0.001);
        break;
    case 1103:
        ok = hvSetR64(value, static_cast<double>(layer.Partial.TimeDisconnected) * 0.001);
        break;
    default:
        return E_NOTIMPL;
    }
    return ok ? S_OK : E_FAIL;
}

// --- Status names ----------------------------------------------------------------------------

HRESULT CIOHost::GetStatus(const char* name, HVALUE value)
{
    if (name == nullptr || value == nullptr)
        return E_POINTER;
    try
    {
        // Unknown names fall through, are logged and get E_INVALIDARG.
        if (IsLogEnableStatus(name))
            return GetLogEnable(name, value);
        if (IsLogFilenameStatus(name))
            return GetLogFilename(name, value);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    Log(this, LOG_DRIVER, "drvGetStatus('%s') = error, invalid parameter", name);
    return E_INVALIDARG;
}

HRESULT CIOHost::SetStatus(const char* name, HVALUE value)
{
    if (name == nullptr || value == nullptr)
        return E_POINTER;
    try
    {
        if (IsLogEnableStatus(name))
            return SetLogEnable(name, value);
        if (IsLogFilenameStatus(name))
            return SetLogFilename(name, value);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    Log(this, LOG_DRIVER, "drvSetStatus('%s') = error, invalid parameter", name);
    return E_INVALIDARG;
}

HRESULT CIOHost::GetLogEnable(const char* name, HVALUE value)
{
    hvClear(value);
    const int32_t enable = m_config.GetInteger("IO.Log.Enable");
    if (!hvSetI32(value, enable))
        return E_OUTOFMEMORY;
    Log(this, LOG_DRIVER, "drvGetStatus('%s') = %d (%s)", name, enable, enable != 0 ? "ON" : "OFF");
    return S_OK;
}

HRESULT CIOHost::GetLogFilename(const char* name, HVALUE value)
{
    hvClear(value);
    // The file actually written (date and process filled in, mapped onto this system);
    // the configured name only while no file is open.
    const CIOLogger* logger = Globals() ? Globals()->LoggerObject() : nullptr;
    std::string file = logger ? logger->PathInUse() : std::string();
    if (file.empty())
        file = ConfigText(m_config, "IO.Log.Filename", "");
    if (!hvSetText(value, file.c_str()))
        return E_OUTOFMEMORY;
    Log(this, LOG_DRIVER, "drvGetStatus('%s') = '%s'", name, file.c_str());
    return S_OK;
}

HRESULT CIOHost::SetLogEnable(const char* name, HVALUE value)
{
    int32_t enable = 0;
    // A value that is not an integer, or that the snapshot will not store, is rejected before the
    // log is touched.
    if (!hvGetI32(value, &enable) || !m_config.SetI32("IO.Log.Enable", enable))
        return E_INVALIDARG;
    // Each line goes to the log that is open at that moment: before closing, after opening.
    if (enable == 0)
        Log(this, LOG_DRIVER, "drvSetStatus('%s') = OFF", name);
    // With dump set, enabling writes the configuration into the newly opened log.
    ApplyLogSettings(true);
    if (enable != 0)
        Log(this, LOG_DRIVER, "drvSetStatus('%s') = ON", name);
    return S_OK;
}

HRESULT CIOHost::SetLogFilename(const char* name, HVALUE value)
{
    const char* text = nullptr;
    if (!hvGetText(value, &text) || text == nullptr)
        return E_INVALIDARG;
    const std::string file = text;
    if (!m_config.SetText("IO.Log.Filename", file.c_str()))
        return E_INVALIDARG;
    // This line lands in the log open before the change, the one after ApplyLogSettings in the new
    // log.
    Log(this, LOG_DRIVER, "drvSetStatus('%s') = '%s' (before apply)", name, file.c_str());
    ApplyLogSettings(true);
    Log(this, LOG_DRIVER, "drvSetStatus('%s') = '%s' (after apply)", name, file.c_str());
    return S_OK;
}

void CIOHost::ParametersChanged(const std::vector<std::string>& names)
{
    bool logChanged = false;
    // Every name reaches OnParameterChanged, and ApplyLogSettings runs at most once even when both
    // log keys changed.
    for (const std::string& name : names)
    {
        OnParameterChanged(name.c_str());
        logChanged = logChanged || IsLogKey(name);
    }
    if (logChanged)
        ApplyLogSettings(true);
}
