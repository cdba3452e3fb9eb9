// TCP reception on the whole firmware: the checks at the segment's edge, passive opens and the
// handshake variants, the MSS option walk, data in and out of order, acknowledgements with two
// segments in flight, every closing path, resets for segments without a connection, the
// choice of block between several sockets of one port and the take-over of a FIN_WAIT_2 block.
#include <gtest/gtest.h>

#include <optional>

#include "protocols/http_server.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

// Adds nothing to TcpDevice; it gives the reception tests a suite of their own beside TcpClosing.
// Each test starts with an empty callback log and without the FTP server's two sockets, so a test
// may open several listeners but must not count on events or blocks left by an earlier test.
class TcpReception : public TcpDevice {};

// --- The segment's edge ----------------------------------------------------------------------

TEST_F(TcpReception, PassiveOpenAnswersWithSynAckAndConnectsOnTheAck) {
    const int8_t s = listen_socket();
    peer(TCP_SYN, kPeerIsn, 0);
    const TcpView syn_ack = only_reply();
    EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(syn_ack.acknowledgement, kPeerIsn + 1);
    EXPECT_EQ(syn_ack.source_port, kLocalPort);
    EXPECT_EQ(syn_ack.destination_port, kPeerPort);
    EXPECT_EQ(syn_ack.destination, kPeerIp);
    EXPECT_EQ(syn_ack.header_length, 24);
    EXPECT_EQ(syn_ack.options, (Bytes{0x02, 0x04, 0x05, 0xB4})) << "MSS 1460";
    EXPECT_TRUE(syn_ack.data.empty());
    EXPECT_EQ(syn_ack.window, TCP_DEFAULT_WINDOW);
    EXPECT_EQ(block(s).state, TCP_LISTEN) << "the SYN cache holds the handshake, not a block";
    EXPECT_TRUE(tcp_log().events.empty());

    peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1);
    expect_silence();
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_CONNECTED}));
    EXPECT_EQ(tcp_log().events[0].bytes, Bytes(kPeerIp.begin(), kPeerIp.end()));
    EXPECT_EQ(tcp_log().events[0].value, kPeerPort);
    EXPECT_EQ(tcp_log().events[0].socket, s);
    EXPECT_EQ(tcp_log().events[0].state, TCP_LISTEN);
    EXPECT_EQ(block(s).remote_port, kPeerPort);
    EXPECT_EQ(block(s).receive_next, kPeerIsn + 1);
    EXPECT_EQ(block(s).send_next, syn_ack.sequence + 1);
    EXPECT_EQ(tcp_current_block(), &block(s));
    EXPECT_EQ(block(s).peer_window, 8192);
}

// Each case damages one property of an otherwise good SYN. The data offset counts 32-bit words: 4
// gives 16 bytes, below the 20-byte minimum; 6 gives 24 and 15 gives 60, both more than the 20
// bytes present. An IP total length of 32 leaves 12 bytes for TCP, too few for a header.
TEST_F(TcpReception, SegmentsWhoseLengthsDoNotFitAreDroppedWithoutReply) {
    listen_socket();
    struct Case {
        const char* name;
        std::optional<uint8_t> data_offset;
        std::optional<uint16_t> ip_total_length;
        bool corrupt_checksum;
    } cases[] = {
        {"header length 16", 4, {}, false},
        {"header length beyond the segment", 6, {}, false},
        {"header length 60 in a 20-byte segment", 15, {}, false},
        {"segment shorter than a header", {}, 20 + 12, false},
        {"checksum does not verify", {}, {}, true},
    };
    // The cases share one listening socket and none is released between them. That is intended to
    // show that a dropped segment leaves the listener as it was: the intact SYN after the loop can
    // be answered only if no case has used the block up.
    for (const Case& c : cases) {
        TcpFields f;
        f.flags = TCP_SYN;
        f.sequence = kPeerIsn;
        f.data_offset = c.data_offset;
        f.corrupt_checksum = c.corrupt_checksum;
        Ipv4Fields ip = ip_fields(kPeerIp);
        // The shortened length is set in the IP header alone; the TCP segment is still built
        // whole. The device therefore has to go by the length IP reports and not by the bytes that
        // happen to be in the frame.
        ip.total_length = c.ip_total_length;
        Bytes segment = tcp_segment(kPeerIp, kDeviceIp, f, {});
        receive(ipv4_frame(kDeviceMac, kPeerMac, ip, segment));
        EXPECT_TRUE(sent_tcp().empty()) << c.name;
        device.clear_sent();
    }
    EXPECT_TRUE(tcp_log().events.empty()) << "no callback for a dropped segment";
    // The same SYN, intact, is answered.
    peer(TCP_SYN, kPeerIsn, 0);
    EXPECT_EQ(only_reply().flags, TCP_SYN | TCP_ACK);
}

// --- Handshake variants ----------------------------------------------------------------------

// The application is asked when the completing ACK is to take its block: a refusal resets the
// client (RST|ACK with our next sequence number), an ignored one is forgotten.
TEST_F(TcpReception, TheConnectRequestResultDecidesTheAnswer) {
    struct Case {
        uint8_t result;
        uint8_t reply;  // to the ACK; 0: nothing
        uint8_t state;
    } cases[] = {
        {0, 0, TCP_ESTABLISHED},
        {TCP_CB_REFUSE, TCP_RST | TCP_ACK, TCP_LISTEN},
        {TCP_CB_IGNORE, 0, TCP_LISTEN},
        {TCP_CB_REFUSE | TCP_CB_IGNORE, 0, TCP_ESTABLISHED},  // only exact values refuse or ignore
    };
    uint16_t port = kPeerPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const int8_t s = listen_socket();
        tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
            return e.event == TCP_EVENT_CONNECT_REQUEST ? c.result : 0;
        };
        peer(TCP_SYN, kPeerIsn, 0, {}, ++port);
        const TcpView syn_ack = only_reply();
        EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
        peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1, {}, port);
        const auto replies = sent_tcp();
        device.clear_sent();
        if (c.reply == 0) {
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].flags, c.reply);
            EXPECT_EQ(replies[0].sequence, syn_ack.sequence + 1);
            EXPECT_EQ(replies[0].acknowledgement, kPeerIsn + 1);
        }
        EXPECT_EQ(block(s).state, c.state);
        if (c.state == TCP_LISTEN) {
            EXPECT_EQ(block(s).remote_port, 0) << "listening for anyone again";
            // The handshake is forgotten: the client's next segment gets a reset.
            peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1, {}, port);
            EXPECT_EQ(only_reply().flags, TCP_RST);
        }
        tcp_log().reaction = nullptr;
        tcp_release_socket(static_cast<uint8_t>(s));
    }
}

