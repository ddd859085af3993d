// Payload timestamps: text to time through the format language of TS_TEXT, the automatic
// date patterns, Unix seconds written as text, time to text for publishing, and the local
// time-zone bias. Pure functions: no state and no clock; every failure logs one line to the
// given logger (which may be null) and returns E_FAIL, and no text makes them throw.
//
// A TIMEX produced here is UTC once a zone offset in the text has been applied. Fields that a
// format does not set start from zero; a format that sets no complete date (year, month and
// day of month, directly or through %D, %x or %c) is refused, because a time of day alone
// names no point in time.
#pragma once
#include "core/IOLog.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"

#include <cstdint>
#include <string>
#include <string_view>

// Reads `text` with a strptime-like `format` (%Y %m %d %H %M %S, %f milliseconds, %+ and %Z
// zone offsets, ...). Text after the end of the format is ignored.
HRESULT ParseWithFormat(std::string_view text, std::string_view format, TIMEX& result, IIOLogger* logger);

// Reads "year/month/day hour:minute[:second]", "year-month-dayThour:minute[:second]Z" or
// "year/month/day hour:minute:second[:millisecond]". Ranges are left to the TIMEX to TIME
// conversion.
HRESULT ParseAutomatic(std::string_view text, TIMEX& result, IIOLogger* logger);

// Reads unsigned 32-bit seconds since 1970 written in decimal.
HRESULT ParseUnixText(std::string_view text, TIMEX& result, IIOLogger* logger);

// Writes the value's timestamp (UTC) with strftime conversions; parentheses in the format are
// dropped. Beyond strftime, %f writes the three-digit milliseconds and %+ the UTC offset
// "+00:00", so a format that reads a timestamp also writes one that reads back the same; %z
// and %Z write "+0000" and "GMT" whatever the local zone.
HRESULT FormatTimestamp(HVALUE value, std::string_view format, std::string& text, IIOLogger* logger);

// The TS_TEXT keyword of a decoded payload: parses `text` with `format` (parentheses dropped;
// automatic patterns when it is empty). With `toElement` the time goes into element
// [elementCounter] of the array `value` and the counter advances; otherwise it becomes the
// value's timestamp.
HRESULT ParseTextKeyword(HVALUE value, std::string_view text, std::string_view format,
                         uint16_t& elementCounter, bool toElement, IIOLogger* logger);

// UTC minus local time in seconds (UTC = local + bias), daylight time included, at `unixMs`
// or now; 0 when the operating system cannot tell.
int32_t LocalBias(int64_t unixMs);
int32_t LocalBias();
