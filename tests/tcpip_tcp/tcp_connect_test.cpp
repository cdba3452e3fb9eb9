// Active opens and the ARP outcomes on the whole firmware: the SYN and its answers, local ports
// and initial sequence numbers, SYN retransmission, and segments that had to wait for ARP
// (SYN, SYN|ACK, data, FIN and resets sent again when the address is resolved, the
// application told when it is not).
#include <gtest/gtest.h>

#include <set>

#include "tcpip/arp.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

using Polls = std::vector<int>;
constexpr uint16_t kServerPort = 25;

class TcpActiveOpen : public TcpDevice {
  protected:
    void SetUp() override {
        TcpDevice::SetUp();
        // The peer announces itself, so its address is resolved.
        receive(arp_request(kPeerMac, kPeerIp, {192, 168, 0, 250}));
        device.clear_sent();
    }
    // Connects a new socket to the peer's server port; returns the SYN.
    TcpView connect(int8_t& socket, uint16_t local_port = 0, uint16_t window = 0, uint8_t tos = 0) {
        socket = get_socket(120, tos);
        EXPECT_EQ(tcp_connect(static_cast<uint8_t>(socket), kPeerIp.data(), kServerPort, local_port, window), socket);
        return only_reply();
    }
    // The peer's answer to our SYN.
    void answer(const TcpView& syn, uint8_t flags, uint32_t ack_delta = 1, const Bytes& options = {}) {
        TcpFields f;
        f.source_port = kServerPort;
        f.destination_port = syn.source_port;
        f.flags = flags;
        f.sequence = 5000;
        f.acknowledgement = syn.sequence + ack_delta;
        f.options = options;
        peer(f);
    }
    // ARP replies of hosts on the subnet.
    void arp_answer(const Mac& mac, const Ipv4& ip) { receive(arp_reply(kDeviceMac, mac, ip, kDeviceMac, kDeviceIp)); }
    std::vector<ArpView> arp_requests_for(const Ipv4& ip) {
        std::vector<ArpView> out;
        for (const ArpView& a : sent_arp())
            if (a.opcode == 1 && a.target_ip == ip) out.push_back(a);
        return out;
    }
};

TEST_F(TcpActiveOpen, TheSynAnnouncesMss1460AndTheWindowAndTheSynAckCompletesTheOpen) {
    int8_t s;
    const TcpView syn = connect(s, 0, 512, 0x10);
    EXPECT_EQ(syn.flags, TCP_SYN);
    EXPECT_EQ(syn.header_length, 24);
    EXPECT_EQ(syn.options, (Bytes{0x02, 0x04, 0x05, 0xB4})) << "MSS 1460 whatever the window";
    EXPECT_EQ(syn.window, 512);
    EXPECT_EQ(syn.type_of_service, 0x10);
    EXPECT_EQ(syn.destination, kPeerIp);
    EXPECT_EQ(syn.destination_port, kServerPort);
    EXPECT_GE(syn.source_port, 49152);
    EXPECT_EQ(block(s).state, TCP_SYN_SENT);
    EXPECT_EQ(block(s).send_next, syn.sequence + 1);

    answer(syn, TCP_SYN | TCP_ACK, 1, {2, 4, 0x05, 0x78});
    const TcpView ack = only_reply();
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(ack.sequence, syn.sequence + 1);
    EXPECT_EQ(ack.acknowledgement, 5001u);
    EXPECT_EQ(ack.header_length, 20);
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    EXPECT_EQ(block(s).peer_mss, 1400);
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CONNECTED}));
    EXPECT_EQ(tcp_log().events[0].value, kServerPort);
}