// A handshake in the SYN cache completes only on the exact ACK of our SYN; anything else leaves
// it waiting for that ACK, except the exact reset, which forgets it (the ACK then gets a reset).
TEST_F(TcpReception, AHandshakeCompletesOnlyOnTheExactAcknowledgement) {
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t sequence_delta;  // from kPeerIsn + 1
        uint32_t ack_delta;       // from our ISN + 1
        bool connected;           // by this segment
        bool forgotten;           // the exact ACK afterwards is reset
    } cases[] = {
        {"ACK of our SYN", TCP_ACK, 0, 0, true, false},
        {"ACK of something else", TCP_ACK, 0, static_cast<uint32_t>(-1), false, false},
        {"ACK beyond our SYN", TCP_ACK, 0, 1, false, false},
        {"ACK with an unexpected sequence", TCP_ACK, 5, 0, false, false},
        {"no ACK", TCP_PSH, 0, 0, false, false},
        {"SYN|ACK", TCP_SYN | TCP_ACK, static_cast<uint32_t>(-1), 0, false, false},
        {"RST in the window", TCP_RST, 10, 0, false, false},
        {"RST far off", TCP_RST, 100000, 0, false, false},
        {"the exact RST", TCP_RST, 0, 0, false, true},
    };
    uint16_t port = kPeerPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int8_t s = listen_socket();
        peer(TCP_SYN, kPeerIsn, 0, {}, ++port);
        const uint32_t isn = only_reply().sequence;
        peer(c.flags, kPeerIsn + 1 + c.sequence_delta, isn + 1 + c.ack_delta, {}, port);
        expect_silence();
        EXPECT_EQ(block(s).state, c.connected ? TCP_ESTABLISHED : TCP_LISTEN);
        EXPECT_EQ(tcp_log().of(TCP_EVENT_CONNECTED).size(), c.connected ? 1u : 0u);
        if (!c.connected) {
            peer(TCP_ACK, kPeerIsn + 1, isn + 1, {}, port);
            if (c.forgotten) {
                EXPECT_EQ(only_reply().flags, TCP_RST);
                EXPECT_EQ(block(s).state, TCP_LISTEN);
            } else {
                expect_silence();
                EXPECT_EQ(block(s).state, TCP_ESTABLISHED) << "the handshake was still waiting";
            }
        }
        tcp_log().events.clear();
        tcp_release_socket(static_cast<uint8_t>(s));
    }
}

// The segment that completes the handshake has its acknowledgement used and its data passed over.
// The device sends no ACK for the three bytes, so the peer keeps them and repeats them; the
// second, identical segment then meets an established block and is taken the normal way.
TEST_F(TcpReception, DataOnTheHandshakesLastAckIsLeftForTheRetransmission) {
    const int8_t s = listen_socket();
    peer(TCP_SYN, kPeerIsn, 0);
    const uint32_t isn = only_reply().sequence;
    peer(TCP_ACK | TCP_PSH, kPeerIsn + 1, isn + 1, text("GET"));
    expect_silence();
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    EXPECT_TRUE(tcp_log().of(TCP_EVENT_DATA).empty());
    // Must not move with the skipped data. Were it at kPeerIsn + 4 here, the repeated segment
    // would count as old and the application would never see the request.
    EXPECT_EQ(block(s).receive_next, kPeerIsn + 1);

    peer(TCP_ACK | TCP_PSH, kPeerIsn + 1, isn + 1, text("GET"));
    ASSERT_EQ(tcp_log().of(TCP_EVENT_DATA).size(), 1u);
    // kPeerIsn + 1 for the SYN, and 3 more for the bytes of "GET".
    EXPECT_EQ(only_reply().acknowledgement, kPeerIsn + 4);
}

TEST_F(TcpReception, TheMssOptionWalkStopsAtBadLengthsAndUnknownKinds) {
    struct Case {
        const char* name;
        Bytes options;
        uint16_t mss;
    } cases[] = {
        {"no options", {}, 512},
        {"two NOPs, MSS 1400", {1, 1, 2, 4, 0x05, 0x78, 0, 0}, 1400},
        {"window scale, then MSS", {3, 3, 7, 2, 4, 0x05, 0x78, 0}, 1400},
        {"SACK permitted, timestamp, MSS",
         {4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 2, 4, 0x02, 0x58, 0, 0, 0, 0}, 600},
        {"the last of two MSS options", {2, 4, 0x05, 0x78, 2, 4, 0x03, 0x20}, 800},
        {"end of options before the MSS", {0, 0, 0, 0, 2, 4, 0x05, 0x78}, 512},
        {"an unknown kind ends the walk", {9, 4, 0, 0, 2, 4, 0x05, 0x78}, 512},
        {"length 0", {1, 2, 0, 0x05, 0x78, 0, 0, 0}, 512},
        {"length 1", {2, 1, 0x05, 0x78}, 512},
        {"length running past the header", {1, 1, 2, 8, 0x05, 0x78, 0, 0}, 512},
        {"length byte outside the header", {1, 1, 1, 2}, 512},
    };
    uint16_t port = kPeerPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int8_t s = listen_socket();
        TcpFields f;
        f.flags = TCP_SYN;
        f.sequence = kPeerIsn;
        f.source_port = ++port;
        f.options = c.options;
        // Bytes that would look like a larger MSS if the walk ran on into the data.
        peer(f, Bytes{2, 4, 0x7F, 0xFF});
        const TcpView syn_ack = only_reply();
        EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
        peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1, {}, port);
        EXPECT_EQ(block(s).peer_mss, c.mss) << "kept by the SYN cache for the connection";
        tcp_release_socket(static_cast<uint8_t>(s));
    }
}

// --- Data -----------------------------------------------------------------------------------

TEST_F(TcpReception, InOrderDataIsDeliveredAndAcknowledged) {
    // establish() has emptied the log, and the device sends no data of its own here, so the peer's
    // acknowledgement number stays at device_next while its sequence goes from peer_next to
    // peer_next + 5.
    const Connection c = establish();
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("hello"));
    const TcpView ack = only_reply();
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(ack.sequence, c.device_next);
    EXPECT_EQ(ack.acknowledgement, c.peer_next + 5);
    EXPECT_TRUE(ack.data.empty());
    peer(TCP_ACK | TCP_PSH, c.peer_next + 5, c.device_next, text("world"));
    EXPECT_EQ(only_reply().acknowledgement, c.peer_next + 10);

    // Filtered by kind because the acknowledgements on these segments may be reported too. Two
    // entries mean that each segment was handed over once and by itself, without being joined to
    // the other.
    const auto data = tcp_log().of(TCP_EVENT_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].bytes, text("hello"));
    EXPECT_EQ(data[0].value, 5);
    EXPECT_EQ(data[1].bytes, text("world"));
    EXPECT_EQ(block(c.socket).receive_next, c.peer_next + 10);
}

