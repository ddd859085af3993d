/*
 * Checks the timestamp readers and writers that templates use. ParseWithFormat reads text by a
 * strftime-style format into a TIMEX and applies any zone offset it finds; ParseAutomatic tries
 * fixed patterns; ParseUnixText reads whole seconds; FormatTimestamp writes a value's timestamp
 * back as UTC text; ParseTextKeyword picks among the readers and stores the result as the value's
 * timestamp or as the next TIME array element. TIMEX results are compared through SDate, so a
 * mismatch prints as one date. Failure cases check E_FAIL, that the output is left as it was, and
 * the exact single line logged through a CDriverLog.
 */
#include "templates/TimeConversion.h"

#include "TemplateTestSupport.h"
#include "core/Value.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{
// Holds the TIMEX fields the tests compare; the defaulted operator== and the operator<< below let
// EXPECT_EQ compare and print whole dates.
struct SDate
{
    int year, month, day, hour, minute, second, millisecond;
    bool operator==(const SDate&) const = default;
};

// Leaves out weekday and dayOfYear; one test checks those directly.
SDate DateOf(const TIMEX& x)
{
    return {x.year, x.month, x.day, x.hour, x.minute, x.second, x.millisecond};
}

std::ostream& operator<<(std::ostream& out, const SDate& d)
{
    return out << d.year << '-' << d.month << '-' << d.day << ' ' << d.hour << ':' << d.minute << ':'
               << d.second << '.' << d.millisecond;
}

// Null when the parse fails.
struct SFormatCase
{
    const char* format;
    const char* text;
    std::optional<SDate> expected;
};

// The result expected for every case that reads the instant 1700000000, in UTC.
constexpr SDate kNov14{2023, 11, 14, 22, 13, 20, 0};

