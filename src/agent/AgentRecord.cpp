/*
 * Keeps the order channel of one remote agent and owns its two file-transfer channels. SendOrder
 * publishes an order as JSON on name + "/OrderReq" with a fresh sequence number. OnOrderResponse
 * moves the order state from published to accepted to finished or failed, but only for a response
 * that carries that same number. m_orderLock guards the order fields, which the sending thread and
 * the response thread both touch. A new order is refused while the last one is still published or
 * accepted, until ORDER_TIMEOUT_MS has passed since its last activity.
 */
#include "agent/AgentRecord.h"

#include "agent/AgentMessages.h"
#include "platform/Text.h"

#include <new>
#include <vector>

// The channel topics are built from m_name, not from name, which has already been moved from by
// then. This works because m_name is declared before both channels, so it is initialized first.
CAgentRecord::CAgentRecord(IMQTTAgentHost& host, std::string name, uint32_t now,
                           const SFileTransferSettings& transfers)
    : m_host(host), m_name(std::move(name)), m_created(now),
      m_outgoing(host, m_name + "/FileTransferToAgent", ETransferDirection::Outgoing, transfers),
      m_incoming(host, m_name + "/FileTransferFromAgent", ETransferDirection::Incoming, transfers)
{
}

uint8_t CAgentRecord::OrderState()
{
    std::lock_guard guard(m_orderLock);
    return m_orderState;
}

int32_t CAgentRecord::Sequence()
{
    std::lock_guard guard(m_orderLock);
    return m_sequence;
}

HRESULT CAgentRecord::SendOrder(std::string_view value, uint32_t now)
try
{
    // A value such as "Start;3" gives the order "Start" and the param "3". Any other field count
    // is refused before the lock is taken.
    const std::vector<std::string> fields = SplitFields(value);
    if (fields.size() != 2)
    {
        Log(Logger(), LOG_DRIVER, "Invalid Parameters!");
        return E_FAIL;
    }
    std::lock_guard guard(m_orderLock);
    // Example: an order published at tick 1000 and still unanswered at tick 62000 has been idle
    // for 61000 ms, which is at least 60000. It is marked failed and the new order goes ahead.
    if (m_orderState == ORDER_PUBLISHED || m_orderState == ORDER_ACCEPTED)
    {
        if (AgentElapsed(m_lastActivity, now) < ORDER_TIMEOUT_MS)
        {
            Log(Logger(), LOG_DRIVER, "Agent %s : Command In Progress!", m_name.c_str());
            return E_FAIL;
        }
        // An agent that never answers must not block the next order for ever.
        Log(Logger(), LOG_DRIVER, "Agent %s : Command %d had no response for %u s, counted as failed",
            m_name.c_str(), m_sequence, unsigned(ORDER_TIMEOUT_MS / 1000));
        m_orderState = ORDER_FAILED;
    }

    JsonValue::Ptr order = JsonValue::MakeObject();
    // m_nextSequence moves on only after a successful publish, so a failed publish leaves the
    // number free for the next try.
    order->AddMember(u"Seq", JsonValue::MakeInt(m_nextSequence));
    order->AddMember(u"Order", JsonValue::MakeString(Utf8ToUtf16(fields[0])));
    order->AddMember(u"Param", JsonValue::MakeString(Utf8ToUtf16(fields[1])));
    order->AddMember(u"Status", JsonValue::MakeInt(ORDER_IDLE));
    // Set before the publish, so the timeout counts from this attempt even when the publish fails.
    m_lastActivity = now;
    const HRESULT hr = m_host.PublishAgentText(m_name + "/OrderReq", order->StringifyNarrow(0));
    if (SUCCEEDED(hr))
    {
        // Every order has its own number, so a late response to an earlier one never
        // passes for the response to this one.
        m_sequence = m_nextSequence++;
        m_orderState = ORDER_PUBLISHED;
    }
    return hr;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

void CAgentRecord::OnOrderResponse(std::string_view payload, uint32_t now)
{
    JsonValue::Ptr response = AgentParseObject(payload);
    if (!response)
        return;
    const JsonValue* seq = AgentMember(*response, u"Seq", JsonKind::Int);
    const JsonValue* status = AgentMember(*response, u"Status", JsonKind::Int);
    const std::string text = AgentText(*response, u"Response").value_or(std::string());
    const int32_t number = seq ? seq->AsInt() : 0;
    const int32_t code = status ? status->AsInt() : 0;

    std::lock_guard guard(m_orderLock);
    // A response without Seq reads as 0. That matches m_sequence before any order and for the
    // first order, which is numbered 0.
    if (number != m_sequence)
    {
        Log(Logger(), LOG_DRIVER, "Sequence number mismatch!");
        return;
    }
    // Codes that do not fit the current state change nothing but are still logged. Only acceptance
    // refreshes m_lastActivity, so once an order is accepted its timeout counts from the
    // acceptance.
    if (m_orderState == ORDER_PUBLISHED && code == 1)
    {
        m_orderState = ORDER_ACCEPTED;
        m_lastActivity = now;
    }
    else if (m_orderState == ORDER_ACCEPTED && code == 3)
    {
        m_orderState = ORDER_FINISHED;
    }
    else if (m_orderState == ORDER_ACCEPTED && (code == 4 || code == 5))
    {
        m_orderState = ORDER_FAILED;
    }
    Log(Logger(), LOG_DRIVER, "Command %u Response = %u %s", unsigned(m_sequence), unsigned(code),
        text.c_str());
}
