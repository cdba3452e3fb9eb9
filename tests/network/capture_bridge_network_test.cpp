// The capture bridge in this process, on the device end of a veth pair in the test's private
// network namespace (lab.h), with the firmware started by the front end's loop. A raw socket on
// the peer end plays the LAN: it sends frames to the device and sees what the device sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/capture_bridge.h"
#include "frontend/frame_path.h"
#include "frontend/front_end_loop.h"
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

class BridgeOnVeth : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(tool.status, 0) << tool.output;
        port_ = std::make_unique<lab::RawPort>(network_->peer());
        ASSERT_TRUE(port_->ok());

        loop_.start(network_->device());
        loop_.tick();  // the Eth task configures the controller, which opens the capture
        ASSERT_TRUE(capture_is_open()) << capture_last_error();
    }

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

TEST_F(BridgeOnVeth, DeviceRepliesThroughTheAdapterAndBothActivityCountsAreLit) {
    while (frame_count_down_receive() > 0 || frame_count_down_transmit() > 0) {
    }
    ASSERT_TRUE(device_answers_arp());
    EXPECT_EQ(frame_count_down_receive(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT - 1) << "each call takes one off";
}

TEST_F(BridgeOnVeth, FramesUpTo1536BytesReachTheSimulationAndLongerOnesDoNot) {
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

TEST_F(BridgeOnVeth, StopEndsTheReadThreadWhileThisThreadHoldsTheSimulationLock) {
    {
        // As inside a tick: the read thread gets a frame and waits for the lock meanwhile.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        ASSERT_TRUE(port_->send(test::arp_request(kPeerMac, kPeerIp, kDeviceIp)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto before = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [] { capture_stop(); });
        if (stopped.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // A read thread that needs the lock to end never does: end here instead of hanging.
            ADD_FAILURE() << "capture_stop waits for a read thread that waits for the simulation lock";
            std::fflush(nullptr);
            _exit(1);
        }
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_FALSE(capture_is_open());
    }
    const Bytes reply = port_->receive([](const Bytes& frame) { return test::parse_arp(frame).has_value(); },
                                       std::chrono::milliseconds(500));
    EXPECT_TRUE(reply.empty()) << "the frame in hand was dropped, not delivered after the stop";

    // As at the end of a playback: NIC.ini names no adapter, so the one of this run opens again.
    capture_restart();
    ASSERT_TRUE(capture_is_open()) << capture_last_error();
    EXPECT_TRUE(device_answers_arp());
}

}  // namespace
