/*
 * Tests CPatternMatcher through its results. In a pattern, # reads a decimal number into the next
 * field and $ reads a hex one; [ ] marks an optional part, | separates alternatives tried in
 * order, and a backslash makes the next character literal. MatchWhole must consume the whole text
 * apart from trailing spaces, while MatchPrefix returns the number of characters consumed, or -1.
 * Each field records its value and whether it was set, and its max bounds the number. A path that
 * fails puts the fields back as they were.
 */
#include "platform/PatternMatcher.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
// The last test tries these in order; the third pattern requires seconds and then allows one more
// optional number.
constexpr std::string_view kDatePatterns[] = {"#/#/# #:#[:#]", "#-#-#T#:#[:#]Z", "#/#/# #:#:#[:#]"};

struct WholeCase
{
    const char* text;
    const char* pattern;
    bool matches;
    std::vector<uint32_t> values; // fields 0.. (unset fields read 0)
};
} // namespace

TEST(PatternMatcher, MatchWholeTable)
{
    // The rows show that letters match in either case and that a number may carry a leading plus.
    // A doubled space or a dangling separator fails, optional parts nest, and an unclosed bracket
    // makes the pattern fail.
    const WholeCase cases[] = {
        {"2023/11/14 22:13", "#/#/# #:#[:#]", true, {2023, 11, 14, 22, 13}},
        {"2023/11/14 22:13:20", "#/#/# #:#[:#]", true, {2023, 11, 14, 22, 13, 20}},
        {"2023/11/14 22:13:20   ", "#/#/# #:#[:#]", true, {2023, 11, 14, 22, 13, 20}},
        {"2023-11-14T22:13:20Z", "#-#-#T#:#[:#]Z", true, {2023, 11, 14, 22, 13, 20}},
        {"2023-11-14t22:13z", "#-#-#T#:#[:#]Z", true, {2023, 11, 14, 22, 13}},
        {"+2023/+1/2 3:4", "#/#/# #:#[:#]", true, {2023, 1, 2, 3, 4}},
        {"14.11.2023 22:13", "#/#/# #:#[:#]", false, {}},
        {"2023/11/14  22:13", "#/#/# #:#[:#]", false, {}},
        {"2023/11/14 22:", "#/#/# #:#[:#]", false, {}},
        {"2023/11/14 22:13:", "#/#/# #:#[:#]", false, {}},
        {"2023/11/14 22:13:20:250", "#/#/# #:#[:#]", false, {}},
        {"2023/11/14 22:13:20:250", "#/#/# #:#:#[:#]", true, {2023, 11, 14, 22, 13, 20, 250}},
        {"ab", "A|AB", true, {}},
        {"x7", "x#|y#", true, {7}},
        {"y7", "x#|y#", true, {7}},
        {"z7", "x#|y#", false, {}},
        {"5-9", "*|#-#|#", true, {5, 9}},
        {"5", "*|#-#|#", true, {5}},
        {"*", "*|#-#|#", true, {}},
        {"ff", "$", true, {255}},
        {"a[b", "a\\[b", true, {}},
        {"1:2", "#[:#[:#]]", true, {1, 2}},
        {"1:2:3", "#[:#[:#]]", true, {1, 2, 3}},
        {"", "", true, {}},
        {"1", "#[", false, {}},
    };
    for (const WholeCase& c : cases)
    {
        SPatternField fields[8];
        const bool got = CPatternMatcher::MatchWhole(c.text, c.pattern, fields);
        EXPECT_EQ(got, c.matches) << '"' << c.text << "\" with " << c.pattern;
        // Fields are compared only for successful matches; a wrong got has already been reported
        // above.
        if (!got || !c.matches)
            continue;
        for (size_t i = 0; i < 8; ++i)
        {
            // Every field past the expected list must be unset and hold 0.
            const uint32_t expected = i < c.values.size() ? c.values[i] : 0;
            EXPECT_EQ(fields[i].value, expected) << c.text << " field " << i;
            EXPECT_EQ(fields[i].set, i < c.values.size()) << c.text << " field " << i;
        }
    }
}

TEST(PatternMatcher, NumberAboveFieldMaximumFailsThePath)
{
    SPatternField fields[3];
    fields[0].max = 255;
    fields[1].max = 255;
    // Field 0 is capped at 255, so 256 fails the only path, and the field stays unset.
    EXPECT_FALSE(CPatternMatcher::MatchWhole("256", "#", fields));
    EXPECT_FALSE(fields[0].set) << "a failed match leaves the fields as they were";
    // The optional part's number is too large: the part is skipped and its field restored.
    fields[1].max = 59;
    // In "12:75" the 75 exceeds 59, so the optional ":#" is dropped and only "12" is consumed,
    // which gives 2.
    EXPECT_EQ(CPatternMatcher::MatchPrefix("12:75", "#[:#]", fields), 2);
    EXPECT_EQ(fields[0].value, 12u);
    EXPECT_FALSE(fields[1].set);
    EXPECT_EQ(fields[1].value, 0u);
}

TEST(PatternMatcher, PrefixReportsConsumedCharacters)
{
    SPatternField fields[2];
    // The "*" alternative fails, "#-#" takes "10-20" (5 characters) and stops at "."; a prefix
    // match needs no end of text.
    EXPECT_EQ(CPatternMatcher::MatchPrefix("10-20.x", "*|#-#|#", fields), 5);
    // "10-" lacks the range's second number, so the third alternative takes "10" alone.
    EXPECT_EQ(CPatternMatcher::MatchPrefix("10-.x", "*|#-#|#", fields), 2)
        << "falls back to the single number";
    // No alternative can start at ".", so the result is -1.
    EXPECT_EQ(CPatternMatcher::MatchPrefix(".x", "*|#-#|#", fields), -1);
}

TEST(PatternMatcher, DatePatternsInOrderPickTheFirstWholeMatch)
{
    struct Case
    {
        const char* text;
        int pattern; // index of the first pattern matching, -1 for none
    };
    for (const Case c : {Case{"2023/11/14 22:13", 0}, Case{"2023-11-14T22:13:20Z", 1},
                         Case{"2023/11/14 22:13:20:250", 2}, Case{"14.11.2023 22:13", -1}})
    {
        int matched = -1;
        // The loop stops at the first pattern that matches the whole text; the text ending in
        // ":250" fails the first pattern and the first succeeds on the third.
        for (int i = 0; i < 3 && matched < 0; ++i)
        {
            SPatternField fields[7];
            if (CPatternMatcher::MatchWhole(c.text, kDatePatterns[i], fields))
                matched = i;
        }
        EXPECT_EQ(matched, c.pattern) << c.text;
    }
}