// The segment starts 100 bytes after the next expected one. The device holds nothing back for
// later reordering: the bytes are lost, and the ACK repeats peer_next so that the peer sends
// everything from the gap onward again.
TEST_F(TcpReception, OutOfOrderDataIsDiscardedAndAnsweredWithTheExpectedSequence) {
    const Connection c = establish();
    peer(TCP_ACK | TCP_PSH, c.peer_next + 100, c.device_next, text("later"));
    const TcpView ack = only_reply();
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(ack.acknowledgement, c.peer_next);
    EXPECT_TRUE(tcp_log().of(TCP_EVENT_DATA).empty());
    EXPECT_EQ(block(c.socket).receive_next, c.peer_next);
}

// An application that cannot use the data yet leaves it with the peer. The rejection must undo any
// count of the bytes, otherwise the retransmission, which starts at the same sequence number,
// would look like old data.
TEST_F(TcpReception, RejectedDataIsNotAcknowledgedAndIsTakenWhenSentAgain) {
    const Connection c = establish();
    // Answers 0 to other events: the same bits in reply to a different event could mean something
    // else there.
    tcp_log().reaction = [](const TcpEvent& e) -> uint8_t {
        return e.event == TCP_EVENT_DATA ? TCP_CB_REJECT_DATA : 0;
    };
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("GE"));
    expect_silence();
    EXPECT_EQ(block(c.socket).receive_next, c.peer_next);

    tcp_log().reaction = nullptr;
    // The peer repeats from the same sequence and has added to it. The acknowledgement is
    // peer_next + 5 and not + 7, because the two bytes rejected before were never counted.
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("GET /"));
    EXPECT_EQ(only_reply().acknowledgement, c.peer_next + 5);
    // The log holds the rejected call as well as the accepted one, since the recorder stores an
    // event before it asks for the answer.
    EXPECT_EQ(tcp_log().of(TCP_EVENT_DATA).size(), 2u);
}

// TCP_CB_SENT tells the device that the callback has already sent a segment. Without it a bare ACK
// would follow the answer, and only_reply() would see two segments.
TEST_F(TcpReception, ACallbackThatAnswersDataSendsTheOnlySegment) {
    const Connection c = establish();
    tcp_log().reaction = [this](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_DATA) return 0;
        // Runs inside the reception of the request. The received bytes must be counted in the
        // block before the callback is called, since the header built here acknowledges peer_next
        // + 5.
        app_send(static_cast<int8_t>(e.socket), text("HTTP/1.0 200 OK"));
        return TCP_CB_SENT;
    };
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("GET /"));
    const TcpView reply = only_reply();
    EXPECT_EQ(reply.flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(reply.acknowledgement, c.peer_next + 5) << "the answer carries the acknowledgement";
    EXPECT_EQ(reply.sequence, c.device_next);
    EXPECT_EQ(reply.data, text("HTTP/1.0 200 OK"));
    // The answer is 15 bytes long. They are sent but not acknowledged, so send_next has moved on
    // alone.
    EXPECT_EQ(block(c.socket).send_next, c.device_next + 15);
}

// A pure ACK must not be answered with an ACK, or two idle ends would go on acknowledging each
// other. It still reaches the application, as TCP_EVENT_IDLE_ACK, which gives it a moment at which
// it can send.
TEST_F(TcpReception, AnAcknowledgementWithNothingOutstandingIsReportedAndNotAnswered) {
    const Connection c = establish();
    peer(TCP_ACK, c.peer_next, c.device_next);
    expect_silence();
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_IDLE_ACK}));
    // A keep-alive (one below the expected sequence) is answered with an ACK.
    peer(TCP_ACK, c.peer_next - 1, c.device_next);
    EXPECT_EQ(only_reply().acknowledgement, c.peer_next);
}

// The peer repeats its SYN|ACK when the ACK that should have completed the handshake was lost. Its
// sequence is peer_next - 1, the number of the SYN. Acknowledging it again lets the peer finish; a
// silent drop would leave it half-open.
TEST_F(TcpReception, ARepeatedSynAckIsAcknowledgedAgain) {
    const Connection c = establish();
    peer(TCP_SYN | TCP_ACK, c.peer_next - 1, c.device_next);
    const TcpView ack = only_reply();
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(ack.acknowledgement, c.peer_next);
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    EXPECT_TRUE(tcp_log().events.empty());
}

TEST_F(TcpReception, APartialAcknowledgementOfTwoSegmentsInFlightIsReported) {
    const Connection c = establish();
    // The application sends two segments before an acknowledgement: the second one follows
    // the first at send_next.
    ASSERT_NE(app_send(c.socket, Bytes(100, 'a')), 0);
    ASSERT_NE(app_send(c.socket, Bytes(50, 'b')), 0);
    const auto segments = sent_tcp();
    device.clear_sent();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].sequence, c.device_next);
    EXPECT_EQ(segments[1].sequence, c.device_next + 100);
    EXPECT_EQ(block(c.socket).send_next, c.device_next + 150);

    peer(TCP_ACK, c.peer_next, c.device_next + 100);
    expect_silence();
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_SENT}));
    EXPECT_EQ(tcp_log().events[0].value, 100) << "bytes acknowledged";
    EXPECT_EQ(block(c.socket).send_unacked, c.device_next + 100) << "TCP moves send_unacked itself";

    peer(TCP_ACK, c.peer_next, c.device_next + 150);
    expect_silence();
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_SENT, TCP_EVENT_ACKED}));
    EXPECT_EQ(block(c.socket).send_unacked, c.device_next + 150);
}

// --- Closing --------------------------------------------------------------------------------

enum class Start { Established, FinWait1, FinWait2, Closing, LastAck, CloseWait, TimeWait };

