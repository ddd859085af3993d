// What the template tests share: the lines that the code under test writes to a driver log,
// without the log's own opening lines, and decoded values described as short texts.
#pragma once
#include "core/Value.h"
#include "templates/Template.h"
#include "unit/core/LoggerTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class CDriverLog
{
public:
    CDriverLog() : m_opening(m_capture.Messages("DRIVER").size()) {}
    CIOGlobals* Globals() const { return m_capture.Globals(); }
    IIOLogger* Logger() const { return m_capture.Globals()->Logger(); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines = m_capture.Messages("DRIVER");
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(m_opening, lines.size())));
        return lines;
    }

private:
    CLogCapture m_capture;
    size_t m_opening;
};

// "I32:21", "U32:42", "R32:55.5", "STR:abc", "U8:1", "TIME:1700000000.250" or "empty".
inline std::string Describe(HVALUE value)
{
    char text[96];
    double real = 0;
    TIME t{};
    const char* s = nullptr;
    switch (hvGetType(value))
    {
    case HV_NULL:
        return "empty";
    case HV_STR:
        hvGetText(value, &s);
        return std::string("STR:") + s;
    case HV_TIME:
        hvGetTimeValue(value, &t);
        std::snprintf(text, sizeof text, "TIME:%u.%03d", t.seconds, int(t.milliseconds));
        return text;
    default:
        hvGetR64(value, &real);
        std::snprintf(text, sizeof text, "%s:%.15g",
                      hvGetType(value) == HV_I32   ? "I32"
                      : hvGetType(value) == HV_U32 ? "U32"
                      : hvGetType(value) == HV_R32 ? "R32"
                      : hvGetType(value) == HV_R64 ? "R64"
                      : hvGetType(value) == HV_U8  ? "U8"
                                                   : "?",
                      real);
        return text;
    }
}

inline std::vector<std::string> Elements(HVALUE array)
{
    std::vector<std::string> out;
    for (uint16_t i = 0; i < hvGetCount(array); ++i)
    {
        const CValue element(hvGetElementValue(array, i));
        out.push_back(Describe(element.Get()));
    }
    return out;
}

inline double Timestamp(HVALUE value)
{
    double seconds = 0;
    hvGetTimestamp(value, &seconds);
    return seconds;
}

// One row of a decode table: a template, a payload and a filter, and what the decode leaves.
struct SDecodeCase
{
    const char* name;
    std::string pattern;
    std::string payload;
    std::string filter;
    std::vector<std::string> elements;
    double timestamp; // kDecodeTime: stamped with the time of the decode
    int quality;
    HRESULT status;
    std::vector<std::string> log;
};

inline void PrintTo(const SDecodeCase& c, std::ostream* out)
{
    *out << c.name;
}

// What a decode leaves alone keeps these.
inline constexpr double kUntouchedTime = 5;
inline constexpr int kUntouchedQuality = 7;
inline constexpr double kDecodeTime = -1;

// Decodes the row's payload through a template of type TTemplate made from its pattern.
template <class TTemplate> void ExpectDecode(const SDecodeCase& c)
{
    CDriverLog log;
    TTemplate tmpl(log.Globals());
    ASSERT_EQ(tmpl.Initialize(c.pattern), S_OK);
    CValue value = CValue::Create();
    hvSetTimestamp(value.Get(), kUntouchedTime);
    hvSetQuality(value.Get(), kUntouchedQuality);
    const double before = hvNow();
    EXPECT_EQ(tmpl.ParseResponse(value.Get(), c.payload, c.filter, true), c.status);
    EXPECT_EQ(Elements(value.Get()), c.elements);
    if (c.timestamp == kDecodeTime)
        EXPECT_GE(Timestamp(value.Get()), before - 0.001);
    else
        EXPECT_EQ(Timestamp(value.Get()), c.timestamp);
    EXPECT_EQ(hvGetQuality(value.Get()), c.quality);
    EXPECT_EQ(log.Lines(), c.log);
}
// A value as a write hands it over: stamped `seconds` with `quality`, no content yet.
inline CValue Written(uint32_t seconds, uint8_t quality)
{
    CValue v = CValue::Create();
    hvSetTimestamp(v.Get(), seconds);
    hvSetQuality(v.Get(), quality);
    return v;
}

// The payload a template of type TTemplate made from `pattern` publishes for `value`; the
// initialisation and the publish are expected to succeed.
template <class TTemplate>
std::string PublishedThrough(const CDriverLog& log, const std::string& pattern, HVALUE value)
{
    TTemplate tmpl(log.Globals());
    EXPECT_EQ(tmpl.Initialize(pattern), S_OK);
    std::string payload;
    EXPECT_EQ(tmpl.ParsePublish(value, payload), S_OK) << pattern;
    return payload;
}

// Decodes through `tmpl` on two threads at once, each with payloads of its own quality
// (`payload`(i, quality) carries element i, time 1000 + i and the quality), and counts the
// decodes whose value is not exactly what its own payload says: its first element
// `elementKind` + ":" + i, its timestamp and quality.
inline int WrongDecodesOnTwoThreads(CMQTTTemplate& tmpl, const std::function<std::string(int, int)>& payload,
                                    const std::string& elementKind)
{
    constexpr int kRounds = 2000;
    const auto decodeMany = [&](int quality, int& wrong)
    {
        CValue value = CValue::Create();
        for (int i = 0; i < kRounds; ++i)
        {
            const bool right = tmpl.ParseResponse(value.Get(), payload(i, quality), "", false) == S_OK &&
                               Elements(value.Get()).front() == elementKind + ":" + std::to_string(i) &&
                               Timestamp(value.Get()) == 1000 + i && hvGetQuality(value.Get()) == quality;
            wrong += right ? 0 : 1;
        }
    };
    int wrongFirst = 0;
    int wrongSecond = 0;
    std::thread first(decodeMany, 192, std::ref(wrongFirst));
    std::thread second(decodeMany, 64, std::ref(wrongSecond));
    first.join();
    second.join();
    return wrongFirst + wrongSecond;
}
