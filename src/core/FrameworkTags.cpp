// The I/O host's answers to the framework's own tags (N1 = 0xFFFF, N2 = 0): the event
// block, the physical-layer status, the online switch, the configuration setters, the
// statistics and the parameters the physical layer answers itself (N3 = 2 to 5).
#include "core/BuiltinTags.h"
#include "core/IOHost.h"
#include "platform/Text.h"

#include <mutex>
#include <new>

namespace
{
// One element, not an element of a block. Hosts address single values with a size of 1 or,
// as tag validation reports them, 0.
bool IsSingleValue(const TagRequest* request, uint16_t operation)
{
    // A size of 0 or 1, a count of exactly 1 and a first element of 0 describe one scalar. For
    // example, size 1, count 1, first 0 passes, while size 4, count 1, first 2 is one element of a
    // block and fails.
    return request->operation == operation && request->size <= 1 && request->count == 1 &&
           request->first == 0;
}

// The event block is only read whole: size and count must both equal the block size the
// builtin-tag table gives for the event tag, starting at element 0.
bool IsEventBlockRead(const TagRequest* request)
{
    const SBuiltinTag* row = CBuiltinTags::FindByNumbers(0, FRAMEWORK_TAG_EVENT);
    // When the table has no row for the event tag, a block of 4 is expected.
    const uint16_t size = row ? row->size : 4;
    return request->operation == IO_OP_READ_BLOCK && request->size == size && request->count == size &&
           request->first == 0;
}

// Reads and writes each come in three forms, so a physical-layer parameter is forwarded whether
// the host addresses a value, a block or one element of a block.
bool IsRead(uint16_t operation)
{
    return operation == IO_OP_READ_VALUE || operation == IO_OP_READ_BLOCK ||
           operation == IO_OP_READ_BLOCK_ELEMENT;
}

bool IsWrite(uint16_t operation)
{
    return operation == IO_OP_WRITE_VALUE || operation == IO_OP_WRITE_BLOCK ||
           operation == IO_OP_WRITE_BLOCK_ELEMENT;
}

// Two closed ranges of N4 numbers, totals and partials; a number inside either one is answered by
// GetStatistic.
bool IsStatistic(uint16_t n4)
{
    return (n4 >= FRAMEWORK_TAG_STATS_TOTAL_FIRST && n4 <= FRAMEWORK_TAG_STATS_TOTAL_LAST) ||
           (n4 >= FRAMEWORK_TAG_STATS_PARTIAL_FIRST && n4 <= FRAMEWORK_TAG_STATS_PARTIAL_LAST);
}

// Requests of this layout version and later carry the item text that names a parameter.
constexpr uint16_t kFirstVersionWithParameterNames = 5;
} // namespace

// Only N2 equal to BUILTIN_N2 is answered here. N3 0 selects the general tags, N3 2 to 5 go to the
// physical layer, and any other N3 or N2 yields E_NOTIMPL.
HRESULT CIOHost::ProcessFrameworkTag(TagRequest* request, HVALUE value)
{
    if (request->n2 != BUILTIN_N2)
        return E_NOTIMPL;
    switch (request->n3)
    {
    case 0:
        return ProcessGeneralTag(request, value);
    case 2:
    case 3:
    case 4:
    case 5:
        return ProcessLayerParameter(request, value);
    default:
        return E_NOTIMPL;
    }
}

HRESULT CIOHost::ProcessGeneralTag(TagRequest* request, HVALUE value)
{
    switch (request->n4)
    {
    case FRAMEWORK_TAG_EVENT:
        return ReadEvents(request, value);
    case FRAMEWORK_TAG_LAYER_STATUS:
        return ReadLayerStatus(request);
    case FRAMEWORK_TAG_SET_PARAMETERS:
        return SetConfigurationParameters(request);
    case FRAMEWORK_TAG_WORK_ONLINE:
        return WorkOnline(request);
    case FRAMEWORK_TAG_PARAMETER_BY_NAME:
        return ParameterByName(request);
    case FRAMEWORK_TAG_SESSION_STATE:
        return ReadSessionState(request, value);
    default:
        // An N4 that is neither a named tag nor inside a statistics range is not implemented.
        return IsStatistic(request->n4) ? GetStatistic(request->n4, value) : E_NOTIMPL;
    }
}

