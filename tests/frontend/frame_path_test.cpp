// The frame path against the real firmware in this process: a received frame passes the record
// hook before the device sees it, the device's answer passes the hook and then the host sender,
// and the activity counts are lit only for frames the controller stored or the sender took.
// Built for a network board and for the LM3S1968, which has no Ethernet controller.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/host/frame_path.h"
#include "frontend/run/front_end_loop.h"
#include "tests/support/frames.h"

namespace {

using test::Bytes;

struct Recorded {
    FrameDirection direction;
    Bytes frame;
};

std::vector<Recorded>& recorded() {
    static std::vector<Recorded> frames;
    return frames;
}
std::vector<Bytes>& handed_to_host() {
    static std::vector<Bytes> frames;
    return frames;
}

void record(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    recorded().push_back({direction, Bytes(frame, frame + length)});
}
int fake_sender(const uint8_t* frame, uint16_t length) {
    handed_to_host().push_back(Bytes(frame, frame + length));
    return 1;
}
int refusing_sender(const uint8_t*, uint16_t) { return 0; }

constexpr test::Ipv4 kDeviceIp{192, 168, 0, 3};  // the address of a fresh flash
constexpr test::Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr test::Ipv4 kPeerIp{192, 168, 0, 10};

void drain_activity() {
    while (frame_count_down_receive() > 0 || frame_count_down_transmit() > 0) {
    }
}

class FramePath : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_.start();
        set_frame_record_hook(record);
        set_host_frame_sender(fake_sender);
        // The Ethernet task opens the interface within the first ticks.
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(loop_.tick().ended);
        recorded().clear();
        handed_to_host().clear();
        drain_activity();
    }
    void TearDown() override { set_frame_record_hook(nullptr); }

    FrontEndLoop loop_;
};

}  // namespace

TEST_F(FramePath, ReceivedFrameIsRecordedBeforeTheAnswerAndTheAnswerReachesTheSender) {
    const Bytes request = test::arp_request(kPeerMac, kPeerIp, kDeviceIp);
    const int stored = deliver_received_frame(request.data(), static_cast<uint16_t>(request.size()));
    if (!board::kHasEthernet) {
        EXPECT_EQ(stored, 0);
        EXPECT_TRUE(recorded().empty()) << "a board without a controller receives nothing";
        EXPECT_EQ(frame_count_down_receive(), 0);
        return;
    }
    EXPECT_NE(stored, 0);
    ASSERT_EQ(recorded().size(), 2u);
    EXPECT_EQ(recorded()[0].direction, FrameDirection::received);
    EXPECT_EQ(recorded()[0].frame, request);
    EXPECT_EQ(recorded()[1].direction, FrameDirection::sent);
    const auto reply = test::parse_arp(recorded()[1].frame);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, 2);
    ASSERT_EQ(handed_to_host().size(), 1u);
    EXPECT_EQ(handed_to_host()[0], recorded()[1].frame) << "the sender gets the frame the hook saw";
    EXPECT_EQ(frame_count_down_receive(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT);
    EXPECT_EQ(frame_count_down_transmit(), FRAME_ACTIVITY_LIT - 1) << "each call takes one off";
}

TEST_F(FramePath, FramesTheControllerRefusesOrTheSenderDropsLightNothingButAreRecorded) {
    // Too short for the controller: it is handed over (and recorded) but not stored.
    const Bytes runt{0x0A, 0x0B};
    EXPECT_EQ(deliver_received_frame(runt.data(), static_cast<uint16_t>(runt.size())), 0);
    EXPECT_EQ(frame_count_down_receive(), 0);
    EXPECT_EQ(recorded().size(), board::kHasEthernet ? 1u : 0u);

    // A sender that does not take the frame: recorded, but the transmit square stays dark.
    set_host_frame_sender(refusing_sender);
    const Bytes frame = test::ethernet_frame(test::kBroadcastMac, kPeerMac, 0x88B5, Bytes(46, 0x5A));
    EXPECT_EQ(send_frame_to_host(frame.data(), static_cast<uint16_t>(frame.size())), 0);
    EXPECT_EQ(frame_count_down_transmit(), 0);
    ASSERT_FALSE(recorded().empty());
    EXPECT_EQ(recorded().back().direction, FrameDirection::sent);
    EXPECT_EQ(recorded().back().frame, frame);

    // Without a sender the frame still passes the hook.
    set_host_frame_sender(nullptr);
    EXPECT_EQ(send_frame_to_host(frame.data(), static_cast<uint16_t>(frame.size())), 0);
    EXPECT_EQ(recorded().back().frame, frame);
}
