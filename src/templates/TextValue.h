// The text form of a datum, shared by the CSV and XML templates: which keywords deliver a
// value, how a received text becomes a typed element, and the text a keyword publishes.
#pragma once
#include "core/IOLog.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TextValue
{
// The working state of one decode; it lives on the decoding thread's stack, so one template
// decodes on several threads at once.
struct SDecode
{
    HVALUE value;
    const std::string& filter;
    uint16_t counter = 0;
    bool timed = false; // a time keyword set the value's timestamp
};

// True when a field or leaf holding `keyword` delivers a value under the item's `filter`:
// K7VAL in any letter case, or a Vn keyword written exactly. A filter (any letter case) lets
// only K7VAL and the Vn it names deliver; a filter that names no Vn lets nothing through.
bool Captures(std::string_view keyword, std::string_view filter);

// Converts a received text into element [counter] of the array `target` and advances the
// counter: "true" or "false" (any case) as a boolean; a text with a letter as that text; a
// whole unsigned 32-bit number as U32; a whole signed 32-bit number as I32; otherwise its
// leading number as a double, a decimal comma read as a point. A text with a comma but no
// number stores nothing and is no error; any other text without a number fails with
// "Failed conversion of %s".
HRESULT Store(HVALUE target, uint16_t& counter, std::string_view text, IIOLogger* logger);

// The number a text begins with: an optional sign, digits, optionally "." and digits (at
// least one digit in all); whatever follows is ignored ("12.5%" gives 12.5, "1.2.3" 1.2).
std::optional<double> LeadingNumber(std::string_view text);

enum class EPublished
{
    Text,       // the keyword publishes the text returned
    Nothing,    // a literal, or an element the written value does not have
    Unsupported // the element has no text form
};

// What `keyword` publishes for the written `value`: the timestamp formatted by TS_TEXT(format)
// (an empty text when it cannot be, after the formatter's log line), the quality in decimal
// for QL_OPC, "true" or "false" for QL_BOOL, element 0 for K7VAL and element n - 1 for Vn.
// Keywords other than Vn match in any letter case.
EPublished Publish(HVALUE value, std::string_view keyword, std::string& text, IIOLogger* logger);
} // namespace TextValue
