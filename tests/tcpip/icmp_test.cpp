// ICMP on the whole firmware: echo requests answered in place, echo replies passed to the task
// that pinged, port-unreachable reports passed to the UDP socket they name, messages too short for
// their fields, and the pings and error messages the device sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tcpip/arp.h"
#include "tcpip/icmp.h"
#include "tcpip/ip.h"
#include "tcpip/udp.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

class Icmp : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        announce();  // the peer's datagrams are answered at once
    }
    // A datagram from the peer to the device carrying the ICMP message, with bytes after it
    // (Ethernet filling, or guard bytes) in the frame.
    static Bytes icmp_frame(const Bytes& message, const Bytes& after = {}) {
        Ipv4Fields f;
        f.source = kPeerIp;
        f.destination = kDeviceIp;
        Bytes frame = ipv4_frame(kDeviceMac, kPeerMac, f, message);
        frame.insert(frame.end(), after.begin(), after.end());
        return frame;
    }
};

TEST_F(Icmp, AnEchoRequestIsAnsweredWithItsOwnIdentifierSequenceAndData) {
    Bytes data(56);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
    const StatSnapshot before;
    receive(icmp_frame(icmp_echo_request(0xBEEF, 0x0102, data)));

    const std::vector<Ipv4View> replies = sent_ipv4();
    ASSERT_EQ(replies.size(), 1u);
    const Ipv4View& ip = replies[0];
    EXPECT_EQ(ip.protocol, kProtocolIcmp);
    EXPECT_EQ(ip.time_to_live, ICMP_TIME_TO_LIVE);
    EXPECT_EQ(ip.type_of_service, 0);
    EXPECT_EQ(ip.source, kDeviceIp);
    EXPECT_EQ(ip.destination, kPeerIp);
    EXPECT_EQ(ip.total_length, 20 + 64);
    EXPECT_TRUE(ip.checksum_ok);
    const IcmpView icmp = *parse_icmp(ip.payload);
    EXPECT_EQ(icmp.type, ICMP_ECHO_REPLY);
    EXPECT_EQ(icmp.code, 0);
    EXPECT_TRUE(icmp.checksum_ok);
    EXPECT_EQ(icmp.identifier, 0xBEEF);
    EXPECT_EQ(icmp.sequence, 0x0102);
    EXPECT_EQ(icmp.data, data);
    EXPECT_EQ(before.changes(),
              (StatChanges{{STAT_RX_TOTAL, 1}, {STAT_RX_ICMP, 1}, {STAT_TX_TOTAL, 1}, {STAT_TX_ICMP, 1}}));
}

TEST_F(Icmp, MessagesThatAreDropped) {
    Bytes bad_checksum = icmp_echo_request(1, 1, {1, 2, 3, 4});
    bad_checksum[3] ^= 0x01;
    // Four bytes whose sum is right: no room for identifier and sequence.
    const Bytes four_bytes = icmp_message(ICMP_ECHO_REQUEST, 0, 0, {});
    const Bytes short_request(four_bytes.begin(), four_bytes.begin() + 4);
    const Bytes unknown_type = icmp_message(13, 0, 0, Bytes(12, 0));  // timestamp request
    for (const Bytes& message : {bad_checksum, short_request, unknown_type}) {
        device.clear_sent();
        receive(icmp_frame(message));
        EXPECT_TRUE(device.sent().empty());
    }
}

TEST_F(Icmp, AnEchoReplyIsPassedToThePingingTask) {
    TaskMessages owner('S');
    receive(icmp_frame(icmp_message(ICMP_ECHO_REPLY, 0, ('S' << 24) | (9 << 8), Bytes(26, 'x'))));
    EXPECT_EQ(owner.messages(), (std::vector<Bytes>{{0, 0, 'S', 'i', 2, PING_RESULT, 9}}));
    EXPECT_TRUE(device.sent().empty());
}

TEST_F(Icmp, AnEchoReplyTooShortForItsIdentifierIsNotReadBeyondItsEnd) {
    // The four bytes after the message (in the frame, not in the datagram) look like an
    // identifier and sequence naming task S.
    TaskMessages owner('S');
    const Bytes four_bytes = icmp_message(ICMP_ECHO_REPLY, 0, 0, {});
    receive(icmp_frame(Bytes(four_bytes.begin(), four_bytes.begin() + 4), {'S', 0, 9, 0}));
    device.tick();
    EXPECT_TRUE(owner.messages().empty());
}

