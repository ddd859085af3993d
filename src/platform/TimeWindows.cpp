#include "platform/Time.h"
#include "platform/WindowsApi.h"

namespace
{
// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kTicksPerMs = 10000;

FILETIME ToFileTime(int64_t unixMs)
{
    const uint64_t ticks = static_cast<uint64_t>(unixMs * kTicksPerMs + kEpochDifference);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

int64_t FromFileTime(const FILETIME& f)
{
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    return (ticks - kEpochDifference) / kTicksPerMs;
}

LocalTime FromSystemTime(const SYSTEMTIME& t)
{
    return LocalTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

bool UtcSystemTime(int64_t unixMs, SYSTEMTIME& utc)
{
    const FILETIME f = ToFileTime(unixMs);
    return FileTimeToSystemTime(&f, &utc) != 0;
}

// The local wall-clock time of an instant under the zone's rules for that date.
bool LocalSystemTime(int64_t unixMs, SYSTEMTIME& local)
{
    SYSTEMTIME utc{};
    return UtcSystemTime(unixMs, utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) != 0;
}

int64_t SystemTimeToUnixMs(const SYSTEMTIME& t, bool& ok)
{
    FILETIME f{};
    ok = SystemTimeToFileTime(&t, &f) != 0;
    return ok ? FromFileTime(f) : 0;
}
} // namespace

int64_t UnixTimeMs()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return FromFileTime(now);
}

LocalTime ToLocalTime(int64_t unixMs)
{
    SYSTEMTIME local{};
    if (!LocalSystemTime(unixMs, local))
        return ToUtcTime(unixMs);
    return FromSystemTime(local);
}

LocalTime ToUtcTime(int64_t unixMs)
{
    SYSTEMTIME utc{};
    UtcSystemTime(unixMs, utc);
    return FromSystemTime(utc);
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
    SYSTEMTIME local{};
    if (!LocalSystemTime(unixMs, local))
        return 0;
    // The local wall clock read as if it were UTC, minus the instant: the zone's offset.
    bool ok = false;
    const int64_t localAsUtc = SystemTimeToUnixMs(local, ok);
    if (!ok)
        return 0;
    return static_cast<int32_t>((unixMs - localAsUtc) / 60000);
}

int32_t LocalBiasMinutes()
{
    // The zone information as the system states it now: the bias, plus the daylight bias
    // while daylight saving is in force.
    TIME_ZONE_INFORMATION zone{};
    switch (GetTimeZoneInformation(&zone))
    {
    case TIME_ZONE_ID_DAYLIGHT:
        return static_cast<int32_t>(zone.Bias + zone.DaylightBias);
    case TIME_ZONE_ID_INVALID:
        return 0;
    default:
        return static_cast<int32_t>(zone.Bias);
    }
}

bool LocalTimeToUnixMs(const LocalTime& local, int64_t& unixMs)
{
    SYSTEMTIME wall{};
    wall.wYear = local.year;
    wall.wMonth = local.month;
    wall.wDay = local.day;
    wall.wHour = local.hour;
    wall.wMinute = local.minute;
    // A leap second (60) counts as the first second of the next minute, as mktime has it.
    const bool leapSecond = local.second == 60;
    wall.wSecond = leapSecond ? 59 : local.second;
    // The conversion checks the fields: a day the month does not have names no date.
    FILETIME probe{};
    if (local.second > 60 || !SystemTimeToFileTime(&wall, &probe))
        return false;
    SYSTEMTIME utc{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc))
        return false;
    bool ok = false;
    unixMs = SystemTimeToUnixMs(utc, ok) + (leapSecond ? 1000 : 0);
    return ok;
}
