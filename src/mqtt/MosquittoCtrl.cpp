#include "mqtt/MosquittoCtrl.h"

#include "platform/Text.h"

#include "json/JsonValue.h"
#include <chrono>
#include <new>

MosquittoCtrl::MosquittoCtrl(IMosquittoCtrlHost& host, uint32_t timeoutMs)
    : m_host(host), m_timeoutMs(timeoutMs)
{
}

bool MosquittoCtrl::IsResponseTopic(std::string_view topic)
{
    return EqualsNoCase(topic, RESPONSE_TOPIC);
}

namespace
{
// The end of the JSON string whose opening quote is at `open`: the offset of its closing
// quote, or npos when the text ends first.
size_t StringEnd(std::string_view text, size_t open)
{
    for (size_t i = open + 1; i < text.size(); ++i)
    {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

std::vector<MosquittoCtrl::SecretRange> MosquittoCtrl::SecretRanges(std::string_view document)
{
    constexpr std::string_view suffix = "password";
    std::vector<SecretRange> ranges;
    size_t open = document.find('"');
    while (open != std::string_view::npos)
    {
        const size_t close = StringEnd(document, open);
        if (close == std::string_view::npos)
            break;
        const std::string_view name = document.substr(open + 1, close - open - 1);
        size_t next = close + 1;
        while (next < document.size() && IsBlank(document[next]))
            ++next;
        const bool isMember = next < document.size() && document[next] == ':';
        if (isMember && name.size() >= suffix.size() &&
            EqualsNoCase(name.substr(name.size() - suffix.size()), suffix))
        {
            ++next;
            while (next < document.size() && IsBlank(document[next]))
                ++next;
            if (next < document.size() && document[next] == '"')
            {
                const size_t end = StringEnd(document, next);
                const size_t stop = end == std::string_view::npos ? document.size() : end;
                ranges.push_back({next + 1, stop - next - 1});
                next = stop + 1;
            }
        }
        open =
            next < document.size() ? document.find('"', isMember ? next : close + 1) : std::string_view::npos;
    }
    return ranges;
}

std::string MosquittoCtrl::MaskSecrets(std::string_view text)
{
    std::string masked;
    size_t copied = 0;
    for (const SecretRange& range : SecretRanges(text))
    {
        masked.append(text.substr(copied, range.offset - copied));
        masked += "****";
        copied = range.offset + range.length;
    }
    masked.append(text.substr(copied));
    return masked;
}

MosquittoCtrl::EState MosquittoCtrl::State()
{
    std::lock_guard guard(m_lock);
    return m_state;
}

std::string MosquittoCtrl::PendingCommand()
{
    std::lock_guard guard(m_lock);
    return m_pending;
}

void MosquittoCtrl::Answer(EState state)
{
    {
        std::lock_guard guard(m_lock);
        m_state = state;
    }
    m_answered.notify_all();
}

void MosquittoCtrl::Reset()
{
    std::lock_guard guard(m_lock);
    m_state = IDLE;
    m_pending.clear();
}

HRESULT MosquittoCtrl::SendCommand(const std::string& command)
try
{
    IIOLogger* logger = m_host.CommandLogger();
    const JsonValue::Ptr document = JsonValue::Parse(command);
    if (!document)
    {
        Log(logger, LOG_DRIVER, "JSON Error: Failed parsing data on MosquittoCtrl SendCommand");
        return E_FAIL;
    }
    const JsonValue* commands = document->Is(JsonKind::Object) ? document->At(0) : nullptr;
    if (commands == nullptr || commands->Name() != u"commands")
    {
        Log(logger, LOG_DRIVER, "Invalid Request!");
        return E_FAIL;
    }
    if (!commands->Is(JsonKind::Array) || commands->Count() == 0)
    {
        Log(logger, LOG_DRIVER, "Invalid Array!");
        return E_FAIL;
    }
    // Only the first command is tracked; the plug-in answers the others in the same
    // response, which is judged by its first element alone.
    const JsonValue* name = commands->At(0)->Find(u"command");
    const std::string pending = name ? Utf16ToUtf8(name->AsString()) : std::string();
    if (pending.empty())
    {
        Log(logger, LOG_DRIVER, "Invalid Mosquitto Command!");
        return E_FAIL;
    }

    std::lock_guard writer(m_writer);
    {
        std::lock_guard guard(m_lock);
        m_pending = pending;
        m_state = WAITING;
    }
    const HRESULT published = m_host.PublishCommand(CONTROL_TOPIC, command);
    if (FAILED(published))
    {
        Log(logger, LOG_DRIVER, "Failed DoPublish on Mosquitto DynSec Command");
        Reset();
        return published;
    }

    bool answered = false;
    {
        std::unique_lock guard(m_lock);
        answered =
            m_answered.wait_for(guard, std::chrono::milliseconds(m_timeoutMs),
                                [this] { return m_state == ANSWERED || m_state == ANSWERED_WITH_ERROR; });
        m_state = IDLE;
        m_pending.clear();
    }
    if (!answered)
    {
        Log(logger, LOG_DRIVER, "Timeout on Mosquitto DynSec Command");
        return E_FAIL;
    }
    return S_OK;
}
catch (const std::bad_alloc&)
{
    Reset();
    return E_OUTOFMEMORY;
}

HRESULT MosquittoCtrl::OnResponse(const std::string& response)
try
{
    IIOLogger* logger = m_host.CommandLogger();
    const JsonValue::Ptr document = JsonValue::Parse(response);
    if (!document)
    {
        Log(logger, LOG_DRIVER, "JSON Error: Failed parsing data");
        return E_FAIL;
    }
    const JsonValue* responses = document->Is(JsonKind::Object) ? document->At(0) : nullptr;
    if (responses == nullptr || responses->Name() != u"responses")
    {
        Log(logger, LOG_DRIVER, "Invalid Response!");
        return E_FAIL;
    }
    if (!responses->Is(JsonKind::Array) || responses->Count() == 0)
    {
        Log(logger, LOG_DRIVER, "Invalid Array Response!");
        return E_FAIL;
    }
    for (const JsonValue::Ptr& member : responses->At(0)->Items())
    {
        if (member->Name() == u"command")
        {
            const std::string received = Utf16ToUtf8(member->AsString());
            const std::string pending = PendingCommand();
            if (!EqualsNoCase(received, pending))
            {
                Log(logger, LOG_DRIVER, "Command Response Unexpected: Requested %s Received %s",
                    pending.c_str(), received.c_str());
                Answer(ANSWERED_WITH_ERROR);
                return E_FAIL;
            }
        }
        else if (member->Name() == u"error")
        {
            Log(logger, LOG_DRIVER, "Response Error: %s",
                MaskSecrets(Utf16ToUtf8(member->AsString())).c_str());
            Answer(ANSWERED_WITH_ERROR);
            return E_FAIL;
        }
    }
    Answer(ANSWERED);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}
