// The table of time-zone abbreviations that payload timestamps may carry after %Z.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// One entry as written: "abbreviation;full name;offset from UTC in hours". Abbreviations
// repeat (IST is Indian, Irish and Israel Standard Time); a lookup takes the last entry.
std::span<const std::string_view> TimeZoneTable();

// Reads an offset field: whole hours ("+08", "-05", "0"), hours and minutes ("+05:45",
// "-03:30") or decimal hours ("+05.5", "+08.75"); spaces around it and between sign and
// digits are allowed. A '?' in place of the sign reads as no offset (0). Empty when the
// field is none of these.
std::optional<int32_t> ReadZoneOffsetSeconds(std::string_view field);

// The offset in seconds of the last entry whose abbreviation equals `abbreviation`,
// ignoring case; empty when none does. The empty abbreviation never matches.
std::optional<int32_t> FindZoneOffsetSeconds(std::string_view abbreviation);
