/*
 * Reads agent JSON payloads and tag writes into plain values. The JSON helpers look members up
 * with letter case ignored and return null or empty when a member is missing or of the wrong kind,
 * so callers test one result instead of each reason. The write helpers log and return E_FAIL for
 * values of the wrong type.
 */
#include "agent/AgentMessages.h"

#include "platform/Text.h"

#include <cmath>

JsonValue::Ptr AgentParseObject(std::string_view payload)
{
    JsonValue::Ptr document = JsonValue::Parse(payload);
    if (!document || !document->Is(JsonKind::Object))
        return nullptr;
    return document;
}

const JsonValue* AgentMember(const JsonValue& object, std::u16string_view name, JsonKind kind)
{
    const JsonValue* member = object.FindNoCase(name);
    return member != nullptr && member->Is(kind) ? member : nullptr;
}

std::optional<uint32_t> AgentUnsigned(const JsonValue& object, std::u16string_view name)
{
    const JsonValue* member = object.FindNoCase(name);
    if (member == nullptr)
        return std::nullopt;
    if (member->Is(JsonKind::String))
    {
        const std::u16string& digits = member->AsString();
        // No ten-digit text can overflow the 64-bit accumulator. "4294967296" still has ten digits
        // and is rejected by the check after the loop. Leading zeros are accepted; signs and
        // spaces are not.
        if (digits.empty() || digits.size() > 10)
            return std::nullopt;
        uint64_t value = 0;
        for (const char16_t c : digits)
        {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + uint64_t(c - u'0');
        }
        if (value > UINT32_MAX)
            return std::nullopt;
        return static_cast<uint32_t>(value);
    }
    if (!member->IsNumber())
        return std::nullopt;
    const double value = member->NumberValue();
    // !(value >= 0) also rejects NaN, which fails every comparison; the floor test rejects
    // fractions such as 2.5.
    if (!(value >= 0) || value > double(UINT32_MAX) || std::floor(value) != value)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<std::string> AgentText(const JsonValue& object, std::u16string_view name)
{
    const JsonValue* member = AgentMember(object, name, JsonKind::String);
    if (member == nullptr)
        return std::nullopt;
    return Utf16ToUtf8(member->AsString());
}

HRESULT AgentWrittenText(HVALUE value, std::string& text, IIOLogger* logger)
{
    // Array values are refused even when their elements are text.
    if (!hvIsText(value) || hvIsArray(value))
    {
        Log(logger, LOG_DRIVER, "Invalid DataType!");
        return E_FAIL;
    }
    const char* chars = nullptr;
    size_t length = 0;
    if (!hvGetTextN(value, &chars, &length) || chars == nullptr)
    {
        Log(logger, LOG_DRIVER, "Cannot Get String Value");
        return E_FAIL;
    }
    // Exactly length bytes are copied, so the text need not end with a zero byte.
    text.assign(chars, length);
    return S_OK;
}

HRESULT AgentWrittenNumber(HVALUE value, double& number, IIOLogger* logger)
{
    if (!hvIsNumeric(value) || hvIsArray(value))
    {
        Log(logger, LOG_DRIVER, "Invalid DataType!");
        return E_FAIL;
    }
    if (!hvGetR64(value, &number))
    {
        Log(logger, LOG_DRIVER, "Cannot Get Numeric Value!");
        return E_FAIL;
    }
    return S_OK;
}
