// Playback and recording with a live link: the headless simulator on the device end of a veth pair
// (--interface) or on a TAP (--tap, run as the TAP's owner) in the test's private network namespace
// (lab.h), given --playback and --capture. While the trace plays, the live link is not read and
// the device does not answer the peer; when the trace ends, the run's own link (for the capture
// bridge: not the adapter NIC.ini names) is read again and pings are answered;
// the capture file holds the played frames and the live ones, received and sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/host/capture_bridge.h"
#include "tests/network/lab.h"
#include "tests/support/trace_files.h"

namespace {

constexpr test::Mac kLabDeviceMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr test::Ipv4 kLabPeerIp{192, 168, 0, 1};

bool is_echo(const test::Bytes& frame, uint8_t type, const test::Ipv4& destination) {
    const auto ip = test::parse_ipv4(frame);
    if (!ip || ip->destination != destination) return false;
    const auto icmp = test::parse_icmp(ip->payload);
    return icmp && icmp->type == type;
}

struct HostLink {
    const char* name;
    lab::Link link;
};
void PrintTo(const HostLink& link, std::ostream* out) { *out << link.name; }
const HostLink kLinks[] = {{"capture", lab::Link::veth}, {"tap", lab::Link::tap}};

class ReplayOnLink : public ::testing::TestWithParam<HostLink> {};

}  // namespace

TEST_P(ReplayOnLink, TheLiveLinkRestsWhileATracePlaysAndTheRunsOwnLinkIsReadAfterIt) {
    const bool tap = GetParam().link == lab::Link::tap;
    const std::string reason = tap ? lab::tap_unavailable_reason() : lab::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (tap) {
        const std::string error = lab::open_tun_device_for_everyone();
        ASSERT_TRUE(error.empty()) << error;
    }
    lab::PrivateNetwork network(GetParam().link);
    ASSERT_TRUE(network.ok()) << network.error();
    const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
    ASSERT_EQ(tool.status, 0) << tool.output;

    // Two ARP requests 4 s apart: the playback lasts about 4.2 s (84 passes).
    std::vector<test::TraceRecord> trace = {
        {100, 0, test::arp_request(test::kTracePeerMac, test::kTracePeerIp, test::kTraceDeviceIp)},
        {104, 0, test::arp_request(test::kTracePeerMac, test::kTracePeerIp, test::kTraceDeviceIp)},
    };
    test::write_file("trace.pcap", test::trace_bytes(trace));
    // NIC.ini names another adapter: the end of the playback must still open the run's own.
    const int device_adapter = capture_adapter_number(network.device());
    ASSERT_GE(device_adapter, 0);
    const int other_adapter = device_adapter == 0 ? 1 : 0;
    ASSERT_LT(other_adapter, static_cast<int>(capture_adapters().size()));
    test::write_file(NIC_HOST_FILE, test::Bytes{static_cast<uint8_t>('0' + other_adapter)});

    std::vector<std::string> argv{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--playback", "trace.pcap", "--capture", "out.pcap"};
    if (tap) {
        // The TAP's owner runs the simulator in a working folder of its own.
        const unsigned user = lab::kUnprivilegedUid;
        for (const char* path : {".", "FLASH_LM3SXXXX.ini", "trace.pcap", NIC_HOST_FILE})
            ASSERT_EQ(chown(path, user, user), 0) << path;
        argv.insert(argv.end(), {"--tap", network.device()});
        argv = lab::as_unprivileged(argv);
    } else {
        argv.insert(argv.end(), {"--interface", network.device()});
    }
    lab::Background simulator(argv, "simulator.txt");
    ASSERT_TRUE(simulator.running());
    auto ping = [&] {
        return lab::run({"ping", "-n", "-c", "1", "-W", "1", "-I", network.peer(), lab::kDeviceIp});
    };
    // Within the first two seconds the trace plays: the adapter's frames do not reach the device.
    const lab::Result during = ping();
    EXPECT_NE(during.status, 0) << "answered while the trace played: " << during.output;
    // After it, the run's adapter is open again.
    const bool up = lab::eventually([&] { return ping().status == 0; }, std::chrono::seconds(15),
                                    std::chrono::milliseconds(0));
    EXPECT_TRUE(up) << "the device never answered after the playback: "
                    << [] { const test::Bytes out = test::read_file_bytes("simulator.txt"); return std::string(out.begin(), out.end()); }();
    EXPECT_EQ(simulator.stop(), 0);

    const test::ReadTrace recorded = test::read_classic_trace(test::read_file_bytes("out.pcap"));
    ASSERT_TRUE(recorded.valid);
    int played = 0, arp_replies = 0, live_requests = 0, live_replies = 0;
    for (const test::TraceRecord& record : recorded.records) {
        if (record.frame == trace[0].frame) ++played;
        const auto arp = test::parse_arp(record.frame);
        if (arp && arp->opcode == 2 && arp->sender_mac == kLabDeviceMac && arp->target_mac == test::kTracePeerMac)
            ++arp_replies;
        if (is_echo(record.frame, 8, test::kTraceDeviceIp)) ++live_requests;
        if (is_echo(record.frame, 0, kLabPeerIp)) ++live_replies;
    }
    EXPECT_EQ(played, 2) << "both played requests are recorded";
    EXPECT_EQ(arp_replies, 2) << "and the device's answers to them";
    EXPECT_GE(live_requests, 1) << "the adapter's frames are recorded through the same path";
    EXPECT_GE(live_replies, 1);
}

INSTANTIATE_TEST_SUITE_P(Links, ReplayOnLink, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<HostLink>& info) { return std::string(info.param.name); });
