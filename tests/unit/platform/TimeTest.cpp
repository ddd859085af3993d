/*
 * Checks that ToUtcTime breaks Unix milliseconds into calendar fields, including a leap day, a
 * negative instant and a late date, and compares every field of each case.
 */
#include "platform/Time.h"

#include <gtest/gtest.h>

TEST(Time, UtcBreakdown)
{
    struct Case
    {
        int64_t unixMs;
        // The braces fill fields in declaration order, with the third being dayOfWeek counted from
        // Sunday as 0: 1970-01-01, a Thursday, gives 4.
        LocalTime expected;
    };
    const Case cases[] = {
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {951782400123, {2000, 2, 2, 29, 0, 0, 0, 123}}, // leap day, a Tuesday
        {-1, {1969, 12, 3, 31, 23, 59, 59, 999}},       // milliseconds stay non-negative
        {4102444799999, {2099, 12, 4, 31, 23, 59, 59, 999}},
    };
    for (const Case& c : cases)
    {
        const LocalTime t = ToUtcTime(c.unixMs);
        EXPECT_EQ(t.year, c.expected.year) << c.unixMs;
        EXPECT_EQ(t.month, c.expected.month) << c.unixMs;
        EXPECT_EQ(t.dayOfWeek, c.expected.dayOfWeek) << c.unixMs;
        EXPECT_EQ(t.day, c.expected.day) << c.unixMs;
        EXPECT_EQ(t.hour, c.expected.hour) << c.unixMs;
        EXPECT_EQ(t.minute, c.expected.minute) << c.unixMs;
        EXPECT_EQ(t.second, c.expected.second) << c.unixMs;
        EXPECT_EQ(t.milliseconds, c.expected.milliseconds) << c.unixMs;
    }
}
