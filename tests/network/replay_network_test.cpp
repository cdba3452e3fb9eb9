// Playback and recording with a live adapter: the headless simulator on one end of a veth pair
// in the test's private network namespace (lab.h), given --interface, --playback and --capture.
// While the trace plays, the live capture is stopped and the device does not answer the peer;
// when the trace ends, the capture of the run's adapter (not the one NIC.ini names) is open again
// and pings are answered;
// the capture file holds the played frames and the live ones, received and sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frontend/capture_bridge.h"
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

}  // namespace

TEST(ReplayOnVeth, TheLiveCaptureIsStoppedWhileATracePlaysAndReopenedOnTheRunsAdapterAfterIt) {
    const std::string reason = lab::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    lab::PrivateNetwork network;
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

    lab::Background simulator({KESTREL_SIMULATOR, "--headless", "--interface", network.device(), "--playback",
                               "trace.pcap", "--capture", "out.pcap"},
                              "simulator.txt");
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
    EXPECT_TRUE(up) << "the device never answered after the playback";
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
