// The shared host-backend tests (the suite and its fixture in backend_suite.h).
#include "tests/network/backend_suite.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "frontend/host/descriptor_wait.h"
#include "frontend/host/frame_path.h"
#include "kernel/sim_entry.h"
#include "tcpip/ethernet_task.h"
#include "tests/network/lab.h"
#include "tests/support/identity.h"

namespace {

using test::Bytes;
using test::Ipv4;
using test::Mac;

using test::kDeviceIp;
using test::kDeviceMac;
constexpr Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Ipv4 kPeerIp = test::kGatewayIp;
constexpr auto kReplyWait = std::chrono::milliseconds(2000);

}  // namespace

std::string backend_suite_write_identity() {
    const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
    return tool.status == 0 ? std::string() : tool.output;
}

void BackendOnLink::SetUp() {
    link_ = GetParam().make();
    if (const std::string reason = link_->skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ(link_->error(), "");
    ASSERT_EQ(backend_suite_write_identity(), "");
    // As main does before anything starts, then the start on the chosen row.
    const HostChoice choice = link_->choice();
    std::string error;
    std::string warning;
    ASSERT_TRUE(host_backend_of(choice).attach(choice, error, warning)) << error;
    loop_.start(choice);
    started_ = true;
    ASSERT_EQ(&backend(), &host_backend_of(choice)) << "the start chose the row's backend";
    loop_.tick();  // the Eth task configures the controller, which opens the link
    ASSERT_TRUE(backend().reading()) << backend().last_error();
    ASSERT_TRUE(link_->wait_until_up()) << "the link never came up";
}

void BackendOnLink::TearDown() {
    if (started_) loop_.save();
}

uint32_t BackendOnLink::receive_errors() {
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    return eth_stat_get(STAT_RX_ERROR);
}

bool BackendOnLink::device_answers_arp() {
    const Bytes request = test::arp_request(kPeerMac, kPeerIp, kDeviceIp);
    if (!link_->send(request)) return false;
    const Bytes reply = link_->receive(
        [](const Bytes& frame) {
            const auto arp = test::parse_arp(frame);
            return arp && arp->opcode == 2 && arp->sender_mac == kDeviceMac;
        },
        kReplyWait);
    return !reply.empty();
}

Bytes BackendOnLink::frame_of(std::size_t n) {
    return test::ethernet_frame(kDeviceMac, kPeerMac, 0x88B5, Bytes(n - 14, 0x5A));
}

namespace {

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
    EXPECT_FALSE(backend().reading());
    set_frame_record_hook(nullptr);
    descriptor_wait_set_busy_poll(std::chrono::microseconds(0));
    backend().resume();
    ASSERT_TRUE(backend().reading()) << backend().last_error();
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
    ASSERT_TRUE(link_->send(frame_of(1537)));
    ASSERT_TRUE(device_answers_arp());
    EXPECT_EQ(receive_errors(), errors) << "1537 bytes never reach the simulation";

    ASSERT_TRUE(link_->send(frame_of(1536)));
    ASSERT_TRUE(device_answers_arp());
    EXPECT_EQ(receive_errors(), errors + 1) << "1536 bytes do";
}

TEST_P(BackendOnLink, StopEndsTheReadThreadWhileThisThreadHoldsTheSimulationLock) {
    {
        // As inside a tick: the read thread gets a frame and waits for the lock meanwhile.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        ASSERT_TRUE(link_->send(test::arp_request(kPeerMac, kPeerIp, kDeviceIp)));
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
        EXPECT_FALSE(backend().reading());
    }
    const Bytes reply = link_->receive([](const Bytes& frame) { return test::parse_arp(frame).has_value(); },
                                       std::chrono::milliseconds(500));
    EXPECT_TRUE(reply.empty()) << "the frame in hand was dropped, not delivered after the stop";

    // As at the end of a playback: the link of this run opens again (for the capture, NIC.ini
    // names no adapter, so the one of this run stays chosen).
    backend().resume();
    ASSERT_TRUE(backend().reading()) << backend().last_error();
    EXPECT_TRUE(device_answers_arp());
}

}  // namespace
