// The record of data in flight: three segments sent (100, 50 and 30 bytes, marks 11, 22, 33),
// then an acknowledgement at every boundary and in between, beyond what was sent and from
// before it, each followed by a retransmission. TCP alone moves send_unacked, retires the
// segments wholly acknowledged, and names the oldest one still in flight by its mark.
#include <gtest/gtest.h>

#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

constexpr uint8_t NONE = 0;

class TcpInFlightRecord : public TcpDevice {
  protected:
    // Sends the three segments on an established connection; the device's first sequence.
    Connection three_in_flight() {
        const Connection c = establish();
        EXPECT_NE(send_marked(c.socket, 100, 11), 0);
        EXPECT_NE(send_marked(c.socket, 50, 22), 0);
        EXPECT_NE(send_marked(c.socket, 30, 33), 0);
        device.clear_sent();
        return c;
    }
    uint16_t send_marked(int8_t socket, uint16_t length, uint32_t mark) {
        Bytes buffer(TCP_HEADER_SIZE + length, 'd');
        return tcp_send(static_cast<uint8_t>(socket), buffer.data(), length, TCP_PSH, mark);
    }
};

TEST_F(TcpInFlightRecord, SegmentsFollowEachOtherAtSendNextAndAreRecordedWithTheirMarks) {
    const Connection c = establish();
    send_marked(c.socket, 100, 11);
    send_marked(c.socket, 50, 22);
    const auto sent = sent_tcp();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequence, c.device_next);
    EXPECT_EQ(sent[1].sequence, c.device_next + 100);
    const TcpControlBlock& b = block(c.socket);
    ASSERT_EQ(b.in_flight_count, 2);
    EXPECT_EQ(b.in_flight_start, c.device_next);
    EXPECT_EQ(b.in_flight[0].end, c.device_next + 100);
    EXPECT_EQ(b.in_flight[0].mark, 11u);
    EXPECT_EQ(b.in_flight[1].end, c.device_next + 150);
    EXPECT_EQ(b.in_flight[1].mark, 22u);
    EXPECT_EQ(tcp_send_room(static_cast<uint8_t>(c.socket)), TCP_DEFAULT_MSS) << "at most the peer's MSS";
    peer(TCP_ACK, c.peer_next, c.device_next, {}, kPeerPort, 300);  // the window shrinks
    EXPECT_EQ(tcp_send_room(static_cast<uint8_t>(c.socket)), 300 - 150) << "the window less what is in flight";
}

