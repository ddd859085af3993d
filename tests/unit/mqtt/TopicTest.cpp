// Topic filter and topic name rules, filter matching, and the payload text of written reals.
#include "mqtt/MQTTTopic.h"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>

namespace
{
using namespace std::string_literals;

// The checks must return exactly these texts, since the test compares them with EXPECT_STREQ.
const char* const kEmpty = "is empty";
const char* const kTooLong = "is longer than 65535 bytes";
const char* const kNotUtf8 = "is not valid UTF-8";
const char* const kNul = "holds a NUL character";
const char* const kHash = "'#' must be the whole last level";
const char* const kPlus = "'+' must be a whole level";
const char* const kWildcardInName = "a topic name to publish to must not hold '+' or '#'";

struct SFilterCase
{
    std::string text;
    // The filter and name rules differ only over wildcards. Empty, over-long, NUL and bad UTF-8
    // texts fail both with the same reason.
    const char* filterReason; // nullptr: a valid filter
    const char* nameReason;   // nullptr: a valid topic name
    // Expected MQTTHasWildcard result: true only when some level is exactly "+" or "#". "bad/#/x"
    // is true, while "a/b#" and "a/++" are false.
    bool hasWildcard;
};

// gtest uses this to name cases in its output. Texts over 40 bytes print as their size, so the
// 65535-byte cases do not flood it.
void PrintTo(const SFilterCase& c, std::ostream* out)
{
    *out << (c.text.size() > 40 ? std::to_string(c.text.size()) + " bytes" : c.text);
}

// The limit is inclusive: 65535 bytes pass and 65536 fail. "a\0b"s needs the s suffix to keep the
// NUL in the string. In "\xED\xA0\x80/+" the UTF-8 error is reported ahead of any wildcard rule.
const SFilterCase kFilters[] = {
    {"a", nullptr, nullptr, false},
    {"/", nullptr, nullptr, false},
    {"a//b", nullptr, nullptr, false},
    {"+", nullptr, kWildcardInName, true},
    {"#", nullptr, kWildcardInName, true},
    {"a/+/c", nullptr, kWildcardInName, true},
    {"a/#", nullptr, kWildcardInName, true},
    {"+/+", nullptr, kWildcardInName, true},
    {"$SYS/#", nullptr, kWildcardInName, true},
    {"plant/temp", nullptr, nullptr, false},
    {"Grüße/温度/\xF0\x9F\x98\x80", nullptr, nullptr, false},
    {std::string(65535, 'x'), nullptr, nullptr, false},
    {"", kEmpty, kEmpty, false},
    {std::string(65536, 'x'), kTooLong, kTooLong, false},
    {std::string(70000, 'x'), kTooLong, kTooLong, false},
    {"a\0b"s, kNul, kNul, false},
    {"\xC0\xAF", kNotUtf8, kNotUtf8, false},         // overlong '/'
    {"a\xC0\x80", kNotUtf8, kNotUtf8, false},        // overlong NUL
    {"\xED\xA0\x80", kNotUtf8, kNotUtf8, false},     // surrogate U+D800
    {"\xF4\x90\x80\x80", kNotUtf8, kNotUtf8, false}, // U+110000
    {"a/\xE2\x82", kNotUtf8, kNotUtf8, false},       // cut short
    {"\x80", kNotUtf8, kNotUtf8, false},
    {"\xFF", kNotUtf8, kNotUtf8, false},
    {"\xED\xA0\x80/+", kNotUtf8, kNotUtf8, true},
    {"bad/#/x", kHash, kWildcardInName, true},
    {"a/b#", kHash, kWildcardInName, false},
    {"#/a", kHash, kWildcardInName, true},
    {"a+b/c", kPlus, kWildcardInName, false},
    {"a/++", kPlus, kWildcardInName, false},
    {"plant/te+mp", kPlus, kWildcardInName, false},
};

class TopicFilter : public ::testing::TestWithParam<SFilterCase>
{
};

struct SMatchCase
{
    const char* filter;
    const char* topic;
    bool matches;
};

// '#' also matches its parent level ("sport/#" against "sport"), and '+' matches an empty level. A
// topic starting with '$' is not matched by a wildcard in the first level, but it can be matched
// by a literal first level.
const SMatchCase kMatches[] = {
    {"sport/tennis/player1", "sport/tennis/player1", true},
    {"sport/tennis/player1", "sport/tennis/player2", false},
    {"sport/tennis", "sport/tennis/player1", false},
    {"sport/tennis/player1", "Sport/tennis/player1", false},
    {"sport/tennis/player1/#", "sport/tennis/player1", true},
    {"sport/tennis/player1/#", "sport/tennis/player1/ranking", true},
    {"sport/tennis/player1/#", "sport/tennis/player1/score/wimbledon", true},
    {"sport/tennis/player1/#", "sport/tennis/player2", false},
    {"sport/#", "sport", true},
    {"sport/#", "sport/", true},
    {"sport/#", "sports", false},
    {"#", "sport/tennis", true},
    {"#", "/", true},
    {"sport/+", "sport", false},
    {"sport/+", "sport/", true},
    {"sport/+", "sport/tennis", true},
    {"sport/+", "sport/tennis/player1", false},
    {"sport/+/player1", "sport/tennis/player1", true},
    {"sport/+/player1", "sport//player1", true},
    {"+/+", "/finance", true},
    {"/+", "/finance", true},
    {"+", "/finance", false},
    {"+/monitor/Clients", "$SYS/monitor/Clients", false},
    {"$SYS/#", "$SYS/x", true},
    {"$SYS/monitor/+", "$SYS/monitor/Clients", true},
    {"#", "$SYS", false},
    {"+", "$SYS", false},
    {"a/$SYS", "a/$SYS", true},
    {"+/$SYS", "a/$SYS", true},
};

class TopicMatch : public ::testing::TestWithParam<SMatchCase>
{
};

struct SRealCase
{
    double value;
    const char* text;
};

// Six-decimal fixed text is used unless it would turn a nonzero value into zero (1e-7) or the
// value reaches 1e16. Otherwise exponent form is used, with as many digits as the cases show:
// 1.7976931348623157e+308 needs 17. NaN prints as "nan" whatever its sign.
const SRealCase kReals[] = {
    {21.5, "21.500000"},
    {0, "0.000000"},
    {-3, "-3.000000"},
    {123456.123456789, "123456.123457"},
    {0.0000005000001, "0.000001"},
    {1e-7, "1e-07"},
    {-1e-7, "-1e-07"},
    {5e-324, "5e-324"},
    {1e15, "1000000000000000.000000"},
    {9999999999999998, "9999999999999998.000000"},
    {-9999999999999998, "-9999999999999998.000000"},
    {1e16, "1e+16"},
    {1e20, "1e+20"},
    {-1.5e300, "-1.5e+300"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
    {-std::numeric_limits<double>::quiet_NaN(), "nan"},
};

class RealText : public ::testing::TestWithParam<SRealCase>
{
};

} // namespace

TEST_P(TopicFilter, IsCheckedAsFilterAndName)
{
    const SFilterCase& c = GetParam();
    const char* filterReason = MQTTCheckTopicFilter(c.text);
    const char* nameReason = MQTTCheckTopicName(c.text);
    // EXPECT_STREQ takes two null pointers as equal.
    EXPECT_STREQ(filterReason, c.filterReason);
    EXPECT_STREQ(nameReason, c.nameReason);
    EXPECT_EQ(MQTTHasWildcard(c.text), c.hasWildcard);
}

INSTANTIATE_TEST_SUITE_P(Cases, TopicFilter, ::testing::ValuesIn(kFilters));

TEST_P(TopicMatch, FollowsWildcardRules)
{
    const SMatchCase& c = GetParam();
    // The filter is checked first, so a bad table entry fails as such rather than as a wrong
    // match.
    ASSERT_EQ(MQTTCheckTopicFilter(c.filter), nullptr) << c.filter;
    EXPECT_EQ(MQTTTopicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
}

INSTANTIATE_TEST_SUITE_P(Cases, TopicMatch, ::testing::ValuesIn(kMatches));

TEST_P(RealText, IsFixedUnlessThatLosesTheValue)
{
    const SRealCase& c = GetParam();
    EXPECT_EQ(MQTTFormatReal(c.value), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealText, ::testing::ValuesIn(kReals));
