// The two host backends in this process, with the firmware started by the front end's loop, in
// the test's private network namespace (lab.h): the capture bridge on the device end of a veth
// pair, and the TAP backend on a TAP. A raw socket on the peer end (the TAP's host side) plays
// the LAN: it sends frames to the device and sees what the device sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/host/adapter_list.h"
#include "frontend/host/capture_bridge.h"
#include "frontend/host/descriptor_wait.h"
#include "frontend/host/frame_path.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/host/tap_backend.h"
#include "kernel/sim_entry.h"
#include "tcpip/ethernet_task.h"
#include "tests/support/frames.h"
#include "tests/network/lab.h"

namespace {

using test::Bytes;
using test::Ipv4;
using test::Mac;

using test::kDeviceIp;
using test::kDeviceMac;
constexpr Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Ipv4 kPeerIp = test::kGatewayIp;
constexpr auto kReplyWait = std::chrono::milliseconds(2000);

// One backend and the calls the tests make on it.
struct Backend {
    const char* name;
    lab::Link link;
    bool (*is_open)();          // frames are being read
    void (*stop)();             // the read thread stops (a playback starts)
    void (*reopen)();           // reading starts again (the playback ended)
    std::string (*last_error)();
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

const Backend kBackends[] = {
    {"capture", lab::Link::veth, capture_is_open, capture_stop, capture_restart, capture_last_error},
    {"tap", lab::Link::tap, tap_reading, tap_stop, tap_open, tap_last_error},
};

class BackendOnLink : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        network_ = std::make_unique<lab::PrivateNetwork>(backend().link);
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(tool.status, 0) << tool.output;
        port_ = std::make_unique<lab::RawPort>(network_->peer());
        ASSERT_TRUE(port_->ok());

        if (backend().link == lab::Link::tap) {
            std::string error;
            ASSERT_TRUE(tap_attach(network_->device(), error)) << error;
            loop_.start({}, HostBackend::tap);
        } else {
            loop_.start(network_->device());
        }
        loop_.tick();  // the Eth task configures the controller, which opens the link
        ASSERT_TRUE(backend().is_open()) << backend().last_error();
        ASSERT_TRUE(lab::wait_for_link_up(network_->device())) << "the link never came up";
    }

    static const Backend& backend() { return GetParam(); }

    void TearDown() override {
        if (network_ && network_->ok()) loop_.save();
    }

    static uint32_t receive_errors() {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        return eth_stat_get(STAT_RX_ERROR);
    }

    // Sends an ARP request for the device and waits for its reply: every frame sent before it
    // has been through the simulation when the reply comes.
    bool device_answers_arp() {
        const Bytes request = test::arp_request(kPeerMac, kPeerIp, kDeviceIp);
        if (!port_->send(request)) return false;
        const Bytes reply = port_->receive(
            [](const Bytes& frame) {
                const auto arp = test::parse_arp(frame);
                return arp && arp->opcode == 2 && arp->sender_mac == kDeviceMac;
            },
            kReplyWait);
        return !reply.empty();
    }

    // A frame of n bytes to the device, of a type no protocol of it handles.
    static Bytes frame_of(std::size_t n) { return test::ethernet_frame(kDeviceMac, kPeerMac, 0x88B5, Bytes(n - 14, 0x5A)); }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::RawPort> port_;
    FrontEndLoop loop_;
};

