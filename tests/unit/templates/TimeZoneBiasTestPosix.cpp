// The local bias under time zones set through TZ, which only the POSIX C library follows (on
// Windows the zone comes from the system's settings).
#include "support/TestHelpers.h"
#include "templates/TimeConversion.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace
{
TEST(TimestampLocalBias, FollowsTheZoneAndItsDaylightTime)
{
    constexpr int64_t kWinterMs = 1673784000000; // 2023-01-15 12:00 UTC
    constexpr int64_t kSummerMs = 1688212800000; // 2023-07-01 12:00 UTC
    struct SZoneCase
    {
        const char* zone;
        int32_t winter;
        int32_t summer;
    };
    // The POSIX forms need no time-zone database; the named ones are tried where it is installed.
    const SZoneCase cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", -3600, -7200},
        {"IST-5:30", -19800, -19800},
        {"EST5EDT,M3.2.0,M11.1.0", 18000, 14400},
        {"UTC0", 0, 0},
    };
    for (const SZoneCase& c : cases)
    {
        SCOPED_TRACE(c.zone);
        CScopedTimeZone zone(c.zone);
        EXPECT_EQ(LocalBias(kWinterMs), c.winter);
        EXPECT_EQ(LocalBias(kSummerMs), c.summer);
        const int32_t now = LocalBias();
        EXPECT_TRUE(now == c.winter || now == c.summer) << now;
    }
    if (std::FILE* f = std::fopen("/usr/share/zoneinfo/Europe/Berlin", "rb"))
    {
        std::fclose(f);
        CScopedTimeZone berlin("Europe/Berlin");
        EXPECT_EQ(LocalBias(kWinterMs), -3600);
        EXPECT_EQ(LocalBias(kSummerMs), -7200);
        CScopedTimeZone kolkata("Asia/Kolkata");
        EXPECT_EQ(LocalBias(kWinterMs), -19800);
        EXPECT_EQ(LocalBias(kSummerMs), -19800);
    }
}
} // namespace