// TCP_SYN_SENT by segment (RFC 793, RFC 5961): only a SYN|ACK of our SYN connects and only a
// reset acknowledging our SYN refuses; an acknowledgement of anything else is answered with a
// reset whose sequence number is that acknowledgement, and the connection goes on.
TEST_F(TcpActiveOpen, SynSentTakesOnlyASynAckOfItsSyn) {
    constexpr uint8_t NONE = 0;
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t ack_delta;  // acknowledgement = our ISN + this
        uint8_t state;
        uint8_t reply;
        uint8_t event;
    } cases[] = {
        {"SYN|ACK of our SYN", TCP_SYN | TCP_ACK, 1, TCP_ESTABLISHED, TCP_ACK, TCP_EVENT_CONNECTED},
        {"SYN|ACK of something else", TCP_SYN | TCP_ACK, 7, TCP_SYN_SENT, TCP_RST, NONE},
        {"ACK of something else (an old connection's)", TCP_ACK, 0x40000000, TCP_SYN_SENT, TCP_RST, NONE},
        {"ACK of our SYN without the peer's SYN", TCP_ACK, 1, TCP_SYN_SENT, NONE, NONE},
        {"SYN without ACK", TCP_SYN, 1, TCP_SYN_SENT, NONE, NONE},
        {"RST|ACK of our SYN", TCP_RST | TCP_ACK, 1, TCP_CLOSED, NONE, TCP_EVENT_ABORTED},
        {"RST|ACK of something else", TCP_RST | TCP_ACK, 9, TCP_SYN_SENT, NONE, NONE},
        {"RST without ACK", TCP_RST, 1, TCP_SYN_SENT, NONE, NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int8_t s;
        const TcpView syn = connect(s);
        tcp_log().events.clear();
        answer(syn, c.flags, c.ack_delta);
        const auto replies = sent_tcp();
        device.clear_sent();
        ASSERT_EQ(replies.size(), c.reply ? 1u : 0u);
        if (c.reply) { EXPECT_EQ(flag_text(replies[0].flags), flag_text(c.reply)); }
        if (c.reply == TCP_RST) { EXPECT_EQ(replies[0].sequence, syn.sequence + c.ack_delta) << "RFC 793: SEQ=SEG.ACK"; }
        EXPECT_EQ(block(s).state, c.state);
        EXPECT_EQ(tcp_log().kinds(), c.event ? std::vector<uint8_t>{c.event} : std::vector<uint8_t>{});
        tcp_release_socket(static_cast<uint8_t>(s));
    }
}

// After a restart the server may still hold the last run's connection of the same ports and
// answer our SYN with an acknowledgement of that one: our reset ends it there, and the SYN sent
// again at the next poll connects.
TEST_F(TcpActiveOpen, APeersStaleConnectionCostsOneSynRetransmission) {
    int8_t s;
    const TcpView syn = connect(s);
    tcp_log().events.clear();
    TcpFields stale;
    stale.source_port = kServerPort;
    stale.destination_port = syn.source_port;
    stale.flags = TCP_ACK;
    stale.sequence = 777000;
    stale.acknowledgement = syn.sequence + 0x12345;
    peer(stale);
    const TcpView reset = only_reply();
    EXPECT_EQ(reset.flags, TCP_RST);
    EXPECT_EQ(reset.sequence, stale.acknowledgement);
    const auto polls = record_polls(1);
    ASSERT_EQ(polls_sending(polls, TCP_SYN), (Polls{1})) << "the SYN again at the next poll";
    EXPECT_EQ(polls[0].segments[0].sequence, syn.sequence);
    answer(syn, TCP_SYN | TCP_ACK);
    EXPECT_EQ(only_reply().flags, TCP_ACK);
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CONNECTED}));
}

// RFC 6056: each active open starts from a random place in 49152..65535 and skips the ports of
// open sockets; the same port never comes twice in a row.
TEST_F(TcpActiveOpen, LocalPortsAreRandomInTheRangeAndSkipPortsInUse) {
    int8_t held[4];
    const uint16_t first_held = 50000;
    for (int i = 0; i < 4; ++i) connect(held[i], static_cast<uint16_t>(first_held + i));
    std::set<uint16_t> seen;
    std::set<int> steps;
    uint16_t previous = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint16_t port = tcp_get_free_port();
        ASSERT_GE(port, 49152);
        ASSERT_FALSE(port >= first_held && port < first_held + 4) << "port " << port << " is in use";
        ASSERT_NE(port, previous) << "twice in a row";
        if (previous != 0) steps.insert(port - previous);
        seen.insert(port);
        previous = port;
    }
    EXPECT_GT(seen.size(), 10000u) << "spread over the range";
    EXPECT_GT(steps.size(), 1000u) << "no constant step";
    EXPECT_TRUE(seen.count(first_held + 4)) << "the port after those in use";
}

