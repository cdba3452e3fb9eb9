// The TCP task's one-second poll on the whole firmware: retransmission through the application
// (TCP_EVENT_RESEND), zero-window probing, the idle timeout, a close that waits for the last
// acknowledgement, and the timeouts of the opening and closing states. Times are counted in
// polls from the moment the state began.
#include <gtest/gtest.h>

#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

using Polls = std::vector<int>;

class TcpTimers : public TcpDevice {
  protected:
    // An established connection on which the application has answered the peer's request with
    // 100 bytes (from the data event, so the state timer starts with that segment).
    Connection serving(uint16_t idle_timeout = 120) {
        const Connection c = establish(idle_timeout);
        tcp_log().reaction = [this](const TcpEvent& e) -> uint8_t {
            if (e.event != TCP_EVENT_DATA) return 0;
            app_send(static_cast<int8_t>(e.socket), Bytes(100, 'r'));
            return TCP_CB_SENT;
        };
        peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("GET"));
        const TcpView answer = only_reply();
        EXPECT_EQ(answer.data.size(), 100u);
        tcp_log().reaction = nullptr;
        tcp_log().events.clear();
        return {c.socket, c.peer_next + 3, c.device_next};
    }
};

TEST_F(TcpTimers, UnacknowledgedDataIsAskedForSevenTimesEveryFourSecondsThenReset) {
    const Connection c = serving();
    std::vector<bool> rewound;
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_RESEND) return 0;
        const TcpControlBlock& b = block(c.socket);
        rewound.push_back(b.send_next == b.send_unacked);
        app_send(c.socket, Bytes(100, 'r'));
        return TCP_CB_SENT;
    };
    const auto polls = record_polls(32);
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_RESEND), (Polls{4, 8, 12, 16, 20, 24, 28}));
    EXPECT_EQ(polls_sending(polls, TCP_ACK | TCP_PSH), (Polls{4, 8, 12, 16, 20, 24, 28}));
    EXPECT_EQ(rewound, std::vector<bool>(7, true)) << "send_next is set back before the event";
    for (const auto& p : polls)
        for (const TcpEvent& e : p.events)
            if (e.event == TCP_EVENT_RESEND) { EXPECT_EQ(e.value, 100); }
    for (const auto& p : polls)
        for (const TcpView& s : p.segments)
            if (s.flags == (TCP_ACK | TCP_PSH)) { EXPECT_EQ(s.sequence, c.device_next) << "the same bytes again"; }
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{32}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{32}));
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
}

TEST_F(TcpTimers, AResendRequestAnsweredWithNothingAbortsTheConnection) {
    const Connection c = serving();
    const auto polls = record_polls(4);
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_RESEND), (Polls{4}));
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{4}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{4}));
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
}

// The poll's callbacks find their own block through tcp_current_block, although the last
// segment received belongs to another connection.
TEST_F(TcpTimers, AResendFromThePollNamesItsOwnBlockAsTheCurrentOne) {
    const Connection c = serving();
    const int8_t other = listen_socket();
    accept(other, kPeerPort + 1);
    ASSERT_EQ(tcp_current_block(), &block(other));
    std::vector<const TcpControlBlock*> current;
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_RESEND) return 0;
        current.push_back(tcp_current_block());
        app_send(c.socket, Bytes(100, 'r'));
        return TCP_CB_SENT;
    };
    record_polls(4);
    EXPECT_EQ(current, (std::vector<const TcpControlBlock*>{&block(c.socket)}));
}

TEST_F(TcpTimers, AZeroWindowIsProbedAtGrowingIntervalsAndHoldsTheIdleTimer) {
    const Connection c = serving(3);
    peer(TCP_ACK, c.peer_next, c.device_next + 100, {}, kPeerPort, 0);  // all taken, window 0
    expect_silence();
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_ACKED}));
    const auto polls = record_polls(28);
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_PROBE_WINDOW), (Polls{5, 10, 16, 28}));
    EXPECT_EQ(segment_count(polls), 0u) << "the idle limit of 3 does not run while probing";
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);

    // The window opens: probing stops and the idle limit applies again.
    peer(TCP_ACK, c.peer_next, c.device_next + 100, {}, kPeerPort, 4000);
    tcp_log().events.clear();
    const auto after = record_polls(4);
    EXPECT_TRUE(polls_raising(after, TCP_EVENT_PROBE_WINDOW).empty());
    EXPECT_EQ(polls_sending(after, TCP_FIN | TCP_ACK), (Polls{4}));
}

