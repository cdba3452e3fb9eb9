// IP on the whole firmware: the reception checks (each one shown by whether an echo request in
// the datagram is answered), which destinations are for this device and how they are counted,
// the identification of sent datagrams, the headers ip_send builds, and the checksum.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tcpip/arp.h"
#include "tcpip/icmp.h"
#include "tcpip/ip.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

// Twelve bytes, so the echo datagram built from them is 20 + 8 + 12 = 40 bytes long. The length
// cases below are computed from this size, and a reply has to bring exactly these bytes back.
const Bytes kEchoData{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};

class Ip : public NetworkDevice {
  protected:
    void SetUp() override {
        // The base SetUp has to come first: it starts the device and ticks until the interface is
        // open, and announce() injects a frame that the controller must accept. announce() also
        // clears the ARP reply, so a test begins with no sent frames.
        NetworkDevice::SetUp();
        announce();  // the peer's datagrams are answered at once
    }
    // An echo request from the peer to the device whose header and frame the test changes.
    static Bytes echo_frame(const std::function<void(Ipv4Fields&)>& change_header, const Bytes& data = kEchoData) {
        Ipv4Fields f;
        f.source = kPeerIp;
        f.destination = kDeviceIp;
        // Runs after the addresses are set, so a test may override them too, and before the frame
        // is built, so the change ends up in its bytes.
        change_header(f);
        return ipv4_frame(kDeviceMac, kPeerMac, f, icmp_echo_request(0x0101, 7, data));
    }
};

