// Pieces every agent message shares: the status codes of responses, reading the members of
// a received JSON document and reading the text or number a tag write carries.
#pragma once
#include "core/IOLog.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"

#include "json/JsonValue.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The `Status` of responses and fragment frames.
enum EAgentStatus : int32_t
{
    AGENT_STATUS_NONE = 0,
    AGENT_STATUS_ACCEPTED = 1,
    AGENT_STATUS_FRAGMENT = 2,
    AGENT_STATUS_FINISHED = 3,
    AGENT_STATUS_ERROR = 4,
    AGENT_STATUS_IN_PROGRESS = 5,
    AGENT_STATUS_NOT_FOUND = 6,
    AGENT_STATUS_CANCELLED = 7,
};

// Milliseconds from tick `since` to tick `now`, 0 when `now` is the earlier: a tick taken
// before waiting for a lock may precede one another thread stored meanwhile.
inline uint32_t AgentElapsed(uint32_t since, uint32_t now)
{
    return static_cast<int32_t>(now - since) > 0 ? now - since : 0;
}

// The payload parsed as a JSON object; null when it is not one.
JsonValue::Ptr AgentParseObject(std::string_view payload);
// Member `name` (letter case ignored) when it has `kind`.
const JsonValue* AgentMember(const JsonValue& object, std::u16string_view name, JsonKind kind);
// Member `name` (letter case ignored) as an unsigned 32-bit number: a number, or a text of
// decimal digits. Empty when absent, negative, fractional or too large.
std::optional<uint32_t> AgentUnsigned(const JsonValue& object, std::u16string_view name);
// Member `name` (letter case ignored) as narrow text, when it is a string.
std::optional<std::string> AgentText(const JsonValue& object, std::u16string_view name);

// The text of a written value: "Invalid DataType!" when it is not text, "Cannot Get String
// Value" when it cannot be read; both E_FAIL.
HRESULT AgentWrittenText(HVALUE value, std::string& text, IIOLogger* logger);
// The number of a written value: "Invalid DataType!" when it is not a number, "Cannot Get
// Numeric Value!" when it cannot be read; both E_FAIL.
HRESULT AgentWrittenNumber(HVALUE value, double& number, IIOLogger* logger);
