/*
 * Sends dynamic-security commands to the broker's control topic and waits for the plug-in's reply.
 * SendCommand checks the JSON, records the name of the first command as pending with state
 * WAITING, publishes, and then waits on m_answered until OnResponse, called from another thread,
 * moves the state to an answered one or the timeout passes. m_writer keeps one command in flight
 * at a time. m_lock guards the state and the pending name, and each outcome of SendCommand returns
 * both to idle.
 */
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
    // Response topics compare without regard to case.
    return EqualsNoCase(topic, RESPONSE_TOPIC);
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
        // The state is set under the lock and waiters are notified after it is released.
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
    // Only the object's first member is looked at, so "commands" must be its first key.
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

    // m_writer is held through the publish and the wait, so a second SendCommand blocks until the
    // first ends; m_lock itself is released while waiting.
    std::lock_guard writer(m_writer);
    {
        std::lock_guard guard(m_lock);
        // The pending name and WAITING are set before publishing, so a reply that comes before the
        // wait starts is still checked and seen by the predicate.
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
        // Timeouts and answers both clear the pending name and return to IDLE.
        m_state = IDLE;
        m_pending.clear();
    }
    if (!answered)
    {
        Log(logger, LOG_DRIVER, "Timeout on Mosquitto DynSec Command");
        return E_FAIL;
    }
    // ANSWERED_WITH_ERROR also ends the wait as answered, so SendCommand returns S_OK; the error
    // is only logged by OnResponse.
    return S_OK;
}
catch (const std::bad_alloc&)
{
    // m_writer, if held, is released by unwinding; Reset drops the pending name.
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
    // Only the members of the first response are read; the first mismatching "command" or any
    // "error" ends the reply as ANSWERED_WITH_ERROR, and otherwise it is ANSWERED.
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
            // Password values are masked before the error text reaches the log.
            Log(logger, LOG_DRIVER, "Response Error: %s",
                MaskPasswordValues(Utf16ToUtf8(member->AsString())).c_str());
            Answer(ANSWERED_WITH_ERROR);
            return E_FAIL;
        }
    }
    Answer(ANSWERED);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    // No Answer is given here, so a waiting SendCommand runs until its timeout.
    return E_OUTOFMEMORY;
}
