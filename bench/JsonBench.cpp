// Parse and write of a typical sensor payload of about 1 KiB.
#include "json/JsonValue.h"
#include <benchmark/benchmark.h>
#include <string>

namespace
{

std::string TypicalPayload()
{
    std::string text =
        "{\"device\":\"plant-7/line-2/press-04\",\"ts\":1700000000,\"q\":true,\"kind\":\"meter\","
        "\"site\":{\"name\":\"K\\u00f6ln Nord\",\"zone\":\"Europe\\/Berlin\",\"id\":4711},"
        "\"values\":[";
    for (int i = 0; i < 24; ++i)
    {
        // A comma goes before every element except the first, which keeps the array valid. For
        // example, i = 13 gives ts 1700000013, t 33.3 (20 + 13, then 13 % 10), and ok true because
        // 13 % 3 is 1.
        if (i > 0)
            text += ',';
        text += "{\"ts\":" + std::to_string(1700000000 + i) + ",\"t\":" + std::to_string(20 + i) + "." +
                std::to_string(i % 10) + ",\"ok\":" + (i % 3 != 0 ? "true" : "false") + "}";
    }
    text += "],\"note\":\"calibrated \\\"weekly\\\"\"}";
    return text;
}

void BM_JsonParse(benchmark::State& state)
{
    // The payload is built once, outside the timed loop, so only Parse is measured.
    const std::string payload = TypicalPayload();
    for (auto _ : state)
    {
        JsonValue::Ptr root = JsonValue::Parse(payload);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_JsonParse);

void BM_JsonStringify(benchmark::State& state)
{
    // The tree is parsed once before timing. A null result skips the benchmark instead of
    // dereferencing it.
    const JsonValue::Ptr root = JsonValue::Parse(TypicalPayload());
    if (!root)
    {
        state.SkipWithError("payload does not parse");
        return;
    }
    // Holds the length of the last iteration's output, which sets the reported byte rate.
    size_t bytes = 0;
    for (auto _ : state)
    {
        std::string text = root->StringifyNarrow();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonStringify);

} // namespace