// RFC 6528: ISN = a keyed hash of the addresses and ports + a 4 µs clock (12500 a tick). The
// numbers of connections with other ports show no common step; those of one address and port
// pair grow with the clock, so that a new connection starts above the last one of its ports.
TEST_F(TcpActiveOpen, InitialSequenceNumbersAreAKeyedHashOfThePortsPlusAClock) {
    std::vector<uint32_t> isns;
    for (uint16_t port = 60000; port < 60040; ++port) {
        int8_t s;
        isns.push_back(connect(s, port).sequence);
        tcp_release_socket(static_cast<uint8_t>(s));
    }
    std::set<uint32_t> steps;
    for (std::size_t i = 1; i < isns.size(); ++i) steps.insert(isns[i] - isns[i - 1]);
    EXPECT_EQ(steps.size(), isns.size() - 1) << "every step its own, within one tick";

    int8_t s;
    const uint32_t before = connect(s, 61000).sequence;
    tcp_release_socket(static_cast<uint8_t>(s));
    device.run(3);
    const uint32_t after = connect(s, 61000).sequence;
    EXPECT_EQ(after - before, 3u * 12500u + 1u) << "three ticks of the clock, and the count";
}

TEST_F(TcpActiveOpen, AnUnansweredSynIsRepeatedSevenTimesThenReset) {
    int8_t s;
    const TcpView syn = connect(s);
    const auto polls = record_polls(25);
    EXPECT_EQ(polls_sending(polls, TCP_SYN), (Polls{4, 7, 10, 13, 16, 19, 22}));
    for (const auto& p : polls)
        for (const TcpView& seg : p.segments)
            if (seg.flags == TCP_SYN) { EXPECT_EQ(seg.sequence, syn.sequence); }
    EXPECT_EQ(polls_sending(polls, TCP_RST), (Polls{25}));
    EXPECT_EQ(polls_raising(polls, TCP_EVENT_ABORTED), (Polls{25}));
    EXPECT_EQ(block(s).state, TCP_CLOSED);
}

TEST_F(TcpActiveOpen, ConnectTakesOverASocketInTimeWait) {
    int8_t s;
    const TcpView syn = connect(s);
    answer(syn, TCP_SYN | TCP_ACK);
    tcp_close(static_cast<uint8_t>(s));
    TcpFields f;
    f.source_port = kServerPort;
    f.destination_port = syn.source_port;
    f.flags = TCP_FIN | TCP_ACK;
    f.sequence = 5001;
    f.acknowledgement = syn.sequence + 2;
    peer(f);
    ASSERT_EQ(block(s).state, TCP_TIME_WAIT);
    device.clear_sent();
    tcp_log().events.clear();

    const Ipv4 other = host_ip(9);
    receive(arp_request(host_mac(9), other, {192, 168, 0, 250}));
    device.clear_sent();
    ASSERT_EQ(tcp_connect(static_cast<uint8_t>(s), other.data(), 37, 0, 0), s);
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CLOSED}));
    EXPECT_EQ(tcp_log().events[0].bytes, Bytes(kPeerIp.begin(), kPeerIp.end())) << "the old peer";
    EXPECT_EQ(tcp_log().events[0].value, kServerPort);
    const TcpView again = only_reply();
    EXPECT_EQ(again.flags, TCP_SYN);
    EXPECT_EQ(again.destination, other);
    EXPECT_EQ(again.destination_port, 37);
    EXPECT_EQ(block(s).state, TCP_SYN_SENT);
}

// --- ARP outcomes ----------------------------------------------------------------------------

TEST_F(TcpActiveOpen, TheSynToAnUnresolvedPeerGoesOutWhenArpResolvesIt) {
    const Ipv4 far_host = host_ip(5);
    const int8_t s = get_socket();
    ASSERT_EQ(tcp_connect(static_cast<uint8_t>(s), far_host.data(), kServerPort, 0, 0), s);
    EXPECT_TRUE(sent_tcp().empty());
    EXPECT_EQ(arp_requests_for(far_host).size(), 1u);
    device.clear_sent();

    arp_answer(host_mac(5), far_host);
    const auto segments = sent_tcp();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].flags, TCP_SYN);
    EXPECT_EQ(segments[0].destination, far_host);
    EXPECT_EQ(parse_ethernet(device.sent().back())->destination, host_mac(5));
}

