/*
 * Moves one file over MQTT in one direction, chosen when the channel is built: an outgoing channel
 * sends a local file, an incoming one receives a file from the agent. The sender publishes a JSON
 * request, opens the file once the receiver accepts it, reads up to flushSize fragments into
 * m_fragments, and sends the lowest one each time an acknowledgement comes back. The receiver
 * answers in JSON on topic + "/response", buffers one flush batch of fragments, writes them in
 * order to a ".part" file, and renames that file once the end arrives. OnMessage, StartSend,
 * WriteStatus and Periodic each take m_lock around the shared transfer fields, then call
 * ReportStatus after releasing it so the operator sees the sender state.
 */
#include "agent/FileTransferChannel.h"

#include "agent/AgentFiles.h"
#include "agent/AgentMessages.h"
#include "core/Value.h"
#include "platform/File.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <new>
#include <optional>

namespace
{
// A binary frame starts with one status byte followed by the fragment number as four little-endian
// bytes; the data comes after.
constexpr size_t FRAME_HEADER = 5;

bool FragmentSizeValid(uint32_t size)
{
    return size >= SFileTransferSettings::MIN_FRAGMENT_SIZE &&
           size <= SFileTransferSettings::MAX_FRAGMENT_SIZE;
}

bool FlushSizeValid(uint32_t size)
{
    return size >= SFileTransferSettings::MIN_FLUSH_SIZE && size <= SFileTransferSettings::MAX_FLUSH_SIZE;
}

// The caller must pass at least four bytes; OnIncoming checks the frame length before it calls
// this.
uint32_t ReadLittleEndian32(std::string_view bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return value;
}
} // namespace

// Example: topic "Pump-7.a/FileTransferFromAgent" and path "/data/x.bin" give
// "/data/x.bin.Pump-7_a.part". A topic with no '/' uses the whole topic.
std::string CFileTransferChannel::PartPath(const std::string& path) const
{
    // Named after the agent too: two agents sending the same name never share a file.
    std::string agent;
    for (const char c : m_topic.substr(0, m_topic.find('/')))
        agent.push_back(
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ? c : '_');
    return path + "." + agent + ".part";
}

CFileTransferChannel::CFileTransferChannel(IMQTTAgentHost& host, std::string topic,
                                           ETransferDirection direction, SFileTransferSettings settings)
    : m_host(host), m_topic(std::move(topic)), m_direction(direction), m_settings(std::move(settings)),
      m_fragmentSize(m_settings.fragmentSize)
{
}

CFileTransferChannel::~CFileTransferChannel()
{
    // A transfer still under way when the channel goes away leaves no ".part" file behind.
    Reset(true);
}

uint32_t CFileTransferChannel::FragmentCount(uint64_t fileSize, uint32_t fragmentSize)
{
    // Rounds up. 10000 bytes in 4096-byte fragments gives (10000 + 4095) / 4096 = 3, and an empty
    // file gives 0.
    return static_cast<uint32_t>((fileSize + fragmentSize - 1) / fragmentSize);
}

size_t CFileTransferChannel::BufferedFragments()
{
    std::lock_guard guard(m_lock);
    return m_fragments.size();
}

// Does not take m_lock, so callers hold it. With full false the state is left as it is, so a
// caller can then set SENDER_FAILED or SENDER_FINISHED itself.
void CFileTransferChannel::Reset(bool full)
{
    m_fragments.clear();
    if (m_file != nullptr)
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
    // A file that did not arrive whole never appears under its real name.
    if (!m_partPath.empty())
    {
        DeleteFileAt(m_partPath);
        m_partPath.clear();
    }
    if (full)
    {
        SetSenderState(SENDER_IDLE);
        m_receiverState.store(RECEIVER_IDLE);
    }
}

// m_reportedState remembers the last value sent, so repeated calls with an unchanged state publish
// nothing. The value is a one-element U8 array holding the sender state.
void CFileTransferChannel::ReportStatus()
{
    if (!Outgoing())
        return;
    std::lock_guard<std::recursive_mutex> guard(m_reportLock);
    const uint8_t state = m_senderState.load();
    if (m_reportedState.exchange(state) == state)
        return;
    CValue value = CValue::Create();
    if (value && hvMakeArray(value.Get(), HV_U8, 1) && hvSetElementU8(value.Get(), 0, state))
        m_host.SendAgentValue(StatusAddress(), value.Get());
}

