// Reading payload timestamps: a million ISO texts through the TS_TEXT format language, with and
// without a zone, and through the automatic patterns. A template decode reads one timestamp per
// value, so these must stay far below the cost of the payload's own parse.
#include "templates/TimeConversion.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace
{
constexpr int kTimestamps = 1000000;

// Distinct texts, so nothing is served from a branch predictor's memory of one input.
std::vector<std::string> IsoTexts(const char* suffix)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i)
    {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "2023-%02d-%02dT%02d:%02d:%02d.%03d%s", 1 + i % 12, 1 + i % 28,
                      i % 24, i % 60, (i * 7) % 60, i, suffix);
        texts.emplace_back(buffer);
    }
    return texts;
}

void ParseMillion(benchmark::State& state, const char* format, const char* suffix)
{
    const std::vector<std::string> texts = IsoTexts(suffix);
    for (auto _ : state)
    {
        unsigned checksum = 0;
        for (int i = 0; i < kTimestamps; ++i)
        {
            TIMEX x{};
            ParseWithFormat(texts[size_t(i) % texts.size()], format, x, nullptr);
            checksum += x.second;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * kTimestamps);
}

void BM_ParseIsoFormat(benchmark::State& state)
{
    ParseMillion(state, "%Y-%m-%dT%H:%M:%S.%f", "");
}

void BM_ParseIsoFormatWithOffset(benchmark::State& state)
{
    ParseMillion(state, "%Y-%m-%dT%H:%M:%S.%f%+", "+01:00");
}

void BM_ParseIsoFormatWithZoneName(benchmark::State& state)
{
    ParseMillion(state, "%Y-%m-%dT%H:%M:%S.%f %Z", " CET");
}

void BM_ParseAutomatic(benchmark::State& state)
{
    std::vector<std::string> texts = IsoTexts("Z");
    for (std::string& text : texts)
        text.erase(text.find('.'), 4);
    for (auto _ : state)
    {
        unsigned checksum = 0;
        for (int i = 0; i < kTimestamps; ++i)
        {
            TIMEX x{};
            ParseAutomatic(texts[size_t(i) % texts.size()], x, nullptr);
            checksum += x.second;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * kTimestamps);
}
} // namespace

BENCHMARK(BM_ParseIsoFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIsoFormatWithOffset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIsoFormatWithZoneName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAutomatic)->Unit(benchmark::kMillisecond);
