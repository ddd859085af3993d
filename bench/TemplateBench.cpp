// A typical telemetry payload (a nested object, six values, an ISO timestamp, a quality)
// through a JSON template, against the parse of the same text alone: by our JSON model, by
// the read-only document the decode reads it with and, when its headers are installed, by
// RapidJSON's DOM. The template decode should stay within twice RapidJSON's parse.
#include "core/Value.h"
#include "templates/TemplateJ.h"

#include "json/JsonDocument.h"
#include "json/JsonValue.h"
#include <benchmark/benchmark.h>
#include <string>
#include <string_view>

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define DRAVO_BENCH_RAPIDJSON 1
#endif

namespace
{
constexpr std::string_view kPayload =
    R"({"device":"meter-17","site":"north-hall","ts":"2023-11-14T22:13:20.250Z",)"
    R"("values":{"t":21.5,"h":55.25,"p":1013.2,"flow":{"in":12.5,"out":11.75},"state":"running"},)"
    R"("firmware":"4.2.1","q":192})";

constexpr const char* kTemplate =
    R"T({"device":"DUMMY","site":"DUMMY","ts":"TS_TEXT(%Y-%m-%dT%H:%M:%S.%fZ)",)T"
    R"T("values":{"t":"V1","h":"V2","p":"V3","flow":{"in":"V4","out":"V5"},"state":"V6"},"q":"QL_OPC"})T";

void TemplateDecode(benchmark::State& state)
{
    CMQTTTemplateJ tmpl(nullptr);
    if (FAILED(tmpl.Initialize(kTemplate)))
    {
        state.SkipWithError("the template does not initialise");
        return;
    }
    CValue value = CValue::Create();
    if (FAILED(tmpl.ParseResponse(value.Get(), kPayload, std::string(), false)))
    {
        state.SkipWithError("the payload does not decode");
        return;
    }
    for (auto _ : state)
    {
        const HRESULT hr = tmpl.ParseResponse(value.Get(), kPayload, std::string(), false);
        benchmark::DoNotOptimize(hr);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload.size()));
}
BENCHMARK(TemplateDecode);

void JsonModelParse(benchmark::State& state)
{
    for (auto _ : state)
    {
        JsonValue::Ptr json = JsonValue::Parse(kPayload);
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload.size()));
}
BENCHMARK(JsonModelParse);

void JsonDocumentParse(benchmark::State& state)
{
    for (auto _ : state)
    {
        JsonDocument document;
        const bool parsed = document.Parse(kPayload);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload.size()));
}
BENCHMARK(JsonDocumentParse);

#ifdef DRAVO_BENCH_RAPIDJSON
void RapidJsonDomParse(benchmark::State& state)
{
    for (auto _ : state)
    {
        rapidjson::Document document;
        document.Parse(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload.size()));
}
BENCHMARK(RapidJsonDomParse);
#endif
} // namespace
