// The in-process cost of answering one received frame on the started LM3S6965 firmware, from the
// SIM_ETHERNET_RX call to the reply handed to the host transmit sink: an ARP request for the
// device's own address, and a 64-byte ICMP echo request (the size `ping` sends by default).
// Reference in the same run: one idle SIM_TICK of the same device, so the figures can be read as
// ratios on whatever machine runs them.
//
// One device per process: it is started once in main, with a MAC address in its parameter store,
// and ticked until the Ethernet task has opened the interface. The sink only counts frames, so
// the host side costs next to nothing; every iteration checks that the reply went out. The run
// works in a temporary folder, so the flash file the ticks save does not land where it started.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "chip/host_interface.h"
#include "chip/report.h"
#include "drivers/parameters.h"
#include "kernel/sim_entry.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/network_parameters.h"
#include "tests/support/frames.h"

namespace {

constexpr test::Mac kDeviceMac{0x02, 0x4B, 0x45, 0x00, 0x00, 0x03};
constexpr test::Ipv4 kDeviceIp{192, 168, 0, 3};
constexpr test::Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr test::Ipv4 kPeerIp{192, 168, 0, 10};

uint64_t frames_sent = 0;
int count_frame(void*, const uint8_t*, uint16_t) {
    ++frames_sent;
    return 0;
}

std::array<uint8_t, FRONT_END_BUFFER_SIZE> front_end_buffer{};

int32_t tick() {
    SimArgs args{front_end_buffer.data(), nullptr, 0};
    const int32_t result = simulation_entry(SIM_TICK, args);
    if (result != 0) front_end_buffer.fill(0);
    return result;
}

bool start_device() {
    set_host_transmit_sink(count_frame);
    SimLocalTime time{2026, 12, 2, 22, 12, 0, 0};
    char title[BOARD_TITLE_SIZE] = {};
    SimArgs start{&time, title, 0};
    simulation_entry(SIM_START, start);
    NetworkParameters p = network_parameters_defaults();
    for (int i = 0; i < 6; ++i) p.mac_address[i] = kDeviceMac[i];
    uint8_t block[NETWORK_PARAMETERS_SIZE];
    network_parameters_to_bytes(p, block);
    if (par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, block, NETWORK_PARAMETERS_SIZE) != 0 ||
        par_action(PAR_VALIDATE_TEMPORARY) != 0)
        return false;
    for (int i = 0; i < 100; ++i) tick();  // past the start-up of every task
    return ethernet_handle() != 0;
}

// Injects the frame over and over; each injection must produce exactly one transmitted frame.
void answer_frames(benchmark::State& state, const test::Bytes& frame) {
    uint16_t length = static_cast<uint16_t>(frame.size());
    SimArgs args{&length, const_cast<uint8_t*>(frame.data()), 0};
    for (auto _ : state) {
        const uint64_t before = frames_sent;
        simulation_entry(SIM_ETHERNET_RX, args);
        if (args.result != 1 || frames_sent != before + 1) {
            state.SkipWithError("the frame was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ArpRequestAnswered(benchmark::State& state) {
    answer_frames(state, test::arp_request(kPeerMac, kPeerIp, kDeviceIp));
}
BENCHMARK(BM_ArpRequestAnswered);

void BM_EchoRequestAnswered(benchmark::State& state) {
    test::Ipv4Fields f;
    f.source = kPeerIp;
    f.destination = kDeviceIp;
    const test::Bytes data(56, 0x5A);  // 8 header bytes + 56 = a 64-byte ICMP message
    answer_frames(state, test::ipv4_frame(kDeviceMac, kPeerMac, f, test::icmp_echo_request(0x1234, 1, data)));
}
BENCHMARK(BM_EchoRequestAnswered);

void BM_ReferenceIdleTick(benchmark::State& state) {
    for (auto _ : state) {
        if (tick() < 0) {
            state.SkipWithError("the firmware ended");
            break;
        }
    }
}
BENCHMARK(BM_ReferenceIdleTick);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string folder = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) {
        std::perror("bench_ethernet: cannot make a working folder");
        return 1;
    }
    int status = 0;
    if (start_device()) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "bench_ethernet: the Ethernet interface did not open\n");
        status = 1;
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
