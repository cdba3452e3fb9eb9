// N idle LM3S6965 devices in one process, ticked in turn on one thread: the time of one
// device's tick at N = 10, 100 and 1,000 (the figure "device_tick" is seconds per device-tick;
// a cost that stays flat as N grows means devices do not slow each other beyond the caches),
// and, measured once in main before any benchmark runs, the resident memory one idle device
// adds beyond its 256 KiB flash array. Each device has its own MAC and address and its flash in
// memory; each is ticked past its start-up before it is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "firmware/embedded_device.h"

namespace {

constexpr int kWarmTicks = 100;  // past the start-up: the application has set its outputs

using Fleet = std::vector<std::unique_ptr<kestrel::EmbeddedDevice>>;

Fleet make_fleet(int count) {
    Fleet fleet;
    fleet.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        kestrel::DeviceOptions options;
        options.mac = {0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        options.ip = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        options.mask = {255, 255, 0, 0};
        options.gateway = {10, 1, 255, 254};
        options.seed = static_cast<uint64_t>(i) + 1;
        fleet.push_back(std::make_unique<kestrel::EmbeddedDevice>(options));
    }
    for (int tick = 0; tick < kWarmTicks; ++tick)
        for (auto& device : fleet) device->tick();
    return fleet;
}

long resident_bytes() {
    long pages_total = 0, pages_resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(statm);
    return pages_resident * ::sysconf(_SC_PAGESIZE);
}

void BM_IdleFleetTick(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Fleet fleet = make_fleet(count);
    for (auto _ : state) {
        for (auto& device : fleet) {
            const int32_t result = device->tick();
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["device_tick"] = benchmark::Counter(static_cast<double>(count),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleFleetTick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        // In a fresh process, before the benchmarks' devices come and go (freed blocks would
        // be reused and hide what a device takes).
        constexpr int kMeasured = 100;
        const long before = resident_bytes();
        Fleet fleet = make_fleet(kMeasured);
        const long per_device = (resident_bytes() - before) / kMeasured;
        benchmark::AddCustomContext("resident_bytes_per_idle_device", std::to_string(per_device));
        benchmark::AddCustomContext("beyond_its_flash_array", std::to_string(per_device - static_cast<long>(FLASH_SIZE)));
        benchmark::AddCustomContext("context_bytes", std::to_string(device_context_size()));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