TEST_F(Icmp, PingsCarryTheOwnerAndReferenceAndTheAlphabet) {
    arp_learn(kPeerIp.data(), kPeerMac.data());
    EXPECT_GT(icmp_send_ping(kPeerIp.data(), 32, 'S', 5), 0);
    const std::vector<Ipv4View> sent = sent_ipv4();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].time_to_live, 32);
    EXPECT_EQ(sent[0].destination, kPeerIp);
    const IcmpView icmp = *parse_icmp(sent[0].payload);
    EXPECT_EQ(sent[0].payload.size(), ICMP_PING_SIZE);
    EXPECT_EQ(icmp.type, ICMP_ECHO_REQUEST);
    EXPECT_TRUE(icmp.checksum_ok);
    EXPECT_EQ(icmp.identifier, 'S' << 8);
    EXPECT_EQ(icmp.sequence, 5 << 8);
    EXPECT_EQ(std::string(icmp.data.begin(), icmp.data.end()), "abcdefghijklmnopqrstuvwxyz");

    // An unresolved destination: the owner hears from ARP later.
    EXPECT_EQ(static_cast<uint16_t>(icmp_send_ping(host_ip(1).data(), 32, 'S', 6)), IP_SEND_WAIT_FOR_ARP);
}

TEST_F(Icmp, AnErrorMessageGoesToTheSourceOfTheDatagramItQuotes) {
    arp_learn(kPeerIp.data(), kPeerMac.data());
    // Port unreachable quoting a datagram from the peer: IP header and the first 8 bytes.
    Ipv4Fields quoted;
    quoted.source = kPeerIp;
    quoted.destination = kDeviceIp;
    quoted.protocol = kProtocolUdp;
    const Bytes datagram = ipv4_packet(quoted, {0x30, 0x39, 0x00, 0x45, 0x00, 0x08, 0x00, 0x00});
    Bytes message = {ICMP_UNREACHABLE, ICMP_PORT_UNREACHABLE, 0xAA, 0xAA, 0, 0, 0, 0};  // checksum not yet filled
    message.insert(message.end(), datagram.begin(), datagram.end());
    EXPECT_NE(icmp_send_error(message.data(), static_cast<uint16_t>(message.size())), 0);
    const std::vector<Ipv4View> sent = sent_ipv4();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, kPeerIp);
    EXPECT_EQ(sent[0].protocol, kProtocolIcmp);
    EXPECT_EQ(sent[0].time_to_live, ICMP_TIME_TO_LIVE);
    const IcmpView icmp = *parse_icmp(sent[0].payload);
    EXPECT_EQ(icmp.type, ICMP_UNREACHABLE);
    EXPECT_EQ(icmp.code, ICMP_PORT_UNREACHABLE);
    EXPECT_TRUE(icmp.checksum_ok);
    EXPECT_EQ(sent[0].payload.size(), message.size());

    // Too short to name a destination: nothing is read beyond it and nothing is sent.
    device.clear_sent();
    EXPECT_EQ(icmp_send_error(message.data(), 23), 0);
    EXPECT_TRUE(device.sent().empty());
}

// The fault: every datagram to a closed port got its port-unreachable, so a million forged
// datagrams made a million errors towards their claimed sources. Ten datagrams to closed ports
// arrive every tick for six simulated seconds: the errors come as a burst, then at the bucket's
// rate in every second; after a quiet second the burst is there again.
TEST_F(Icmp, ErrorsAreRateLimitedPerSimulatedSecond) {
    Ipv4Fields f;
    f.source = kPeerIp;
    f.destination = kDeviceIp;
    f.protocol = kProtocolUdp;
    const Bytes closed_port = ipv4_frame(kDeviceMac, kPeerMac, f, {0x30, 0x39, 0x11, 0x5C, 0x00, 0x0C, 0x00, 0x00, 1, 2, 3, 4});
    auto errors_in = [&](int ticks, int per_tick) {
        device.clear_sent();
        for (int t = 0; t < ticks; ++t) {
            for (int i = 0; i < per_tick; ++i) receive(closed_port);
            device.tick();
        }
        int errors = 0;
        for (const Ipv4View& ip : sent_ipv4()) {
            const auto icmp = parse_icmp(ip.payload);
            if (ip.protocol == kProtocolIcmp && icmp && icmp->type == ICMP_UNREACHABLE) ++errors;
        }
        return errors;
    };
    constexpr int kTicksPerSecond = 20;
    constexpr int kPerSecond = kTicksPerSecond / ICMP_ERROR_TICKS_PER_TOKEN;
    const int first = errors_in(kTicksPerSecond, 10);
    EXPECT_GE(first, ICMP_ERROR_BURST);
    EXPECT_LE(first, ICMP_ERROR_BURST + kPerSecond) << "the burst and one second's tokens";
    for (int second = 2; second <= 6; ++second) EXPECT_EQ(errors_in(kTicksPerSecond, 10), kPerSecond) << "second " << second;

    EXPECT_EQ(errors_in(kTicksPerSecond, 0), 0);  // a quiet second refills the bucket
    EXPECT_EQ(errors_in(1, 10), ICMP_ERROR_BURST);
}

