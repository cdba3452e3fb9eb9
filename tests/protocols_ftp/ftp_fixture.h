// FTP device tests: a device whose application has started the FTP server with the default
// login, and TCP connections from the subnet peer built here: the control connection to port
// 21, passive data connections to the announced port and active ones accepted from port 20.
// Every segment the device sends is handed to the connection it belongs to, so a test can
// drive the control and the data connection side by side and see what went where.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "protocols/ftp_server.h"
#include "tests/support/stored_files.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Bytes that differ from file to file.
inline Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed * 71) ^ (i >> 8));
    return out;
}

class FtpDevice : public TcpDevice {
  protected:
    // One TCP connection of the peer. The device's segments to it are collected by pump().
    struct Connection {
        uint16_t peer_port = 0;
        uint16_t device_port = 0;
        uint32_t next = 0;      // our next sequence number
        uint32_t expected = 0;  // the device's next sequence number
        uint16_t window = 8192;
        Bytes stream;           // data received in order
        std::vector<TcpView> segments;       // everything the device sent here
        std::vector<TcpView> data_segments;  // the ones carrying data, as sent
        bool fin = false;
        bool reset = false;
        bool syn_ack = false;
        int lose_index = -1;  // the data segment (by its index in data_segments) that is lost
    };

    void SetUp() override {
        TcpDevice::SetUp();
        // The default application record (the login ADMIN and the build's default password).
        ASSERT_NO_FATAL_FAILURE(store_default_parameters());
        ASSERT_TRUE(ftp_running()) << "the application started the FTP server";
    }
    void TearDown() override { connections_.clear(); }
    bool keeps_ftp_server() const override { return true; }

    // Hands every segment the device sent since the last call to its connection.
    void pump() {
        for (const TcpView& s : sent_tcp()) {
            if (s.flags == TCP_SYN) syn_segments_.push_back(s);  // an active open, for accept_active
            for (Connection* c : connections_) {
                if (s.destination_port != c->peer_port || s.source_port != c->device_port) continue;
                c->segments.push_back(s);
                if (s.flags & TCP_RST) c->reset = true;
                if ((s.flags & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) {
                    c->syn_ack = true;
                    c->expected = s.sequence + 1;
                }
                if (!s.data.empty() && !(s.flags & TCP_SYN)) {
                    c->data_segments.push_back(s);
                    if (static_cast<int>(c->data_segments.size()) - 1 == c->lose_index) continue;  // lost
                    if (s.sequence == c->expected) {
                        c->stream.insert(c->stream.end(), s.data.begin(), s.data.end());
                        c->expected += static_cast<uint32_t>(s.data.size());
                    }
                }
                if ((s.flags & TCP_FIN) && s.sequence + s.data.size() == c->expected) {
                    c->fin = true;
                    ++c->expected;
                }
            }
        }
        device.clear_sent();
    }

    void send(Connection& c, uint8_t flags, const Bytes& data = {}, const Ipv4& from = kPeerIp) {
        TcpFields f;
        f.source_port = c.peer_port;
        f.destination_port = c.device_port;
        f.sequence = c.next;
        f.acknowledgement = c.expected;
        f.flags = flags;
        f.window = c.window;
        // The MSS option, 1460 as clients on Ethernet announce unless a test sets another.
        if (flags & TCP_SYN) f.options = {2, 4, static_cast<uint8_t>(mss_ >> 8), static_cast<uint8_t>(mss_)};
        peer(f, data, from);
        c.next += static_cast<uint32_t>(data.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
        pump();
    }
    void ack(Connection& c) { send(c, TCP_ACK); }

    // Opens a connection to the device's port (the peer's SYN, the device's SYN|ACK, our ACK).
    // `accepted` says whether the device took it.
    Connection& open(uint16_t device_port, uint16_t peer_port, const Ipv4& from = kPeerIp) {
        owned_.push_back(std::make_unique<Connection>());
        Connection& c = *owned_.back();
        c.peer_port = peer_port;
        c.device_port = device_port;
        c.next = 5000;
        connections_.push_back(&c);
        send(c, TCP_SYN, {}, from);
        if (c.syn_ack) send(c, TCP_ACK, {}, from);
        return c;
    }

    // Accepts the device's active open from port 20 to `peer_port`: its SYN is answered with
    // SYN|ACK, and the device's ACK establishes the connection.
    Connection& accept_active(uint16_t peer_port) {
        owned_.push_back(std::make_unique<Connection>());
        Connection& c = *owned_.back();
        c.peer_port = peer_port;
        c.device_port = FTP_DATA_PORT;
        for (const TcpView& s : syn_segments_)
            if (s.destination_port == peer_port && s.source_port == FTP_DATA_PORT) c.expected = s.sequence + 1;
        EXPECT_NE(c.expected, 0u) << "the device sent a SYN from port 20 to port " << peer_port;
        c.next = 9000;
        connections_.push_back(&c);
        send(c, TCP_SYN | TCP_ACK);
        return c;
    }

    // The control connection, logged in.
    Connection& login() {
        Connection& control = open(FTP_CONTROL_PORT, 41000);
        EXPECT_EQ(as_text(control.stream), "220 Welcome SAM7X FTP.\r\n");
        command(control, "USER ADMIN");
        EXPECT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        return control;
    }

    // Sends a command line and acknowledges what comes; returns the control text that came.
    std::string command(Connection& control, const std::string& line) {
        const std::size_t before = control.stream.size();
        send(control, TCP_ACK | TCP_PSH, as_bytes(line + "\r\n"));
        ack(control);
        return as_text(control.stream).substr(before);
    }
    // PASV: the port of the reply.
    uint16_t passive(Connection& control) {
        const std::string text = command(control, "PASV");
        unsigned a, b, c, d, high, low;
        EXPECT_EQ(std::sscanf(text.c_str(), "227 PASV MODE (%u,%u,%u,%u,%u,%u).", &a, &b, &c, &d, &high, &low), 6)
            << text;
        return static_cast<uint16_t>(high * 256 + low);
    }
    // PASV and the data connection to the announced port.
    Connection& passive_data(Connection& control, uint16_t peer_port = 42000) {
        return open(passive(control), peer_port);
    }

    // Acknowledges the data connection's frames until the device closes it, then closes our side.
    Bytes fetch(Connection& data, int rounds = 100) {
        for (int i = 0; i < rounds && !data.fin && !data.reset; ++i) {
            const uint32_t before = data.expected;
            ack(data);
            if (data.expected == before && !data.fin) break;
        }
        EXPECT_TRUE(data.fin) << "the device closed the data connection";
        if (data.fin) send(data, TCP_ACK | TCP_FIN);
        return data.stream;
    }
    // Sends a file's bytes on the data connection in segments of 1000 and closes it.
    void upload(Connection& data, const Bytes& content) {
        for (std::size_t at = 0; at < content.size(); at += 1000) {
            const auto end = std::min(content.size(), at + 1000);
            send(data, TCP_ACK | TCP_PSH, Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                                content.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        send(data, TCP_ACK | TCP_FIN);
        ack(data);  // acknowledges the device's FIN
    }

    // The content of the file named by `name`'s first character, read from flash.
    static Bytes stored(const char* name) { return stored_file(*name); }
    static void store(char name, const Bytes& content, uint8_t type) { ASSERT_TRUE(store_file(name, content, type)) << "the file system took all of the file"; }

    uint16_t mss_ = 1460;  // announced in the SYNs of the peer's connections
    std::vector<std::unique_ptr<Connection>> owned_;
    std::vector<Connection*> connections_;
    std::vector<TcpView> syn_segments_;
};

}  // namespace test