TEST_F(TcpActiveOpen, AnArpFailureIsReportedAndTheSynRetriesGoOn) {
    const Ipv4 silent = host_ip(6);
    const int8_t s = get_socket();
    ASSERT_EQ(tcp_connect(static_cast<uint8_t>(s), silent.data(), kServerPort, 0, 0), s);
    device.run(41);  // ARP gives up 2 s after its first request
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_UNREACHABLE}));
    EXPECT_EQ(tcp_log().events[0].bytes, Bytes(silent.begin(), silent.end()));
    EXPECT_EQ(tcp_log().events[0].value, kServerPort);
    EXPECT_EQ(block(s).state, TCP_SYN_SENT);

    // The next SYN retry asks ARP again; an answer then lets the SYN out.
    device.clear_sent();
    for (int i = 0; i < 4 && arp_requests_for(silent).empty(); ++i) poll();
    EXPECT_EQ(arp_requests_for(silent).size(), 1u);
    device.clear_sent();
    arp_answer(host_mac(6), silent);
    const auto segments = sent_tcp();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].flags, TCP_SYN);
}

TEST_F(TcpActiveOpen, DataThatWaitedForArpIsAskedForAgain) {
    int8_t s;
    const TcpView syn = connect(s);
    answer(syn, TCP_SYN | TCP_ACK);
    device.clear_sent();
    tcp_log().events.clear();
    arp_flush();
    EXPECT_EQ(app_send(s, text("HELO kestrel\r\n")), 0xFFFF);
    EXPECT_TRUE(sent_tcp().empty());
    std::vector<uint32_t> send_next_at_event;
    tcp_log().reaction = [&](const TcpEvent& e) -> uint8_t {
        if (e.event != TCP_EVENT_RESEND) return 0;
        send_next_at_event.push_back(block(s).send_next);
        app_send(s, text("HELO kestrel\r\n"));
        return TCP_CB_SENT;
    };
    device.clear_sent();
    arp_answer(kPeerMac, kPeerIp);
    ASSERT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_RESEND}));
    EXPECT_EQ(tcp_log().events[0].value, 14);
    EXPECT_EQ(send_next_at_event, (std::vector<uint32_t>{syn.sequence + 1}));
    const auto segments = sent_tcp();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].sequence, syn.sequence + 1);
    EXPECT_EQ(segments[0].data, text("HELO kestrel\r\n"));
}

// The stack's own SYN|ACK (from the SYN cache) and FIN are rebuilt by the stack when ARP
// resolves; the application is not asked to send them as data.
TEST_F(TcpActiveOpen, ASynAckThatWaitedForArpIsSentAgainByTheStack) {
    const int8_t s = listen_socket();
    arp_flush();  // the peer is no longer resolved
    peer(TCP_SYN, kPeerIsn, 0);
    EXPECT_TRUE(sent_tcp().empty());
    EXPECT_EQ(arp_requests_for(kPeerIp).size(), 1u);
    device.clear_sent();
    tcp_log() = TcpCallbackLog{};

    arp_answer(kPeerMac, kPeerIp);
    const TcpView syn_ack = only_reply();
    EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(syn_ack.acknowledgement, kPeerIsn + 1);
    EXPECT_TRUE(tcp_log().events.empty()) << "no TCP_EVENT_RESEND";
    peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1);
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_CONNECTED}));
}

TEST_F(TcpActiveOpen, AFinThatWaitedForArpIsSentAgainByTheStack) {
    const Connection c = establish();
    arp_flush();
    ASSERT_EQ(tcp_close(static_cast<uint8_t>(c.socket)), c.socket);
    EXPECT_TRUE(sent_tcp().empty());
    device.clear_sent();
    arp_answer(kPeerMac, kPeerIp);
    const TcpView fin = only_reply();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.sequence, c.device_next);
    EXPECT_TRUE(tcp_log().events.empty()) << "no TCP_EVENT_RESEND";
    peer(TCP_ACK, c.peer_next, c.device_next + 1);
    EXPECT_EQ(block(c.socket).state, TCP_FIN_WAIT_2);
}

TEST_F(TcpActiveOpen, AResetThatWaitedForTheGatewayIsSentAgain) {
    listen_socket();
    TcpFields f;
    f.flags = TCP_SYN;
    f.sequence = 300;
    f.destination_port = 7001;  // nobody listens
    peer(f, {}, kFarIp, kGatewayMac);
    EXPECT_TRUE(sent_tcp().empty());
    EXPECT_EQ(arp_requests_for(kGatewayIp).size(), 1u);
    device.clear_sent();
    arp_answer(kGatewayMac, kGatewayIp);
    const TcpView reset = only_reply();
    EXPECT_EQ(reset.flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(reset.destination, kFarIp);
    EXPECT_EQ(reset.acknowledgement, 301u);
}

}  // namespace
}  // namespace test
