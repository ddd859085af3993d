/*
 * Decodes and encodes one line of ";"-separated fields against the template's fields, which
 * Initialize keeps and counts. ParseResponse pairs each payload field with the template field at
 * the same position and passes it to ParseField. ParseField reads times and quality straight into
 * the value and stores captured values through TextValue, advancing the decode's counter.
 * ParsePublish walks the same template fields and joins what TextValue::Publish returns. The only
 * state is what Initialize sets, so decode and encode both need it to have run first.
 */
#include "templates/TemplateCSV.h"

#include "platform/Text.h"
#include "templates/TextValue.h"
#include "templates/TimeConversion.h"

#include <algorithm>
#include <new>

namespace
{
using namespace TemplateKeyword;

// The low byte of the integer a text begins with, read as the C library's atoi reads (blanks,
// a sign, digits); 0 when there is none. Only the low byte matters, so the number cannot
// overflow.
uint8_t LeadingIntegerLowByte(std::string_view text)
{
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
        ++pos;
    // Multiplying in uint8_t wraps at each step and keeps only the low byte: "300" gives 3, then
    // 30, then 300 mod 256 = 44.
    uint8_t low = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        low = uint8_t(low * 10 + (text[pos] - '0'));
    // Negating the byte gives the two's-complement low byte: "-1" yields 255, and text with no
    // digits yields 0.
    return negative ? uint8_t(-low) : low;
}
} // namespace

HRESULT CMQTTTemplateCSV::Initialize(const std::string& text)
try
{
    m_fields = SplitFields(text);
    // Only fields that capture a value with an empty filter are counted.
    const auto values =
        std::count_if(m_fields.begin(), m_fields.end(),
                      [](const std::string& field) { return TextValue::Captures(field, {}); });
    // A template with no value fields still gets one element, and a count above 65535 is held at
    // 65535.
    m_elementCount = uint16_t(std::clamp<ptrdiff_t>(values, 1, 0xFFFF));
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CMQTTTemplateCSV::ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                                        bool /*applyLocalTZ*/)
try
{
    if (!TemplateValue::EnsureRecord(value, m_elementCount))
    {
        Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
        return E_POINTER;
    }
    const std::vector<std::string> fields = SplitFields(payload);
    // Payload fields past the template's and template fields past the payload's are both left out
    // of the loop.
    const size_t paired = std::min(fields.size(), m_fields.size());
    TextValue::SDecode decode{value, filter};
    for (size_t i = 0; i < paired; ++i)
    {
        const HRESULT hr = ParseField(decode, m_fields[i], fields[i]);
        // A failing field stops the decode, and values stored by earlier fields stay in `value`.
        if (FAILED(hr))
            return hr;
    }
    // Values without a time of their own are as new as their message, not as old as the
    // value they replace (which, for the first message, has no time at all).
    if (!decode.timed)
        hvSetTimestamp(value, hvNow());
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CMQTTTemplateCSV::ParseField(TextValue::SDecode& decode, const std::string& keyword,
                                     std::string_view field) const
{
    HVALUE value = decode.value;
    const auto failedDate = [&]
    {
        Log(Api(), LOG_DRIVER, "Failed parsing date %.*s", int(field.size()), field.data());
        return E_FAIL;
    };
    // Only this prefix test is case-sensitive; the keywords below match in any letter case. The
    // text after TS_TEXT is the format.
    if (keyword.starts_with(TimeText))
    {
        uint16_t notIndexed = 0;
        const std::string_view format = std::string_view(keyword).substr(TimeText.size());
        if (FAILED(ParseTextKeyword(value, field, format, notIndexed, false, Logger())))
            return failedDate();
        decode.timed = true;
        return S_OK;
    }
    if (EqualsNoCase(keyword, TimeUnix))
    {
        TIMEX x{};
        if (FAILED(ParseUnixText(field, x, Logger())) || !hvSetTimestampTimeX(value, &x))
            return failedDate();
        decode.timed = true;
        return S_OK;
    }
    if (EqualsNoCase(keyword, QualityOpc))
    {
        // An OPC quality field keeps the low byte of its leading integer, so "192" gives 192 and
        // "abc" gives 0.
        hvSetQuality(value, LeadingIntegerLowByte(field));
        return S_OK;
    }
    if (EqualsNoCase(keyword, QualityBool))
    {
        // Any text but "true" in some letter case, the empty field included, marks the value bad.
        hvSetQuality(value, EqualsNoCase(field, "true") ? HV_QUALITY_GOOD : HV_QUALITY_BAD);
        return S_OK;
    }
    // Any other text is a literal: neither stored nor compared.
    if (!TextValue::Captures(keyword, decode.filter))
        return S_OK;
    // Store puts the field into the element at decode.counter.
    return TextValue::Store(value, decode.counter, field, Logger());
}

HRESULT CMQTTTemplateCSV::ParsePublish(HVALUE value, std::string& payload)
try
{
    std::string line;
    bool produced = false;
    for (const std::string& keyword : m_fields)
    {
        std::string text;
        switch (TextValue::Publish(value, keyword, text, Logger()))
        {
        case TextValue::EPublished::Text:
            // The separator goes only between produced fields, so a keyword with nothing to
            // publish leaves no empty field.
            if (produced)
                line.push_back(';');
            line += text;
            produced = true;
            break;
        case TextValue::EPublished::Nothing:
            break;
        case TextValue::EPublished::Unsupported:
            Log(Api(), LOG_DRIVER, "CSV Parse: Usnupported HVALUE format!");
            return E_FAIL;
        }
    }
    if (!produced)
    {
        Log(Api(), LOG_DRIVER, "CSV Parse: No valid Entry Found ");
        return E_FAIL;
    }
    // The line is appended to what `payload` already holds, not put in its place; on any failure
    // above, `payload` is left as it was.
    payload += line;
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}