// Worked rows: with %M, "22:60" stops after the 6 because ten times 6 exceeds 59, so the minute is
// 6 and the trailing 0 is left over as ignored text; seconds accept up to 61; %y puts 00 to 68 in
// the 2000s and 69 onwards in the 1900s; %C 21 alone gives 2100, and %y%C reads 85 then 20 into
// 2085.
const std::vector<SFormatCase>& FormatCases()
{
    static const std::vector<SFormatCase> cases = {
        {"%d/%m/%Y %H:%M:%S", "14/11/2023 22:13:20", kNov14},
        {"%Y-%m-%d %H:%M:%S %%", "2023-11-14 22:13:20 %", kNov14},
        {"%Y-%m-%d %H:%M:%S %%", "2023-11-14 22:13:20 x", std::nullopt},
        // Digits stop at hi's digit count or when ten times the value exceeds hi.
        {"%Y%m%d%H%M%S", "20231114221320", kNov14},
        {"%Y-%m-%d %H:%M", "2023-7-4 7:5", SDate{2023, 7, 4, 7, 5, 0, 0}},
        {"%Y-%m-%d %H:%M", "2023-11-14 25:00", std::nullopt},
        {"%Y-%m-%d", "2023-13-01", std::nullopt},
        {"%Y-%m-%d", "2023-00-01", std::nullopt},
        {"%Y-%m-%d", "2023-11-32", std::nullopt},
        {"%Y-%m-%e", "2023-11-5", SDate{2023, 11, 5, 0, 0, 0, 0}},
        {"%Y-%m-%d", "2023-11-", std::nullopt},
        {"%Y-%m-%d %k:%M", "2023-11-14 9:30", SDate{2023, 11, 14, 9, 30, 0, 0}},
        {"%Y-%m-%d %H:%M:%S", "2023-11-14 23:59:61", SDate{2023, 11, 14, 23, 59, 61, 0}},
        {"%Y-%m-%d %H:%M:%S", "2023-11-14 23:59:62", std::nullopt},
        {"%Y-%m-%d %H:%M", "2023-11-14 22:60", SDate{2023, 11, 14, 22, 6, 0, 0}},
        // White space in the format takes any amount, none included; other characters match exactly.
        {"%Y-%m-%d %H:%M", "2023-11-1422:13", SDate{2023, 11, 14, 22, 13, 0, 0}},
        {"%Y-%m-%d %H:%M", "2023-11-14 \t\n 22:13", SDate{2023, 11, 14, 22, 13, 0, 0}},
        {"%Y-%m-%d%n%H:%M%t", "2023-11-14  22:13 ", SDate{2023, 11, 14, 22, 13, 0, 0}},
        {"%Y/%m/%d", "2023-11-14", std::nullopt},
        {"%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20 trailing text", kNov14},
        // Names: any case, full name before abbreviation.
        {"%d %B %Y", "14 November 2023", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%d %b %Y", "14 nov 2023", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%d %h %Y", "01 MARCH 2023", SDate{2023, 3, 1, 0, 0, 0, 0}},
        {"%d %b %Y", "01 Mrz 2023", std::nullopt},
        {"%A, %d.%m.%Y", "Tuesday, 14.11.2023", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%a, %d.%m.%Y", "tue, 14.11.2023", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%a, %d.%m.%Y", "Tues, 14.11.2023", std::nullopt},
        // Two-digit years and centuries.
        {"%d.%m.%y", "14.11.68", SDate{2068, 11, 14, 0, 0, 0, 0}},
        {"%d.%m.%y", "14.11.69", SDate{1969, 11, 14, 0, 0, 0, 0}},
        {"%d.%m.%y", "14.11.00", SDate{2000, 11, 14, 0, 0, 0, 0}},
        {"%C%y-%m-%d", "2023-11-14", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%C%y-%m-%d", "1985-11-14", SDate{1985, 11, 14, 0, 0, 0, 0}},
        {"%y%C-%m-%d", "8520-11-14", SDate{2085, 11, 14, 0, 0, 0, 0}},
        {"%C-%m-%d", "21-11-14", SDate{2100, 11, 14, 0, 0, 0, 0}},
        // 12-hour clock.
        {"%Y-%m-%d %I:%M %p", "2023-11-14 12:30 AM", SDate{2023, 11, 14, 0, 30, 0, 0}},
        {"%Y-%m-%d %I:%M %p", "2023-11-14 12:30 PM", SDate{2023, 11, 14, 12, 30, 0, 0}},
        {"%Y-%m-%d %I:%M %p", "2023-11-14 01:05 pm", SDate{2023, 11, 14, 13, 5, 0, 0}},
        {"%Y-%m-%d %l:%M %p", "2023-11-14 9:05 am", SDate{2023, 11, 14, 9, 5, 0, 0}},
        {"%Y-%m-%d %I:%M %p", "2023-11-14 13:00 PM", std::nullopt},
        {"%Y-%m-%d %H:%M %p", "2023-11-14 13:00 PM", std::nullopt},
        {"%Y-%m-%d %I:%M %p", "2023-11-14 11:00 XM", std::nullopt},
        {"%Y-%m-%d %r", "2023-11-14 10:13:20 PM", kNov14},
        // Fields the format language reads but that do not move the date.
        {"%Y-%m-%d %j %w %U %W", "2023-11-14 318 2 46 46", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%Y-%m-%d %j", "2023-11-14 367", std::nullopt},
        {"%Y-%m-%d %w", "2023-11-14 7", std::nullopt},
        {"%Y-%m-%d %U", "2023-11-14 54", std::nullopt},
        // Composite conversions.
        {"%D %T", "11/14/23 22:13:20", kNov14},
        {"%x %X", "11/14/23 22:13:20", kNov14},
        {"%c", "11/14/23 22:13:20", kNov14},
        {"%Y-%m-%d %R", "2023-11-14 22:13", SDate{2023, 11, 14, 22, 13, 0, 0}},
        // Modifiers.
        {"%Ey-%Om-%Od %OH:%OM:%OS", "23-11-14 22:13:20", kNov14},
        {"%EY-%m-%d", "2023-11-14", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%EC%Oy-%m-%d", "2023-11-14", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%Ec", "11/14/23 22:13:20", kNov14},
        {"%OY-%m-%d", "2023-11-14", std::nullopt},
        {"%Y-%Em-%d", "2023-11-14", std::nullopt},
        {"%Y-%m-%Ed", "2023-11-14", std::nullopt},
        {"%Y-%m-%d %EH", "2023-11-14 22", std::nullopt},
        {"%Y-%m-%d %Ok", "2023-11-14 22", std::nullopt},
        {"%Ox", "11/14/23", std::nullopt},
        {"%EEy-%m-%d", "23-11-14", std::nullopt},
        {"%EOy-%m-%d", "23-11-14", std::nullopt},
        {"%E%%Y-%m-%d", "%2023-11-14", SDate{2023, 11, 14, 0, 0, 0, 0}},
        {"%Y-%m-%d %Eb", "2023-11-14 Nov", std::nullopt},
        // Unknown conversions and a format ending in '%'.
        {"%Y-%m-%d %q", "2023-11-14 q", std::nullopt},
        {"%Y-%m-%d %", "2023-11-14 %", std::nullopt},
        {"%Y-%m-%d %E", "2023-11-14 ", std::nullopt},
        // Fractions of a second.
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.123", SDate{2023, 11, 14, 22, 13, 20, 123}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.1234", SDate{2023, 11, 14, 22, 13, 20, 123}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.123456", SDate{2023, 11, 14, 22, 13, 20, 123}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.123456789123", SDate{2023, 11, 14, 22, 13, 20, 123}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.5", SDate{2023, 11, 14, 22, 13, 20, 5}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.050", SDate{2023, 11, 14, 22, 13, 20, 5}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.0123", SDate{2023, 11, 14, 22, 13, 20, 12}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.000000000000000000001", kNov14},
        {"%Y-%m-%d %H:%M:%S.%fZ", "2023-11-14 22:13:20.999999Z", SDate{2023, 11, 14, 22, 13, 20, 999}},
        {"%Y-%m-%d %H:%M:%S.%f", "2023-11-14 22:13:20.", std::nullopt},
        // Offsets in the text shift the result to UTC.
        {"%Y-%m-%d %H:%M:%S %+", "2023-11-14 22:13:20 +02:00", SDate{2023, 11, 14, 20, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S%+", "2023-11-14 22:13:20 -03:30", SDate{2023, 11, 15, 1, 43, 20, 0}},
        {"%Y-%m-%d %H:%M:%S%+", "2023-11-14 22:13:20 05:45", SDate{2023, 11, 14, 16, 28, 20, 0}},
        {"%Y-%m-%d %H:%M:%S.%f%+", "2023-11-14 22:13:20.250+01:00", SDate{2023, 11, 14, 21, 13, 20, 250}},
        {"%Y-%m-%d %H:%M:%S%+", "2023-11-14 22:13:20 +0200", std::nullopt},
        {"%Y-%m-%d %H:%M:%S%+", "2023-11-14 22:13:20 +24:00", std::nullopt},
        {"%Y-%m-%d %H:%M:%S%+", "2023-11-14 22:13:20 +00:00", kNov14},
        // Zone names: the table's offset, whole hours or not; the last of equal names wins.
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 EST", SDate{2023, 11, 15, 3, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 cet", SDate{2023, 11, 14, 21, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 NPT", SDate{2023, 11, 14, 16, 28, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 SLST", SDate{2023, 11, 14, 16, 43, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 NST", SDate{2023, 11, 15, 1, 43, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 LHST", SDate{2023, 11, 14, 11, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 IST", SDate{2023, 11, 14, 20, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 GMT", kNov14},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 XYZ", kNov14},
        {"%Y-%m-%d %H:%M:%S %ZXYZ", "2023-11-14 22:13:20 XYZ", kNov14},
        {"%Y-%m-%d %H:%M:%S %Z!", "2023-11-14 22:13:20 XYZ!", std::nullopt},
        {"%Y-%m-%d %H:%M:%S %Z %Y", "2023-11-14 22:13:20 CET 2024", SDate{2024, 11, 14, 21, 13, 20, 0}},
        {"%Y-%m-%d %H:%M:%S %Z|", "2023-11-14 22:13:20 |", kNov14},
        {"%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 ", kNov14},
        // A shift across the start of 1970 leaves the range of TIME.
        {"%Y-%m-%d %H:%M:%S %Z", "1970-01-01 00:30:00 CET", std::nullopt},
        {"%Y-%m-%d %H:%M:%S %Z", "1969-12-31 23:30:00 EST", std::nullopt},
        // A format without a complete date names no point in time.
        {"%H:%M", "22:13", std::nullopt},
        {"%m-%d %H:%M", "11-14 22:13", std::nullopt},
        {"%Y-%d", "2023-14", std::nullopt},
        {"", "2023-11-14", std::nullopt},
    };
    return cases;
}

// One loop runs every row; SCOPED_TRACE names the format and text so that a failure points to its
// row, and a null logger is passed because only the results are checked here.
TEST(TimestampFormat, EveryConversionReadsAsItShould)
{
    for (const SFormatCase& c : FormatCases())
    {
        SCOPED_TRACE(std::string("format \"") + c.format + "\" text \"" + c.text + "\"");
        TIMEX x{};
        const HRESULT hr = ParseWithFormat(c.text, c.format, x, nullptr);
        if (!c.expected)
        {
            EXPECT_EQ(hr, E_FAIL);
            continue;
        }
        // ASSERT ends the test at the first row that fails unexpectedly, since its TIMEX would not
        // be worth comparing.
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(DateOf(x), *c.expected);
    }
}

TEST(TimestampFormat, WeekdayAndDayOfYearComeFromTheTextOrFromTheShiftedDate)
{
    TIMEX x{};
    ASSERT_EQ(ParseWithFormat("2023-11-14 Thursday 101", "%Y-%m-%d %A %j", x, nullptr), S_OK);
    EXPECT_EQ(int64_t{x.weekday}, 4); // as written: the full name was taken, not "Thu"
    // %j is one-based in the text and zero-based in TIMEX, so 101 is stored as 100; neither field
    // is checked against the date.
    EXPECT_EQ(int64_t{x.dayOfYear}, 100);
    // After a shift the date is recomputed: 2023-11-15 is a Wednesday, day 318 counted from 0.
    ASSERT_EQ(ParseWithFormat("2023-11-14 22:13:20 EST", "%Y-%m-%d %H:%M:%S %Z", x, nullptr), S_OK);
    // EST adds five hours, which carries 22:13 past midnight into the next day.
    EXPECT_EQ(int64_t{x.weekday}, 3);
    EXPECT_EQ(int64_t{x.dayOfYear}, 318);
}

// x.year starts at 1234 so the check below proves that a failure writes nothing to the TIMEX. The
// first line ends in a newline as logged; February 30 fails only because the CET shift needs a
// conversion to TIME, and 00:30 CET shifted back one hour falls before 1970.
TEST(TimestampFormat, FailuresLogTheirLine)
{
    struct SLogCase
    {
        const char* format;
        const char* text;
        const char* line;
    };
    const SLogCase cases[] = {
        {"%Y-%m-%d %H:%M", "2023-11-14 25:00", "Failed parsing Date 2023-11-14 25:00\n"},
        {"%Y-%m-%d %Z", "2023-02-30 CET", "Failed conversion from TIMEX to TIME 2023-02-30 CET"},
        {"%Y-%m-%d %H:%M %Z", "1970-01-01 00:30 CET",
         "Failed conversion from TIME to TIMEX 1970-01-01 00:30 CET"},
        {"%H:%M", "22:13", "Failed parsing Date 22:13: the format %H:%M gives no complete date"},
    };
    for (const SLogCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A fresh log each row, so exactly one line is expected.
        CDriverLog log;
        TIMEX x{};
        x.year = 1234;
        EXPECT_EQ(ParseWithFormat(c.text, c.format, x, log.Logger()), E_FAIL);
        EXPECT_EQ(int64_t{x.year}, 1234); // a failure leaves the result alone
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST(TimestampFormat, AnInvalidDateWithoutOffsetIsLeftToTheConversion)
{
    // No zone shift means no conversion here: the TIMEX goes out as read and the conversion
    // to TIME, where the template makes it, refuses it.
    TIMEX x{};
    ASSERT_EQ(ParseWithFormat("2023-02-30", "%Y-%m-%d", x, nullptr), S_OK);
    EXPECT_EQ(DateOf(x), (SDate{2023, 2, 30, 0, 0, 0, 0}));
    TIME t{};
    // hvTimeXToTime returns 0 for the date that ParseWithFormat let through.
    EXPECT_EQ(hvTimeXToTime(&x, &t), 0);
}

// Shared by the automatic and Unix tests: a text and its expected date, or none when the parse
// must fail.
struct SAutomaticCase
{
    const char* text;
    std::optional<SDate> expected;
};

// Accepted forms: year/month/day hours:minutes with optional seconds and then optional
// milliseconds after a colon, or the ISO form with T and Z in either case, seconds optional. Outer
// blanks and a plus sign on a field are accepted; a doubled inner space, a missing T or Z,
// trailing text or a date alone are refused.
TEST(TimestampAutomatic, ThreePatternsInOrder)
{
    const SAutomaticCase cases[] = {
        {"2023/11/14 22:13", SDate{2023, 11, 14, 22, 13, 0, 0}},
        {"2023/11/14 22:13:20", kNov14},
        {"2023-11-14T22:13:20Z", kNov14},
        {"2023-11-14T22:13Z", SDate{2023, 11, 14, 22, 13, 0, 0}},
        {"2023-11-14t22:13:20z", kNov14},
        {"2023/11/14 22:13:20:250", SDate{2023, 11, 14, 22, 13, 20, 250}},
        {"   2023/11/14 22:13:20   ", kNov14},
        {"+2023/+11/14 22:13", SDate{2023, 11, 14, 22, 13, 0, 0}},
        // Ranges are the conversion's business, widths are the fields'.
        {"2023/13/40 25:61:99", SDate{2023, 13, 40, 25, 61, 99, 0}},
        {"2023/11/256 22:13", std::nullopt},
        {"65536/11/14 22:13", std::nullopt},
        {"2023/11/14 22:13:20:65536", std::nullopt},
        {"2023/11/14  22:13", std::nullopt},
        {"14.11.2023 22:13", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023/11/14 22:13:20 x", std::nullopt},
        {"2023/11/14", std::nullopt},
        {"", std::nullopt},
    };
    for (const SAutomaticCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        TIMEX x{};
        // Null logger: only the result and the TIMEX matter here.
        const HRESULT hr = ParseAutomatic(c.text, x, nullptr);
        if (!c.expected)
        {
            EXPECT_EQ(hr, E_FAIL);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(DateOf(x), *c.expected);
    }
}

TEST(TimestampAutomatic, RefusalLogsItsLine)
{
    CDriverLog log;
    TIMEX x{};
    // The automatic patterns log one generic line rather than the text they refused.
    EXPECT_EQ(ParseAutomatic("14.11.2023 22:13", x, log.Logger()), E_FAIL);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed parsing date!"});
}

// Whole seconds from 0 through 4294967295 are accepted, with blanks and a plus sign around them;
// 4294967296, a minus sign, a fraction or an exponent fail, and every failure logs the same line.
TEST(TimestampUnix, SecondsSince1970AsText)
{
    const SAutomaticCase cases[] = {
        {"1700000000", kNov14},
        {"  +1700000000  ", kNov14},
        {"0", SDate{1970, 1, 1, 0, 0, 0, 0}},
        {"4294967295", SDate{2106, 2, 7, 6, 28, 15, 0}},
        {"4294967296", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"17e8", std::nullopt},
        {"", std::nullopt},
    };
    for (const SAutomaticCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        CDriverLog log;
        TIMEX x{};
        const HRESULT hr = ParseUnixText(c.text, x, log.Logger());
        if (!c.expected)
        {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed conversion of Unix Time!"});
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(DateOf(x), *c.expected);
    }
}

// hvSetTimestamp is expected to accept even −5 and 4294967296, so the failures further down come
// from FormatTimestamp itself.
CValue ValueWithTimestamp(double seconds)
{
    CValue v = CValue::Create();
    EXPECT_TRUE(hvSetTimestamp(v.Get(), seconds));
    return v;
}

// The text is UTC, so %z and %Z give +0000 and GMT, and the surrounding parentheses are dropped
// from the format. %f and %+ are extra conversions for milliseconds and the +00:00 offset, and %%
// keeps them literal. The timestamp is rounded to milliseconds first, so 1699999999.9996 becomes
// the next whole second and .0071 gives 007.
TEST(TimestampPublish, FormatsTheTimestampInUtc)
{
    struct SPublishCase
    {
        double seconds;
        const char* format;
        const char* text;
    };
    const SPublishCase cases[] = {
        {1700000000.0, "(%Y-%m-%d)", "2023-11-14"},
        {1700000000.0, "%Y-%m-%dT%H:%M:%SZ", "2023-11-14T22:13:20Z"},
        {1700000000.0, "%A %j %B %z %Z", "Tuesday 318 November +0000 GMT"},
        // Milliseconds are not written by strftime's conversions, but they round: .9996 is the next second.
        {1699999999.9996, "%H:%M:%S", "22:13:20"},
        {1700000000.25, "%H:%M:%S", "22:13:20"},
        {1700000000.25, "%H:%M:%S.%f", "22:13:20.250"},
        {1700000000.0071, "%S.%f%+", "20.007+00:00"},
        {1700000000.0, "%%f %%+", "%f %+"},
    };
    for (const SPublishCase& c : cases)
    {
        SCOPED_TRACE(c.format);
        CValue v = ValueWithTimestamp(c.seconds);
        std::string text = "unchanged";
        ASSERT_EQ(FormatTimestamp(v.Get(), c.format, text, nullptr), S_OK);
        EXPECT_EQ(text, c.text);
    }
}

// Each format is read by ParseTextKeyword into the value's timestamp and written back by
// FormatTimestamp; the text must come back unchanged, zone name and milliseconds included.
TEST(TimestampPublish, WhatIsReadWithAFormatIsWrittenBackTheSame)
{
    const char* const formats[] = {"%Y-%m-%dT%H:%M:%S.%f%+", "%d/%m/%Y %H:%M:%S", "%a, %d %b %Y %H:%M:%S %Z"};
    const char* const texts[] = {"2023-11-14T22:13:20.250+00:00", "14/11/2023 22:13:20",
                                 "Tue, 14 Nov 2023 22:13:20 GMT"};
    for (size_t i = 0; i < std::size(formats); ++i)
    {
        SCOPED_TRACE(texts[i]);
        CValue v = CValue::Create();
        uint16_t counter = 0;
        // false stores into the timestamp rather than into an array element and leaves the counter
        // alone.
        ASSERT_EQ(ParseTextKeyword(v.Get(), texts[i], formats[i], counter, false, nullptr), S_OK);
        std::string text;
        ASSERT_EQ(FormatTimestamp(v.Get(), formats[i], text, nullptr), S_OK);
        EXPECT_EQ(text, texts[i]);
    }
}

// An empty format, with or without its parentheses, is refused; −5 and 4294967296 lie outside what
// converts to TIMEX. The output holds 254 characters plus terminator: 255 literal x's overflow,
// and so do 200 x's with ten %A, each Tuesday adding seven for 270.
TEST(TimestampPublish, FailuresLogTheirLine)
{
    struct SFailCase
    {
        double seconds;
        std::string format;
        const char* line;
    };
    const SFailCase cases[] = {
        {1700000000.0, "", "Error: TS_TEXT format is empty!"},
        {1700000000.0, "()", "Error: TS_TEXT format is empty!"},
        {-5.0, "%Y", "Failed convert Time to TIMEX!"},
        {4294967296.0, "%Y", "Failed convert Time to TIMEX!"},
        {1700000000.0, std::string(255, 'x'), "Failed convert Time to Text!"},
        {1700000000.0, std::string(200, 'x') + "%A%A%A%A%A%A%A%A%A%A", "Failed convert Time to Text!"},
    };
    for (const SFailCase& c : cases)
    {
        SCOPED_TRACE(c.format);
        CDriverLog log;
        CValue v = ValueWithTimestamp(c.seconds);
        // The marker shows that a failure leaves the output untouched.
        std::string text = "unchanged";
        EXPECT_EQ(FormatTimestamp(v.Get(), c.format, text, log.Logger()), E_FAIL);
        EXPECT_EQ(text, "unchanged");
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
    // The longest text that fits the buffer with its terminator.
    CValue v = ValueWithTimestamp(1700000000.0);
    std::string text;
    // 254 characters is the largest output that fits, so this succeeds where 255 failed.
    ASSERT_EQ(FormatTimestamp(v.Get(), std::string(254, 'x'), text, nullptr), S_OK);
    EXPECT_EQ(text.size(), 254u);
}

TEST(TimestampKeyword, SetsTheValueTimestampOrTheNextArrayElement)
{
    CValue v = ValueWithTimestamp(5.0);
    uint16_t counter = 0;
    ASSERT_EQ(
        ParseTextKeyword(v.Get(), "14/11/2023 22:13:20.5", "(%d/%m/%Y %H:%M:%S.%f)", counter, false, nullptr),
        S_OK);
    double seconds = 0;
    ASSERT_TRUE(hvGetTimestamp(v.Get(), &seconds));
    // .5 reads as 5 ms, so the timestamp becomes 1700000000.005.
    EXPECT_DOUBLE_EQ(seconds, 1700000000.005);
    // With toElement false the counter is not used and stays 0.
    EXPECT_EQ(counter, 0);

    // An empty format (parentheses only) takes the automatic patterns.
    ASSERT_EQ(ParseTextKeyword(v.Get(), "2023-11-14T22:13:21Z", "()", counter, false, nullptr), S_OK);
    ASSERT_TRUE(hvGetTimestamp(v.Get(), &seconds));
    // The Z pattern replaced the previous timestamp with one a second later.
    EXPECT_DOUBLE_EQ(seconds, 1700000001.0);

    CValue array = CValue::Create();
    ASSERT_TRUE(hvMakeArray(array.Get(), HV_TIME, 3));
    // Starting the counter at 1 leaves element 0 at zero seconds; each stored element advances it.
    counter = 1;
    ASSERT_EQ(ParseTextKeyword(array.Get(), "2023/11/14 22:13:20:250", "", counter, true, nullptr), S_OK);
    // This fails and moves no counter, so the next text still lands in element 2.
    ASSERT_EQ(ParseTextKeyword(array.Get(), "1700000060", "%s", counter, true, nullptr), E_FAIL);
    ASSERT_EQ(ParseTextKeyword(array.Get(), "14.11.2023 22:14", "%d.%m.%Y %H:%M", counter, true, nullptr),
              S_OK);
    // Two successes starting from 1 leave the counter at 3, the array's size.
    EXPECT_EQ(counter, 3);
    TIME t{};
    ASSERT_TRUE(hvGetElementTime(array.Get(), 0, &t));
    EXPECT_EQ(int64_t{t.seconds}, 0);
    ASSERT_TRUE(hvGetElementTime(array.Get(), 1, &t));
    EXPECT_EQ(int64_t{t.seconds}, 1700000000);
    EXPECT_EQ(int64_t{t.milliseconds}, 250);
    ASSERT_TRUE(hvGetElementTime(array.Get(), 2, &t));
    // 22:14:00 is 40 seconds after 22:13:20, hence 1700000040.
    EXPECT_EQ(int64_t{t.seconds}, 1700000040);
}

// Each row starts with timestamp 5 and a two-slot TIME array whose counter 2 already points past
// its end. 14.11.69 reads as 1969, before what TIME holds; February 30 fails the conversion; a
// valid date meant for an element finds no room. Every failure keeps the timestamp and the counter
// and logs one line.
TEST(TimestampKeyword, AFailureLeavesTheTimestampAndLogs)
{
    struct SKeywordCase
    {
        const char* text;
        const char* format;
        bool toElement;
        const char* line;
    };
    const SKeywordCase cases[] = {
        {"14.11.2023", "", false, "Failed parsing date!"},
        {"2023-11-14 25:00", "%Y-%m-%d %H:%M", false, "Failed parsing Date 2023-11-14 25:00\n"},
        {"14.11.69", "%d.%m.%y", false, "Cannot convert TIMEX to TIME - 14.11.69"},
        {"14.11.69", "%d.%m.%y", true, "Cannot convert TIMEX to TIME - 14.11.69"},
        {"2023/02/30 10:00", "", true, "Cannot convert TIMEX to TIME - 2023/02/30 10:00"},
        // The array has room for two elements only.
        {"2023/11/14 10:00", "", true, "Cannot convert TIMEX to TIME - 2023/11/14 10:00"},
    };
    for (const SKeywordCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        CDriverLog log;
        CValue v = ValueWithTimestamp(5.0);
        ASSERT_TRUE(hvMakeArray(v.Get(), HV_TIME, 2));
        uint16_t counter = 2;
        EXPECT_EQ(ParseTextKeyword(v.Get(), c.text, c.format, counter, c.toElement, log.Logger()), E_FAIL);
        EXPECT_EQ(counter, 2);
        double seconds = 0;
        ASSERT_TRUE(hvGetTimestamp(v.Get(), &seconds));
        EXPECT_EQ(seconds, 5.0);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
}
} // namespace
