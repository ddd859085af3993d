// Cost of one log line: formatted and written to an open file, and formatted and discarded
// when no file is open.
#include "core/IOGlobals.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
TIOPtr<CIOGlobals> MakeGlobals()
{
    return TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr, "Driver Bench"));
}

void LogLine(const TIOApi& owner, benchmark::State& state)
{
    // Incremented on every line, so each formatted message carries a different packet number.
    uint32_t n = 0;
    for (auto _ : state)
        Log(&owner, LOG_DRIVER, "Subscribed topic '%s' (packet %u, qos %d)", "plant/line1/temperature", ++n,
            1);
    // One item is one log line.
    state.SetItemsProcessed(state.iterations());
}

void BM_LogLineToFile(benchmark::State& state)
{
    // The process id in the name keeps concurrent runs from sharing one log file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("dravo-logbench-" + std::to_string(::getpid()) + ".log");
    TIOPtr<CIOGlobals> globals = MakeGlobals();
    // The file is opened before any line is logged, so every timed line is written to it. It is
    // closed before removal, so the handle is released first.
    globals->Logger()->SetFile(path.string().c_str());
    TIOApi owner(globals.Get());
    LogLine(owner, state);
    globals->Logger()->Close();
    std::filesystem::remove(path);
}
BENCHMARK(BM_LogLineToFile);

void BM_LogLineWithoutFile(benchmark::State& state)
{
    // No file is opened here, so the same lines are formatted and then discarded.
    TIOPtr<CIOGlobals> globals = MakeGlobals();
    TIOApi owner(globals.Get());
    LogLine(owner, state);
}
BENCHMARK(BM_LogLineWithoutFile);

void BM_TraceContinuation(benchmark::State& state)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("dravo-logbench-tx-" + std::to_string(::getpid()) + ".log");
    TIOPtr<CIOGlobals> globals = MakeGlobals();
    globals->Logger()->SetFile(path.string().c_str());
    TIOApi owner(globals.Get());
    // The first two bytes are set and the remaining 62 are zero from aggregate initialisation.
    const uint8_t packet[64] = {0x30, 0x3E};
    for (auto _ : state)
        LogDump(&owner, LOG_TX, packet, sizeof(packet));
    // Counts the dumped packet bytes, not the size of the log text produced from them.
    state.SetBytesProcessed(state.iterations() * int64_t(sizeof(packet)));
    globals->Logger()->Close();
    std::filesystem::remove(path);
}
BENCHMARK(BM_TraceContinuation);
} // namespace
