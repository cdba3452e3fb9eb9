// The SYN cache: handshakes of served ports take no block until they complete; a completed one
// takes a listening or finishing block at once, or waits for the next one that frees.
#include "tests/tcpip_tcp/tcp_fixture.h"

#include "tcpip/arp.h"

namespace test {
namespace {

class TcpSynCache : public TcpDevice {
  protected:
    // The peer's SYN from `port` (ISN `isn`, MSS 1400): the device's only answer.
    TcpView syn(uint16_t port, uint32_t isn = kPeerIsn) {
        TcpFields f;
        f.flags = TCP_SYN;
        f.sequence = isn;
        f.source_port = port;
        f.window = 5000;
        f.options = {2, 4, 0x05, 0x78};
        peer(f);
        return only_reply();
    }
    // The ACK that completes the handshake of `syn_ack`, from `port`.
    void complete(uint16_t port, const TcpView& syn_ack, uint32_t isn = kPeerIsn) {
        peer(TCP_ACK, isn + 1, syn_ack.sequence + 1, {}, port);
    }
    // The block whose connection is with the peer's port, or null.
    const TcpControlBlock* connection_of(uint16_t port) {
        for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
            const TcpControlBlock* b = tcp_block(s);
            if (b != nullptr && b->state == TCP_ESTABLISHED && b->remote_port == port) return b;
        }
        return nullptr;
    }
    void arp_answer(const Mac& mac, const Ipv4& ip) { receive(arp_reply(kDeviceMac, mac, ip, kDeviceMac, kDeviceIp)); }
    // A callback reaction that listens again on every ended connection (as servers do).
    static void listen_again_on_end() {
        tcp_log().reaction = [](const TcpEvent& e) -> uint8_t {
            if (e.event == TCP_EVENT_CLOSED || e.event == TCP_EVENT_ABORTED) tcp_listen(e.socket, kLocalPort, 0);
            return 0;
        };
    }
};

TEST_F(TcpSynCache, SynsAreAnsweredWithoutABlockAndEachCompletingAckTakesOne) {
    const int8_t a = listen_socket();
    const int8_t b = listen_socket();
    // Five SYNs for two blocks: all answered, no block taken, nothing asked of the application.
    std::vector<TcpView> answers;
    for (uint16_t i = 0; i < 5; ++i) {
        answers.push_back(syn(static_cast<uint16_t>(41000 + i)));
        EXPECT_EQ(answers.back().flags, TCP_SYN | TCP_ACK);
        EXPECT_EQ(answers.back().acknowledgement, kPeerIsn + 1);
    }
    EXPECT_EQ(block(a).state, TCP_LISTEN);
    EXPECT_EQ(block(b).state, TCP_LISTEN);
    EXPECT_TRUE(tcp_log().events.empty());
    // The fourth completes first and takes the first listening block, with the SYN's MSS and
    // window and both initial sequence numbers.
    complete(41003, answers[3]);
    expect_silence();
    EXPECT_EQ(block(a).state, TCP_ESTABLISHED);
    EXPECT_EQ(block(a).remote_port, 41003);
    EXPECT_EQ(block(a).peer_mss, 1400);
    EXPECT_EQ(block(a).receive_next, kPeerIsn + 1);
    EXPECT_EQ(block(a).send_next, answers[3].sequence + 1);
    EXPECT_EQ(block(b).state, TCP_LISTEN);
    complete(41000, answers[0]);
    EXPECT_EQ(block(b).remote_port, 41000);
    EXPECT_EQ(tcp_log().kinds(), (std::vector<uint8_t>{TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_CONNECTED,
                                                       TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_CONNECTED}));
    // Each connection works on its own block.
    peer(TCP_ACK | TCP_PSH, kPeerIsn + 1, answers[3].sequence + 1, text("to a"), 41003);
    EXPECT_EQ(only_reply().acknowledgement, kPeerIsn + 5);
    ASSERT_EQ(tcp_log().of(TCP_EVENT_DATA).size(), 1u);
    EXPECT_EQ(tcp_log().of(TCP_EVENT_DATA)[0].socket, a);
}

// With every block of the port busy, completed handshakes wait (their data is not
// acknowledged, each segment and each poll asks the established connections for their block)
// and take the blocks that free in the order they completed.
TEST_F(TcpSynCache, CompletedHandshakesWaitForABusyPortAndTakeFreedBlocksOldestFirst) {
    const Connection held = establish();
    listen_again_on_end();
    const TcpView to_b = syn(41001);
    const TcpView to_c = syn(41002);
    complete(41002, to_c);  // C completes before B
    expect_silence();
    complete(41001, to_b);
    expect_silence();
    peer(TCP_ACK | TCP_PSH, kPeerIsn + 1, to_b.sequence + 1, text("GET"), 41001);
    expect_silence();  // not acknowledged: the client sends it again
    const auto wanted = tcp_log().of(TCP_EVENT_PORT_WANTED);
    ASSERT_EQ(wanted.size(), 3u);
    EXPECT_EQ(wanted[0].value, 41002);
    EXPECT_EQ(wanted[0].socket, held.socket);
    EXPECT_EQ(wanted[0].bytes, Bytes(kPeerIp.begin(), kPeerIp.end()));
    EXPECT_EQ(wanted[1].value, 41001);
    tcp_log().events.clear();
    poll();
    EXPECT_EQ(tcp_log().of(TCP_EVENT_PORT_WANTED).size(), 2u) << "the poll asks for both";
    EXPECT_EQ(connection_of(41001), nullptr);
    EXPECT_EQ(connection_of(41002), nullptr);

    // The held connection is reset by its peer: C, completed first, takes the block.
    tcp_log().events.clear();
    peer(TCP_RST, held.peer_next, 0);
    ASSERT_NE(connection_of(41002), nullptr);
    EXPECT_EQ(connection_of(41001), nullptr);
    EXPECT_EQ(tcp_log().kinds(),
              (std::vector<uint8_t>{TCP_EVENT_ABORTED, TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_CONNECTED}));
    // C closes and its block finishes (FIN_WAIT_1): B takes it over at once.
    ASSERT_EQ(tcp_close(static_cast<uint8_t>(held.socket)), held.socket);
    device.clear_sent();
    tcp_serve_syn_cache();  // as reception and the poll do after each segment
    const TcpControlBlock* b = connection_of(41001);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->receive_next, kPeerIsn + 1) << "the data it sent while waiting comes again";
    peer(TCP_ACK | TCP_PSH, kPeerIsn + 1, to_b.sequence + 1, text("GET"), 41001);
    ASSERT_EQ(tcp_log().of(TCP_EVENT_DATA).size(), 1u);
    EXPECT_EQ(only_reply().acknowledgement, kPeerIsn + 4);
}