// Drives a connection to a chosen closing state with real segments instead of writing the state
// into the block, so the sequence numbers in the block fit the state. A test calls reach(), sends
// one segment with peer_next and fin_ack, and releases the socket before it calls reach() again.
class TcpClosing : public TcpDevice {
  protected:
    // Brings a fresh connection into the state. fin_ack: the acknowledgement number that covers
    // everything the device has sent (its FIN included); peer_next: the peer's next sequence.
    void reach(Start start) {
        // Opens a new listening socket each time, always on the same port and from the same peer
        // port. A block still in use from an earlier call could catch these segments, hence the
        // release between calls.
        c = establish();
        peer_next = c.peer_next;
        fin_ack = c.device_next;
        // Our FIN takes one sequence number, so what covers everything sent is now device_next +
        // 1. The ASSERT leaves only this lambda when it fails; reach() itself goes on.
        const auto local_close = [&] {
            ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
            EXPECT_EQ(only_reply().flags, TCP_FIN | TCP_ACK);
            fin_ack = c.device_next + 1;
        };
        // The argument decides whether the peer's FIN also acknowledges ours. peer_next then moves
        // past the FIN, and the device's answer is thrown away because the tests look only at what
        // comes after the state is reached.
        const auto peer_fin = [&](uint32_t ack) {
            peer(TCP_FIN | TCP_ACK, peer_next, ack);
            ++peer_next;
            device.clear_sent();
        };
        switch (start) {
        case Start::Established:
            break;
        case Start::FinWait1:
            local_close();
            break;
        case Start::FinWait2:
            local_close();
            peer(TCP_ACK, peer_next, fin_ack);
            break;
        // The peer's FIN acknowledges device_next, which leaves our FIN uncovered: both sides have
        // closed and each waits for the other's acknowledgement.
        case Start::Closing:
            local_close();
            peer_fin(c.device_next);
            break;
        // No reaction is set, so the callback answers 0 to TCP_EVENT_PEER_CLOSING and the device
        // sends its own FIN at once. That FIN is why fin_ack grows by one although tcp_close is
        // never called.
        case Start::LastAck:
            peer_fin(c.device_next);
            fin_ack = c.device_next + 1;
            break;
        case Start::CloseWait:
            // A nonzero answer keeps our side open, which holds the block in TCP_CLOSE_WAIT. The
            // reaction is removed right after the FIN, so the segment under test meets a callback
            // that answers 0.
            tcp_log().reaction = [](const TcpEvent& e) -> uint8_t { return e.event == TCP_EVENT_PEER_CLOSING ? 1 : 0; };
            peer_fin(c.device_next);
            tcp_log().reaction = nullptr;
            fin_ack = c.device_next;  // no FIN of ours yet
            break;
        case Start::TimeWait:
            local_close();
            peer(TCP_ACK, peer_next, fin_ack);
            peer_fin(fin_ack);
            break;
        }
        // The handshake, the closes and the peer's segments above leave replies and events behind.
        // Without these two lines expect_reply() and expect_only_event() would count them as the
        // result of the tested segment.
        device.clear_sent();
        tcp_log().events.clear();
    }
    // What was sent since the last clear: nothing for flags 0, else exactly one segment with
    // these flags, which is returned (nothing when that check failed). Clears the record.
    std::optional<TcpView> expect_reply(uint8_t flags) {
        // The list is copied before the record is cleared, so the returned view stays usable and
        // the next check starts from nothing even when this one fails.
        const auto replies = sent_tcp();
        device.clear_sent();
        if (flags == 0) {
            EXPECT_TRUE(replies.empty()) << flag_text(replies.empty() ? 0 : replies[0].flags);
            return std::nullopt;
        }
        if (replies.size() != 1) {
            ADD_FAILURE() << replies.size() << " replies";
            return std::nullopt;
        }
        // Compared as text so that a failure prints flag names in place of two numbers.
        EXPECT_EQ(flag_text(replies[0].flags), flag_text(flags));
        return replies[0];
    }
    // The events raised: only `event`, or none for 0. An ACK with nothing outstanding in
    // TCP_ESTABLISHED also raises TCP_EVENT_IDLE_ACK, which is left aside.
    static void expect_only_event(uint8_t event) {
        std::vector<uint8_t> events;
        for (uint8_t e : tcp_log().kinds())
            if (e != TCP_EVENT_IDLE_ACK) events.push_back(e);
        // The whole list is compared, so a second event or a repeated one fails as well as a wrong
        // one.
        EXPECT_EQ(events, event == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>{event});
    }

    // c keeps the numbers as they were right after the handshake, while peer_next and fin_ack move
    // on with each FIN. Use c.device_next for the place of our FIN and fin_ack for the
    // acknowledgement that covers it.
    Connection c{};
    uint32_t peer_next = 0;
    uint32_t fin_ack = 0;
};

