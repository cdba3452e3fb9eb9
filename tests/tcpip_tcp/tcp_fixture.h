// TCP device tests: a peer on the subnet that sends segments built here (own header layout and
// checksum), a parser for the segments the device sends, a callback that records every event
// and answers with what the test asks for, and the TCP task's poll driven tick by tick.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "drivers/parameters.h"
#include "kernel/timers.h"
#include "protocols/ftp_server.h"
#include "tcpip/tcp.h"
#include "tcpip/tcp_internal.h"
#include "tests/support/tcp_segments.h"
#include "tests/tcpip/network_fixture.h"

namespace test {

// --- The recording callback ------------------------------------------------------------------

struct TcpEvent {
    uint8_t socket = 0, event = 0;
    uint16_t value = 0;
    Bytes bytes;  // the data of TCP_EVENT_DATA, the 4 address bytes when a pointer came with another event
    uint8_t state = 0;  // the block's state during the call
};

struct TcpCallbackLog {
    std::vector<TcpEvent> events;
    // Answers an event; null answers 0.
    std::function<uint8_t(const TcpEvent&)> reaction;

    std::vector<uint8_t> kinds() const {
        std::vector<uint8_t> out;
        for (const auto& e : events) out.push_back(e.event);
        return out;
    }
    // The events of one kind.
    std::vector<TcpEvent> of(uint8_t kind) const {
        std::vector<TcpEvent> out;
        for (const auto& e : events)
            if (e.event == kind) out.push_back(e);
        return out;
    }
};

inline TcpCallbackLog& tcp_log() {
    static TcpCallbackLog log;
    return log;
}

inline uint8_t record_tcp_event(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    TcpEvent e;
    e.socket = socket;
    e.event = event;
    e.value = value;
    if (event == TCP_EVENT_DATA && pointer != nullptr)
        e.bytes.assign(pointer, pointer + value);
    else if (pointer != nullptr)
        e.bytes.assign(pointer, pointer + 4);
    if (const TcpControlBlock* block = tcp_block(socket)) e.state = block->state;
    tcp_log().events.push_back(e);
    return tcp_log().reaction ? tcp_log().reaction(e) : 0;
}

// --- The fixture -----------------------------------------------------------------------------

// Gives the parameter store the network record in use and the default application record (the
// login ADMIN and the build's default password) as the valid block, and loads them: the state a
// device that has saved its settings once starts from. Call from a fixture's SetUp (asserts).
inline void store_default_parameters() {
    Bytes net(NETWORK_PARAMETERS_SIZE);
    network_parameters_to_bytes(network_parameters, net.data());
    Bytes application(app_parameters_size());
    app_parameters_defaults(application.data());
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, net.data(), NETWORK_PARAMETERS_SIZE), 0);
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | APP_PARAMETERS_OFFSET, application.data(), app_parameters_size()), 0);
    ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    load_parameters(false);
}