INSTANTIATE_TEST_SUITE_P(Backends, BackendOnLink, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> frames_received{0};
void count_received(FrameDirection direction, const uint8_t*, uint16_t) {
    if (direction == FrameDirection::received) ++frames_received;
}

TEST_P(BackendOnLink, WithBusyPollEachFrameIsTakenOnceTheDevicesOwnNeverAndAStopEndsTheSpinAtOnce) {
    descriptor_wait_set_busy_poll(std::chrono::seconds(1));  // the longest --busy-poll takes
    frames_received.store(0);
    set_frame_record_hook(count_received);
    // Each request after the first arrives while the read thread tries without waiting.
    constexpr int kRequests = 50;
    int replies = 0;
    for (int i = 0; i < kRequests; ++i) replies += device_answers_arp() ? 1 : 0;
    EXPECT_EQ(replies, kRequests);
    EXPECT_EQ(frames_received.load(), kRequests) << "every request reached the device once, none of its replies";

    const auto before = std::chrono::steady_clock::now();
    backend().stop();  // within the busy-poll time of the last request
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
        << "the spin looks at the stop request";
    EXPECT_FALSE(backend().is_open());
    set_frame_record_hook(nullptr);
    descriptor_wait_set_busy_poll(std::chrono::microseconds(0));
    backend().reopen();
    ASSERT_TRUE(backend().is_open()) << backend().last_error();
    EXPECT_TRUE(device_answers_arp());
}

TEST_P(BackendOnLink, DeviceRepliesThroughTheLinkAndBothActivityCountsAreLit) {
    while (frame_count_down_receive() > 0 || frame_count_down_transmit() > 0) {
    }
    ASSERT_TRUE(device_answers_arp());
    // The reply leaves inside the delivery of the request, which sets the counts just after it,
    // still under the simulation lock: once the lock is free, they are set.
    { std::lock_guard<std::timed_mutex> delivered(simulation_lock()); }
    EXPECT_EQ(frame_count_down_receive(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT - 1) << "each call takes one off";
}

TEST_P(BackendOnLink, FramesUpTo1536BytesReachTheSimulationAndLongerOnesDoNot) {
    const uint32_t errors = receive_errors();
    // The controller stores 1536 bytes, and the driver then drops the frame as too long for a
    // receive buffer, counting a receive error: a count that shows the frame was delivered.
    ASSERT_TRUE(port_->send(frame_of(1537)));
    ASSERT_TRUE(device_answers_arp());
    EXPECT_EQ(receive_errors(), errors) << "1537 bytes never reach the simulation";

    ASSERT_TRUE(port_->send(frame_of(1536)));
    ASSERT_TRUE(device_answers_arp());
    EXPECT_EQ(receive_errors(), errors + 1) << "1536 bytes do";
}

TEST_P(BackendOnLink, StopEndsTheReadThreadWhileThisThreadHoldsTheSimulationLock) {
    {
        // As inside a tick: the read thread gets a frame and waits for the lock meanwhile.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        ASSERT_TRUE(port_->send(test::arp_request(kPeerMac, kPeerIp, kDeviceIp)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto before = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [] { backend().stop(); });
        if (stopped.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // A read thread that needs the lock to end never does: end here instead of hanging.
            ADD_FAILURE() << "the stop waits for a read thread that waits for the simulation lock";
            std::fflush(nullptr);
            _exit(1);
        }
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_FALSE(backend().is_open());
    }
    const Bytes reply = port_->receive([](const Bytes& frame) { return test::parse_arp(frame).has_value(); },
                                       std::chrono::milliseconds(500));
    EXPECT_TRUE(reply.empty()) << "the frame in hand was dropped, not delivered after the stop";

    // As at the end of a playback: the link of this run opens again (for the capture, NIC.ini
    // names no adapter, so the one of this run stays chosen).
    backend().reopen();
    ASSERT_TRUE(backend().is_open()) << backend().last_error();
    EXPECT_TRUE(device_answers_arp());
}

using TapInUse = BackendOnLink;
INSTANTIATE_TEST_SUITE_P(Backends, TapInUse, ::testing::Values(kBackends[1]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TapInUse, AChoiceInTheAdapterDialogIsOnlyStoredForALaterStart) {
    const AdapterList list = adapter_list();
    ASSERT_FALSE(list.labels.empty());
    EXPECT_NE(list.tap_hint.find("uses the TAP interface " + network_->device()), std::string::npos) << list.tap_hint;
    ASSERT_LT(nic_setting(), 0) << "started without an adapter, where a first choice would open at once";
    adapter_dialog_accept(0);
    EXPECT_EQ(nic_setting(), 0);
    EXPECT_FALSE(capture_is_open()) << "no capture beside the TAP";
    EXPECT_TRUE(tap_reading());
    EXPECT_TRUE(device_answers_arp()) << "the TAP still carries the device";
}

TEST_P(TapInUse, ATapRemovedWhileInUseEndsTheReadingWithAMessageAndTheDeviceRunsOn) {
    const lab::Result removed = lab::run({"ip", "link", "del", network_->device()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_TRUE(lab::eventually([] { return !tap_reading(); }, std::chrono::seconds(2)))
        << "the read thread ends instead of waiting on a TAP that is gone";
    EXPECT_NE(tap_last_error().find("the TAP reported an error"), std::string::npos) << tap_last_error();
    const uint8_t frame[60] = {};
    EXPECT_EQ(tap_send(frame, sizeof frame), 0) << "nothing is sent to a TAP that is gone";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(loop_.tick().ended);
}

}  // namespace