TEST_F(TcpClosing, EveryClosingStateAnswersAsItShould) {
    constexpr uint8_t NONE = 0;
    struct Case {
        const char* name;
        Start start;
        uint8_t flags;
        bool acks_everything;  // acknowledgement fin_ack, else fin_ack - 1
        uint8_t state;
        uint8_t reply;
        uint8_t event;
    } cases[] = {
        {"established, peer FIN, application answers 0", Start::Established, TCP_FIN | TCP_ACK, true, TCP_LAST_ACK,
         TCP_FIN | TCP_ACK, TCP_EVENT_PEER_CLOSING},
        {"last ack, ACK of our FIN", Start::LastAck, TCP_ACK, true, TCP_CLOSED, NONE, TCP_EVENT_CLOSED},
        {"last ack, ACK of something else", Start::LastAck, TCP_ACK, false, TCP_LAST_ACK, NONE, NONE},
        {"last ack, FIN again", Start::LastAck, TCP_FIN, false, TCP_LAST_ACK, TCP_FIN | TCP_ACK, NONE},
        {"fin wait 1, ACK of our FIN", Start::FinWait1, TCP_ACK, true, TCP_FIN_WAIT_2, NONE, NONE},
        {"fin wait 1, ACK of something else", Start::FinWait1, TCP_ACK, false, TCP_FIN_WAIT_1, NONE, NONE},
        {"fin wait 1, FIN|ACK of our FIN", Start::FinWait1, TCP_FIN | TCP_ACK, true, TCP_TIME_WAIT, TCP_ACK,
         TCP_EVENT_CLOSED},
        {"fin wait 1, FIN crossing ours", Start::FinWait1, TCP_FIN | TCP_ACK, false, TCP_CLOSING, TCP_ACK, NONE},
        {"fin wait 2, FIN", Start::FinWait2, TCP_FIN | TCP_ACK, true, TCP_TIME_WAIT, TCP_ACK, TCP_EVENT_CLOSED},
        {"fin wait 2, data is not taken", Start::FinWait2, TCP_ACK | TCP_PSH, true, TCP_FIN_WAIT_2, NONE, NONE},
        {"closing, ACK of our FIN", Start::Closing, TCP_ACK, true, TCP_TIME_WAIT, NONE, TCP_EVENT_CLOSED},
        {"closing, FIN again without ACK", Start::Closing, TCP_FIN, false, TCP_CLOSING, TCP_ACK, NONE},
        {"time wait, FIN again", Start::TimeWait, TCP_FIN | TCP_ACK, true, TCP_TIME_WAIT, TCP_ACK, NONE},
        {"close wait, FIN again: acknowledged, data not taken", Start::CloseWait, TCP_FIN | TCP_ACK | TCP_PSH, true,
         TCP_CLOSE_WAIT, TCP_ACK, NONE},
        {"close wait, a bare ACK is not answered", Start::CloseWait, TCP_ACK, true, TCP_CLOSE_WAIT, NONE, NONE},
        {"RST when established", Start::Established, TCP_RST, false, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
        {"RST in fin wait 2", Start::FinWait2, TCP_RST, false, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
        {"RST in time wait", Start::TimeWait, TCP_RST, false, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reach(k.start);
        const Bytes data = (k.flags & TCP_PSH) ? text("xyz") : Bytes{};
        // A FIN from a peer that has sent its FIN before repeats it.
        const bool peer_finished = k.start == Start::LastAck || k.start == Start::CloseWait ||
                                   k.start == Start::TimeWait || k.start == Start::Closing;
        const uint32_t sequence = peer_finished && (k.flags & TCP_FIN) ? peer_next - 1 : peer_next;
        peer(k.flags, sequence, k.acks_everything ? fin_ack : fin_ack - 1, data);
        EXPECT_EQ(block(c.socket).state, k.state);
        const std::optional<TcpView> reply = expect_reply(k.reply);
        // Every FIN of the peer is acknowledged, with its data; once the peer's FIN has counted,
        // a repeat is answered with receive_next as it stands.
        if (reply && (k.flags & TCP_FIN)) {
            EXPECT_EQ(reply->acknowledgement, peer_finished ? peer_next : sequence + 1 + data.size());
        }
        expect_only_event(k.event);
        EXPECT_TRUE(tcp_log().of(TCP_EVENT_DATA).empty());
        tcp_release_socket(static_cast<uint8_t>(c.socket));
    }
}

// A FIN counts only at receive_next. Under loss the client's FIN overtook a segment of its
// upload: the device took it, acknowledged past the missing bytes with its own FIN, and the
// client saw its transfer end as a success with the file stored short. A FIN further on is
// ignored and answered with receive_next as it stands, in every state that takes a FIN; in the
// states where the peer's FIN has counted already, only its repeat is answered, and nothing
// moves receive_next.
TEST_F(TcpClosing, AFinBeyondReceiveNextIsIgnoredAndAnsweredWithReceiveNext) {
    struct Case {
        const char* name;
        Start start;
        int32_t offset;  // the FIN's sequence number from the peer's next one
        uint8_t state;
        uint8_t reply;
        uint8_t event;
    } cases[] = {
        {"established, FIN beyond", Start::Established, 1000, TCP_ESTABLISHED, TCP_ACK, 0},
        {"established, FIN at receive_next", Start::Established, 0, TCP_LAST_ACK, TCP_FIN | TCP_ACK,
         TCP_EVENT_PEER_CLOSING},
        {"fin wait 1, FIN beyond (its ACK still counts)", Start::FinWait1, 1000, TCP_FIN_WAIT_2, TCP_ACK, 0},
        {"fin wait 1, FIN at receive_next", Start::FinWait1, 0, TCP_TIME_WAIT, TCP_ACK, TCP_EVENT_CLOSED},
        {"fin wait 2, FIN beyond", Start::FinWait2, 1000, TCP_FIN_WAIT_2, TCP_ACK, 0},
        {"fin wait 2, FIN one beyond", Start::FinWait2, 1, TCP_FIN_WAIT_2, TCP_ACK, 0},
        {"fin wait 2, FIN at receive_next", Start::FinWait2, 0, TCP_TIME_WAIT, TCP_ACK, TCP_EVENT_CLOSED},
        {"close wait, FIN beyond", Start::CloseWait, 1000, TCP_CLOSE_WAIT, TCP_ACK, 0},
        {"close wait, FIN repeated", Start::CloseWait, -1, TCP_CLOSE_WAIT, TCP_ACK, 0},
        {"closing, FIN beyond", Start::Closing, 1000, TCP_CLOSING, TCP_ACK, 0},
        {"last ack, FIN beyond", Start::LastAck, 1000, TCP_LAST_ACK, TCP_FIN | TCP_ACK, 0},
        {"time wait, FIN beyond", Start::TimeWait, 1000, TCP_TIME_WAIT, TCP_ACK, 0},
        {"time wait, FIN repeated", Start::TimeWait, -1, TCP_TIME_WAIT, TCP_ACK, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reach(k.start);
        const uint32_t receive_next = block(c.socket).receive_next;
        ASSERT_EQ(receive_next, peer_next);
        // Without an ACK in the states whose next ACK of our FIN ends them.
        const bool bare = k.start == Start::Closing || k.start == Start::LastAck;
        const uint8_t flags = bare ? TCP_FIN : TCP_FIN | TCP_ACK;
        peer(flags, peer_next + static_cast<uint32_t>(k.offset), fin_ack);
        EXPECT_EQ(block(c.socket).state, k.state);
        const std::optional<TcpView> reply = expect_reply(k.reply);
        const uint32_t taken = k.offset == 0 ? 1 : 0;
        if (reply) { EXPECT_EQ(reply->acknowledgement, receive_next + taken); }
        EXPECT_EQ(block(c.socket).receive_next, receive_next + taken);
        expect_only_event(k.event);
        tcp_release_socket(static_cast<uint8_t>(c.socket));
    }
}

// Data and FIN in one segment whose data starts beyond receive_next: neither is taken; once the
// missing bytes have come, the same segment again is taken whole.
TEST_F(TcpClosing, DataWithAFinBeyondReceiveNextIsNotTakenUntilTheGapIsFilled) {
    reach(Start::Established);
    peer(TCP_FIN | TCP_ACK | TCP_PSH, peer_next + 5, fin_ack, text("tail"));
    const std::optional<TcpView> ack = expect_reply(TCP_ACK);
    if (ack) { EXPECT_EQ(ack->acknowledgement, peer_next); }
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    EXPECT_TRUE(tcp_log().of(TCP_EVENT_DATA).empty());
    EXPECT_TRUE(tcp_log().of(TCP_EVENT_PEER_CLOSING).empty());

    peer(TCP_ACK | TCP_PSH, peer_next, fin_ack, text("head."));
    expect_reply(TCP_ACK);
    peer(TCP_FIN | TCP_ACK | TCP_PSH, peer_next + 5, fin_ack, text("tail"));
    const std::optional<TcpView> fin = expect_reply(TCP_FIN | TCP_ACK);
    if (fin) { EXPECT_EQ(fin->acknowledgement, peer_next + 10); }
    EXPECT_EQ(block(c.socket).state, TCP_LAST_ACK);
    const auto data = tcp_log().of(TCP_EVENT_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].bytes, text("tail"));
}

// RFC 5961 in the synchronized states: a reset counts only with exactly the next sequence
// number; one elsewhere in the window gets a challenge ACK (our numbers as they stand), one
// outside it nothing. A SYN, and an acknowledgement of data never sent or from further back
// than any window, get a challenge ACK and go no further (their data is not taken).
TEST_F(TcpClosing, ForgeableResetsSynsAndAcknowledgementsGetAChallengeAckOrNothing) {
    constexpr uint8_t NONE = 0;
    struct Case {
        // The deltas are signed here to make the table readable and are cast to uint32_t when
        // used, so -1 wraps to one before. Offsets 0 to TCP_DEFAULT_WINDOW - 1 lie in the receive
        // window; TCP_DEFAULT_WINDOW is the first one outside, which is why both edges have a
        // case.
        const char* name;
        Start start;
        uint8_t flags;
        int32_t sequence_delta;  // from the peer's next sequence number
        // A window without scaling is at most 65535 bytes. An acknowledgement 60000 back can
        // therefore be a late one and its data is taken, while one 70000 back cannot belong to
        // this connection's recent traffic and gets the challenge ACK.
        int32_t ack_delta;       // from fin_ack
        uint8_t state;
        uint8_t reply;
        uint8_t event;
    } cases[] = {
        {"RST exact", Start::Established, TCP_RST | TCP_ACK, 0, 0, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
        {"RST in the window", Start::Established, TCP_RST, 100, 0, TCP_ESTABLISHED, TCP_ACK, NONE},
        {"RST at the window's end", Start::Established, TCP_RST, TCP_DEFAULT_WINDOW - 1, 0, TCP_ESTABLISHED, TCP_ACK,
         NONE},
        {"RST beyond the window", Start::Established, TCP_RST, TCP_DEFAULT_WINDOW, 0, TCP_ESTABLISHED, NONE, NONE},
        {"RST far away", Start::Established, TCP_RST, 0x40000000, 0, TCP_ESTABLISHED, NONE, NONE},
        {"RST one before", Start::Established, TCP_RST, -1, 0, TCP_ESTABLISHED, NONE, NONE},
        {"RST in the window, fin wait 2", Start::FinWait2, TCP_RST, 5, 0, TCP_FIN_WAIT_2, TCP_ACK, NONE},
        {"RST in the window, last ack", Start::LastAck, TCP_RST, 5, 0, TCP_LAST_ACK, TCP_ACK, NONE},
        {"RST exact, close wait", Start::CloseWait, TCP_RST, 0, 0, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
        {"SYN, established", Start::Established, TCP_SYN, 12345, 0, TCP_ESTABLISHED, TCP_ACK, NONE},
        {"SYN, fin wait 1", Start::FinWait1, TCP_SYN, 0, 0, TCP_FIN_WAIT_1, TCP_ACK, NONE},
        {"SYN, time wait", Start::TimeWait, TCP_SYN, 99, 0, TCP_TIME_WAIT, TCP_ACK, NONE},
        {"ACK of data never sent, with data", Start::Established, TCP_ACK | TCP_PSH, 0, 1000, TCP_ESTABLISHED, TCP_ACK,
         NONE},
        {"ACK from before any window, with data", Start::Established, TCP_ACK | TCP_PSH, 0, -70000, TCP_ESTABLISHED,
         TCP_ACK, NONE},
        {"ACK of a FIN never sent", Start::CloseWait, TCP_ACK, 0, 1, TCP_CLOSE_WAIT, TCP_ACK, NONE},
        {"old but acceptable ACK, with data", Start::Established, TCP_ACK | TCP_PSH, 0, -60000, TCP_ESTABLISHED,
         TCP_ACK, TCP_EVENT_DATA},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reach(k.start);
        // A copy, not a reference: the reply has to be compared with the numbers from before the
        // segment, and accepted data changes receive_next in the block.
        const TcpControlBlock before = block(c.socket);
        const Bytes data = (k.flags & TCP_PSH) ? text("xyz") : Bytes{};
        peer(k.flags, peer_next + static_cast<uint32_t>(k.sequence_delta), fin_ack + static_cast<uint32_t>(k.ack_delta),
             data);
        EXPECT_EQ(block(c.socket).state, k.state);
        if (const std::optional<TcpView> reply = expect_reply(k.reply)) {
            // 3 in the one case whose data is accepted, 0 in the others. A challenge ACK for a
            // segment with "xyz" must not move past those bytes, or the peer would take them as
            // delivered.
            const uint32_t taken = k.event == TCP_EVENT_DATA ? static_cast<uint32_t>(data.size()) : 0;
            EXPECT_EQ(reply->acknowledgement, before.receive_next + taken) << "our numbers as they stand";
            // A challenge carries the oldest unacknowledged number. In FIN_WAIT_1 and LAST_ACK,
            // where our FIN is still outstanding, that is the number of the FIN and not the one
            // after it.
            EXPECT_EQ(reply->sequence, before.send_unacked);
        }
        expect_only_event(k.event);
        tcp_release_socket(static_cast<uint8_t>(c.socket));
    }
}

// One forged segment set two devices answering each other's ACKs at 20,000 segments a second:
// one took the other's acknowledgement for data never sent and sent a challenge ACK, the
// other saw an old sequence number in it and acknowledged again. Challenge ACKs and the ACKs
// of segments not taken go out a few times a second per connection, and a few more in all;
// the ACK of in-order data is never held back.
TEST_F(TcpReception, AcksForUnacceptableSegmentsAreLimitedPerConnectionAndInAll) {
    constexpr int per_connection = 5, in_all = 25, seconds = 3;
    constexpr uint32_t ticks_per_second = 20;
    struct Peer {
        uint16_t local_port, port;
        uint32_t next, device_next;
    };
    std::vector<Peer> peers;
    for (uint16_t i = 0; i < 8; ++i) {  // four of the test's sockets, the HTTP server's four
        Peer p{i < 4 ? kLocalPort : HTTP_PORT, static_cast<uint16_t>(42000 + i), kPeerIsn + 1, 0};
        if (i < 4) listen_socket();
        TcpFields f;
        f.destination_port = p.local_port;
        f.source_port = p.port;
        f.flags = TCP_SYN;
        f.sequence = kPeerIsn;
        peer(f);
        p.device_next = only_reply().sequence + 1;
        f.flags = TCP_ACK;
        f.sequence = p.next;
        f.acknowledgement = p.device_next;
        peer(f);
        device.clear_sent();
        peers.push_back(p);
    }
    // answers[second][connection], the seconds counted in ticks from the flood's start.
    std::vector<std::vector<int>> answers(seconds, std::vector<int>(peers.size(), 0));
    const uint32_t start = tick_count();
    for (uint32_t now = 0; now < seconds * ticks_per_second; now = tick_count() - start) {
        for (const Peer& p : peers) {
            TcpFields f;
            f.destination_port = p.local_port;
            f.source_port = p.port;
            f.sequence = p.next;
            f.flags = TCP_ACK;
            f.acknowledgement = p.device_next + 1000;  // data never sent: a challenge ACK
            peer(f);
            f.acknowledgement = p.device_next;
            f.sequence = p.next - 1;  // old data
            peer(f, text("x"));
            f.flags = TCP_SYN;  // a SYN in the connection: a challenge ACK
            f.sequence = p.next + 77;
            peer(f);
        }
        for (const TcpView& sent : sent_tcp())
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (sent.destination_port == peers[i].port) ++answers[now / ticks_per_second][i];
        device.clear_sent();
        device.tick();
    }
    for (int second = 0; second < seconds; ++second) {
        SCOPED_TRACE(second);
        int total = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            EXPECT_LE(answers[second][i], per_connection) << "connection " << i;
            total += answers[second][i];
        }
        EXPECT_LE(total, in_all);
        EXPECT_GT(total, 0) << "some are still answered";
    }
    // In-order data is acknowledged whatever the flood has spent.
    for (const Peer& p : peers) {
        if (p.local_port != kLocalPort) continue;
        TcpFields f;
        f.destination_port = p.local_port;
        f.source_port = p.port;
        f.sequence = p.next;
        f.acknowledgement = p.device_next;
        f.flags = TCP_ACK | TCP_PSH;
        peer(f, text("data"));
        const TcpView ack = only_reply();
        EXPECT_EQ(ack.acknowledgement, p.next + 4);
    }
}

// A retransmission sets send_next back to the oldest unacknowledged byte; an acknowledgement of
// what was sent before it is no acknowledgement of data never sent: it gets no challenge ACK and
// reaches the application.
TEST_F(TcpReception, AnAcknowledgementOfDataSentBeforeARetransmissionIsTaken) {
    const Connection c = establish();
    app_send(c.socket, Bytes(100, 'd'));
    device.clear_sent();
    tcp_resend_from_oldest(static_cast<uint8_t>(c.socket));  // as the poll does before TCP_EVENT_RESEND
    app_send(c.socket, Bytes(50, 'd'));                         // the application sends the first part again
    device.clear_sent();
    peer(TCP_ACK, c.peer_next, c.device_next + 100);
    expect_silence();
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_ACKED}))
        << "taken up to what was sent again";
    EXPECT_EQ(block(c.socket).send_unacked, c.device_next + 50);
    peer(TCP_ACK, c.peer_next, c.device_next + 101);  // one byte more than was ever sent
    EXPECT_EQ(only_reply().acknowledgement, c.peer_next) << "a challenge ACK";
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_ACKED}));
}