// Probes without data (the application's next byte cannot go alone) leave nothing to
// retransmit. A peer that answers them keeps the connection while its window opens again
// within a minute of probing; one that answers every probe with window 0 and never reads (four
// such clients held all the HTTP server's blocks for as long as they lived) is given up a
// minute after probing began, with a reset, and its block is free again.
TEST_F(TcpTimers, ProbesAnsweredWithAWindowThatStaysClosedEndTheConnectionAfterAMinute) {
    const Connection c = serving();
    uint32_t sent_end = c.device_next + 100;  // all the device has sent
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_PROBE_WINDOW) return 0;
        tcp_send_window_probe(e.socket);
        return TCP_CB_SENT;
    };
    // Everything sent is taken with window 0, and every probe answered with the window still
    // closed, or open at the probe `opening_probe` (0: never). The polls, counted from that
    // acknowledgement, that asked for a probe, and the one that aborted (0: none within 70).
    struct Outcome {
        Polls probes;
        int aborted_at = 0;
    };
    const auto probe = [&](std::size_t opening_probe) {
        peer(TCP_ACK, c.peer_next, sent_end, {}, kPeerPort, 0);
        expect_silence();
        tcp_log().events.clear();
        Outcome out;
        for (int poll_number = 1; poll_number <= 70 && out.aborted_at == 0; ++poll_number) {
            const auto one = record_polls(1);
            if (!polls_raising(one, TCP_EVENT_PROBE_WINDOW).empty()) {
                out.probes.push_back(poll_number);
                EXPECT_EQ(one[0].segments.at(0).sequence, sent_end - 1) << "the last byte sent, which the peer has";
                const bool opens = out.probes.size() == opening_probe;
                peer(TCP_ACK, c.peer_next, sent_end, {}, kPeerPort, opens ? 4000 : 0);
                expect_silence();
                if (opens) break;
            }
            if (!polls_raising(one, TCP_EVENT_ABORTED).empty()) out.aborted_at = poll_number;
        }
        return out;
    };
    // 28 polls of probing, then the window opens: the connection is kept, and the minute
    // starts again when the window closes on the next data.
    const Outcome opened = probe(4);
    EXPECT_EQ(opened.probes, (Polls{5, 10, 16, 28}));
    record_polls(1);
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    app_send(c.socket, Bytes(100, 'r'));
    device.clear_sent();
    sent_end += 100;
    const Outcome closed = probe(0);
    EXPECT_EQ(closed.probes, (Polls{5, 10, 16, 28, 52}));
    EXPECT_EQ(closed.aborted_at, 60);
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
    EXPECT_EQ(tcp_log().of(TCP_EVENT_ABORTED).size(), 1u);
}

// The peer took everything with window 0 and then went away: the first probe is never
// answered. Probing must not go on for ever; the retransmission timer takes the probe over and
// the connection ends with a reset after its retries.
TEST_F(TcpTimers, AnUnansweredProbeOfAVanishedPeerEndsInAReset) {
    const Connection c = serving();
    peer(TCP_ACK, c.peer_next, c.device_next + 100, {}, kPeerPort, 0);  // all taken, window 0
    expect_silence();
    // The application sends the one probe byte for a probe and again for a resend.
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_PROBE_WINDOW && e.event != TCP_EVENT_RESEND) return 0;
        app_send(c.socket, Bytes(1, 'p'), 0);
        return TCP_CB_SENT;
    };
    const auto polls = record_polls(60);
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_PROBE_WINDOW), (Polls{5})) << "no probe after an unanswered one";
    // The probe timer runs out at poll 10 with the probe unanswered; the retransmission timer
    // then asks for the byte every 4 polls, 7 times, and gives up.
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_RESEND), (Polls{14, 18, 22, 26, 30, 34, 38}));
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{42}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{42}));
    EXPECT_EQ(segment_count(polls), 9u) << "the probe, 7 resends, the reset";
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
}

TEST_F(TcpTimers, ASilentConnectionIsClosedAfterItsIdleLimit) {
    const Connection c = establish(3);
    const auto polls = record_polls(4);
    EXPECT_EQ(polls_sending(polls, TCP_FIN | TCP_ACK), (Polls{4}));
    EXPECT_EQ(segment_count(polls), 1u);
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_PEER_CLOSING), (Polls{4}));
    EXPECT_EQ(polls[3].segments[0].sequence, c.device_next);
    EXPECT_EQ(block(c.socket).state, TCP_FIN_WAIT_1);
}

TEST_F(TcpTimers, ReceivedSegmentsReloadTheIdleCounter) {
    const Connection c = establish(3);
    record_polls(3);
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("x"));
    device.clear_sent();
    const auto polls = record_polls(4);
    EXPECT_EQ(polls_sending(polls, TCP_FIN | TCP_ACK), (Polls{4}));
}

TEST_F(TcpTimers, AnIdleLimitOf0xFFFFNeverCloses) {
    const Connection c = establish(TCP_NO_IDLE_TIMEOUT);
    const auto polls = record_polls(130);
    EXPECT_EQ(segment_count(polls), 0u);
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    EXPECT_EQ(block(c.socket).idle_counter, TCP_NO_IDLE_TIMEOUT) << "the counter does not run at all";
}