// Each case departs from a valid echo request in one respect, so the presence or absence of a
// reply shows how that one check decides.
TEST_F(Ip, ReceptionChecks) {
    auto no_change = [](Ipv4Fields&) {};
    struct Case {
        std::string what;
        Bytes frame;
        bool answered;
    };
    Bytes padded = echo_frame(no_change);
    padded.insert(padded.end(), 18, 0xEE);  // Ethernet filling behind the datagram
    // Only the IHL field is raised, no options are added. The header then claims 15 * 4 = 60
    // bytes, which with the 14 of Ethernet needs a 74-byte frame. The assertion below keeps the
    // frame shorter than that, otherwise the case would no longer test a header running past the
    // frame's end.
    Bytes ihl15_short = echo_frame([](Ipv4Fields& f) { f.ihl = 15; });
    ASSERT_LT(ihl15_short.size(), 74u);
    Bytes truncated = echo_frame(no_change);
    // The Ethernet header and one byte less than the smallest IP header of 20 bytes.
    truncated.resize(14 + 19);
    // The claimed total length of 41 is one byte more than the 40 present, and 16 is less than the
    // 20-byte header. Options count in words of four bytes: 4 bytes give IHL 6, and 40 bytes give
    // 15, the largest value the field can hold.
    const Case cases[] = {
        {"a plain datagram", echo_frame(no_change), true},
        {"version 6", echo_frame([](Ipv4Fields& f) { f.version = 6; }), false},
        {"IHL 4", echo_frame([](Ipv4Fields& f) { f.ihl = 4; }), false},
        {"IHL 15 in a frame shorter than 74 bytes", ihl15_short, false},
        {"IHL 6: four option bytes skipped", echo_frame([](Ipv4Fields& f) { f.options = {1, 1, 1, 0}; }), true},
        {"IHL 15: forty option bytes skipped", echo_frame([](Ipv4Fields& f) { f.options = Bytes(40, 1); }), true},
        {"total length beyond the frame",
         echo_frame([](Ipv4Fields& f) { f.total_length = static_cast<uint16_t>(20 + 8 + kEchoData.size() + 1); }), false},
        {"total length shorter than the header", echo_frame([](Ipv4Fields& f) { f.total_length = 16; }), false},
        {"a frame longer than the datagram", padded, true},
        {"a wrong header checksum", echo_frame([](Ipv4Fields& f) { f.corrupt_checksum = true; }), false},
        {"Don't Fragment set: a whole datagram", echo_frame([](Ipv4Fields& f) { f.flags_fragment = 0x4000; }), true},
        {"a frame shorter than an IP header", truncated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clear_sent();
        receive(c.frame);
        const std::vector<Ipv4View> replies = sent_ipv4();
        // An assertion rather than an expectation, because replies[0] is read below and must exist
        // when the case is an answered one.
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        // The payload was found behind the options, and the filling was not taken as data.
        auto icmp = parse_icmp(replies[0].payload);
        ASSERT_TRUE(icmp.has_value());
        EXPECT_EQ(icmp->type, 0);
        EXPECT_EQ(icmp->data, kEchoData);
        EXPECT_TRUE(icmp->checksum_ok);
    }
}

// The fault: only More Fragments was looked at, so a last fragment (an offset, More Fragments
// clear) was taken as a whole datagram and an echo request in it was answered. Without
// reassembly every fragment is dropped; each of these carries a whole, valid echo request.
TEST_F(Ip, NoFragmentIsAnswered) {
    struct Case {
        const char* what;
        // The upper three bits are flags (0x4000 Don't Fragment, 0x2000 More Fragments), the lower
        // 13 the offset in units of 8 bytes: 0x0010 is byte 128, 0x1FFF is byte 65528. A datagram
        // is whole only when both More Fragments and the offset are zero.
        uint16_t flags_fragment;
    };
    const Case cases[] = {
        {"a first fragment", 0x2000},
        {"a middle fragment", 0x2000 | 0x0010},
        {"a last fragment", 0x0010},
        {"a last fragment at offset 8 bytes", 0x0001},
        {"a last fragment at the largest offset", 0x1FFF},
        {"a last fragment with Don't Fragment set as well", 0x4000 | 0x0010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clear_sent();
        receive(echo_frame([&](Ipv4Fields& f) { f.flags_fragment = c.flags_fragment; }));
        EXPECT_TRUE(device.sent().empty());
    }
    // Shows that the silence above came from the fragment field and not from a device that had
    // stopped answering.
    receive(echo_frame([](Ipv4Fields&) {}));
    EXPECT_EQ(sent_ipv4().size(), 1u) << "an unfragmented echo request is still answered";
}

TEST_F(Ip, DestinationsForThisDeviceAndForOthers) {
    // Inside the device's subnet, but neither its own address nor a broadcast address.
    const Ipv4 other{192, 168, 0, 77};
    Bytes udp_for_other;
    {
        Ipv4Fields f;
        f.source = kPeerIp;
        f.destination = other;
        f.protocol = kProtocolUdp;
        // The payload is a UDP header from port 4096 to port 53 with length 12, which is 8 header
        // bytes and 4 of data. A checksum of 0 means that none was computed.
        udp_for_other = ipv4_frame(kDeviceMac, kPeerMac, f, Bytes{0x10, 0x00, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 1, 2, 3, 4});
    }
    auto datagram = [](uint8_t protocol) {
        Ipv4Fields f;
        f.source = kPeerIp;
        f.destination = kDeviceIp;
        f.protocol = protocol;
        return ipv4_frame(kDeviceMac, kPeerMac, f, Bytes(8, 0));
    };
    struct Case {
        std::string what;
        Bytes frame;
        bool answered;
        // The one reception counter expected to move besides STAT_RX_TOTAL; unanswered datagrams
        // are counted as well.
        uint8_t counter;
    };
    // Protocol 129 is 0x81, the value eth_count_rx_datagram takes for ICMP meant for another host
    // (1 with bit 7 set). A protocol number that arrives with that bit already set must not be
    // mistaken for this mark, so it belongs under STAT_RX_OTHER_PROTOCOL.
    const Case cases[] = {
        {"the own address", ping(kPeerMac, kPeerIp, kDeviceIp), true, STAT_RX_ICMP},
        {"the subnet's broadcast", ping(kPeerMac, kPeerIp, kSubnetBroadcast, 1, kBroadcastMac), true, STAT_RX_ICMP},
        {"the limited broadcast", ping(kPeerMac, kPeerIp, kLimitedBroadcast, 1, kBroadcastMac), true, STAT_RX_ICMP},
        {"another host's address sent to this MAC", ping(kPeerMac, kPeerIp, other), true, STAT_RX_ICMP_OTHER},
        {"another host's address in a broadcast frame", ping(kPeerMac, kPeerIp, other, 1, kBroadcastMac), false,
         STAT_RX_ICMP_OTHER},
        {"UDP for another host sent to this MAC", udp_for_other, false, STAT_RX_UDP_OTHER},
        {"IGMP for this device", datagram(2), false, STAT_RX_OTHER_PROTOCOL},
        {"protocol 129 (bit 7 set) for this device", datagram(129), false, STAT_RX_OTHER_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clear_sent();
        // The constructor reads the counters, so the snapshot has to exist before the frame is
        // received.
        const StatSnapshot before;
        receive(c.frame);
        const std::vector<Ipv4View> replies = sent_ipv4();
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        // changes() lists every counter that moved, so comparing whole maps also fails when a
        // counter not named here has changed.
        StatChanges expected{{STAT_RX_TOTAL, 1}, {c.counter, 1}};
        if (c.answered) {
            expected.insert({{STAT_TX_TOTAL, 1}, {STAT_TX_ICMP, 1}});
            EXPECT_EQ(replies[0].source, kDeviceIp) << "answered from the own address";
            EXPECT_EQ(replies[0].destination, kPeerIp);
            EXPECT_EQ(parse_ethernet(device.sent()[0])->destination, kPeerMac) << "to the MAC that ARP taught";
        }
        EXPECT_EQ(before.changes(), expected);
    }
}

TEST_F(Ip, IdentificationCountsEveryDatagramFromZero) {
    // Reading the number does not use it up: the first reply below still carries 0.
    EXPECT_EQ(ip_next_identification(), 0);
    receive(ping(kPeerMac, kPeerIp, kDeviceIp, 1));
    receive(arp_request(kPeerMac, kPeerIp, kDeviceIp));  // ARP frames carry none
    receive(ping(kPeerMac, kPeerIp, kDeviceIp, 2));
    const uint8_t udp[8] = {0, 68, 0, 67, 0, 8, 0, 0};
    ip_send(kPeerIp.data(), kProtocolUdp, 0, 128, udp, sizeof(udp), 0, 0);
    std::vector<uint16_t> identifications;
    // The ARP reply is among the sent frames too, but sent_ipv4() leaves it out. What remains is
    // the two echo replies and the datagram from ip_send, in sending order.
    for (const Ipv4View& ip : sent_ipv4()) identifications.push_back(ip.identification);
    EXPECT_EQ(identifications, (std::vector<uint16_t>{0, 1, 2}));
}

TEST_F(Ip, SendBuildsTheHeadersInFrontOfThePayload) {
    arp_learn(kPeerIp.data(), kPeerMac.data());
    // Ten bytes make a frame of 14 + 20 + 10 = 44, below the Ethernet minimum of 60 without the
    // frame check sequence, so 16 bytes of filling are needed. The IP total length stays 30 and
    // does not include them.
    const Bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const StatSnapshot before;
    EXPECT_NE(ip_send(kPeerIp.data(), kProtocolUdp, 0x10, 99, payload.data(), static_cast<uint16_t>(payload.size()), 'S', 3), 0);
    ASSERT_EQ(device.sent().size(), 1u);
    const Bytes& frame = device.sent()[0];
    EXPECT_EQ(frame.size(), 60u);
    const EthernetView eth = *parse_ethernet(frame);
    EXPECT_EQ(eth.destination, kPeerMac);
    EXPECT_EQ(eth.source, kDeviceMac);
    EXPECT_EQ(eth.type, kEtherTypeIpv4);
    const Ipv4View ip = *parse_ipv4(frame);
    // Version 4 and a header of five 32-bit words, hence no options.
    EXPECT_EQ(frame[14], 0x45);
    EXPECT_EQ(ip.type_of_service, 0x10);
    EXPECT_EQ(ip.total_length, 30);
    EXPECT_EQ(ip.flags_fragment, 0) << "Don't Fragment is not set";
    EXPECT_EQ(ip.time_to_live, 99);
    EXPECT_EQ(ip.protocol, kProtocolUdp);
    EXPECT_TRUE(ip.checksum_ok);
    EXPECT_EQ(ip.source, kDeviceIp);
    EXPECT_EQ(ip.destination, kPeerIp);
    EXPECT_EQ(ip.payload, payload);
    EXPECT_EQ(Bytes(frame.begin() + 44, frame.end()), Bytes(16, 0)) << "filled with zeros to 60 bytes";
    EXPECT_EQ(before.changes(), (StatChanges{{STAT_TX_TOTAL, 1}, {STAT_TX_UDP, 1}}));
}

TEST_F(Ip, SendWaitsForArpAndRefusesWhatCannotFit) {
    // The buffer must cover the longest length passed below, IP_MAX_PAYLOAD + 1.
    const Bytes payload(1502, 0xA5);
    const Ipv4 host = host_ip(1);  // not announced
    EXPECT_EQ(ip_send(host.data(), kProtocolUdp, 0, 128, payload.data(), 100, 'S', 1), IP_SEND_WAIT_FOR_ARP);
    ASSERT_EQ(device.sent().size(), 1u);
    EXPECT_TRUE(parse_arp(device.sent()[0]).has_value()) << "only the ARP request went out";

    // With the MAC address known, the next call cannot end in waiting for ARP, so its 0 is due to
    // the length alone. The ARP request is cleared so that an empty list proves nothing was sent.
    arp_learn(host.data(), host_mac(1).data());
    device.clear_sent();
    EXPECT_EQ(ip_send(host.data(), kProtocolUdp, 0, 128, payload.data(), IP_MAX_PAYLOAD + 1, 0, 0), 0);
    EXPECT_TRUE(device.sent().empty()) << "no frame of headers alone";

    EXPECT_NE(ip_send(host.data(), kProtocolUdp, 0, 128, payload.data(), IP_MAX_PAYLOAD, 0, 0), 0);
    ASSERT_EQ(device.sent().size(), 1u);
    const Ipv4View ip = *parse_ipv4(device.sent()[0]);
    EXPECT_EQ(ip.total_length, IP_MAX_PAYLOAD + 20);
    EXPECT_EQ(ip.payload, Bytes(IP_MAX_PAYLOAD, 0xA5)) << "the largest payload goes out whole";
}

TEST(IpChecksum, SumsWordsWithEndAroundCarry) {
    // 0x0102 + 0x0300 = 0x0402.
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ip_checksum(0, odd, 3), 0x0402) << "an odd last byte is a word's high half";
    // 0xFFFF + 0x0002 = 0x10001; the carry is added back at the low end, which gives 0x0002.
    const uint8_t carry[] = {0xFF, 0xFF, 0x00, 0x02};
    EXPECT_EQ(ip_checksum(0, carry, 4), 0x0002);
    EXPECT_EQ(ip_checksum(0, odd, 0), 0x0000);
    // Pieces chained through the start value give the sum of the whole.
    const Bytes whole{0x45, 0x00, 0x00, 0x54, 0xAB, 0xCD, 0x40, 0x00, 0x40, 0x01, 0xC0, 0xA8, 0x00, 0x0A};
    // The first piece has an even length, so the second one starts on a word boundary. After an
    // odd length its bytes would fall into the wrong halves of their words.
    const uint16_t first = ip_checksum(0, whole.data(), 6);
    EXPECT_EQ(ip_checksum(first, whole.data() + 6, 8), ip_checksum(0, whole.data(), 14));
    // ip_checksum returns the plain sum, while the value stored in a header is its complement. The
    // cast is needed because ~ works on an int and would leave the upper bits set.
    EXPECT_EQ(static_cast<uint16_t>(~ip_checksum(0, whole.data(), 14)), internet_checksum(whole));
}

TEST(IpChecksum, EveryLengthAndStartGiveTheSumOfSixteenBitWords) {
    // The sum taken one 16-bit word at a time, folded as often as it carries.
    const auto word_sum = [](uint16_t start, const Bytes& bytes, std::size_t length) {
        // 32 bits are enough to fold only at the end: 1507 bytes are 754 words, whose sum stays
        // below 50 million.
        uint32_t sum = start;
        for (std::size_t i = 0; i < length; ++i) sum += (i % 2 == 0) ? (bytes[i] << 8) : bytes[i];
        while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(sum);
    };
    struct Case {
        const char* what;
        uint8_t first, step;  // byte i is first + i * step
    };
    // Counting bytes make high and low halves differ, so swapped halves show up. All ones carry
    // the most. All zeros must return the start value unchanged, 0xFFFF included, although that
    // also stands for zero in ones' complement.
    const Case cases[] = {{"counting bytes", 0x01, 0x25}, {"all ones", 0xFF, 0x00}, {"all zeros", 0x00, 0x00}};
    for (const Case& c : cases) {
        Bytes bytes(1500 + 7);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(c.first + i * c.step);
        for (const uint16_t start : {0x0000, 0x0001, 0xFFFE, 0xFFFF}) {
            // Every length from 0 to 24 is tried, then 121, 218 and so on up to 1479. The step of
            // 97 is odd, so even and odd lengths alternate among the long ones too.
            for (std::size_t length = 0; length <= bytes.size(); length += (length < 24 ? 1 : 97)) {
                EXPECT_EQ(ip_checksum(start, bytes.data(), static_cast<uint16_t>(length)), word_sum(start, bytes, length))
                    << c.what << ", start " << start << ", length " << length;
            }
        }
    }
}

}  // namespace
}  // namespace test