// The peer's FIN|ACK that acknowledges our FIN and brings its own is answered with the sequence
// number after our FIN: the FIN's own number made the peer's kernel answer that ACK with one
// more, which then found the block listening again and drew a reset.
TEST_F(TcpClosing, TheAckOfAFinAckThatTookBothFinsCarriesTheNumberAfterOurFin) {
    const Connection c = establish();
    ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
    ASSERT_EQ(only_reply().flags, TCP_FIN | TCP_ACK);
    peer(TCP_FIN | TCP_ACK, c.peer_next, c.device_next + 1);
    const TcpView ack = only_reply();
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(ack.sequence, c.device_next + 1);
    EXPECT_EQ(ack.acknowledgement, c.peer_next + 1);
    EXPECT_EQ(block(c.socket).state, TCP_TIME_WAIT);
}

// With nothing in flight and an application that answers 0, the device puts the acknowledgement of
// the peer's FIN and its own FIN in one segment and passes no time in CLOSE_WAIT.
TEST_F(TcpClosing, ThePeersFinAfterAllDataIsAnsweredByOneFinAckAndEndsOnItsAck) {
    reach(Start::Established);
    peer(TCP_FIN | TCP_ACK, peer_next, fin_ack);
    const TcpView fin = only_reply();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.sequence, c.device_next);
    EXPECT_EQ(fin.acknowledgement, peer_next + 1);
    // This test sends its FIN itself, without the helper in reach(), so peer_next still points at
    // the FIN and the + 1 has to be added by hand.
    peer(TCP_ACK, peer_next + 1, c.device_next + 1);
    expect_silence();
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
    // The first entry comes from the acknowledgement number on the FIN|ACK, which is handled
    // before the FIN flag and finds nothing outstanding.
    EXPECT_EQ(tcp_log().kinds(),
              (std::vector<uint8_t>{TCP_EVENT_IDLE_ACK, TCP_EVENT_PEER_CLOSING, TCP_EVENT_CLOSED}));
}