// A close asked for while the answer is in flight: its FIN goes in the processing of the
// segment that acknowledges the last byte, after anything the application sends in reaction to
// it (that data is finished first), and the poll only repeats it. The application answers the
// peer's FIN with 1 (it would close later itself): the close it asked for before still counts.
TEST_F(TcpTimers, ACloseWithDataOutstandingSendsItsFinWithTheLastAcknowledgement) {
    struct Case {
        const char* name;
        uint8_t flags;       // of the peer's segment
        uint32_t acked;      // bytes of the 100 in flight it acknowledges
        std::string data;    // it carries
        bool answer;         // the application sends 50 bytes on TCP_EVENT_ACKED
        std::vector<std::string> sent;  // the device's segments in reaction to it
        uint8_t state;
    };
    const Case cases[] = {
        {"bare ACK of the last byte", TCP_ACK, 100, "", false, {"FIN|ACK"}, TCP_FIN_WAIT_1},
        {"ACK with data: one FIN|ACK acknowledges it", TCP_ACK | TCP_PSH, 100, "more", false, {"FIN|ACK"},
         TCP_FIN_WAIT_1},
        {"the peer's FIN with it", TCP_FIN | TCP_ACK, 100, "", false, {"FIN|ACK"}, TCP_LAST_ACK},
        {"partial ACK: nothing yet", TCP_ACK, 60, "", false, {}, TCP_ESTABLISHED},
        {"the application answers the ACK: its data first", TCP_ACK, 100, "", true, {"PSH|ACK"},
         TCP_ESTABLISHED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Connection c = serving();
        ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
        expect_silence();
        EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
        bool answered = false;
        tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
            if (e.event == TCP_EVENT_PEER_CLOSING) return 1;
            if (e.event != TCP_EVENT_ACKED || !k.answer || answered) return 0;
            answered = true;
            app_send(c.socket, Bytes(50, 'x'));
            return TCP_CB_SENT;
        };
        peer(k.flags, c.peer_next, c.device_next + k.acked, text(k.data));
        const auto sent = sent_tcp();
        device.clear_sent();
        std::vector<std::string> flags;
        for (const TcpView& seg : sent) flags.push_back(flag_text(seg.flags));
        EXPECT_EQ(flags, k.sent);
        EXPECT_EQ(block(c.socket).state, k.state);
        uint32_t fin_at = c.device_next + 100;
        if (k.answer) {
            // The FIN follows the answer's acknowledgement, still without waiting for a poll.
            fin_at += 50;
            peer(TCP_ACK, c.peer_next, fin_at);
            ASSERT_EQ(flag_text(only_reply().flags), "FIN|ACK");
            EXPECT_EQ(block(c.socket).state, TCP_FIN_WAIT_1);
        }
        if (block(c.socket).state == TCP_ESTABLISHED) {
            EXPECT_EQ(block(c.socket).close_pending & 1, 1) << "still waiting for the rest";
        } else {
            if (!k.answer) {
                ASSERT_EQ(sent.size(), 1u);
                const uint32_t peer_took = static_cast<uint32_t>(k.data.size()) + ((k.flags & TCP_FIN) ? 1 : 0);
                EXPECT_EQ(sent[0].sequence, fin_at) << "the FIN follows the last byte";
                EXPECT_EQ(sent[0].acknowledgement, c.peer_next + peer_took);
            }
            EXPECT_EQ(block(c.socket).close_pending, 0);
            EXPECT_EQ(block(c.socket).send_next, fin_at + 1);
            // The FIN's own retransmission is unchanged: once, on the fourth poll.
            const auto polls = record_polls(4);
            EXPECT_EQ(polls_sending(polls, TCP_FIN | TCP_ACK), (Polls{4}));
        }
        tcp_log().reaction = nullptr;
        tcp_release_socket(static_cast<uint8_t>(c.socket));
    }
}

// A handshake in the SYN cache sends its SYN|ACK again one, three and seven seconds after the
// SYN and is forgotten 15 seconds after it, without taking a block or sending a reset: the ACK
// that comes later finds nothing and is reset.
TEST_F(TcpTimers, AnUnansweredSynAckIsRepeatedThreeTimesThenTheHandshakeIsForgotten) {
    const int8_t s = listen_socket();
    poll();  // the SYN comes right after a poll: each poll is a whole second on
    peer(TCP_SYN, kPeerIsn, 0);
    const uint32_t isn = only_reply().sequence;
    const auto polls = record_polls(16);
    EXPECT_EQ(polls_sending(polls, TCP_SYN | TCP_ACK), (Polls{1, 3, 7}));
    for (const auto& p : polls)
        for (const TcpView& seg : p.segments)
            if (seg.flags == (TCP_SYN | TCP_ACK)) { EXPECT_EQ(seg.sequence, isn); }
    EXPECT_EQ(segment_count(polls), 3u) << "no reset";
    EXPECT_TRUE(tcp_log().events.empty());
    EXPECT_EQ(block(s).state, TCP_LISTEN);
    peer(TCP_ACK, kPeerIsn + 1, isn + 1);
    const TcpView reset = only_reply();
    EXPECT_EQ(reset.flags, TCP_RST);
    EXPECT_EQ(reset.sequence, isn + 1);
    EXPECT_EQ(block(s).state, TCP_LISTEN);
}