TEST_F(TcpInFlightRecord, EveryAcknowledgementThenAResendMovesTheRecordAsTheNumbersSay) {
    struct Case {
        const char* name;
        int32_t ack;              // from the device's first sequence number
        uint8_t event;            // raised by the acknowledgement
        uint16_t value;           // its bytes acknowledged (TCP_EVENT_SENT)
        uint32_t unacked;         // send_unacked afterwards, from the first sequence number
        uint8_t entries;          // segments left on the record
        uint32_t mark;            // the event mark: the oldest segment left
        uint32_t resend_from;     // where the retransmission starts, from the first sequence number
        bool challenged;          // answered by a challenge ACK, nothing moved
    } cases[] = {
        {"nothing new (duplicate)", 0, TCP_EVENT_SENT, 0, 0, 3, 11, 0, false},
        {"inside the first", 40, TCP_EVENT_SENT, 40, 40, 3, 11, 0, false},
        {"the first whole", 100, TCP_EVENT_SENT, 100, 100, 2, 22, 100, false},
        {"inside the second", 120, TCP_EVENT_SENT, 120, 120, 2, 22, 100, false},
        {"the second whole", 150, TCP_EVENT_SENT, 150, 150, 1, 33, 150, false},
        {"inside the third", 179, TCP_EVENT_SENT, 179, 179, 1, 33, 150, false},
        {"everything", 180, TCP_EVENT_ACKED, 0, 180, 0, 0, 0, false},
        {"one beyond what was sent", 181, NONE, 0, 0, 3, 0, 0, true},
        {"far beyond", 100000, NONE, 0, 0, 3, 0, 0, true},
        {"from before the window", -70000, NONE, 0, 0, 3, 0, 0, true},
        {"old but acceptable", -1, NONE, 0, 0, 3, 0, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Connection c = three_in_flight();
        const uint32_t first = c.device_next;
        tcp_log().events.clear();
        peer(TCP_ACK, c.peer_next, first + static_cast<uint32_t>(k.ack));
        const TcpControlBlock& b = block(c.socket);
        if (k.challenged) {
            const TcpView reply = only_reply();
            EXPECT_EQ(flag_text(reply.flags), "ACK");
            EXPECT_EQ(reply.sequence, first + 180) << "our send_next as it stands";
        } else {
            expect_silence();
        }
        if (k.event == NONE) {
            EXPECT_TRUE(tcp_log().events.empty());
        } else {
            ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{k.event}));
            if (k.event == TCP_EVENT_SENT) {
                EXPECT_EQ(tcp_log().events[0].value, k.value);
            }
        }
        EXPECT_EQ(b.send_unacked - first, k.unacked);
        EXPECT_EQ(b.send_next - first, 180u);
        ASSERT_EQ(b.in_flight_count, k.entries);
        if (k.event == TCP_EVENT_SENT) {
            EXPECT_EQ(b.event_mark, k.mark);
        }
        if (k.entries != 0) {
            EXPECT_EQ(b.in_flight[k.entries - 1].end, first + 180);
            EXPECT_EQ(b.in_flight_start - first, k.resend_from);

            // The retransmission: send_next goes back to the oldest segment, whose mark the
            // event hands over; the application's segment goes there.
            uint32_t rewound = 0, mark = 0;
            uint16_t bytes = 0;
            tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
                if (e.event != TCP_EVENT_RESEND) return 0;
                rewound = block(c.socket).send_next;
                mark = block(c.socket).event_mark;
                bytes = e.value;
                send_marked(c.socket, static_cast<uint16_t>(e.value), mark);
                return TCP_CB_SENT;
            };
            block(c.socket).state_timer = 0;
            poll();
            tcp_log().reaction = nullptr;
            EXPECT_EQ(rewound - first, k.resend_from);
            EXPECT_EQ(mark, k.challenged || k.ack <= 0 ? 11u : k.mark);
            EXPECT_EQ(bytes, 180 - k.resend_from);
            const auto again = sent_tcp();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].sequence, first + k.resend_from);
            EXPECT_EQ(block(c.socket).send_unacked - first, k.unacked) << "a resend moves no acknowledgement";
            device.clear_sent();
        }
        tcp_release_socket(static_cast<uint8_t>(c.socket));
    }
}

// A full record takes a fifth segment into its newest entry: sending that entry again starts
// from the newest entry's mark, which covers both.
TEST_F(TcpInFlightRecord, AFifthSegmentJoinsTheNewestEntry) {
    const Connection c = establish();
    for (uint32_t i = 0; i < 5; ++i) send_marked(c.socket, 10, 100 + i);
    device.clear_sent();
    const TcpControlBlock& b = block(c.socket);
    ASSERT_EQ(b.in_flight_count, TCP_IN_FLIGHT_MAX);
    EXPECT_EQ(b.in_flight[3].end, c.device_next + 50);
    EXPECT_EQ(b.in_flight[3].mark, 103u);
    peer(TCP_ACK, c.peer_next, c.device_next + 40);  // the fourth segment, not the fifth
    EXPECT_EQ(b.in_flight_count, 1);
    EXPECT_EQ(b.event_mark, 103u);
    EXPECT_EQ(b.in_flight_start, c.device_next + 30);
}

// After a retransmission set send_next back, an acknowledgement of what went before it (the
// peer had it all along) counts only up to what was sent again: the application, which
// regenerates from its marks, never finds send_next ahead of its own position.
TEST_F(TcpInFlightRecord, AnAcknowledgementBeyondWhatWasSentAgainStopsAtSendNext) {
    const Connection c = three_in_flight();
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_RESEND) return 0;
        send_marked(c.socket, 100, 11);  // only the first segment again
        return TCP_CB_SENT;
    };
    block(c.socket).state_timer = 0;
    poll();
    device.clear_sent();
    tcp_log().reaction = nullptr;
    tcp_log().events.clear();
    peer(TCP_ACK, c.peer_next, c.device_next + 180);
    expect_silence();
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_ACKED}));
    EXPECT_EQ(block(c.socket).send_unacked, c.device_next + 100);
    EXPECT_EQ(block(c.socket).send_next, c.device_next + 100);
    EXPECT_EQ(block(c.socket).in_flight_count, 0);
}

}  // namespace
}  // namespace test
