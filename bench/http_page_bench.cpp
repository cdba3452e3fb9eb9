// The in-process cost of serving one page with live values on the started LM3S6965 firmware,
// the web interface behind the HTTP server: one whole exchange, from the client's SYN to the
// device's acknowledgement of the client's FIN, every frame handed in with SIM_ETHERNET_RX and
// every answer taken from the host transmit sink inside the same call. No tick runs between
// the frames; the device's time stands still.
//
// BM_StatisticsPage serves the statistics page of web/ (its value markers filled in by the web
// interface as the page is sent). The reference in the same run, BM_ReferencePlainPage, serves
// a stored page of the same size without markers: the same bytes with each marker byte turned
// into a space, stored as HTM too, so the insertion pass walks it and finds nothing. At the end
// the run prints the ratio of the two times (the goal is at most 1.5).
//
// One device per process, started once in main; the run works in a temporary folder, so the
// flash file the device saves does not land where it started. Every exchange checks that the
// whole answer arrived and the device closed; a failed one stops that benchmark with an error.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "protocols/http_server.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/network_parameters.h"
#include "tests/support/device.h"
#include "tests/support/frames.h"
#include "tests/support/stored_files.h"
#include "tests/support/tcp_segments.h"

namespace {

using test::Bytes;

constexpr test::Mac kDeviceMac{0x02, 0x4B, 0x45, 0x00, 0x00, 0x03};
constexpr test::Ipv4 kDeviceIp{192, 168, 0, 3};
constexpr test::Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr test::Ipv4 kPeerIp{192, 168, 0, 10};
constexpr uint16_t kClientWindow = 8192;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

test::Device device;

// The client's side of one HTTP exchange on its own port.
struct Client {
    uint16_t port;
    uint32_t next;             // our next sequence number
    uint32_t expected = 0;     // the device's next sequence number
    std::size_t received = 0;  // answer bytes taken in order
    bool fin = false;
};

// A segment from the client, handed to the device.
bool send(Client& c, uint8_t flags, const std::string& data = {}) {
    test::TcpFields f;
    f.source_port = c.port;
    f.destination_port = HTTP_PORT;
    f.sequence = c.next;
    f.acknowledgement = c.expected;
    f.flags = flags;
    f.window = kClientWindow;
    const Bytes segment = test::tcp_segment(kPeerIp, kDeviceIp, f, Bytes(data.begin(), data.end()));
    c.next += static_cast<uint32_t>(data.size()) + ((flags & (SYN | FIN)) != 0 ? 1 : 0);

    test::Ipv4Fields ip;
    ip.source = kPeerIp;
    ip.destination = kDeviceIp;
    ip.protocol = test::kProtocolTcp;
    test::clear_recorded_frames();
    return device.inject(test::ipv4_frame(kDeviceMac, kPeerMac, ip, segment)) == 1;
}

// Takes the device's answers to the client: in-order data, the FIN; false on a reset.
bool take(Client& c) {
    for (const Bytes& frame : test::recorded_frames()) {
        const std::optional<test::TcpView> s = test::parse_tcp(frame);
        if (!s || s->destination_port != c.port) continue;
        if (s->flags & RST) return false;
        if (s->flags & SYN) {
            c.expected = s->sequence + 1;
            continue;
        }
        const std::size_t length = s->data.size();
        if (length != 0 && s->sequence == c.expected) {
            c.received += length;
            c.expected += static_cast<uint32_t>(length);
        }
        if ((s->flags & FIN) && s->sequence + length == c.expected) {
            c.fin = true;
            ++c.expected;
        }
    }
    return true;
}

// One whole exchange: the answer's length, or 0 when it did not complete.
std::size_t exchange(uint16_t port, const std::string& request) {
    Client c{port, 1000u + port * 7919u};
    if (!send(c, SYN) || !take(c) || c.expected == 0) return 0;
    if (!send(c, ACK) || !take(c)) return 0;
    if (!send(c, ACK | PSH, request) || !take(c)) return 0;
    for (int round = 0; round < 50 && !c.fin; ++round) {
        const uint32_t before = c.expected;
        if (!send(c, ACK) || !take(c)) return 0;
        if (c.expected == before && !c.fin) return 0;  // nothing more came
    }
    if (!c.fin || !send(c, ACK | FIN) || !take(c)) return 0;
    return c.received;
}

void serve(benchmark::State& state, const std::string& request) {
    uint16_t port = 40000;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = exchange(port, request);
        if (bytes == 0) {
            state.SkipWithError("the page did not arrive whole");
            break;
        }
        port = port == 60000 ? 40000 : static_cast<uint16_t>(port + 1);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_StatisticsPage(benchmark::State& state) { serve(state, "GET /3stat.htm HTTP/1.0\r\n\r\n"); }
BENCHMARK(BM_StatisticsPage)->Unit(benchmark::kMicrosecond);

void BM_ReferencePlainPage(benchmark::State& state) { serve(state, "GET /Rstat.htm HTTP/1.0\r\n\r\n"); }
BENCHMARK(BM_ReferencePlainPage)->Unit(benchmark::kMicrosecond);

// The console report, keeping each benchmark's time (the median when repeated) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The device with its parameters stored (a MAC, the defaults otherwise, the application's
// defaults with the HTTP server on), the application started and both pages stored.
bool start_device(const Bytes& statistics) {
    device.start();
    NetworkParameters p = network_parameters_defaults();
    for (int i = 0; i < 6; ++i) p.mac_address[i] = kDeviceMac[i];
    uint8_t net[NETWORK_PARAMETERS_SIZE];
    network_parameters_to_bytes(p, net);
    Bytes application(app_parameters_size());
    app_parameters_defaults(application.data());
    if (par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, net, NETWORK_PARAMETERS_SIZE) != 0 ||
        par_write(PAR_TEMPORARY_REF | APP_PARAMETERS_OFFSET, application.data(), app_parameters_size()) != 0 ||
        par_action(PAR_VALIDATE_TEMPORARY) != 0)
        return false;
    device.run(100);  // past the start-up of every task; the application loads the block
    if (ethernet_handle() == 0 || app_state() != APP_NORMAL) return false;
    Bytes plain = statistics;
    std::replace(plain.begin(), plain.end(), HTTP_MARKER, static_cast<uint8_t>(' '));
    return test::store_file('3', statistics, FILE_HTM) && test::store_file('R', plain, FILE_HTM);
}

}  // namespace

