/*
 * Checks the built-in zone table and the two readers built on it. Each table entry splits as
 * abbreviation;full name;offset. ReadZoneOffsetSeconds turns an offset field into signed seconds,
 * or gives no value when the field does not read. FindZoneOffsetSeconds looks an abbreviation up
 * in the table and returns that entry's offset.
 */
#include "templates/TimeZoneTable.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

namespace
{
TEST(TimeZoneTable, EveryEntryHasThreeFieldsAndAnOffsetThatReads)
{
    const auto table = TimeZoneTable();
    ASSERT_EQ(table.size(), 199u);
    std::set<std::string> abbreviations;
    // Each entry must hold exactly two ';' with a non-empty middle field, and its offset must read
    // within -12 h to +14 h on a 900-second step.
    for (std::string_view entry : table)
    {
        SCOPED_TRACE(std::string(entry));
        const size_t first = entry.find(';');
        const size_t second = entry.find(';', first + 1);
        ASSERT_NE(second, std::string_view::npos);
        EXPECT_EQ(entry.find(';', second + 1), std::string_view::npos);
        EXPECT_GT(second, first + 1) << "full name missing";
        const std::optional<int32_t> offset = ReadZoneOffsetSeconds(entry.substr(second + 1));
        ASSERT_TRUE(offset.has_value());
        EXPECT_LE(*offset, 14 * 3600);
        EXPECT_GE(*offset, -12 * 3600);
        EXPECT_EQ(*offset % 900, 0) << "zones lie on quarter hours";
        abbreviations.insert(std::string(entry.substr(0, first)));
    }
    // A set keeps one copy of each name, so this shows only that at least one entry leaves the
    // abbreviation field empty.
    EXPECT_EQ(abbreviations.count(""), 1u);
}

TEST(TimeZoneTable, OffsetFieldsInEveryWrittenForm)
{
    struct SCase
    {
        const char* field;
        std::optional<int32_t> seconds;
    };
    // A fractional hour scales to minutes: "+05.5" gives 5*3600 + 0.5*3600 = 19800 and "+08.75"
    // gives 8 h 45 min. Spaces around the field and after the sign are accepted. A dangling colon
    // or dot, 60 minutes, trailing characters, a text prefix or hour 25 give no value.
    const SCase cases[] = {
        {"+08", 8 * 3600},
        {"-05", -5 * 3600},
        {"0", 0},
        {" +01 ", 3600},
        {"- 03", -3 * 3600},
        {"+05:45", 5 * 3600 + 45 * 60},
        {"-03:30", -(3 * 3600 + 30 * 60)},
        {"+05.5", 5 * 3600 + 30 * 60},
        {"+10.5", 10 * 3600 + 30 * 60},
        {"+08.75", 8 * 3600 + 45 * 60},
        {"-09.5", -(9 * 3600 + 30 * 60)},
        {"?05", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"UTC+1", std::nullopt},
        {"+05:", std::nullopt},
        {"+05:60", std::nullopt},
        {"+05.", std::nullopt},
        {"+05:30x", std::nullopt},
        {"+25", std::nullopt},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ReadZoneOffsetSeconds(c.field), c.seconds);
    }
}

// Matching ignores case but needs the whole abbreviation, so "ES" and "ESTX" find nothing, and
// "UTC" and the empty name have no entry.
TEST(TimeZoneTable, LookupIgnoresCaseAndTakesTheLastOfEqualNames)
{
    EXPECT_EQ(FindZoneOffsetSeconds("JST"), 9 * 3600);
    EXPECT_EQ(FindZoneOffsetSeconds("jst"), 9 * 3600);
    EXPECT_EQ(FindZoneOffsetSeconds("NPT"), 5 * 3600 + 45 * 60);
    EXPECT_EQ(FindZoneOffsetSeconds("CHADT"), 13 * 3600 + 45 * 60);
    // Indian, Irish, Israel Standard Time: the last one decides.
    EXPECT_EQ(FindZoneOffsetSeconds("IST"), 2 * 3600);
    // Atlantic after Arabia Standard Time.
    EXPECT_EQ(FindZoneOffsetSeconds("AST"), -4 * 3600);
    EXPECT_EQ(FindZoneOffsetSeconds("GMT"), 0);
    EXPECT_EQ(FindZoneOffsetSeconds("UTC"), std::nullopt);
    EXPECT_EQ(FindZoneOffsetSeconds(""), std::nullopt);
    EXPECT_EQ(FindZoneOffsetSeconds("ES"), std::nullopt);
    EXPECT_EQ(FindZoneOffsetSeconds("ESTX"), std::nullopt);
}
} // namespace
