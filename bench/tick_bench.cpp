// One idle tick of the started LM3S6965 firmware, measured two ways: the bare SIM_TICK call and
// the front end's whole tick (SIM_TICK, record reading, clearing the buffer). References in the
// same run: clearing the 10,000-byte front-end buffer and an empty std::function call, so the
// figures can be read as ratios on whatever machine runs them.
//
// One device per process: the firmware is started once, in main, before the benchmarks run;
// every benchmark then ticks the same device. Its "Wdog" task keeps the watchdog cleared, so
// the device runs for as many ticks as the benchmarks need.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <functional>

#include "chip/report.h"
#include "frontend/run/front_end_loop.h"
#include "kernel/sim_entry.h"

namespace {

FrontEndLoop* device = nullptr;

void BM_SimTick(benchmark::State& state) {
    std::array<uint8_t, FRONT_END_BUFFER_SIZE> buffer{};
    SimArgs args{buffer.data(), nullptr, 0};
    for (auto _ : state) {
        int32_t result = simulation_entry(SIM_TICK, args);
        benchmark::DoNotOptimize(result);
        if (result != 0) buffer.fill(0);  // the caller's duty: a zero buffer for the next tick
        if (result < 0) {
            state.SkipWithError("the firmware ended");
            break;
        }
    }
}
BENCHMARK(BM_SimTick);

void BM_FrontEndTick(benchmark::State& state) {
    for (auto _ : state) {
        TickOutcome outcome = device->tick();
        benchmark::DoNotOptimize(outcome);
        if (outcome.ended) {
            state.SkipWithError("the firmware ended");
            break;
        }
    }
}
BENCHMARK(BM_FrontEndTick);

void BM_ReferenceBufferClear(benchmark::State& state) {
    std::array<uint8_t, FRONT_END_BUFFER_SIZE> buffer{};
    for (auto _ : state) {
        std::memset(buffer.data(), 0, buffer.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceBufferClear);

void BM_ReferenceEmptyFunctionCall(benchmark::State& state) {
    std::function<void()> empty = [] {};
    benchmark::DoNotOptimize(empty);
    for (auto _ : state) {
        empty();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceEmptyFunctionCall);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    static FrontEndLoop loop;
    loop.start();
    // Past the start-up: the application has restored its outputs and the ports are steady.
    for (int i = 0; i < 100; ++i) loop.tick();
    device = &loop;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
