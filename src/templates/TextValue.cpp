/*
 * Converts between payload texts and the elements of a nested value array. On decode, Captures
 * decides whether a keyword takes a value under a filter. Store then reads the text as a boolean,
 * text, unsigned, signed or real value and writes it to the element at `counter`. On encode,
 * Publish turns a keyword into the timestamp, the quality or a written element's text. It reports
 * Nothing when the keyword names no written element. LeadingNumber reads the fixed-notation number
 * that starts a text, for Store and for callers outside.
 */
#include "templates/TextValue.h"

#include "core/Value.h"
#include "platform/Text.h"
#include "templates/Template.h"
#include "templates/TimeConversion.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace TextValue
{
namespace
{
using namespace TemplateKeyword;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Any ASCII letter makes Store keep the text as text, so "1e5" and "12abc" are stored as texts,
// not numbers.
bool HasLetter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z'; });
}

std::string_view WithoutLeadingSpaces(std::string_view text)
{
    return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// A decimal integer that fills the whole text: leading and trailing spaces, an optional "+"
// (or "-" when `signedNumber`), digits. Only values within [min, max] are taken.
bool ReadWholeInteger(std::string_view text, bool signedNumber, int64_t min, int64_t max, int64_t& result)
{
    // Only spaces are trimmed: a tab or newline makes the text no integer.
    text = WithoutLeadingSpaces(text);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (signedNumber && text.front() == '-')))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    int64_t magnitude = 0;
    for (char c : text)
    {
        if (!IsDigit(c))
            return false;
        magnitude = magnitude * 10 + (c - '0');
        // With max = INT32_MAX, max + 1 is the magnitude of INT32_MIN, so "-2147483648" gets
        // through the loop and then passes the range check.
        if (magnitude > max + 1) // far enough for either sign, and no overflow
            return false;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < min || value > max)
        return false;
    result = value;
    return true;
}

// False when the element cannot be made, given the text, or placed in the target.
bool StoreText(HVALUE target, uint16_t index, std::string_view text)
{
    CValue element = CValue::Create();
    return element && hvSetTextN(element.Get(), text.data(), text.size()) &&
           hvSetElementValue(target, index, element.Get());
}

// The text of a written element: a text as it is, an integer in decimal, a real with six
// decimals (as printf's %f, whatever the process's locale).
std::optional<std::string> ElementText(HVALUE element)
{
    if (hvIsText(element))
    {
        const char* text = nullptr;
        size_t length = 0;
        if (!hvGetTextN(element, &text, &length))
            return std::nullopt;
        // A successful read with a null text gives an empty string.
        return std::string(text ? text : "", text ? length : 0);
    }
    if (hvIsArray(element))
        return std::nullopt;
    if (hvIsInteger(element))
    {
        // An unsigned element above the signed range is written as it is, not clamped.
        int32_t signedValue = 0;
        uint32_t unsignedValue = 0;
        if (hvIsSigned(element) && hvGetI32(element, &signedValue))
            return std::to_string(signedValue);
        if (!hvIsSigned(element) && hvGetU32(element, &unsignedValue))
            return std::to_string(unsignedValue);
        // A signed element whose 32-bit read fails is not retried as unsigned; it has no text.
        return std::nullopt;
    }
    double real = 0;
    if (hvIsReal(element) && hvGetR64(element, &real))
    {
        char buffer[400]; // the longest %f of a double has 309 digits before the point
        // For example, 12.5 is written "12.500000" and -0.25 is written "-0.250000".
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, real, std::chars_format::fixed, 6);
        if (written.ec == std::errc())
            return std::string(buffer, written.ptr);
    }
    return std::nullopt;
}
} // namespace

// With an empty filter every value keyword captures. With one, only the keyword of the same number
// does, plus the plain value keyword: filter "v2" takes V2 and Value, not V3. A filter that is not
// a numbered value keyword takes nothing.
bool Captures(std::string_view keyword, std::string_view filter)
{
    unsigned wanted = 0;
    if (!filter.empty())
    {
        std::string upper(filter);
        upper[0] = AsciiUpper(upper[0]);
        wanted = NumberedValue(upper);
        if (wanted == 0)
            return false;
    }
    if (EqualsNoCase(keyword, Value))
        return true;
    const unsigned numbered = NumberedValue(keyword);
    return numbered != 0 && (wanted == 0 || numbered == wanted);
}

