// What the template tests share: the lines that the code under test writes to a driver log,
// without the log's own opening lines, and decoded values described as short texts.
#pragma once
#include "core/Value.h"
#include "templates/Template.h"
#include "unit/core/LoggerTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <functional>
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