TEST_F(TcpClosing, CloseWaitIsLeftByClosingWithFinAck) {
    reach(Start::CloseWait);
    EXPECT_EQ(block(c.socket).state, TCP_CLOSE_WAIT);
    ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
    const TcpView fin = only_reply();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.sequence, c.device_next);
    // peer_next already includes the peer's FIN, which was acknowledged on the way into
    // CLOSE_WAIT; closing later repeats that acknowledgement and adds nothing to it.
    EXPECT_EQ(fin.acknowledgement, peer_next);
    EXPECT_EQ(block(c.socket).state, TCP_LAST_ACK);
    peer(TCP_ACK, peer_next, fin.sequence + 1);
    EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CLOSED}));
}

// A client that half-closes right after its request: its FIN arrives while the answer is in
// flight. The answer still goes out whole, acknowledged in TCP_CLOSE_WAIT, and our FIN follows
// its last byte, whether the application closes later itself or asked for the close at once.
TEST_F(TcpClosing, ThePeersFinWhileDataIsInFlightLetsTheDataFinishBeforeOurFin) {
    for (const bool application_closes : {true, false}) {
        SCOPED_TRACE(application_closes ? "the application closes after its data" : "the application answers 0");
        reach(Start::Established);
        const uint8_t socket = static_cast<uint8_t>(c.socket);
        // Two segments in flight, the second at send_unacked + 1000.
        ASSERT_NE(app_send(c.socket, Bytes(1000, 'a')), 0);
        ASSERT_NE(app_send(c.socket, Bytes(500, 'b')), 0);
        device.clear_sent();
        tcp_log().reaction = [application_closes](const TcpEvent& e) -> uint8_t {
            return e.event == TCP_EVENT_PEER_CLOSING && application_closes ? 1 : 0;
        };

        // The FIN acknowledges none of it: only an ACK of the FIN goes back.
        peer(TCP_FIN | TCP_ACK, peer_next, c.device_next);
        const TcpView ack = only_reply();
        EXPECT_EQ(flag_text(ack.flags), "ACK");
        EXPECT_EQ(ack.acknowledgement, peer_next + 1);
        EXPECT_EQ(block(c.socket).state, TCP_CLOSE_WAIT);
        ++peer_next;

        // The first segment is acknowledged: reported (the FIN, which acknowledged nothing in
        // flight, was not), no FIN yet.
        peer(TCP_ACK, peer_next, c.device_next + 1000);
        const auto partial = tcp_log().of(TCP_EVENT_SENT);
        ASSERT_EQ(partial.size(), 1u);
        EXPECT_EQ(partial[0].value, 1000u);
        expect_silence();
        // A resend from the poll while the peer has closed: the data goes again.
        block(c.socket).state_timer = 0;
        tcp_log().reaction = [](const TcpEvent& e) -> uint8_t { return e.event == TCP_EVENT_RESEND ? 1 : 0; };
        poll();
        EXPECT_EQ(tcp_log().of(TCP_EVENT_RESEND).size(), 1u);
        EXPECT_EQ(block(c.socket).state, TCP_CLOSE_WAIT);
        app_send(c.socket, Bytes(500, 'c'));  // what the application sends again: the second segment
        device.clear_sent();

        // All acknowledged; the application that closes by itself does so on the event.
        tcp_log().reaction = [application_closes](const TcpEvent& e) -> uint8_t {
            if (e.event != TCP_EVENT_ACKED || !application_closes) return 0;
            tcp_close(e.socket);
            return TCP_CB_STATE_CHANGED;
        };
        peer(TCP_ACK, peer_next, c.device_next + 1500);
        const TcpView fin = only_reply();  // the pending close goes with the acknowledgement too
        EXPECT_EQ(flag_text(fin.flags), "FIN|ACK");
        EXPECT_EQ(fin.sequence, c.device_next + 1500) << "the FIN follows the last byte sent";
        EXPECT_EQ(fin.acknowledgement, peer_next);
        EXPECT_EQ(block(c.socket).state, TCP_LAST_ACK);
        peer(TCP_ACK, peer_next, c.device_next + 1501);
        EXPECT_EQ(block(c.socket).state, TCP_CLOSED);
        EXPECT_EQ(tcp_log().of(TCP_EVENT_CLOSED).size(), 1u);
        (void)socket;
        tcp_release_socket(socket);
    }
}

