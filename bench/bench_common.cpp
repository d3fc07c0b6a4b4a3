// Costs of the runtime pieces that sit on hot paths: command traces are
// hex-dumped, and every step of a transfer logs a line.
#include "common/Memorytools.h"
#include "common/Mytools.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Times a hex dump and a formatted debug message against a sink that tallies lines and bytes but
// keeps no text, so storing strings stays out of the figures.
class CountingSink : public TStrings {
public:
    int Add(const std::string& line) override {
        bytes += line.size();
        return ++count;
    }
    int Count() const override { return count; }
    std::string Get(int) const override { return {}; }
    void Clear() override { count = 0; }
    size_t bytes = 0;
    int count = 0;
};

void DumpDataPhase(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    // 31 is odd, so the low byte takes all 256 values before repeating; i = 9 gives 279, stored as
    // 23.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31);
    CountingSink sink;
    for (auto _ : state)
        TDumpTools::DumpMemoryToStringsByByte("trace", data.data(), static_cast<uint32_t>(data.size()), &sink);
    // The rate counts input bytes, not the text handed to the sink.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(DumpDataPhase)->Arg(31)->Arg(112)->Arg(64512);

void LogLine(benchmark::State& state) {
    // Static, so the sink outlives each call and both threads of the two-thread run pass the same
    // one.
    static CountingSink sink;
    MTInitial(&sink);
    for (auto _ : state)
        ShowDebugMessageM("Send packet (%d / %d) at %08X\n\r", 3, 40, 0x00120000u);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(LogLine)->Threads(1)->Threads(2);

} // namespace
