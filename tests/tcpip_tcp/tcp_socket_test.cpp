// The TCP socket operations on the whole firmware: obtaining and releasing sockets, the states
// each operation accepts, and socket numbers outside the table.
#include <gtest/gtest.h>

#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

class TcpSockets : public TcpDevice {};

TEST_F(TcpSockets, EightSocketsAtMostAndAReleasedOneIsGivenAgain) {
    ASSERT_EQ(tcp_get_socket(0, 120, nullptr), TCP_ERR_NOT_POSSIBLE) << "no callback";
    ASSERT_NE(tcp_block(0), nullptr) << "the table exists after the first call";
    ASSERT_NE(tcp_timer(), nullptr);
    EXPECT_TRUE(tcp_timer()->active) << "the first call starts the poll";
    // Sockets may already be taken before the test asks for one, so they are counted first and
    // only the rest are requested: with 2 in use, the loop below takes 6 of the 8.
    int in_use = 0;
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) in_use += tcp_block(s)->state != TCP_FREE;

    std::vector<int8_t> got;
    for (int i = in_use; i < TCP_SOCKET_COUNT; ++i) got.push_back(get_socket(60, 0x08));
    for (int8_t s : got) {
        ASSERT_GE(s, 0);
        EXPECT_EQ(block(s).state, TCP_ALLOCATED);
        EXPECT_EQ(block(s).tos, 0x08);
        EXPECT_EQ(block(s).idle_timeout, 60);
    }
    EXPECT_EQ(get_socket(), TCP_ERR_NO_SOCKET);
    // Calling back() on an empty vector is undefined, so the test stops here if every socket was
    // already in use.
    ASSERT_FALSE(got.empty());
    const int8_t freed = got.back();
    EXPECT_EQ(tcp_release_socket(static_cast<uint8_t>(freed)), freed);
    // The table was full, so the released socket is the only free one and its number must come
    // back whatever order the search uses.
    EXPECT_EQ(get_socket(), freed);
}

TEST_F(TcpSockets, ListenIsTakenOnlyWhereNoConnectionRuns) {
    const Connection c = establish();
    EXPECT_EQ(tcp_listen(static_cast<uint8_t>(c.socket), kLocalPort, 0), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    EXPECT_EQ(block(c.socket).remote_port, kPeerPort);

    // From TIME_WAIT the socket listens at once.
    tcp_close(static_cast<uint8_t>(c.socket));
    // Our FIN takes up one sequence number, hence device_next + 1. This one segment both
    // acknowledges it and carries the peer's own FIN, which brings the socket to TIME_WAIT.
    peer(TCP_FIN | TCP_ACK, c.peer_next, c.device_next + 1);
    ASSERT_EQ(block(c.socket).state, TCP_TIME_WAIT);
    EXPECT_EQ(tcp_listen(static_cast<uint8_t>(c.socket), 8080, 512), c.socket);
    const TcpControlBlock& b = block(c.socket);
    EXPECT_EQ(b.state, TCP_LISTEN);
    EXPECT_EQ(b.local_port, 8080);
    EXPECT_EQ(b.receive_window, 512);
    // Nothing of the old connection may remain in the listening block: remote_port was kPeerPort
    // until now.
    EXPECT_EQ(b.remote_port, 0);
    EXPECT_EQ(b.send_next, 0xFFFFFFFFu);
}

TEST_F(TcpSockets, CloseByState) {
    // Listening: closed at once, nothing sent.
    const int8_t listening = listen_socket();
    device.clear_sent();
    EXPECT_EQ(tcp_close(static_cast<uint8_t>(listening)), listening);
    expect_silence();
    EXPECT_EQ(block(listening).state, TCP_CLOSED);
    // Never opened, or already closed: refused.
    const int8_t fresh = get_socket();
    EXPECT_EQ(tcp_close(static_cast<uint8_t>(fresh)), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(tcp_close(static_cast<uint8_t>(listening)), TCP_ERR_NOT_POSSIBLE);
    // Established: the FIN follows our last byte.
    const Connection opening = establish();
    EXPECT_EQ(tcp_close(static_cast<uint8_t>(opening.socket)), opening.socket);
    const TcpView fin = only_reply();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.sequence, opening.device_next);
    EXPECT_EQ(block(opening.socket).state, TCP_FIN_WAIT_1);
    // Already closing: nothing more happens.
    EXPECT_EQ(tcp_close(static_cast<uint8_t>(opening.socket)), opening.socket);
    expect_silence();
}

TEST_F(TcpSockets, NumbersOutsideTheTableAreRefused) {
    // Obtaining a socket makes sure the table exists, so the refusals below are due to the number
    // 9 and not to a missing table.
    get_socket();
    uint8_t buffer[24] = {};
    // The refusal value depends on the operation, so one common error check does not fit them all.
    EXPECT_EQ(tcp_send(9, buffer, 4, 0), TCP_SEND_BAD_SOCKET);
    EXPECT_EQ(tcp_listen(9, kLocalPort, 0), 0);
    EXPECT_EQ(tcp_release_socket(9), 0);
    EXPECT_EQ(tcp_close(9), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(tcp_connect(9, kPeerIp.data(), 80, 0, 0), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(tcp_block(9), nullptr);
    // Block 8 belongs to the stack: it cannot listen or connect.
    EXPECT_EQ(tcp_listen(TCP_RESET_BLOCK, kLocalPort, 0), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(tcp_connect(TCP_RESET_BLOCK, kPeerIp.data(), 80, 0, 0), TCP_ERR_NOT_POSSIBLE);
    // These three calls are checked only by their lack of output. The silence also shows that the
    // refused connects above sent no SYN.
    tcp_reset_idle_timer(9);
    tcp_set_window(9, 100);
    tcp_send_window_update(9, 100);
    expect_silence();
}

TEST_F(TcpSockets, ConnectRefusesStatesWithAConnection) {
    const Connection c = establish();
    EXPECT_EQ(tcp_connect(static_cast<uint8_t>(c.socket), kPeerIp.data(), 80, 0, 0), TCP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(block(c.socket).state, TCP_ESTABLISHED);
    expect_silence();
}

TEST_F(TcpSockets, AWindowUpdateIsAnnouncedAtOnce) {
    const Connection c = establish();
    tcp_send_window_update(static_cast<uint8_t>(c.socket), 300);
    const TcpView update = only_reply();
    EXPECT_EQ(update.flags, TCP_ACK);
    EXPECT_EQ(update.window, 300);
    // Setting the window sends nothing by itself; the new value travels with the next segment,
    // here the acknowledgement of one data byte. It is announced as the full 200, not reduced to
    // 199 by the byte received.
    tcp_set_window(static_cast<uint8_t>(c.socket), 200);
    expect_silence();
    peer(TCP_ACK | TCP_PSH, c.peer_next, c.device_next, text("a"));
    EXPECT_EQ(only_reply().window, 200);
}

}  // namespace
}  // namespace test
