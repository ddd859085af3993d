/*
 * Converts between payload text and timestamps in both directions. CFormatReader walks a
 * strptime-like format over the text with one shared cursor and fills an SParseRecord in C library
 * conventions; ParseWithFormat checks that a full date was read, turns the record into a TIMEX
 * and, when the text carried a zone offset, shifts it to UTC through a TIME round trip.
 * ParseAutomatic and ParseUnixText instead match fixed patterns with CPatternMatcher.
 * FormatTimestamp goes the other way: ExpandOwnConversions first replaces %f, %+, %z and %Z, then
 * strftime formats the UTC fields. ParseTextKeyword picks a parser and stores the result as an
 * array element or as the timestamp.
 */
#include "templates/TimeConversion.h"

#include "platform/PatternMatcher.h"
#include "platform/Time.h"
#include "templates/TimeZoneTable.h"

#include <array>
#include <ctime>

namespace
{
// The index of each name is the stored value, so month names give 0-11 like the C library's tm_mon
// and weekday names give 0-6 from Sunday like tm_wday.
constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
// Abbreviations are the first three letters, so "Sept" matches "Sep" as month 8 and leaves "t" for
// the next format step.
constexpr size_t kAbbreviatedNameLength = 3;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Gives the digit cap for ReadNumber: 9 gives 1, 23 gives 2, 366 gives 3 and 9999 gives 4.
int DigitCount(int value)
{
    int count = 1;
    for (; value >= 10; value /= 10)
        ++count;
    return count;
}

// Both the parse and the format path drop parentheses, so "(%Y-%m-%d)" works the same as
// "%Y-%m-%d".
std::string WithoutParentheses(std::string_view format)
{
    std::string out;
    out.reserve(format.size());
    for (char c : format)
        if (c != '(' && c != ')')
            out.push_back(c);
    return out;
}

// A TIMEX with every field zero is what the conversions here treat as no time; callers reject it
// as a failed conversion.
bool IsNoTime(const TIMEX& x)
{
    return x.year == 0 && x.month == 0 && x.day == 0 && x.hour == 0 && x.minute == 0 && x.second == 0 &&
           x.millisecond == 0 && x.dayOfYear == 0 && x.weekday == 0;
}

// Only the space character is stripped, not tabs or line breaks, unlike IsSpace.
std::string_view WithoutLeadingSpaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// The fields the format language fills, in the C library's conventions (month 0-11, year
// since 1900).
struct SParseRecord
{
    // Every field starts at zero so a field the format never sets reaches the TIMEX as zero.
    int second = 0;
    int minute = 0;
    int hour = 0;
    int day = 0;
    int month = 0;
    int year = 0;
    int weekday = 0;
    int dayOfYear = 0;
    // -1 marks "not read"; ParseWithFormat only recombines the year when the century was read.
    int century = -1;       // from %C
    int yearInCentury = -1; // from %y
    // ParseWithFormat refuses the result unless all three of these are set.
    bool yearSet = false;
    bool monthSet = false;
    bool daySet = false;
    int32_t zoneOffsetSeconds = 0;
    uint16_t milliseconds = 0;
};

// The E and O modifiers of the C library's strptime are accepted only for the conversions Allowed
// lists, and after that they change nothing: Convert reads the same way with or without them.
enum EModifier : unsigned
{
    MOD_NONE = 0,
    MOD_E = 1,
    MOD_O = 2,
};

// Holds the text and a cursor into it; composite conversions call Run again on the same object, so
// their nested formats continue from the same position and fill the same record.
class CFormatReader
{
public:
    explicit CFormatReader(std::string_view text) : m_text(text) {}