// What a UDP socket's callback was told about unreachable ports.
struct Unreachable {
    uint8_t socket;
    Ipv4 address;
    uint16_t remote_port;
    bool operator==(const Unreachable&) const = default;
};
std::vector<Unreachable>& unreachable_reports() {
    static std::vector<Unreachable> reports;
    return reports;
}
int record_udp_event(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t*, uint16_t) {
    if (event == UDP_EVENT_PORT_UNREACHABLE)
        unreachable_reports().push_back({socket, {address[0], address[1], address[2], address[3]}, port});
    return 0;
}

TEST_F(Icmp, PortUnreachableReachesTheSocketAndIsNeverReadBeyondTheMessage) {
    const int8_t socket = udp_get_socket(0, record_udp_event, 0);
    ASSERT_GE(socket, 0);
    ASSERT_EQ(udp_bind(static_cast<uint8_t>(socket), 5000), socket);
    const Bytes ports{0x13, 0x88, 0x00, 0x35};  // from 5000 to 53

    // The quoted datagram the device once sent: its IP header (IHL from the options), the UDP
    // header's first `udp_bytes` bytes.
    auto report = [&](uint8_t code, uint8_t protocol, const Bytes& options, std::size_t udp_bytes,
                      std::optional<uint8_t> ihl = std::nullopt) {
        Ipv4Fields quoted;
        quoted.source = kDeviceIp;
        quoted.destination = kPeerIp;
        quoted.protocol = protocol;
        quoted.options = options;
        quoted.ihl = ihl;
        Bytes udp = ports;
        udp.insert(udp.end(), {0x00, 0x10, 0x00, 0x00});
        udp.resize(udp_bytes);
        return icmp_message(ICMP_UNREACHABLE, code, 0, ipv4_packet(quoted, udp));
    };
    auto cut = [](Bytes message, std::size_t length) {
        message.resize(length);
        return message;
    };
    struct Case {
        std::string what;
        Bytes message;
        bool reported;
    };
    const Case cases[] = {
        {"a whole report", report(3, kProtocolUdp, {}, 8), true},
        {"the first four UDP bytes are enough", report(3, kProtocolUdp, {}, 4), true},
        {"options before the UDP header", report(3, kProtocolUdp, {1, 1, 1, 0}, 4), true},
        {"the message ends inside the ports", report(3, kProtocolUdp, {}, 3), false},
        {"the message ends inside the quoted options", report(3, kProtocolUdp, {}, 4, 15), false},
        {"a quoted header length below 20", report(3, kProtocolUdp, {}, 8, 3), false},
        {"a quoted TCP segment", report(3, kProtocolTcp, {}, 8), false},
        {"host unreachable", report(1, kProtocolUdp, {}, 8), false},
        {"too short for the quoted header", cut(report(3, kProtocolUdp, {}, 8), 8 + 19), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unreachable_reports().clear();
        // Behind the datagram the frame holds the ports once more, where a read past the
        // message's end would find them.
        Bytes message = c.message;
        message[2] = message[3] = 0;  // cut messages need their checksum again
        const uint16_t sum = internet_checksum(message);
        message[2] = static_cast<uint8_t>(sum >> 8);
        message[3] = static_cast<uint8_t>(sum);
        Bytes guard = ports;
        guard.insert(guard.end(), ports.begin(), ports.end());
        receive(icmp_frame(message, guard));
        if (c.reported) {
            EXPECT_EQ(unreachable_reports(), (std::vector<Unreachable>{{static_cast<uint8_t>(socket), kDeviceIp, 53}}));
        } else {
            EXPECT_TRUE(unreachable_reports().empty());
        }
    }
}

}  // namespace
}  // namespace test