std::optional<double> LeadingNumber(std::string_view text)
{
    text = WithoutLeadingSpaces(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    size_t end = 0;
    while (end < text.size() && IsDigit(text[end]))
        ++end;
    size_t digits = end;
    // A point counts only when a digit follows: "12." reads 12, ".5" reads 0.5, and "1.5.2" stops
    // at 1.5.
    if (end + 1 < text.size() && text[end] == '.' && IsDigit(text[end + 1]))
    {
        for (++end; end < text.size() && IsDigit(text[end]); ++end)
            ++digits;
    }
    // "+", "." and "abc" have no digits and give no number.
    if (digits == 0)
        return std::nullopt;
    double number = 0;
    // Fixed notation only: an exponent is not part of the number (a text with one has a letter).
    const auto read = std::from_chars(text.data(), text.data() + end, number, std::chars_format::fixed);
    if (read.ec == std::errc::result_out_of_range)
        number = std::numeric_limits<double>::infinity();
    else if (read.ec != std::errc())
        return std::nullopt;
    return negative ? -number : number;
}

HRESULT Store(HVALUE target, uint16_t& counter, std::string_view text, IIOLogger* logger)
{
    bool stored = false;
    int64_t integer = 0;
    // The lowercase copy is used only for the boolean and letter tests; a stored text keeps its
    // own case.
    const std::string lower = ToLowerAscii(text);
    if (lower == "true" || lower == "false")
        stored = hvSetElementU8(target, counter, lower == "true" ? 1 : 0);
    else if (HasLetter(lower))
        stored = StoreText(target, counter, text);
    else if (ReadWholeInteger(text, false, 0, std::numeric_limits<uint32_t>::max(), integer))
        stored = hvSetElementU32(target, counter, uint32_t(integer));
    else if (ReadWholeInteger(text, true, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(), integer))
        stored = hvSetElementI32(target, counter, int32_t(integer));
    else if (text.find(',') != std::string_view::npos)
    {
        std::string dotted(text);
        std::replace(dotted.begin(), dotted.end(), ',', '.');
        const std::optional<double> number = LeadingNumber(dotted);
        if (!number)
            return S_OK; // a list of separators, not a number: nothing to store
        stored = hvSetElementR64(target, counter, *number);
    }
    else
    {
        // Reached by texts such as "12.5" or " -0.75"; "-" and "." have no digits and fail the
        // decode.
        const std::optional<double> number = LeadingNumber(text);
        if (!number)
        {
            Log(logger, LOG_DRIVER, "Failed conversion of %.*s", int(text.size()), text.data());
            return E_FAIL;
        }
        stored = hvSetElementR64(target, counter, *number);
    }
    if (!stored)
    {
        Log(logger, LOG_DRIVER, "Invalid HVALUE!");
        return E_FAIL;
    }
    // The counter moves only after a store, so a skipped separator text leaves the next value in
    // the same element.
    ++counter;
    return S_OK;
}

EPublished Publish(HVALUE value, std::string_view keyword, std::string& text, IIOLogger* logger)
{
    // A timestamp that cannot be formatted is published as an empty text rather than failing the
    // encode.
    if (keyword.size() >= TimeText.size() && EqualsNoCase(keyword.substr(0, TimeText.size()), TimeText))
    {
        if (FAILED(FormatTimestamp(value, keyword.substr(TimeText.size()), text, logger)))
            text.clear();
        return EPublished::Text;
    }
    if (EqualsNoCase(keyword, QualityOpc))
    {
        text = std::to_string(hvGetQuality(value));
        return EPublished::Text;
    }
    if (EqualsNoCase(keyword, QualityBool))
    {
        // Any quality at or above good publishes "true".
        text = hvGetQuality(value) >= HV_QUALITY_GOOD ? "true" : "false";
        return EPublished::Text;
    }
    // Here the n of Vn is the element's position, not a label: V3 publishes element 2.
    const unsigned number = EqualsNoCase(keyword, Value) ? 1 : NumberedValue(keyword);
    // The plain value keyword publishes element 0. A number past the written elements, or a
    // keyword of no value, publishes nothing.
    if (number == 0 || number > TemplateValue::WrittenCount(value))
        return EPublished::Nothing;
    const CValue element = TemplateValue::WrittenElement(value, uint16_t(number - 1));
    std::optional<std::string> written = ElementText(element.Get());
    // Arrays and element types ElementText cannot write end here; the XML encode fails on this
    // result.
    if (!written)
        return EPublished::Unsupported;
    text = std::move(*written);
    return EPublished::Text;
}
} // namespace TextValue