// A callback may close the connection while the device is still working on the segment that
// triggered it. Whatever the device does after the callback has to start from the state the
// callback left, in both halves of this test.
TEST_F(TcpClosing, AnAckedCallbackThatClosesKeepsItsStateAndAPeerFinMakesItClosing) {
    reach(Start::Established);
    ASSERT_NE(app_send(c.socket, text("bye")), 0);
    device.clear_sent();
    tcp_log().reaction = [](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_ACKED) return 0;
        tcp_close(e.socket);
        return TCP_CB_STATE_CHANGED;
    };
    // Covers the three bytes of "bye", which is everything sent so far, so TCP_EVENT_ACKED is
    // raised and the FIN goes out from inside the callback.
    peer(TCP_ACK, peer_next, c.device_next + 3);
    EXPECT_EQ(only_reply().flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(block(c.socket).state, TCP_FIN_WAIT_1) << "not set back to ESTABLISHED";

    // The same with the peer's FIN on the acknowledgement.
    tcp_release_socket(static_cast<uint8_t>(c.socket));
    // The reaction of the first half is still set during this handshake. That does no harm, as
    // opening a connection raises TCP_EVENT_CONNECT_REQUEST and TCP_EVENT_CONNECTED, to which it
    // answers 0.
    reach(Start::Established);
    ASSERT_NE(app_send(c.socket, text("bye")), 0);
    device.clear_sent();
    tcp_log().reaction = [](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_ACKED) return 0;
        tcp_close(e.socket);
        return TCP_CB_STATE_CHANGED;
    };
    peer(TCP_FIN | TCP_ACK, peer_next, c.device_next + 3);
    // The order is acknowledgement first, FIN second. The callback's close leads to FIN_WAIT_1,
    // and the peer's FIN then finds our FIN unacknowledged, since the segment covers only + 3, and
    // so leads to TCP_CLOSING and not to TIME_WAIT.
    EXPECT_EQ(block(c.socket).state, TCP_CLOSING);
}

// --- Segments without a connection -----------------------------------------------------------

TEST_F(TcpReception, SegmentsForNoConnectionAreAnsweredWithAReset) {
    // A reset is built from the offending segment alone. If that has the ACK flag, the reset takes
    // its acknowledgement number as sequence (777); if not, the sequence is 0 and the reset
    // acknowledges the segment instead (5000 + 1), with the ACK flag set so that the number
    // counts.
    listen_socket();  // the table exists; nobody listens on port 7001
    struct Case {
        const char* name;
        uint8_t flags;
        Bytes data;
        uint8_t reset;  // 0: no answer
        bool sequence_from_ack;
    } cases[] = {
        {"SYN", TCP_SYN, {}, TCP_RST | TCP_ACK, false},
        {"SYN with data", TCP_SYN, text("early"), TCP_RST | TCP_ACK, false},
        {"data without ACK", TCP_PSH, text("x"), TCP_RST | TCP_ACK, false},
        {"ACK", TCP_ACK, {}, TCP_RST, true},
        {"FIN|ACK with data", TCP_FIN | TCP_ACK, text("tail"), TCP_RST, true},
        {"RST", TCP_RST, {}, 0, false},
        {"RST|ACK", TCP_RST | TCP_ACK, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpFields f;
        f.destination_port = 7001;
        f.flags = c.flags;
        f.sequence = 5000;
        f.acknowledgement = 777;
        peer(f, c.data);
        const auto replies = sent_tcp();
        device.clear_sent();
        // A reset is never answered with a reset, with or without ACK; otherwise two ends without
        // a connection could keep resetting each other.
        if (c.reset == 0) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        const TcpView& r = replies[0];
        EXPECT_EQ(r.flags, c.reset);
        EXPECT_EQ(r.source_port, 7001);
        EXPECT_EQ(r.destination_port, kPeerPort);
        EXPECT_EQ(r.destination, kPeerIp);
        // There is no block behind this answer, so there is no receive window to offer and no type
        // of service set by an application.
        EXPECT_EQ(r.window, 0);
        EXPECT_EQ(r.type_of_service, 0);
        if (c.sequence_from_ack) {
            EXPECT_EQ(r.sequence, 777u);
            EXPECT_EQ(r.acknowledgement, 5000u);
        } else {
            EXPECT_EQ(r.sequence, 0u);
            // The five bytes of "early" are not counted: 5001, not 5006.
            EXPECT_EQ(r.acknowledgement, 5001u) << "sequence + 1, also for a SYN with data";
        }
    }
    EXPECT_TRUE(tcp_log().events.empty());
}

// Releasing is local. Neither a FIN nor a reset goes out and no event is raised, so the peer finds
// out only when it next sends. The reset takes its sequence from the peer's acknowledgement
// number, device_next, which makes it the exact one the peer expects.
TEST_F(TcpReception, AReleasedConnectionsPeerLearnsOfItByAReset) {
    const Connection c = establish();
    ASSERT_EQ(tcp_release_socket(static_cast<uint8_t>(c.socket)), c.socket);
    expect_silence();
    EXPECT_EQ(block(c.socket).state, TCP_FREE);
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("more"));
    const TcpView reset = only_reply();
    EXPECT_EQ(reset.flags, TCP_RST);
    EXPECT_EQ(reset.sequence, c.device_next);
    EXPECT_TRUE(tcp_log().events.empty());
}

// Unlike a released socket, this one is closed by the peer's reset and still held by the
// application. A block in TCP_CLOSED must not take the segment, even though it was this peer's
// connection a moment ago.
TEST_F(TcpReception, ASegmentForAClosedSocketOfItsPeerIsAnsweredWithAReset) {
    const Connection c = establish();
    peer(TCP_RST, c.peer_next, 0);
    ASSERT_EQ(block(c.socket).state, TCP_CLOSED);
    peer(TCP_ACK, c.peer_next, c.device_next);
    EXPECT_EQ(only_reply().flags, TCP_RST);
}

}  // namespace
}  // namespace test
