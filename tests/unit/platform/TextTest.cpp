/*
 * Covers the text helpers: UTF-8 and UTF-16 conversion with replacement of ill-formed input, the
 * Windows-1252 single-byte mapping, ASCII-only case-insensitive comparison together with the
 * LessNoCase comparator, and SplitFields on semicolons. The tables list the expected output of
 * each function, and every mapping that can be reversed is checked in both directions.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <map>

TEST(Text, Utf8AndUtf16RoundTrip)
{
    struct Case
    {
        const char* utf8;
        std::u16string utf16;
    };
    // Each row must convert both ways unchanged and count as valid UTF-8; together the rows span
    // sequences of one to four bytes.
    const Case cases[] = {
        {"", u""},
        {"MQTT/topic", u"MQTT/topic"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC 5", u"\u20AC 5"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // outside the BMP: a surrogate pair
        {"\xEF\xBF\xBF", u"\uFFFF"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        EXPECT_TRUE(IsValidUtf8(c.utf8)) << c.utf8;
    }
}

TEST(Text, IllFormedUtf8BecomesReplacementCharacters)
{
    struct Case
    {
        std::string utf8;
        std::u16string utf16;
    };
    // Each byte of an ill-formed sequence becomes its own U+FFFD: two bytes give two replacements
    // and four bytes give four.
    const Case cases[] = {
        {"a\x80z", u"a\uFFFDz"},                           // stray continuation byte
        {"\xC0\x80", u"\uFFFD\uFFFD"},                     // overlong NUL
        {"\xE2\x82", u"\uFFFD\uFFFD"},                     // truncated sequence
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_FALSE(IsValidUtf8(c.utf8));
    }
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters)
{
    // A lone high or low surrogate becomes the replacement character's UTF-8 form, and the
    // characters around it are kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD"
                                                                         "b");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
}

TEST(Text, Windows1252Table)
{
    struct Case
    {
        uint8_t byte;
        char16_t unicode;
    };
    // Each row maps one byte to a code point and must also convert back to the same byte.
    const Case cases[] = {
        {0x41, u'A'},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
        {0x99, 0x2122}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Cp1252ToUnicode(c.byte), c.unicode) << int(c.byte);
        uint8_t back = 0;
        EXPECT_TRUE(UnicodeToCp1252(c.unicode, back));
        EXPECT_EQ(back, c.byte);
    }
    // Every byte survives the round trip.
    for (int b = 0; b < 256; ++b)
    {
        uint8_t back = 0;
        // All 256 byte values must survive the round trip, so no two bytes share a code point.
        ASSERT_TRUE(UnicodeToCp1252(Cp1252ToUnicode(static_cast<uint8_t>(b)), back));
        EXPECT_EQ(back, b);
    }
}

TEST(Text, Windows1252StringsAndUnmappableCharacters)
{
    EXPECT_EQ(Cp1252ToUtf16("\x80\xE9"), u"\u20AC\u00E9");
    EXPECT_EQ(Utf16ToCp1252(u"\u20AC\u00E9"), "\x80\xE9");
    EXPECT_EQ(Utf16ToCp1252(u"a\u4E2D\U0001F600b"), "a??b");
    uint8_t byte = 0;
    EXPECT_FALSE(UnicodeToCp1252(0x0100, byte));
}

TEST(Text, CaseInsensitiveComparison)
{
    struct Case
    {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"drvIO", "DRVIO", 0},
        {"IO.TimeoutMs", "io.timeoutms", 0},
        {"", "", 0},
        {"abc", "abd", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"[", "a", -1},              // '[' sorts after 'A' but before 'a': letters fold to lower case
        {"\xC3\xA9", "\xC3\x89", 1}, // bytes outside ASCII compare as they are
    };
    for (const Case& c : cases)
    {
        const int r = CompareNoCase(c.a, c.b);
        // Only the sign of CompareNoCase is checked, reduced to -1, 0 or 1.
        EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.order == 0);
        // EqualsNoCase and LessNoCase must agree with that sign for every row.
        EXPECT_EQ(LessNoCase{}(c.a, c.b), c.order < 0);
    }
    EXPECT_EQ(ToLowerAscii("MQTT.ClientID"), "mqtt.clientid");
    // Only ASCII letters change case; the bytes of the multi-byte sequence stay as they are.
    EXPECT_EQ(ToUpperAscii("drvIO\xC3\xA9"), "DRVIO\xC3\xA9");
}

TEST(Text, LessNoCaseKeysAMap)
{
    std::map<std::string, int, LessNoCase> m;
    m["IO.Type"] = 1;
    // The keys compare equal ignoring case, so this assignment overwrites the existing entry
    // instead of adding a second one.
    m["io.type"] = 2;
    EXPECT_EQ(m.size(), 1u);
    // Finding with a std::string_view compiles only because LessNoCase is a transparent
    // comparator; otherwise find would need a std::string key.
    EXPECT_EQ(m.find(std::string_view("IO.TYPE"))->second, 2);
}

TEST(Text, SplitFieldsKeepsEveryEmptyField)
{
    using Fields = std::vector<std::string>;
    // Text is split on ';' alone: spaces are kept, an empty input gives one empty field, and n
    // separators always give n + 1 fields.
    EXPECT_EQ(SplitFields("plant/temp;J1;V2;extra"), (Fields{"plant/temp", "J1", "V2", "extra"}));
    EXPECT_EQ(SplitFields("a;;b;"), (Fields{"a", "", "b", ""}));
    EXPECT_EQ(SplitFields(" a ; b"), (Fields{" a ", " b"}));
    EXPECT_EQ(SplitFields(""), (Fields{""}));
    EXPECT_EQ(SplitFields(";"), (Fields{"", ""}));
}