    // Any whitespace in the format skips zero or more whitespace characters in the text, other
    // literal characters must match exactly and case-sensitively, and text left over after the
    // format ends still counts as success.
    bool Run(std::string_view format, SParseRecord& r)
    {
        for (size_t i = 0; i < format.size(); ++i)
        {
            const char c = format[i];
            if (IsSpace(c))
            {
                SkipSpaces();
                continue;
            }
            if (c != '%')
            {
                if (AtEnd() || m_text[m_pos] != c)
                    return false;
                ++m_pos;
                continue;
            }
            unsigned modifier = MOD_NONE;
            // "%Ey" gives modifier E and conversion 'y'; a '%' at the very end of the format
            // leaves i past the end and fails below.
            if (++i < format.size() && (format[i] == 'E' || format[i] == 'O'))
            {
                modifier = format[i] == 'E' ? MOD_E : MOD_O;
                ++i;
            }
            if (i >= format.size() || !Convert(format[i], modifier, r))
                return false;
        }
        return true;
    }

private:
    // m_pos never passes m_text.size(): it only advances over a checked character or by a word
    // length already checked in ReadWord.
    bool AtEnd() const { return m_pos >= m_text.size(); }

    void SkipSpaces()
    {
        while (!AtEnd() && IsSpace(m_text[m_pos]))
            ++m_pos;
    }

    // Digits are read while ten times the value stays within hi and hi's digit count is not
    // reached, so "7:" reads 7 for an hour and "2023" stops after four digits for a year.
    bool ReadNumber(int lo, int hi, int& out)
    {
        // "123" for a minute (hi 59) reads 1, then 12, stops at the two-digit cap and leaves "3";
        // "0" for a month fails because it is below lo 1.
        const int maxDigits = DigitCount(hi);
        int value = 0;
        int digits = 0;
        while (!AtEnd() && IsDigit(m_text[m_pos]))
        {
            value = value * 10 + (m_text[m_pos] - '0');
            ++m_pos;
            if (++digits == maxDigits || value * 10 > hi)
                break;
        }
        if (digits == 0 || value < lo || value > hi)
            return false;
        out = value;
        return true;
    }

    // Compares case-insensitively; the length check first means a partial word at the end of the
    // text fails without reading past it.
    bool ReadWord(std::string_view word)
    {
        if (m_text.size() - m_pos < word.size())
            return false;
        for (size_t k = 0; k < word.size(); ++k)
            if (Lower(m_text[m_pos + k]) != Lower(word[k]))
                return false;
        m_pos += word.size();
        return true;
    }

    // Index of the first name that the text starts with, the full name of each tried before
    // its abbreviation.
    template <size_t N> bool ReadName(const std::array<std::string_view, N>& names, int& out)
    {
        // Names are tried in list order and the first hit wins; trying the full name first means
        // "March" consumes all five letters rather than leaving "ch" behind.
        for (size_t n = 0; n < N; ++n)
        {
            if (ReadWord(names[n]) || ReadWord(names[n].substr(0, kAbbreviatedNameLength)))
            {
                out = int(n);
                return true;
            }
        }
        return false;
    }

    bool ReadAmPm(SParseRecord& r)
    {
        if (r.hour > 11)
            return false;
        if (ReadWord("AM"))
            return true;
        if (!ReadWord("PM"))
            return false;
        r.hour += 12;
        return true;
    }

    // Digits beyond the ninth are consumed without effect; leading zeros scale the value
    // down, so "050" is 5 ms and "0123" 12 ms.
    bool ReadFraction(SParseRecord& r)
    {
        // "123456" keeps value 123456 with divisor 1, the scaling loop raises scale to 1000 and
        // the result is 123 ms; a single "5" gives 5 ms.
        if (AtEnd() || !IsDigit(m_text[m_pos]))
            return false;
        uint64_t value = 0;
        uint64_t divisor = 1;
        constexpr uint64_t kMaxDivisor = 10000000000ull; // beyond it every quotient is 0
        for (; !AtEnd() && IsDigit(m_text[m_pos]); ++m_pos)
        {
            const unsigned digit = unsigned(m_text[m_pos] - '0');
            if (value == 0 && digit == 0 && divisor < kMaxDivisor)
                divisor *= 10;
            // Once the value passes eight digits no more are appended, so at most nine significant
            // digits are kept and the 64-bit value cannot overflow.
            if (value <= 99999999)
                value = value * 10 + digit;
        }
        value /= divisor;
        uint64_t scale = 1;
        // Divides by ten for each digit beyond three so the stored value fits the 0-999
        // milliseconds.
        for (uint64_t limit = 1000; limit <= 100000000 && value >= limit; limit *= 10)
            scale *= 10;
        r.milliseconds = uint16_t(value / scale);
        return true;
    }