// N3 is passed as the parameter group and N4 as the item. Without an interface this is E_FAIL, and
// an operation that is neither a read nor a write is E_NOTIMPL.
HRESULT CIOHost::ProcessLayerParameter(TagRequest* request, HVALUE value)
{
    TIOPtr<IIOInterface> itf = Interface();
    if (!itf)
        return E_FAIL;
    if (IsRead(request->operation))
        return itf->ReadParameter(request->n3, request->n4, request, value);
    if (IsWrite(request->operation))
        return itf->WriteParameter(request->n3, request->n4, request, value);
    return E_NOTIMPL;
}

HRESULT CIOHost::ReadEvents(const TagRequest* request, HVALUE value)
{
    // The shape is checked before the pointer, so a wrongly shaped request fails with E_FAIL even
    // when `value` is null.
    if (!IsEventBlockRead(request))
        return E_FAIL;
    if (value == nullptr)
        return E_POINTER;
    CLockGuard guard(m_eventLock);
    // The list size is read under the same lock as the drain that follows.
    if (!hvMakeList(value, static_cast<uint16_t>(m_events.size())))
        return E_OUTOFMEMORY;
    // An event leaves the queue only once the list holds its copy.
    while (!m_events.empty())
    {
        // When an append fails, this event and all later ones stay queued, while the ones already
        // appended have left the queue.
        if (!hvListAppend(value, m_events.front().Get()))
            return E_OUTOFMEMORY;
        m_events.pop_front();
    }
    return S_OK;
}

HRESULT CIOHost::ReadSessionState(TagRequest* request, HVALUE value)
{
    if (!IsSingleValue(request, IO_OP_READ_VALUE))
        return E_FAIL;
    // The separate output value is preferred, and the request's own value slot is the fallback.
    HVALUE target = value ? value : request->value;
    if (target == nullptr)
        return E_POINTER;
    return hvSetI32(target, SessionState()) ? S_OK : E_OUTOFMEMORY;
}

// SESSION_ACCEPTED needs three things: an interface, a successful GetStatus, and PLS_CONNECTED. No
// interface, a failed call or any other state all give SESSION_OFFLINE.
CIOHost::ESessionState CIOHost::SessionState()
{
    TIOPtr<IIOInterface> itf = Interface();
    uint32_t state = PLS_STOPPED;
    if (itf && SUCCEEDED(itf->GetStatus(&state)) && state == PLS_CONNECTED)
        return SESSION_ACCEPTED;
    return SESSION_OFFLINE;
}

HRESULT CIOHost::ReadLayerStatus(TagRequest* request)
{
    if (!IsSingleValue(request, IO_OP_READ_VALUE))
        return E_FAIL;
    if (request->value == nullptr)
        return E_POINTER;
    // PLS_STOPPED is written first, so the answer stays defined when there is no interface or its
    // ReadParameter fails. That result is ignored and S_OK is returned either way.
    if (!hvSetI32(request->value, PLS_STOPPED))
        return E_OUTOFMEMORY;
    if (TIOPtr<IIOInterface> itf = Interface())
        itf->ReadParameter(PL_GROUP_GENERAL, PL_ITEM_STATUS, request, request->value);
    return S_OK;
}