int main(int argc, char** argv) {
    // Ten repetitions of each, in random order, so that a change of the machine's load during
    // the run falls on both pages alike; the ratio is that of the medians. Options given on the
    // command line come after these and win.
    char repetitions[] = "--benchmark_repetitions=10";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> arguments{argv[0], repetitions, interleaving, aggregates};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    argc = count;
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::ifstream page_file(KESTREL_WEB_DIR "/3stat.htm", std::ios::binary);
    const Bytes statistics{std::istreambuf_iterator<char>(page_file), std::istreambuf_iterator<char>()};
    const auto markers = std::count(statistics.begin(), statistics.end(), HTTP_MARKER);
    std::string folder = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) {
        std::perror("bench_http_page: cannot make a working folder");
        return 1;
    }
    int status = 0;
    if (statistics.empty()) {
        std::fprintf(stderr, "bench_http_page: cannot read %s\n", KESTREL_WEB_DIR "/3stat.htm");
        status = 1;
    } else if (!start_device(statistics)) {
        std::fprintf(stderr, "bench_http_page: the device did not start its HTTP server with the pages\n");
        status = 1;
    } else {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const auto page = reporter.times.find("BM_StatisticsPage");
        const auto plain = reporter.times.find("BM_ReferencePlainPage");
        if (page != reporter.times.end() && plain != reporter.times.end() && plain->second > 0) {
            std::printf("statistics page (%zu bytes stored, %td markers) / page of the same size without markers: "
                        "%.2f (goal at most 1.5)\n",
                        statistics.size(), markers, page->second / plain->second);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