    // A '+' is optional and the colon is required: "+01:30" gives 5400 and "-05:00" gives -18000,
    // while "+0100" reads hour 01 and then fails at the missing ':'.
    bool ReadZoneOffset(SParseRecord& r)
    {
        SkipSpaces();
        if (!AtEnd() && m_text[m_pos] == '+')
            ++m_pos;
        int sign = 1;
        if (!AtEnd() && m_text[m_pos] == '-')
        {
            sign = -1;
            ++m_pos;
        }
        int hours = 0;
        int minutes = 0;
        if (!ReadNumber(0, 23, hours) || !ReadWord(":") || !ReadNumber(0, 59, minutes))
            return false;
        r.zoneOffsetSeconds = sign * (hours * 60 + minutes) * 60;
        return true;
    }

    // An unknown abbreviation is not an error: nothing is consumed and the format goes on.
    void ReadZoneName(SParseRecord& r)
    {
        // The token runs to the next whitespace, so "CET" gives 3600 from the zone table but
        // "CET," with a trailing comma is not found.
        size_t end = m_pos;
        while (end < m_text.size() && !IsSpace(m_text[end]))
            ++end;
        const std::string_view token = m_text.substr(m_pos, end - m_pos);
        if (const std::optional<int32_t> offset = FindZoneOffsetSeconds(token))
        {
            r.zoneOffsetSeconds = *offset;
            m_pos = end;
        }
    }

    // E is allowed only for the century, year and date/time composites, O only for the numeric
    // fields; %Ey and %Oy are both accepted.
    static bool Allowed(char conversion, unsigned modifier)
    {
        if (modifier == MOD_NONE)
            return true;
        switch (conversion)
        {
        case '%':
        case 'y':
            return true;
        case 'C':
        case 'Y':
        case 'x':
        case 'X':
        case 'c':
            return modifier == MOD_E;
        case 'm':
        case 'd':
        case 'e':
        case 'H':
        case 'I':
        case 'M':
        case 'S':
        case 'w':
        case 'U':
        case 'W':
            return modifier == MOD_O;
        default:
            return false;
        }
    }