HRESULT CIOHost::WorkOnline(TagRequest* request)
{
    if (request == nullptr)
        return E_POINTER;
    // A single-value read reports 1 or 0. A single-value write switches the state, and any other
    // shape is E_FAIL.
    if (IsSingleValue(request, IO_OP_READ_VALUE))
    {
        if (request->value == nullptr)
            return E_POINTER;
        return hvSetI32(request->value, IsOnline() ? 1 : 0) ? S_OK : E_OUTOFMEMORY;
    }
    if (!IsSingleValue(request, IO_OP_WRITE_VALUE))
        return E_FAIL;
    int32_t online = 0;
    if (!hvGetI32(request->value, &online))
        return E_FAIL;
    // Any nonzero value means online. Writing the state the host is already in changes nothing and
    // returns S_OK.
    if (online != 0 && !IsOnline())
    {
        GoOnline(false);
        // GoOnline reports nothing here, so success is judged by IsOnline afterwards.
        if (!IsOnline())
            return E_FAIL;
    }
    else if (online == 0 && IsOnline())
    {
        // The framework's own switch: the driver's Stop would also tear down its session.
        CIOHost::GoOffline();
    }
    return S_OK;
}

// Only a whole-array write from element 0 is accepted. ParametersChanged and ReportStatusText run
// on every path; `changed` stays empty for the two early rejections and for the online case.
HRESULT CIOHost::SetConfigurationParameters(TagRequest* request)
{
    std::string error;
    std::vector<std::string> changed;
    HRESULT hr = S_OK;
    if (request->operation != IO_OP_WRITE_VALUE && request->operation != IO_OP_WRITE_BLOCK)
    {
        error = "Unsupported tag operation";
        hr = E_FAIL;
    }
    else if (request->count != request->size || request->first != 0)
    {
        error = "Block element write not supported";
        hr = E_FAIL;
    }
    else
    {
        // Held across the check and the change, so the driver cannot go online in between.
        CLockGuard guard(m_hostLock);
        // A present m_interface is taken as the driver being online.
        if (m_interface)
        {
            error = "Cannot set configuration parameters while the driver is ONLINE";
            hr = E_FAIL;
        }
        else if (!m_config.ApplyParameterArray(request->value, error, changed))
        {
            hr = E_FAIL;
        }
    }
    ParametersChanged(changed);
    ReportStatusText(request, error);
    return hr;
}

// The status text is set only for the three rejections at the top. A null value gives E_POINTER
// with empty text, and a failed copy or SetValue gives E_FAIL with empty text.
HRESULT CIOHost::ParameterByName(TagRequest* request)
{
    std::string error;
    HRESULT hr = E_FAIL;
    if (request->version < kFirstVersionWithParameterNames)
        error = "String parameters not supported in this version";
    else if (request->operation != IO_OP_READ_VALUE && request->operation != IO_OP_WRITE_VALUE)
        error = "Unsupported tag operation";
    else if (request->item == nullptr || request->item[0] == 0)
        error = "String parameter not provided";
    else if (request->value == nullptr)
        hr = E_POINTER;
    else
    {
        const std::string name = Utf16ToUtf8(request->item);
        if (request->operation == IO_OP_READ_VALUE)
        {
            CValue copy;
            bool present = false;
            {
                // The stored value is duplicated under the configuration lock, and hvCopy into the
                // host's value runs after that lock is released.
                CLockGuard guard(m_config.Lock());
                if (HVALUE stored = m_config.Find(name))
                {
                    present = true;
                    copy.Reset(hvDuplicate(stored));
                }
            }
            // An unknown name is not an error: the host's value is cleared and S_OK returned.
            if (!present)
            {
                hvClear(request->value);
                hr = S_OK;
            }
            else if (copy && hvCopy(request->value, copy.Get()))
            {
                hr = S_OK;
            }
        }
        else if (m_config.SetValue(name, request->value))
        {
            hr = S_OK;
            // Only this one name is reported as changed, and only when SetValue succeeded.
            ParametersChanged({name});
        }
    }
    ReportStatusText(request, error);
    return hr;
}

void CIOHost::ReportStatusText(const TagRequest* request, const std::string& error)
{
    // Layout version 1 and requests without a status slot get no text; otherwise the text is
    // written on success too, as `error` then holds.
    if (request->version > 1 && request->status != nullptr)
        hvSetText(request->status, error.c_str());
}