HRESULT CFileTransferChannel::OnMessage(std::string_view payload, uint32_t now)
{
    HRESULT hr = E_FAIL;
    {
        std::lock_guard guard(m_lock);
        try
        {
            // Any message counts as a sign of life for the timeouts in Periodic, even one that is
            // then refused.
            m_lastReceive = now;
            hr = Outgoing() ? OnResponse(payload, now) : OnIncoming(payload, now);
        }
        catch (const std::bad_alloc&)
        {
            Log(Logger(), LOG_DRIVER, "ERROR: Out of memory!");
            Reset(true);
            hr = E_OUTOFMEMORY;
        }
    }
    ReportStatus();
    return hr;
}

// --- Sender ---------------------------------------------------------------------------------

HRESULT CFileTransferChannel::StartSend(const std::string& directory, const std::string& fileName,
                                        const std::string& remotePath, uint32_t now)
{
    HRESULT hr = E_FAIL;
    {
        std::lock_guard guard(m_lock);
        hr = BeginSend(directory, fileName, remotePath, now);
    }
    ReportStatus();
    return hr;
}

// The checks run before any field is changed, so a refused send leaves an earlier finished or
// failed state untouched. Sizes of UINT32_MAX bytes or more are refused, so the size and the
// fragment count fit in 32 bits.
HRESULT CFileTransferChannel::BeginSend(const std::string& directory, const std::string& fileName,
                                        const std::string& remotePath, uint32_t now)