    bool Convert(char conversion, unsigned modifier, SParseRecord& r)
    {
        if (!Allowed(conversion, modifier))
            return false;
        // Week numbers from %U and %W are range-checked into this and then discarded.
        int ignored = 0;
        switch (conversion)
        {
        case '%':
            return ReadWord("%");
        case 'a':
        case 'A':
            return ReadName(kWeekdayNames, r.weekday);
        case 'b':
        case 'B':
        case 'h':
            return (r.monthSet = ReadName(kMonthNames, r.month));
        case 'C':
            // %C alone also counts as a year: ParseWithFormat turns century 20 into 2000.
            return (r.yearSet = ReadNumber(0, 99, r.century));
        case 'y':
            if (!ReadNumber(0, 99, r.yearInCentury))
                return false;
            // Years since 1900 with a pivot at 69: "23" becomes 123 (2023) and "85" stays 85
            // (1985).
            r.year = r.yearInCentury < 69 ? r.yearInCentury + 100 : r.yearInCentury;
            return (r.yearSet = true);
        case 'Y':
            if (!ReadNumber(0, 9999, r.year))
                return false;
            // "2023" becomes 123; clearing the century and two-digit year stops ParseWithFormat
            // from overriding this year with an earlier %C or %y.
            r.year -= 1900;
            r.century = -1;
            r.yearInCentury = -1;
            return (r.yearSet = true);
        case 'm':
            if (!ReadNumber(1, 12, r.month))
                return false;
            // Stored 0-11 like tm_mon; TimeXFromRecord adds the one back.
            --r.month;
            return (r.monthSet = true);
        case 'd':
        case 'e':
            return (r.daySet = ReadNumber(1, 31, r.day));
        case 'H':
        case 'k':
            return ReadNumber(0, 23, r.hour);
        case 'I':
        case 'l':
            if (!ReadNumber(1, 12, r.hour))
                return false;
            // Hour 12 becomes 0 so that ReadAmPm can add 12 for PM.
            r.hour %= 12;
            return true;
        case 'M':
            return ReadNumber(0, 59, r.minute);
        case 'S':
            return ReadNumber(0, 61, r.second);
        case 'p':
            return ReadAmPm(r);
        case 'j':
            if (!ReadNumber(1, 366, r.dayOfYear))
                return false;
            // Kept 0-based like tm_yday and passed to the TIMEX unchanged.
            --r.dayOfYear;
            return true;
        case 'w':
            return ReadNumber(0, 6, r.weekday);
        case 'U':
        case 'W':
            return ReadNumber(0, 53, ignored);
        case 'n':
        case 't':
            SkipSpaces();
            return true;
        case 'D':
        case 'x':
            // The composites reuse Run on the nested format, so %D and %x read month/day/two-digit
            // year and set all three date flags.
            return Run("%m/%d/%y", r);
        case 'R':
            return Run("%H:%M", r);
        case 'T':
        case 'X':
            return Run("%H:%M:%S", r);
        case 'r':
            return Run("%I:%M:%S %p", r);
        case 'c':
            return Run("%x %X", r);
        case 'f':
            return ReadFraction(r);
        case '+':
            return ReadZoneOffset(r);
        case 'Z':
            // Never fails: an unknown zone name leaves both the text and the offset as they are.
            ReadZoneName(r);
            return true;
        default:
            return false;
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// Reverses the C library conventions (years since 1900, month 0-11); milliseconds and the zone
// offset are applied by ParseWithFormat afterwards.
TIMEX TimeXFromRecord(const SParseRecord& r)
{
    TIMEX x{};
    x.year = uint16_t(r.year + 1900);
    x.month = uint8_t(r.month + 1);
    x.day = uint8_t(r.day);
    x.hour = uint8_t(r.hour);
    x.minute = uint8_t(r.minute);
    x.second = uint8_t(r.second);
    x.weekday = uint8_t(r.weekday);
    x.dayOfYear = uint16_t(r.dayOfYear);
    return x;
}

// %f and %+ are the format language's own: they write the milliseconds and the offset of
// the UTC text, so that what a template reads with a format it also writes with it. The C
// library's zone conversions would name the local zone (or nothing), while the text is UTC.
std::string ExpandOwnConversions(std::string_view format, uint16_t milliseconds)
{
    // "%%" is copied as "%%", because its second '%' is consumed as the conversion, so "%%f" is
    // never expanded; a lone '%' at the end is copied as it is.
    std::string out;
    out.reserve(format.size() + 8);
    for (size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%' || i + 1 >= format.size())
        {
            out.push_back(format[i]);
            continue;
        }
        const char conversion = format[++i];
        if (conversion == 'f')
        {
            // Milliseconds 45 give "045" and 7 gives "007".
            const char digits[3] = {char('0' + milliseconds / 100), char('0' + milliseconds / 10 % 10),
                                    char('0' + milliseconds % 10)};
            out.append(digits, 3);
        }
        else if (conversion == '+')
        {
            out.append("+00:00");
        }
        else if (conversion == 'z')
        {
            out.append("+0000");
        }
        else if (conversion == 'Z')
        {
            out.append("GMT");
        }
        else
        {
            out.push_back('%');
            out.push_back(conversion);
        }
    }
    return out;
}
} // namespace

// Runs the reader, recombines century and year, requires a full date, then applies any zone offset
// and finally the milliseconds.
HRESULT ParseWithFormat(std::string_view text, std::string_view format, TIMEX& result, IIOLogger* logger)
{
    const int textLength = int(text.size());
    SParseRecord r;
    if (!CFormatReader(text).Run(format, r))
    {
        Log(logger, LOG_DRIVER, "Failed parsing Date %.*s\n", textLength, text.data());
        return E_FAIL;
    }
    if (r.century >= 0)
        r.year = r.century * 100 + (r.yearInCentury >= 0 ? r.yearInCentury : 0) - 1900;
    if (!r.yearSet || !r.monthSet || !r.daySet)
    {
        Log(logger, LOG_DRIVER, "Failed parsing Date %.*s: the format %.*s gives no complete date",
            textLength, text.data(), int(format.size()), format.data());
        return E_FAIL;
    }
    TIMEX x = TimeXFromRecord(r);
    // Only a nonzero offset triggers the TIME round trip; a text read without a zone is kept as
    // written.
    if (r.zoneOffsetSeconds != 0)
    {
        TIME t{};
        if (!hvTimeXToTime(&x, &t))
        {
            Log(logger, LOG_DRIVER, "Failed conversion from TIMEX to TIME %.*s", textLength, text.data());
            return E_FAIL;
        }
        // Subtracting the offset turns the text's local reading into UTC: "10:00" with "+02:00" is
        // 36000 - 7200 = 28800 seconds of the day, 08:00 UTC.
        const int64_t utcSeconds = int64_t(t.seconds) - r.zoneOffsetSeconds;
        t.seconds = uint32_t(utcSeconds);
        if (utcSeconds < 0 || utcSeconds > int64_t(UINT32_MAX) || !hvTimeToTimeX(&t, &x) || IsNoTime(x))
        {
            Log(logger, LOG_DRIVER, "Failed conversion from TIME to TIMEX %.*s", textLength, text.data());
            return E_FAIL;
        }
    }
    // Set after the offset step, which rebuilds x from the TIME.
    x.millisecond = r.milliseconds;
    result = x;
    return S_OK;
}

HRESULT ParseAutomatic(std::string_view text, TIMEX& result, IIOLogger* logger)
{
    // Tried in order and the first pattern matching the whole text wins.
    static constexpr std::array<std::string_view, 3> kPatterns = {"#/#/# #:#[:#]", "#-#-#T#:#[:#]Z",
                                                                  "#/#/# #:#:#[:#]"};
    text = WithoutLeadingSpaces(text);
    for (std::string_view pattern : kPatterns)
    {
        // year, month, day, hour, minute, second, millisecond at the widths of a TIMEX
        std::array<SPatternField, 7> fields{};
        // Field caps follow the TIMEX widths: year and millisecond 16-bit, the rest 8-bit; fields
        // a pattern lacks stay 0.
        for (size_t i = 0; i < fields.size(); ++i)
            fields[i].max = (i == 0 || i == 6) ? UINT16_MAX : UINT8_MAX;
        if (!CPatternMatcher::MatchWhole(text, pattern, fields))
            continue;
        TIMEX x{};
        x.year = uint16_t(fields[0].value);
        x.month = uint8_t(fields[1].value);
        x.day = uint8_t(fields[2].value);
        x.hour = uint8_t(fields[3].value);
        x.minute = uint8_t(fields[4].value);
        x.second = uint8_t(fields[5].value);
        x.millisecond = uint16_t(fields[6].value);
        result = x;
        return S_OK;
    }
    Log(logger, LOG_DRIVER, "Failed parsing date!");
    return E_FAIL;
}

// The whole text after leading spaces must be one number, which is taken as seconds since 1970.
HRESULT ParseUnixText(std::string_view text, TIMEX& result, IIOLogger* logger)
{
    std::array<SPatternField, 1> seconds{};
    TIME t{};
    TIMEX x{};
    if (CPatternMatcher::MatchWhole(WithoutLeadingSpaces(text), "#", seconds))
    {
        t.seconds = seconds[0].value;
        if (hvTimeToTimeX(&t, &x) && !IsNoTime(x))
        {
            result = x;
            return S_OK;
        }
    }
    Log(logger, LOG_DRIVER, "Failed conversion of Unix Time!");
    return E_FAIL;
}

// Fails on an empty format, on a timestamp that cannot become a TIMEX, and when strftime writes
// nothing.
HRESULT FormatTimestamp(HVALUE value, std::string_view format, std::string& text, IIOLogger* logger)
{
    const std::string strftimeFormat = WithoutParentheses(format);
    if (strftimeFormat.empty())
    {
        Log(logger, LOG_DRIVER, "Error: TS_TEXT format is empty!");
        return E_FAIL;
    }
    TIME t{};
    TIMEX x{};
    if (!hvGetTimestampTime(value, &t) || !hvTimeToTimeX(&t, &x) || IsNoTime(x))
    {
        Log(logger, LOG_DRIVER, "Failed convert Time to TIMEX!");
        return E_FAIL;
    }
    // Built from the UTC fields; tm_isdst stays 0 and no local-time conversion is made.
    std::tm broken{};
    broken.tm_year = x.year - 1900;
    broken.tm_mon = x.month - 1;
    broken.tm_mday = x.day;
    broken.tm_hour = x.hour;
    broken.tm_min = x.minute;
    broken.tm_sec = x.second;
    broken.tm_wday = x.weekday;
    broken.tm_yday = x.dayOfYear;
    char buffer[255];
    const size_t length = std::strftime(buffer, sizeof buffer,
                                        ExpandOwnConversions(strftimeFormat, x.millisecond).c_str(), &broken);
    // strftime returns 0 both when the text does not fit the 255-byte buffer and when the format
    // produces an empty text; either way nothing is assigned to text.
    if (length == 0)
    {
        Log(logger, LOG_DRIVER, "Failed convert Time to Text!");
        return E_FAIL;
    }
    text.assign(buffer, length);
    return S_OK;
}

HRESULT ParseTextKeyword(HVALUE value, std::string_view text, std::string_view format,
                         uint16_t& elementCounter, bool toElement, IIOLogger* logger)
{
    const std::string parseFormat = WithoutParentheses(format);
    TIMEX x{};
    const HRESULT parsed =
        parseFormat.empty() ? ParseAutomatic(text, x, logger) : ParseWithFormat(text, parseFormat, x, logger);
    // The parser has already logged the reason, so nothing more is logged here.
    if (parsed < 0)
        return E_FAIL;
    TIME t{};
    // With toElement the time becomes element [elementCounter]; without it, the value's timestamp.
    const bool stored = hvTimeXToTime(&x, &t) && (toElement ? hvSetElementTime(value, elementCounter, &t)
                                                            : hvSetTimestampTime(value, &t));
    if (!stored)
    {
        Log(logger, LOG_DRIVER, "Cannot convert TIMEX to TIME - %.*s", int(text.size()), text.data());
        return E_FAIL;
    }
    // The counter moves only after a successful store, so a failed parse leaves the same slot for
    // the next value.
    if (toElement)
        ++elementCounter;
    return S_OK;
}

int32_t LocalBias(int64_t unixMs)
{
    // Converts the platform's minutes to seconds: -60 minutes gives -3600.
    return LocalBiasMinutes(unixMs) * 60;
}

int32_t LocalBias()
{
    // The same bias evaluated at the current Unix time in milliseconds.
    return LocalBias(UnixTimeMs());
}
