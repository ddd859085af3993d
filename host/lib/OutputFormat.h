// How mqtt-host prints what the driver delivers: a readable live view ("text") or one JSON
// object per line ("jsonl"), for tag notifications and for the driver's events.
#pragma once
#include "dravo/hvalue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class EOutputFormat
{
    Text,
    Jsonl,
};

// "text" or "jsonl"; false for anything else.
bool ParseOutputFormat(std::string_view name, EOutputFormat& format);

// "good", "uncertain" or "bad" by the OPC DA quality bits.
const char* QualityWord(uint8_t quality);

// The value properties the driver attaches to a delivered message: its topic (STR) and its
// retain flag (I32 0/1).
inline constexpr uint16_t kTopicProperty = 139;
inline constexpr uint16_t kRetainProperty = 140;
// The text view shows this many characters of a longer text, then its length.
inline constexpr size_t kTextViewCharacters = 200;

// One notification of tag `item` (subscribed under `callback`). The time is the value's
// timestamp, or `arrival` (seconds since 1970) when the value carries none. jsonl adds
// "topic" and "retain" when the value carries them; "/" is never escaped. No newline.
std::string FormatNotification(EOutputFormat format, std::string_view item, uint32_t callback, HVALUE value,
                               double arrival);

// One record of the event block IO.DravoEvent (type, source, number, description).
std::string FormatEvent(EOutputFormat format, HVALUE event, double arrival);

// The result of a host command in the output's form: jsonl gives {"<kind>": subject,
// "ok": ..., "message": ..., "value": ...} ("value" only with a value); text gives
// "<kind> <subject>: <message>" followed by " = <value>" with a value.
std::string FormatResult(EOutputFormat format, std::string_view kind, std::string_view subject, bool ok,
                         std::string_view message, HVALUE value = nullptr);