try
{
    if (!Outgoing())
    {
        Log(Logger(), LOG_DRIVER, "Error: File send operation not possible at this object");
        return E_FAIL;
    }
    if (SenderState() != SENDER_IDLE)
    {
        Log(Logger(), LOG_DRIVER, "Error: File operation already in progress..");
        return E_FAIL;
    }
    if (!FragmentSizeValid(m_settings.fragmentSize))
    {
        Log(Logger(), LOG_DRIVER, "Error: Fragment Size Invalid..");
        return E_FAIL;
    }
    if (!FlushSizeValid(m_settings.flushSize))
    {
        Log(Logger(), LOG_DRIVER, "Error: Flush Size Invalid..");
        return E_FAIL;
    }
    const std::string path = JoinPath(directory, fileName);
    const int64_t size = FileSize(path);
    if (!FileExists(path) || size < 0)
    {
        Log(Logger(), LOG_DRIVER, "File %s couldn\xB4t be found!", path.c_str());
        return E_FAIL;
    }
    if (size >= int64_t(UINT32_MAX))
    {
        Log(Logger(), LOG_DRIVER, "File %s too large to be sent!", path.c_str());
        return E_FAIL;
    }
    int64_t modified = 0;
    // A file whose time cannot be read is announced with a time of 0.
    if (!GetFileModifiedTime(path, modified))
        modified = 0;

    m_filePath = path;
    m_fileSize = static_cast<uint64_t>(size);
    m_fragmentSize = m_settings.fragmentSize;
    m_totalFragments = FragmentCount(m_fileSize, m_fragmentSize);
    // Clears the acknowledgement and re-send counters left over from the last transfer.
    m_confirmed = m_inFlight = m_lowAck = m_resends = m_resendFrom = 0;

    JsonValue::Ptr request = JsonValue::MakeObject();
    request->AddMember(u"Status", JsonValue::MakeInt(AGENT_STATUS_ACCEPTED));
    request->AddMember(u"FileName", JsonValue::MakeString(Utf8ToUtf16(fileName)));
    request->AddMember(u"FileTime", JsonValue::MakeString(Utf8ToUtf16(AgentFileTimeText(modified))));
    request->AddMember(u"FileSize", JsonValue::MakeString(Utf8ToUtf16(std::to_string(m_fileSize))));
    request->AddMember(u"FragmentSize", JsonValue::MakeInt(int32_t(m_fragmentSize)));
    request->AddMember(u"TotalFragments", JsonValue::MakeInt(int32_t(m_totalFragments)));
    if (!remotePath.empty())
        request->AddMember(u"PathTo", JsonValue::MakeString(Utf8ToUtf16(remotePath)));
    const HRESULT hr = m_host.PublishAgentText(m_topic, request->StringifyNarrow(0));
    Log(Logger(), LOG_DRIVER, "File Send Request Sent!");
    // The state moves to requested only if the publish worked, so a failed publish can simply be
    // tried again.
    if (SUCCEEDED(hr))
    {
        m_lastSend = m_lastReceive = now;
        SetSenderState(SENDER_REQUESTED);
    }
    return hr;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

// 0 acknowledges a finished or failed transfer and frees the channel; in any other state 0 is
// refused. SENDER_CANCEL_REQUESTED takes effect only while sending and is otherwise ignored with
// S_OK.
HRESULT CFileTransferChannel::WriteStatus(double command)
{
    HRESULT hr = S_OK;
    {
        std::lock_guard guard(m_lock);
        const uint8_t state = SenderState();
        if (command == 0)
        {
            if (state == SENDER_FINISHED || state == SENDER_FAILED)
                SetSenderState(SENDER_IDLE);
            else
                hr = E_FAIL;
        }
        else if (command == double(SENDER_CANCEL_REQUESTED))
        {
            if (state == SENDER_SENDING)
                SetSenderState(SENDER_CANCEL_REQUESTED);
        }
        else
        {
            Log(Logger(), LOG_DRIVER, "Invalid Value!");
            hr = E_FAIL;
        }
    }
    ReportStatus();
    return hr;
}

HRESULT CFileTransferChannel::SendFrame(uint8_t status, uint32_t fragment, std::string_view data)
{
    // Example: status s and fragment 258 give the bytes s, 0x02, 0x01, 0x00, 0x00, followed by
    // data.
    std::string frame(FRAME_HEADER, '\0');
    frame[0] = static_cast<char>(status);
    for (size_t i = 0; i < 4; ++i)
        frame[1 + i] = static_cast<char>((fragment >> (8 * i)) & 0xFF);
    frame.append(data);
    return m_host.PublishAgentBinary(m_topic, frame);
}

HRESULT CFileTransferChannel::CancelAndReset(uint32_t fragment)
{
    // Whether the error frame was published is not checked. The channel goes back to idle and the
    // caller always gets E_FAIL.
    SendFrame(AGENT_STATUS_ERROR, fragment);
    Reset(true);
    return E_FAIL;
}

void CFileTransferChannel::EndWithError(uint32_t fragment, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(Logger(), LOG_DRIVER, format, args);
    va_end(args);
    SendFrame(AGENT_STATUS_ERROR, fragment);
    Reset(false);
    // Unlike CancelAndReset, the channel stays failed until the operator acknowledges it through
    // WriteStatus(0).
    SetSenderState(SENDER_FAILED);
}

HRESULT CFileTransferChannel::OnResponse(std::string_view payload, uint32_t now)
{
    if (payload.empty())
    {
        Log(Logger(), LOG_DRIVER, "Invalid Buffer Size");
        return E_FAIL;
    }
    // The receiver answers only in JSON, so any payload that does not start with '{' is refused.
    JsonValue::Ptr response = payload.front() == '{' ? AgentParseObject(payload) : nullptr;
    if (!response)
    {
        Log(Logger(), LOG_DRIVER, "Invalid Message!");
        return E_FAIL;
    }
    const uint32_t status = AgentUnsigned(*response, u"Status").value_or(0);
    const uint32_t fragment = AgentUnsigned(*response, u"Fragment").value_or(0);
    const uint8_t state = SenderState();
    switch (status)
    {
    case AGENT_STATUS_NONE:
        Log(Logger(), LOG_DRIVER, "Invalid Request from a receiving object");
        return E_FAIL;
    case AGENT_STATUS_ACCEPTED:
        if (state == SENDER_REQUESTED)
        {
            // The receiver may choose another fragment size, and the count is worked out again.
            // Example: 10000 bytes at 4096 is 3 fragments; an answer of 2048 makes it 5.
            const uint32_t size = AgentUnsigned(*response, u"FragmentSize").value_or(m_fragmentSize);
            if (size != m_fragmentSize)
            {
                if (!FragmentSizeValid(size))
                {
                    Log(Logger(), LOG_DRIVER, "Invalid Fragment Size = %u", size);
                    return CancelAndReset(fragment);
                }
                m_fragmentSize = size;
                m_totalFragments = FragmentCount(m_fileSize, m_fragmentSize);
                Log(Logger(), LOG_DRIVER, "Send: Accepted Fragment Size=%u, New Total Fragments=%u",
                    m_fragmentSize, m_totalFragments);
            }
            m_file = OpenFile(m_filePath, "rb");
            if (m_file == nullptr)
            {
                Log(Logger(), LOG_DRIVER, "ERROR in read file %s : Exception = %d", m_filePath.c_str(),
                    errno);
                return CancelAndReset(fragment);
            }
            SetSenderState(SENDER_SENDING);
            return SendNext(now);
        }
        // A repeated acceptance during sending sends the lowest buffered fragment again.
        if (state == SENDER_SENDING)
            return SendNext(now);
        return CancelAndReset(fragment);
    case AGENT_STATUS_FRAGMENT:
        if (state == SENDER_SENDING)
            return OnAcknowledged(fragment, now);
        // While a cancel is pending, each acknowledgement gets an error frame. The state changes
        // only when the receiver answers with one of the error statuses below.
        if (state == SENDER_CANCEL_REQUESTED)
            return SendFrame(AGENT_STATUS_ERROR, fragment);
        return S_FALSE;
    case AGENT_STATUS_FINISHED:
        if (state != SENDER_SENDING)
            return S_FALSE;
        // The state is set after Reset(false), so the finished state stays and the file is already
        // closed before the finished frame goes out.
        Reset(false);
        SetSenderState(SENDER_FINISHED);
        SendFrame(AGENT_STATUS_FINISHED, 0);
        Log(Logger(), LOG_DRIVER, "File Transfer terminated with SUCCESS!");
        return S_OK;
    case AGENT_STATUS_ERROR:
    case AGENT_STATUS_IN_PROGRESS:
    case AGENT_STATUS_NOT_FOUND:
    case AGENT_STATUS_CANCELLED:
    {
        if (state == SENDER_IDLE)
            return S_FALSE;
        Reset(false);
        SetSenderState(SENDER_FAILED);
        static const char* const reasons[] = {"File Transfer terminated with ERROR!",
                                              "File Transfer already in progress!", "Command not found!",
                                              "File Transfer cancelled!"};
        // The index is the status minus AGENT_STATUS_ERROR, so the strings must stay in the order
        // of those four status values.
        Log(Logger(), LOG_DRIVER, "%s", reasons[status - AGENT_STATUS_ERROR]);
        return S_OK;
    }
    default:
        return E_FAIL;
    }
}

HRESULT CFileTransferChannel::OnAcknowledged(uint32_t fragment, uint32_t now)
{
    // Example: fragment 3 is in flight, 2 is confirmed and the total is 10. An acknowledgement of
    // 3 confirms fragments 1 to 3, drops them from the buffer and sends fragment 4.
    if (fragment >= m_inFlight && fragment > m_confirmed && fragment <= m_totalFragments)
    {
        // The receiver holds every fragment up to this one.
        m_confirmed = fragment;
        m_fragments.erase(m_fragments.begin(), m_fragments.upper_bound(fragment));
        m_lowAck = 0;
        if (fragment > m_resendFrom)
            m_resends = 0;
        return SendNext(now);
    }
    // Acknowledgements at or above the one in flight that confirm nothing new, or lie past the
    // total, are ignored.
    if (fragment >= m_inFlight)
        return S_FALSE;
    // A number below the fragment in flight names the first fragment the receiver lacks.
    // Once is not enough to act: a late answer to a fragment sent twice looks the same,
    // and the next answer to the fragment in flight tells them apart.
    if (m_lowAck != fragment)
    {
        m_lowAck = fragment;
        return S_FALSE;
    }
    m_lowAck = 0;
    // m_resends grows with each re-send and is cleared only when an acknowledgement passes
    // m_resendFrom, so a fragment that keeps going missing ends the transfer after maxResends
    // tries.
    if (++m_resends > m_settings.maxResends)
    {
        EndWithError(fragment, "Fragment %u missing at the receiver after %u re-sends: transfer cancelled",
                     fragment, m_settings.maxResends);
        return E_FAIL;
    }
    Log(Logger(), LOG_DRIVER, "Receiver lacks fragment %u: sending again from there", fragment);
    m_resendFrom = fragment;
    // The buffer is cleared, so the next SendNext reads the file again starting at the missing
    // fragment. A missing fragment 0 restarts from fragment 1.
    m_confirmed = fragment > 0 ? fragment - 1 : 0;
    m_fragments.clear();
    return SendNext(now);
}

HRESULT CFileTransferChannel::SendNext(uint32_t now)
{
    if (SenderState() != SENDER_SENDING)
        return E_FAIL;
    if (m_fragments.empty() && m_confirmed < m_totalFragments)
    {
        // The buffer is refilled only once it is empty, one batch at a time. Example: 10 fragments
        // in total, 8 confirmed and flushSize 4 read fragments 9 and 10.
        const uint32_t last =
            std::min<uint64_t>(m_totalFragments, uint64_t(m_confirmed) + m_settings.flushSize);
        for (uint32_t number = m_confirmed + 1; number <= last; ++number)
        {
            const uint64_t offset = uint64_t(number - 1) * m_fragmentSize;
            // Only the last fragment can be short. Example: 10000 bytes at 4096 puts fragment 3 at
            // offset 8192 with 1808 bytes.
            const size_t expected = size_t(std::min<uint64_t>(m_fragmentSize, m_fileSize - offset));
            std::string data;
            try
            {
                data.resize(expected);
            }
            catch (const std::bad_alloc&)
            {
                Log(Logger(), LOG_DRIVER, "ERROR: Out of memory!");
                return CancelAndReset(number);
            }
            const bool read = fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                              std::fread(data.data(), 1, expected, m_file) == expected;
            if (!read)
            {
                // The file shrank since the request announced its size.
                Log(Logger(), LOG_DRIVER, "ERROR: Read File failed, but it is not the last fragment!");
                return CancelAndReset(number);
            }
            m_fragments.emplace(number, std::move(data));
        }
    }
    // An empty buffer with every fragment confirmed means there is nothing left to send; anything
    // else is an error.
    if (m_fragments.empty())
        return m_confirmed == m_totalFragments ? S_FALSE : E_FAIL;
    // Only the lowest buffered fragment goes out, one per acknowledgement. m_inFlight records it
    // so OnAcknowledged can read the answers.
    const auto& [number, data] = *m_fragments.begin();
    const HRESULT hr = SendFrame(AGENT_STATUS_FRAGMENT, number, data);
    Log(Logger(), LOG_DRIVER, "File Fragment %u Sent!", number);
    m_inFlight = number;
    m_lastSend = now;
    return hr;
}

// --- Receiver -------------------------------------------------------------------------------

HRESULT CFileTransferChannel::OnIncoming(std::string_view payload, uint32_t now)
{
    if (payload.empty())
    {
        Log(Logger(), LOG_DRIVER, "Invalid Buffer Size");
        return E_FAIL;
    }
    JsonValue::Ptr message;
    uint32_t status = 0;
    uint32_t fragment = 0;
    std::string jsonData;
    std::string_view data;
    // The sender's request comes as JSON, where any data is the text of the "Data" member.
    // Fragments come as binary frames.
    if (payload.front() == '{')
    {
        message = AgentParseObject(payload);
        if (!message)
        {
            Log(Logger(), LOG_DRIVER, "Invalid Message!");
            return E_FAIL;
        }
        status = AgentUnsigned(*message, u"Status").value_or(0);
        fragment = AgentUnsigned(*message, u"Fragment").value_or(0);
        jsonData = AgentText(*message, u"Data").value_or(std::string());
        data = jsonData;
    }
    else
    {
        if (payload.size() < FRAME_HEADER)
        {
            Log(Logger(), LOG_DRIVER, "Invalid Buffer Size");
            return E_FAIL;
        }
        status = static_cast<uint8_t>(payload[0]);
        fragment = ReadLittleEndian32(payload.substr(1, 4));
        data = payload.substr(FRAME_HEADER);
    }

    switch (status)
    {
    case AGENT_STATUS_ACCEPTED:
        // A request must be JSON, because its fields live only there. An accepted status in a
        // binary frame falls through to the invalid path.
        if (!message)
            break;
        return OnRequest(*message, fragment, now);
    case AGENT_STATUS_FRAGMENT:
        return OnFragment(fragment, data, now);
    case AGENT_STATUS_FINISHED:
        return OnEnd(now);
    // An error from the sender is always answered with "cancelled", but the channel is reset only
    // if a transfer was under way.
    case AGENT_STATUS_ERROR:
    {
        const bool active = ReceiverState() != RECEIVER_IDLE;
        Respond(AGENT_STATUS_CANCELLED, fragment, now);
        if (active)
        {
            Reset(true);
            Log(Logger(), LOG_DRIVER, "File Transfer cancelled..");
        }
        return S_OK;
    }
    default:
        break;
    }
    Log(Logger(), LOG_DRIVER, "Invalid File Transfer Send Option!");
    // Any unknown status ends the current transfer as well as being refused.
    Respond(AGENT_STATUS_CANCELLED, 0, now);
    Reset(true);
    return E_FAIL;
}

HRESULT CFileTransferChannel::Respond(int32_t status, uint32_t fragment, uint32_t now)
{
    JsonValue::Ptr response = JsonValue::MakeObject();
    response->AddMember(u"Status", JsonValue::MakeInt(status));
    // Only an acceptance carries the fragment size, so the sender learns the size the receiver has
    // settled on.
    if (status == AGENT_STATUS_ACCEPTED)
        response->AddMember(u"FragmentSize", JsonValue::MakeInt(int32_t(m_fragmentSize)));
    response->AddMember(u"Fragment", JsonValue::MakeInt(int32_t(fragment)));
    Log(Logger(), LOG_DRIVER, "FTResp: Status=%d AckFragment=%u", status, fragment);
    const HRESULT hr = m_host.PublishAgentText(m_topic + "/response", response->StringifyNarrow(0));
    // m_lastSend is updated only when the publish worked, so Periodic keeps trying to
    // re-acknowledge after a failed publish.
    if (SUCCEEDED(hr))
        m_lastSend = now;
    return hr;
}

HRESULT CFileTransferChannel::Fail(uint32_t fragment, uint32_t now)
{
    Respond(AGENT_STATUS_ERROR, fragment, now);
    Reset(true);
    return E_FAIL;
}

HRESULT CFileTransferChannel::OnRequest(const JsonValue& request, uint32_t fragment, uint32_t now)
{
    // A second request is refused without touching the transfer already under way.
    if (ReceiverState() != RECEIVER_IDLE)
    {
        Respond(AGENT_STATUS_IN_PROGRESS, fragment, now);
        Log(Logger(), LOG_DRIVER, "Error: File Transfer already in Progress..");
        return E_FAIL;
    }
    const std::string fileName = AgentText(request, u"FileName").value_or(std::string());
    const std::string pathTo = AgentText(request, u"PathTo").value_or(std::string());
    const uint32_t requestedSize = AgentUnsigned(request, u"FragmentSize").value_or(m_settings.fragmentSize);
    if (fileName.empty())
    {
        Log(Logger(), LOG_DRIVER, "Error: Empty FileName");
        return Fail(0, now);
    }
    if (!FragmentSizeValid(requestedSize))
    {
        Log(Logger(), LOG_DRIVER, "Error: Fragment Size Invalid..");
        return Fail(0, now);
    }
    if (!FlushSizeValid(m_settings.flushSize))
    {
        Log(Logger(), LOG_DRIVER, "Error: Flush Size Invalid..");
        return Fail(0, now);
    }
    const std::optional<uint32_t> fileSize = AgentUnsigned(request, u"FileSize");
    if (!fileSize)
    {
        Log(Logger(), LOG_DRIVER, "Error: File Size Invalid..");
        return Fail(0, now);
    }
    std::string path;
    std::string reason;
    // AgentIncomingPath decides the final path under m_settings.folder. A refusal ends the request
    // with the reason logged.
    if (!AgentIncomingPath(m_settings.folder, pathTo, fileName, path, reason))
    {
        Log(Logger(), LOG_DRIVER, "Error: File %s refused: %s", JoinPath(pathTo, fileName).c_str(),
            reason.c_str());
        return Fail(0, now);
    }

    m_fileSize = *fileSize;
    m_hasFileTime = AgentParseFileTime(AgentText(request, u"FileTime").value_or(std::string()), m_fileTime);
    // The count follows from the size: a count that disagreed would leave bytes missing
    // or fragments that belong nowhere.
    m_totalFragments = AgentUnsigned(request, u"TotalFragments").value_or(0);
    // Example: 10000 bytes at 4096 gives 3. If the request said 4, the count becomes 3 anyway.
    const uint32_t total = FragmentCount(m_fileSize, requestedSize);
    if (requestedSize != m_fragmentSize || total != m_totalFragments)
    {
        m_fragmentSize = requestedSize;
        m_totalFragments = total;
        Log(Logger(), LOG_DRIVER, "Receive: Accepted Fragment Size=%u, New Total Fragments=%u",
            m_fragmentSize, m_totalFragments);
    }

    m_filePath = path;
    m_partPath = PartPath(path);
    m_file = OpenFile(m_partPath, "wb");
    if (m_file == nullptr)
    {
        Log(Logger(), LOG_DRIVER, "ERROR in create file %s : Exception = %d", m_partPath.c_str(), errno);
        // Cleared so the Reset inside Fail does not delete a file at that path that this call
        // never created.
        m_partPath.clear();
        return Fail(0, now);
    }
    Log(Logger(), LOG_DRIVER, "File Send Request Received! Size=%u TotalFragments=%u", unsigned(m_fileSize),
        m_totalFragments);
    m_lastWritten = 0;
    m_fragments.clear();
    // The state becomes receiving only after the acceptance is out. If the acceptance fails, the
    // part file is removed and the channel stays idle.
    const HRESULT hr = Respond(AGENT_STATUS_ACCEPTED, 0, now);
    if (FAILED(hr))
    {
        Reset(true);
        return hr;
    }
    m_receiverState.store(RECEIVER_RECEIVING);
    // An empty file is complete at once. It is renamed when the sender's end message arrives, or
    // by Periodic after a timeout.
    if (m_totalFragments == 0)
    {
        m_receiverState.store(RECEIVER_COMPLETE);
        Respond(AGENT_STATUS_FINISHED, 0, now);
    }
    return S_OK;
}

uint32_t CFileTransferChannel::FirstMissing() const
{
    // Example: 4 fragments written and 5, 6 and 8 buffered give 7.
    uint32_t number = m_lastWritten + 1;
    for (auto it = m_fragments.find(number); it != m_fragments.end() && it->first == number; ++it)
        ++number;
    return number;
}

bool CFileTransferChannel::WriteBuffered()
{
    // Writes only the unbroken run that follows the last written fragment and erases each entry as
    // it goes. Anything after a gap stays buffered.
    for (auto it = m_fragments.begin(); it != m_fragments.end() && it->first == m_lastWritten + 1;
         it = m_fragments.erase(it))
    {
        if (std::fwrite(it->second.data(), 1, it->second.size(), m_file) != it->second.size())
            return false;
        m_lastWritten = it->first;
    }
    return std::fflush(m_file) == 0;
}

HRESULT CFileTransferChannel::OnFragment(uint32_t fragment, std::string_view data, uint32_t now)
{
    if (ReceiverState() != RECEIVER_RECEIVING)
    {
        Log(Logger(), LOG_DRIVER, "Received File Fragment = %d while not ready, discarding..", int(fragment));
        return E_FAIL;
    }
    Log(Logger(), LOG_DRIVER, "Received File Fragment = %d", int(fragment));
    // A repeat of a fragment already written is answered with the last one written, and its data
    // is dropped.
    if (fragment <= m_lastWritten)
        return Respond(AGENT_STATUS_FRAGMENT, m_lastWritten, now);
    // Only one flush batch is ever held: a fragment further ahead is not kept, and the
    // answer names the fragment the receiver needs next.
    if (fragment > m_totalFragments || uint64_t(fragment) > uint64_t(m_lastWritten) + m_settings.flushSize)
    {
        Log(Logger(), LOG_DRIVER, "File Fragment %u refused: only %u to %u are expected now", fragment,
            m_lastWritten + 1, std::min(m_totalFragments, m_lastWritten + m_settings.flushSize));
        return Respond(AGENT_STATUS_FRAGMENT, FirstMissing(), now);
    }
    const uint64_t offset = uint64_t(fragment - 1) * m_fragmentSize;
    const uint64_t expected = std::min<uint64_t>(m_fragmentSize, m_fileSize - offset);
    // Each fragment must be exactly full size, except the last, which holds whatever remains of
    // the file. A size mismatch ends the transfer.
    if (data.size() != expected)
    {
        Log(Logger(), LOG_DRIVER, "Error: File Fragment %u holds %u bytes, %u expected", fragment,
            unsigned(data.size()), unsigned(expected));
        return Fail(fragment, now);
    }
    // A fragment that arrives twice within the batch replaces the copy held before.
    m_fragments[fragment] = std::string(data);

    const uint32_t missing = FirstMissing();
    // A gap below this fragment is answered with the missing number. The sender reads that as a
    // low acknowledgement and re-sends from there once the same number comes twice.
    if (missing <= fragment)
        return Respond(AGENT_STATUS_FRAGMENT, missing, now);
    const HRESULT hr = Respond(AGENT_STATUS_FRAGMENT, fragment, now);
    // The batch is written to disk only when its last fragment or the file's last fragment
    // arrives, after the acknowledgement has been sent.
    if (fragment == m_totalFragments || fragment >= m_lastWritten + m_settings.flushSize)
    {
        if (!WriteBuffered())
        {
            Log(Logger(), LOG_DRIVER, "ERROR in write file %s : Exception = %d", m_partPath.c_str(), errno);
            return Fail(0, now);
        }
        if (fragment == m_totalFragments)
        {
            m_receiverState.store(RECEIVER_COMPLETE);
            Respond(AGENT_STATUS_FINISHED, fragment, now);
        }
    }
    return hr;
}

void CFileTransferChannel::Complete()
{
    // File times are set only after a successful close, so a later write cannot change them.
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (closed && m_hasFileTime)
        SetFileTimes(m_partPath, m_fileTime);
    if (!closed || !RenameFile(m_partPath, m_filePath))
    {
        Log(Logger(), LOG_DRIVER, "ERROR in create file %s : Exception = %d", m_filePath.c_str(), errno);
        Reset(true);
        return;
    }
    // Cleared so the Reset below leaves the renamed file alone.
    m_partPath.clear();
    Log(Logger(), LOG_DRIVER, "File Received OK!");
    Reset(true);
}

HRESULT CFileTransferChannel::OnEnd(uint32_t now)
{
    const uint8_t state = ReceiverState();
    // The end message renames the file only once every fragment has been written. An end arriving
    // mid-transfer ends it as failed, and one arriving while idle is ignored.
    if (state == RECEIVER_COMPLETE)
    {
        Complete();
        return S_OK;
    }
    if (state == RECEIVER_RECEIVING)
        return Fail(0, now);
    return S_FALSE;
}

// --- Periodic step --------------------------------------------------------------------------

bool CFileTransferChannel::Busy() const
{
    // Reads the states without taking m_lock. An outgoing channel is busy from the request until
    // the transfer finishes or fails; an incoming one is busy from acceptance until the file has
    // been renamed.
    if (Outgoing())
    {
        const uint8_t state = SenderState();
        return state != SENDER_IDLE && state != SENDER_FINISHED && state != SENDER_FAILED;
    }
    const uint8_t state = ReceiverState();
    return state == RECEIVER_RECEIVING || state == RECEIVER_COMPLETE;
}

void CFileTransferChannel::Periodic(uint32_t now)
{
    {
        std::lock_guard guard(m_lock);
        const uint32_t timeout = m_settings.timeoutMs;
        if (Outgoing())
        {
            const uint8_t state = SenderState();
            if (state != SENDER_IDLE && state != SENDER_FINISHED && state != SENDER_FAILED)
            {
                // Example with timeoutMs 5000: the fragment in flight is sent again every 5 s with
                // no answer, and the transfer is aborted after 10 s with nothing received.
                if (AgentElapsed(m_lastSend, now) >= timeout)
                {
                    if (state == SENDER_REQUESTED)
                        CancelAndReset(0);
                    else if (state == SENDER_SENDING && FAILED(SendNext(now)) &&
                             SenderState() == SENDER_SENDING)
                        EndWithError(m_inFlight, "File Transfer aborted: fragment %u could not be sent",
                                     m_inFlight);
                    // Reset even after a cancel, so the next wait starts from now.
                    m_lastSend = now;
                }
                const uint8_t current = SenderState();
                if (current != SENDER_IDLE && current != SENDER_FAILED &&
                    AgentElapsed(m_lastReceive, now) >= 2 * timeout)
                {
                    // A transfer under way ends where the operator sees it: on the status tag.
                    if (current == SENDER_REQUESTED)
                        CancelAndReset(0);
                    else
                        EndWithError(0, "File Transfer aborted: no answer from the agent for %u s",
                                     unsigned(2 * timeout / 1000));
                }
            }
        }
        else
        {
            const uint8_t state = ReceiverState();
            // The receiver gives up after three timeouts with nothing from the sender. Before that
            // it re-acknowledges once per timeout, which prompts the sender to go on.
            if (state == RECEIVER_RECEIVING && AgentElapsed(m_lastReceive, now) >= 3 * timeout)
            {
                // The sender has gone: nothing of the file is kept.
                Log(Logger(), LOG_DRIVER, "File Transfer Aborted!");
                Fail(0, now);
            }
            else if (state == RECEIVER_RECEIVING && AgentElapsed(m_lastSend, now) >= timeout)
            {
                if (FAILED(Respond(AGENT_STATUS_FRAGMENT, m_lastWritten, now)))
                {
                    Reset(true);
                    Log(Logger(), LOG_DRIVER, "File Transfer Aborted!");
                }
            }
            else if (state == RECEIVER_COMPLETE && AgentElapsed(m_lastReceive, now) >= timeout)
            {
                // Every byte is in: a lost end message does not cost the file.
                Complete();
            }
        }
    }
    ReportStatus();
}