// An established connection that closes when told TCP_EVENT_PORT_WANTED gives its block to the
// waiting client at once; finishing blocks are taken over (their callback hears
// TCP_EVENT_CLOSED with port 0); a port used only by a client connection is not served.
TEST_F(TcpSynCache, ABusyPortsBlockIsGivenUpByItsHolder) {
    enum class Holder { yields, fin_wait_1, fin_wait_2, last_ack, client };
    struct Case {
        const char* name;
        Holder holder;
        uint8_t old_event;  // raised for the old connection
    } cases[] = {
        {"established, closes when asked", Holder::yields, TCP_EVENT_PORT_WANTED},
        {"fin wait 1", Holder::fin_wait_1, TCP_EVENT_CLOSED},
        {"fin wait 2", Holder::fin_wait_2, TCP_EVENT_CLOSED},
        {"last ack", Holder::last_ack, TCP_EVENT_CLOSED},
        {"a client's connection", Holder::client, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int8_t s = -1;
        if (k.holder == Holder::client) {
            s = get_socket();
            tcp_connect(static_cast<uint8_t>(s), kPeerIp.data(), 80, kLocalPort, 0);
        } else {
            const Connection c = establish();
            s = c.socket;
            if (k.holder == Holder::fin_wait_1 || k.holder == Holder::fin_wait_2) tcp_close(static_cast<uint8_t>(s));
            if (k.holder == Holder::fin_wait_2) peer(TCP_ACK, c.peer_next, c.device_next + 1);
            if (k.holder == Holder::last_ack) peer(TCP_FIN | TCP_ACK, c.peer_next, c.device_next);
        }
        device.clear_sent();
        tcp_log().events.clear();
        tcp_log().reaction = [](const TcpEvent& e) -> uint8_t {
            if (e.event == TCP_EVENT_CLOSED || e.event == TCP_EVENT_ABORTED) tcp_listen(e.socket, kLocalPort, 0);
            if (e.event == TCP_EVENT_PORT_WANTED) {
                tcp_close(e.socket);
                return TCP_CB_STATE_CHANGED;
            }
            return 0;
        };
        TcpFields f;
        f.flags = TCP_SYN;
        f.sequence = 9000;
        f.source_port = kPeerPort + 7;
        peer(f);
        const TcpView answer = only_reply();
        if (k.holder == Holder::client) {
            EXPECT_EQ(flag_text(answer.flags), "RST|ACK");
            EXPECT_EQ(block(s).state, TCP_SYN_SENT);
        } else {
            EXPECT_EQ(flag_text(answer.flags), "SYN|ACK");
            peer(TCP_ACK, 9001, answer.sequence + 1, {}, kPeerPort + 7);
            const auto kinds = tcp_log().kinds();
            ASSERT_FALSE(kinds.empty());
            EXPECT_EQ(kinds[0], k.old_event);
            if (k.old_event == TCP_EVENT_CLOSED) { EXPECT_EQ(tcp_log().events[0].value, 0) << "taken over"; }
            EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
            EXPECT_EQ(block(s).remote_port, kPeerPort + 7);
            EXPECT_EQ(kinds.back(), TCP_EVENT_CONNECTED);
        }
        tcp_log().reaction = nullptr;
        tcp_release_socket(static_cast<uint8_t>(s));
        device.clear_sent();
    }
}

// A repeated SYN (our SYN|ACK was lost) refreshes its entry: the SYN|ACK goes again with the same
// initial sequence number, and a new sequence number of the client's is taken.
TEST_F(TcpSynCache, ARepeatedSynRefreshesItsEntryWithTheSameInitialSequenceNumber) {
    const int8_t s = listen_socket();
    const TcpView first = syn(41000);
    const TcpView again = syn(41000);
    EXPECT_EQ(again.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(again.sequence, first.sequence);
    const TcpView renewed = syn(41000, kPeerIsn + 5000);
    EXPECT_EQ(renewed.sequence, first.sequence);
    EXPECT_EQ(renewed.acknowledgement, kPeerIsn + 5001);
    complete(41000, first);  // the old numbers no longer complete it
    expect_silence();
    EXPECT_EQ(block(s).state, TCP_LISTEN);
    complete(41000, renewed, kPeerIsn + 5000);
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
    EXPECT_EQ(block(s).receive_next, kPeerIsn + 5001);
    // Another client's numbers differ (the keyed hash of the ports).
    EXPECT_NE(syn(41001).sequence, first.sequence);
}

// A full table gives up its oldest half-open handshake for a new SYN, never a completed one: a
// flood of forged SYNs cannot push out a real client that waits for a block.
TEST_F(TcpSynCache, AFullTableDropsTheOldestHalfOpenHandshake) {
    const Connection held = establish();
    listen_again_on_end();
    const TcpView waiting = syn(40500);
    complete(40500, waiting);  // waits: the one block is busy
    expect_silence();
    std::vector<TcpView> answers;
    for (uint16_t i = 0; i < 40; ++i) answers.push_back(syn(static_cast<uint16_t>(41000 + i)));
    for (const TcpView& a : answers) EXPECT_EQ(a.flags, TCP_SYN | TCP_ACK);
    // 32 entries: the completed one and the newest 31 half-open ones.
    complete(41008, answers[8]);
    EXPECT_EQ(only_reply().flags, TCP_RST) << "the oldest half-open ones were given up";
    complete(41009, answers[9]);
    expect_silence();
    // The held block frees: the client completed first takes it; the next completed waits.
    peer(TCP_RST, held.peer_next, 0);
    EXPECT_NE(connection_of(40500), nullptr);
    EXPECT_EQ(connection_of(41009), nullptr);
}

// A SYN|ACK that waits for ARP goes out when ARP resolves; when ARP gives up (a forged source on
// the link), the handshake is forgotten at once.
TEST_F(TcpSynCache, ArpOutcomesSendTheSynAckOrForgetTheHandshake) {
    const int8_t s = listen_socket();
    arp_flush();
    TcpFields f;
    f.flags = TCP_SYN;
    f.sequence = kPeerIsn;
    f.source_port = 41000;
    peer(f);
    EXPECT_TRUE(sent_tcp().empty());
    device.clear_sent();
    arp_answer(kPeerMac, kPeerIp);
    const TcpView syn_ack = only_reply();
    EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);

    const Ipv4 forged{192, 168, 0, 77};
    f.source_port = 41001;
    peer(f, {}, forged);
    EXPECT_TRUE(sent_tcp().empty());
    poll(4);  // ARP's retries run out (2 s), before the handshake would expire (15 s)
    f.flags = TCP_ACK;
    f.sequence = kPeerIsn + 1;
    f.acknowledgement = syn_ack.sequence + 1;
    f.source_port = 41000;
    peer(f);
    EXPECT_EQ(block(s).state, TCP_ESTABLISHED) << "the resolved one completes";
    EXPECT_EQ(tcp_log().of(TCP_EVENT_CONNECTED).size(), 1u);
    // A late ACK from the forged source finds no handshake.
    device.clear_sent();
    announce(Mac{0x02, 0, 0, 0, 0, 0x77}, forged);
    f.source_port = 41001;
    peer(f, {}, forged);
    EXPECT_EQ(only_reply().flags, TCP_RST);
}

}  // namespace
}  // namespace test