// Our FIN is retransmitted as data is, seven times, every four polls, then the connection is
// reset: a FIN repeated only once ended a page that was sent whole in a reset over a lossy
// link, and a client of pages without a length cannot tell that the page was whole.
TEST_F(TcpTimers, AnUnacknowledgedFinIsRetransmittedAsDataIsThenReset) {
    const Connection c = establish();
    ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
    EXPECT_EQ(only_reply().flags, TCP_FIN | TCP_ACK);
    const auto polls = record_polls(32);
    EXPECT_EQ(polls_sending(polls, TCP_FIN | TCP_ACK), (Polls{4, 8, 12, 16, 20, 24, 28}));
    for (const auto& p : polls)
        for (const TcpView& s : p.segments)
            if (s.flags == (TCP_FIN | TCP_ACK)) { EXPECT_EQ(s.sequence, c.device_next) << "the same FIN"; }
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{32}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{32}));
}

// Two copies of our FIN are lost, the third is acknowledged: the connection ends as it should,
// without a reset, whether we closed first or answered the peer's FIN.
TEST_F(TcpTimers, AFinLostTwiceEndsTheConnectionWithoutAResetWhenTheThirdCopyIsAcknowledged) {
    for (const bool we_close_first : {true, false}) {
        SCOPED_TRACE(we_close_first ? "fin wait 1" : "last ack");
        const Connection c = establish();
        uint32_t peer_next = c.peer_next;
        if (we_close_first) {
            tcp_close(static_cast<uint8_t>(c.socket));
        } else {
            peer(TCP_FIN | TCP_ACK, peer_next, c.device_next);  // answered by our FIN at once
            ++peer_next;
        }
        EXPECT_EQ(only_reply().flags, TCP_FIN | TCP_ACK);
        const auto polls = record_polls(12);  // the copies of polls 4 and 8 are lost
        ASSERT_EQ(polls_sending(polls, TCP_FIN | TCP_ACK), (Polls{4, 8, 12}));
        peer(TCP_ACK, peer_next, c.device_next + 1);
        if (we_close_first) {
            EXPECT_EQ(block(c.socket).state, TCP_FIN_WAIT_2);
            peer(TCP_FIN | TCP_ACK, peer_next, c.device_next + 1);
            EXPECT_EQ(only_reply().flags, TCP_ACK);
            EXPECT_EQ(block(c.socket).state, TCP_TIME_WAIT);
        } else {
            expect_silence();
            EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
        }
        const auto after = record_polls(8);
        EXPECT_EQ(segment_count(after), 0u) << "no reset";
        EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
        EXPECT_TRUE(tcp_log().of(TCP_EVENT_ABORTED).empty());
        EXPECT_EQ(tcp_log().of(TCP_EVENT_CLOSED).size(), 1u);
        tcp_release_socket(static_cast<uint8_t>(c.socket));
        tcp_log().events.clear();
    }
}

TEST_F(TcpTimers, FinWait2WithoutThePeersFinEndsWithAResetAfter61Polls) {
    const Connection c = establish();
    tcp_close(static_cast<uint8_t>(c.socket));
    peer(TCP_ACK, c.peer_next, c.device_next + 1);
    device.clear_sent();
    ASSERT_EQ(block(c.socket).state, TCP_FIN_WAIT_2);
    const auto polls = record_polls(61);
    EXPECT_EQ(segment_count(polls), 1u);
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{61}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{61}));
}

TEST_F(TcpTimers, TimeWaitEndsSilentlyAfterFivePolls) {
    const Connection c = establish();
    tcp_close(static_cast<uint8_t>(c.socket));
    peer(TCP_FIN | TCP_ACK, c.peer_next, c.device_next + 1);
    ASSERT_EQ(block(c.socket).state, TCP_TIME_WAIT);
    tcp_log().events.clear();
    const auto polls = record_polls(4);
    EXPECT_EQ(block(c.socket).state, TCP_TIME_WAIT);
    record_polls(1);
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
    EXPECT_EQ(segment_count(polls), 0u);
    EXPECT_TRUE(tcp_log().events.empty());
}

}  // namespace
}  // namespace test
