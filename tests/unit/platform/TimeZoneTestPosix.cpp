// Local time under time zones set through TZ, which only the POSIX C library follows (on
// Windows the zone comes from the system's settings).
#include "platform/Time.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

TEST(Time, LocalTimeAndBiasFollowTheTimeZone)
{
    CScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const int64_t winter = 1704067200000; // 2024-01-01 00:00:00 UTC
    const int64_t summer = 1719792000000; // 2024-07-01 00:00:00 UTC
    EXPECT_EQ(LocalBiasMinutes(winter), -60);
    EXPECT_EQ(LocalBiasMinutes(summer), -120);
    EXPECT_EQ(ToLocalTime(winter).hour, 1);
    EXPECT_EQ(ToLocalTime(summer).hour, 2);

    CScopedTimeZone west("EST5");
    EXPECT_EQ(LocalBiasMinutes(winter), 300);
    EXPECT_EQ(ToLocalTime(winter).day, 31);
}

TEST(Time, CurrentTimeIsConsistent)
{
    CScopedTimeZone tz("UTC0");
    const int64_t before = UnixTimeMs();
    const LocalTime now = GetLocalTime();
    const int64_t after = UnixTimeMs();
    EXPECT_GT(before, 1600000000000); // after September 2020
    EXPECT_GE(now.year, ToUtcTime(before).year);
    EXPECT_LE(now.year, ToUtcTime(after).year);
    EXPECT_EQ(LocalBiasMinutes(), 0);
}
