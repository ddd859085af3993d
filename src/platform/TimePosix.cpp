/*
 * Converts between Unix milliseconds and broken-down time with the C library. Instants are floored
 * to whole seconds for localtime_r and gmtime_r, and FromTm adds the millisecond part back. The
 * bias comes from tm_gmtoff with its sign flipped. LocalTimeToUnixMs goes through mktime and
 * leaves daylight saving to the library.
 */
#include "platform/Time.h"

#include <time.h>

namespace
{
LocalTime FromTm(const tm& t, int64_t unixMs)
{
    // Example: -1 ms gives -1 % 1000 = -1, plus 1000 = 999, matching the second that FloorSeconds
    // floors to -1.
    int64_t ms = unixMs % 1000;
    if (ms < 0)
        ms += 1000;
    return LocalTime{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                     static_cast<uint16_t>(t.tm_wday),        static_cast<uint16_t>(t.tm_mday),
                     static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
                     static_cast<uint16_t>(t.tm_sec),         static_cast<uint16_t>(ms)};
}

// Whole seconds rounded towards minus infinity, so that times before 1970 keep a
// non-negative millisecond part.
time_t FloorSeconds(int64_t unixMs)
{
    // Example: -1500 ms gives -1 by division; the remainder -500 is negative, so s = -2, which
    // plus 500 ms is -1.5 s.
    int64_t s = unixMs / 1000;
    if (unixMs % 1000 < 0)
        --s;
    return static_cast<time_t>(s);
}
} // namespace

int64_t UnixTimeMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LocalTime ToLocalTime(int64_t unixMs)
{
    const time_t s = FloorSeconds(unixMs);
    tm t{};
    localtime_r(&s, &t);
    return FromTm(t, unixMs);
}

LocalTime ToUtcTime(int64_t unixMs)
{
    const time_t s = FloorSeconds(unixMs);
    tm t{};
    gmtime_r(&s, &t);
    return FromTm(t, unixMs);
}

LocalTime GetLocalTime()
{
    return ToLocalTime(UnixTimeMs());
}

LocalTime GetUtcTime()
{
    return ToUtcTime(UnixTimeMs());
}

int32_t LocalBiasMinutes(int64_t unixMs)
{
    const time_t s = FloorSeconds(unixMs);
    tm t{};
    localtime_r(&s, &t);
    // tm_gmtoff counts seconds east of UTC. Negated and in minutes it gives the west-positive
    // bias, e.g. +3600 gives -60.
    return static_cast<int32_t>(-t.tm_gmtoff / 60);
}

int32_t LocalBiasMinutes()
{
    return LocalBiasMinutes(UnixTimeMs());
}

bool LocalTimeToUnixMs(const LocalTime& local, int64_t& unixMs)
{
    // Out-of-range fields are refused before mktime could normalize them. Second 60 is allowed for
    // a leap second.
    if (local.month < 1 || local.month > 12 || local.day < 1 || local.day > 31 || local.hour > 23 ||
        local.minute > 59 || local.second > 60)
        return false;
    tm t{};
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hour;
    t.tm_min = local.minute;
    t.tm_sec = local.second;
    // -1 lets mktime decide whether daylight saving applies to that local time.
    t.tm_isdst = -1;
    const time_t s = mktime(&t);
    // mktime carries an overflowing day into the next month: such a date does not exist.
    if (t.tm_mday != local.day || t.tm_mon != local.month - 1)
        return false;
    unixMs = static_cast<int64_t>(s) * 1000;
    return true;
}