class TcpDevice : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        if (announces_peer()) announce();
        tcp_log() = TcpCallbackLog{};
        // The tests open up to four sockets of their own beside the HTTP server's four: the FTP
        // server the application started gives its two back.
        if (!keeps_ftp_server()) ftp_stop();
    }
    virtual bool keeps_ftp_server() const { return false; }
    // The peer has asked for the device's address before the test (as a host does before its
    // first segment), so the device's answers to it go out at once; false for a fixture that
    // answers the device's own ARP requests instead.
    virtual bool announces_peer() const { return true; }

    int8_t get_socket(uint16_t idle_timeout = 120, uint8_t tos = 0) {
        return tcp_get_socket(tos, idle_timeout, record_tcp_event);
    }
    int8_t listen_socket(uint16_t port = kLocalPort, uint16_t idle_timeout = 120) {
        const int8_t s = get_socket(idle_timeout);
        EXPECT_GE(s, 0);
        EXPECT_EQ(tcp_listen(static_cast<uint8_t>(s), port, 0), s);
        return s;
    }
    // The block itself, for tests that set a timer or field as a stage of their case.
    TcpControlBlock& block(int8_t socket) { return *tcp_block_of(static_cast<uint8_t>(socket)); }

    // The peer (kPeerIp, kPeerMac) sends a segment; the device's answers are in sent_tcp().
    void peer(TcpFields f, const Bytes& data = {}, const Ipv4& from = kPeerIp, const Mac& mac = kPeerMac) {
        receive(ipv4_frame(kDeviceMac, mac, ip_fields(from), tcp_segment(from, kDeviceIp, f, data)));
    }
    void peer(uint8_t flags, uint32_t sequence, uint32_t acknowledgement, const Bytes& data = {},
              uint16_t source_port = kPeerPort, uint16_t window = 8192) {
        TcpFields f;
        f.flags = flags;
        f.sequence = sequence;
        f.acknowledgement = acknowledgement;
        f.source_port = source_port;
        f.window = window;
        peer(f, data);
    }
    static Ipv4Fields ip_fields(const Ipv4& from) {
        Ipv4Fields f;
        f.source = from;
        f.destination = kDeviceIp;
        f.protocol = kProtocolTcp;
        return f;
    }

    // The TCP segments sent since the last clear_sent, each checked for a valid checksum.
    std::vector<TcpView> sent_tcp() const {
        std::vector<TcpView> out;
        for (const Bytes& frame : device.sent())
            if (auto tcp = parse_tcp(frame)) {
                EXPECT_TRUE(tcp->checksum_ok) << "segment checksum";
                out.push_back(*tcp);
            }
        return out;
    }
    // Exactly one segment was sent since the last clear; it is returned and the record cleared.
    TcpView only_reply() {
        auto segments = sent_tcp();
        EXPECT_EQ(segments.size(), 1u) << "one segment sent";
        device.clear_sent();
        return segments.empty() ? TcpView{} : segments.front();
    }
    void expect_silence() {
        EXPECT_TRUE(sent_tcp().empty()) << "nothing sent, got " << sent_tcp().size() << " segment(s), first "
                                        << (sent_tcp().empty() ? "" : flag_text(sent_tcp()[0].flags));
        device.clear_sent();
    }

    // Ticks until the TCP task's poll timer has fired once (the poll runs in that tick).
    void poll(int count = 1) {
        for (int i = 0; i < count; ++i) {
            const TaskTimer* timer = tcp_timer();
            ASSERT_NE(timer, nullptr);
            ASSERT_TRUE(timer->active) << "the poll timer runs";
            const uint32_t expiry = timer->expiry;
            while (tick_count() < expiry) device.tick();
        }
    }
    // What each of `count` polls sent and raised, in order (index 0 is the first poll).
    struct PollRecord {
        std::vector<TcpView> segments;
        std::vector<TcpEvent> events;
    };
    std::vector<PollRecord> record_polls(int count) {
        std::vector<PollRecord> out;
        for (int i = 0; i < count; ++i) {
            device.clear_sent();
            const std::size_t first_event = tcp_log().events.size();
            poll();
            PollRecord r;
            r.segments = sent_tcp();
            const auto& all = tcp_log().events;
            r.events.assign(all.begin() + static_cast<std::ptrdiff_t>(first_event), all.end());
            out.push_back(r);
        }
        device.clear_sent();
        return out;
    }
    // The polls (counted from 1) that sent a segment with exactly these flags.
    static std::vector<int> polls_sending(const std::vector<PollRecord>& polls, uint8_t flags) {
        std::vector<int> at;
        for (std::size_t i = 0; i < polls.size(); ++i)
            for (const TcpView& s : polls[i].segments)
                if (s.flags == flags) at.push_back(static_cast<int>(i + 1));
        return at;
    }
    // The polls (counted from 1) that raised the event.
    static std::vector<int> polls_raising(const std::vector<PollRecord>& polls, uint8_t event) {
        std::vector<int> at;
        for (std::size_t i = 0; i < polls.size(); ++i)
            for (const TcpEvent& e : polls[i].events)
                if (e.event == event) at.push_back(static_cast<int>(i + 1));
        return at;
    }
    static std::size_t segment_count(const std::vector<PollRecord>& polls) {
        std::size_t n = 0;
        for (const auto& p : polls) n += p.segments.size();
        return n;
    }

    static const TaskTimer* tcp_timer() {
        for (const TaskTimer* t = timer_list(); t != nullptr && t->task != nullptr; ++t)
            if (t->task->name[0] == 'T') return t;
        return nullptr;
    }

    // Passive open on a listening socket: SYN from the peer, the device's SYN|ACK, the peer's
    // ACK. Returns the device's initial sequence number; afterwards the peer's next sequence is
    // kPeerIsn + 1 and the device's is the result + 1.
    uint32_t accept(int8_t socket, uint16_t peer_port = kPeerPort) {
        (void)socket;
        peer(TCP_SYN, kPeerIsn, 0, {}, peer_port);
        const TcpView syn_ack = only_reply();
        EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
        peer(TCP_ACK, kPeerIsn + 1, syn_ack.sequence + 1, {}, peer_port);
        expect_silence();
        return syn_ack.sequence;
    }
    // An established connection on a fresh listening socket: the socket, and the sequence
    // numbers of both sides.
    struct Connection {
        int8_t socket;
        uint32_t peer_next;    // the peer's next sequence number
        uint32_t device_next;  // the device's next sequence number
    };
    Connection establish(uint16_t idle_timeout = 120) {
        const int8_t s = listen_socket(kLocalPort, idle_timeout);
        const uint32_t isn = accept(s);
        EXPECT_EQ(block(s).state, TCP_ESTABLISHED);
        tcp_log().events.clear();
        return {s, kPeerIsn + 1, isn + 1};
    }

    // The application sends data on the socket (the 20 free header bytes first).
    uint16_t app_send(int8_t socket, const Bytes& data, uint8_t flags = TCP_PSH) {
        Bytes buffer(20, 0);
        buffer.insert(buffer.end(), data.begin(), data.end());
        return tcp_send(static_cast<uint8_t>(socket), buffer.data(), static_cast<uint16_t>(data.size()), flags);
    }
};

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace test
