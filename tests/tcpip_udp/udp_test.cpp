// UDP on the whole firmware: the socket table, reception to the callback, ICMP port unreachable
// for unbound ports (not for broadcasts), datagrams whose lengths do not fit, the checksum
// options, sending, and port-unreachable reports passed back to the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tcpip/udp.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

// Datagram defaults to this destination port and bound() binds it by default, so a test that
// overrides neither gets its datagram delivered. The tests use 4999 where no socket may be
// listening.
constexpr uint16_t kBoundPort = 5000;
constexpr uint16_t kRemotePort = 1234;

// Reads two bytes in network order: 0x13 0x88 gives 5000. Nothing checks the range, so the caller
// has to know that b holds at least at + 2 bytes.
uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
void set_be16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The UDP checksum field for the datagram (its own checksum field taken as 0).
uint16_t udp_checksum(const Ipv4& source, const Ipv4& destination, Bytes datagram) {
    // The datagram came by value, so clearing the field here leaves the caller's bytes alone. That
    // lets a test pass a captured payload, checksum included, and compare the result with the
    // field it carries.
    set_be16(datagram, 6, 0);
    // The sum runs over the pseudo header first: both addresses, a zero byte, protocol 17 and the
    // UDP length. The length comes from the real size of the datagram, not from its length field,
    // so the two differ when a test overrides that field.
    Bytes all(source.begin(), source.end());
    all.insert(all.end(), destination.begin(), destination.end());
    all.push_back(0);
    all.push_back(17);
    all.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    all.push_back(static_cast<uint8_t>(datagram.size()));
    all.insert(all.end(), datagram.begin(), datagram.end());
    return internet_checksum(all);
}

// How udp_bytes fills the checksum field: the right value, 0 (which in UDP over IPv4 means that no
// checksum was computed), or a value that does not match.
enum class Sum { Correct, Zero, Wrong };

// Built from a string, not a braced list, whose copy gcc 12 warns about (falsely) in optimized builds.
Bytes hello() {
    const std::string text = "hello";
    return Bytes(text.begin(), text.end());
}

// The default members describe a valid datagram from the peer to the device's bound port, so each
// test states only what it changes. The addresses serve both the IP header and the UDP pseudo
// header.
struct Datagram {
    Ipv4 source = kPeerIp;
    Ipv4 destination = kDeviceIp;
    uint16_t source_port = kRemotePort;
    uint16_t destination_port = kBoundPort;
    Bytes data = hello();
    std::optional<uint16_t> length;  // overrides the UDP length field
    Sum sum = Sum::Correct;
    Bytes ip_options;
};

// Lays out header and data, then computes the checksum last because it covers the ports and the
// length field. With the default data the length field is 8 + 5 = 13, unless the test overrides
// it.
Bytes udp_bytes(const Datagram& d) {
    Bytes out(8, 0);
    out.reserve(8 + d.data.size());
    set_be16(out, 0, d.source_port);
    set_be16(out, 2, d.destination_port);
    set_be16(out, 4, d.length.value_or(static_cast<uint16_t>(8 + d.data.size())));
    out.insert(out.end(), d.data.begin(), d.data.end());
    if (d.sum != Sum::Zero) {
        uint16_t c = udp_checksum(d.source, d.destination, out);
        // A computed 0 would read as "no checksum" on the wire, so it is replaced by 0xFFFF, the
        // other representation of zero in ones' complement arithmetic.
        if (c == 0) c = 0xFFFF;
        // The XOR flips the lowest bit of both bytes, so 0xFFFF becomes 0xFEFE.
        set_be16(out, 6, d.sum == Sum::Wrong ? static_cast<uint16_t>(c ^ 0x0101) : c);
    }
    return out;
}

Bytes udp_frame(const Datagram& d) {
    Ipv4Fields f;
    f.source = d.source;
    f.destination = d.destination;
    f.protocol = kProtocolUdp;
    f.options = d.ip_options;
    return ipv4_frame(kDeviceMac, kPeerMac, f, udp_bytes(d));
}

// One callback invocation, with address and data copied so that they can be checked after the
// callback has returned. has_data records whether the data pointer was non-null, which an empty
// data vector alone could not tell.
struct UdpEvent {
    uint8_t socket, event;
    Ipv4 address;
    uint16_t port;
    bool has_data;
    Bytes data;
};

struct UdpLog {
    std::vector<UdpEvent> events;
    // Runs inside the callback and gets the original data pointer besides the copied event, so a
    // test can modify the buffer in place and send from it.
    std::function<void(const UdpEvent&, uint8_t* data, uint16_t length)> reaction;
};
// record_udp is a plain function with no pointer to the fixture, so it reaches the log through
// this one static object. It outlives each test, which is why SetUp replaces it.
UdpLog& udp_log() {
    static UdpLog log;
    return log;
}

// The callback given to every socket that these tests open. It reads exactly four address bytes,
// and a null data pointer must come with length 0.
int record_udp(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data, uint16_t length) {
    UdpEvent e{socket, event, {}, port, data != nullptr, {}};
    std::copy(address, address + 4, e.address.begin());
    if (data != nullptr) {
        e.data.assign(data, data + length);
    } else {
        EXPECT_EQ(length, 0);
    }
    // The event is logged before the reaction runs, so an event raised from within the reaction
    // would be logged after it. The reaction gets the local e, which stays valid even if the
    // vector grows.
    udp_log().events.push_back(e);
    if (udp_log().reaction) udp_log().reaction(e, data, length);
    return 0;
}

class Udp : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        // Drops the events and also the reaction of the previous test, whose captures would
        // otherwise live on into this one.
        udp_log() = UdpLog{};
        // The peer announces itself, so its address is resolved for sending.
        receive(arp_request(kPeerMac, kPeerIp, {192, 168, 0, 250}));
        // Forgets whatever the ARP request made the device send, so the tests start with an empty
        // list of sent frames.
        device.clear_sent();
    }
    // The transmission was started (not refused, not waiting for ARP).
    static void expect_started(uint16_t result) {
        EXPECT_NE(result, 0);
        EXPECT_NE(result, 0xFFFF);
    }
    // Opens a socket on record_udp and binds it. udp_bind returns the socket number on success,
    // hence the comparison with s. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    int8_t bound(uint8_t options = 0, uint16_t port = kBoundPort) {
        const int8_t s = udp_get_socket(0, record_udp, options);
        EXPECT_GE(s, 0);
        EXPECT_EQ(udp_bind(static_cast<uint8_t>(s), port), s);
        return s;
    }
    // The ICMP messages sent since the last clear, with the IP datagram that carried each.
    std::vector<Ipv4View> sent_icmp() const {
        std::vector<Ipv4View> out;
        for (const Ipv4View& ip : sent_ipv4())
            if (ip.protocol == kProtocolIcmp) out.push_back(ip);
        return out;
    }
    std::vector<Ipv4View> sent_udp() const {
        std::vector<Ipv4View> out;
        for (const Ipv4View& ip : sent_ipv4())
            if (ip.protocol == kProtocolUdp) out.push_back(ip);
        return out;
    }
    // udp_send takes a buffer that begins with 8 bytes of room for the UDP header, while its
    // length argument counts the data alone. For 7 data bytes the buffer holds 15 and the length
    // passed is 7.
    uint16_t send(int8_t socket, const Ipv4& to, uint16_t port, const Bytes& data) {
        Bytes buffer(8, 0);
        buffer.insert(buffer.end(), data.begin(), data.end());
        return udp_send(static_cast<uint8_t>(socket), to.data(), port, buffer.data(),
                        static_cast<uint16_t>(data.size()), 'a');
    }
};

TEST_F(Udp, FourSocketsAtMostAndAReleasedOneIsGivenAgain) {
    EXPECT_EQ(udp_get_socket(0, nullptr, 0), UDP_ERR_NO_CALLBACK);
    std::vector<int8_t> got;
    // Takes sockets until the call returns a negative code. The checks below set only upper
    // limits, on the count and on each index, and do not demand exactly four.
    for (int8_t s; (s = udp_get_socket(0, record_udp, 0)) >= 0;) got.push_back(s);
    EXPECT_EQ(udp_get_socket(0, record_udp, 0), UDP_ERR_NO_SOCKET);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), 4u);
    for (int8_t s : got) EXPECT_LT(s, 4);
    // The table is full at this point, so the socket released here is the only free one and the
    // next request has to return the same number.
    const auto freed = static_cast<uint8_t>(got.back());
    EXPECT_EQ(udp_release_socket(freed), freed);
    EXPECT_EQ(udp_bind(freed, 53), UDP_ERR_BAD_SOCKET) << "a released socket has no callback";
    EXPECT_EQ(udp_get_socket(0, record_udp, 0), freed);

    EXPECT_EQ(udp_bind(freed, 0), UDP_ERR_PORT_ZERO);
    // Valid indices are 0 to 3, so 4 is the first one outside the table.
    EXPECT_EQ(udp_bind(4, 53), UDP_ERR_BAD_SOCKET);
    EXPECT_EQ(udp_release_socket(4), UDP_ERR_BAD_SOCKET);
    EXPECT_EQ(udp_bind(freed, 53), freed);
}

TEST_F(Udp, ADatagramForABoundPortReachesTheCallback) {
    const int8_t s = bound();
    receive(udp_frame(Datagram{}));
    ASSERT_EQ(udp_log().events.size(), 1u);
    const UdpEvent& e = udp_log().events[0];
    EXPECT_EQ(e.socket, s);
    EXPECT_EQ(e.event, UDP_EVENT_DATA);
    EXPECT_EQ(e.address, kPeerIp);
    EXPECT_EQ(e.port, kRemotePort);
    EXPECT_EQ(e.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(sent_ipv4().empty());
}

TEST_F(Udp, OnlyTheFirstOfTwoSocketsOnOnePortReceives) {
    const int8_t first = bound();
    // The second bind to the same port succeeds too, as bound() checks; the choice between the two
    // sockets is made on reception.
    bound();
    receive(udp_frame(Datagram{}));
    ASSERT_EQ(udp_log().events.size(), 1u);
    EXPECT_EQ(udp_log().events[0].socket, first);
}

TEST_F(Udp, TheReceiveChecksumOptionDropsOnlyWrongNonZeroSums) {
    struct Case {
        uint8_t options;
        Sum sum;
        bool delivered;
    } cases[] = {
        {UDP_RX_CHECKSUM, Sum::Correct, true},
        {UDP_RX_CHECKSUM, Sum::Zero, true},
        {UDP_RX_CHECKSUM, Sum::Wrong, false},
        {0, Sum::Wrong, true},
    };
    uint16_t port = kBoundPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << int(c.options) << ", sum " << int(c.sum));
        // Each case gets a port of its own, from 5001 to 5004, and its socket is released at the
        // end of the round, so no earlier socket can take the datagram.
        const int8_t s = bound(c.options, ++port);
        udp_log().events.clear();
        Datagram d;
        d.destination_port = port;
        d.sum = c.sum;
        d.data = Bytes{'o', 'd', 'd'};  // an odd length: the last byte is the high half of a word
        receive(udp_frame(d));
        EXPECT_EQ(udp_log().events.size(), c.delivered ? 1u : 0u);
        EXPECT_TRUE(sent_ipv4().empty()) << "a bad checksum is dropped silently";
        udp_release_socket(static_cast<uint8_t>(s));
    }
}

TEST_F(Udp, AnUnboundPortIsAnsweredWithPortUnreachableQuotingTheDatagramsHeaders) {
    // The second set is two no-operation options more than none: three in all and an end-of-list
    // byte, filling one 32-bit word. It makes the IP header 24 bytes long, which shows whether the
    // quote follows the real header length.
    for (const Bytes& options : {Bytes{}, Bytes{0x01, 0x01, 0x01, 0x00}}) {
        SCOPED_TRACE(options.empty() ? "no IP options" : "4 bytes of IP options");
        device.clear_sent();
        Datagram d;
        d.destination_port = 4999;
        d.ip_options = options;
        const Bytes frame = udp_frame(d);
        receive(frame);
        const auto icmp = sent_icmp();
        ASSERT_EQ(icmp.size(), 1u);
        EXPECT_EQ(icmp[0].destination, kPeerIp);
        EXPECT_EQ(icmp[0].source, kDeviceIp);
        const std::size_t h = 20 + options.size();
        // The 16 bytes are the 8-byte ICMP header and the quoted 8-byte UDP header, giving 36
        // without options and 40 with them. The data "hello" is not quoted.
        ASSERT_EQ(icmp[0].payload.size(), h + 16) << "H + 16 bytes";
        auto message = parse_icmp(icmp[0].payload);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, 3);
        EXPECT_EQ(message->code, 3);
        EXPECT_TRUE(message->checksum_ok);
        EXPECT_EQ(message->identifier, 0);
        EXPECT_EQ(message->sequence, 0);
        // Skips the 14-byte Ethernet header and takes the IP header plus 8 bytes, exactly as they
        // were received.
        const Bytes quoted(frame.begin() + 14, frame.begin() + 14 + static_cast<std::ptrdiff_t>(h + 8));
        EXPECT_EQ(message->data, quoted) << "the received IP header and UDP header";
    }
    EXPECT_TRUE(udp_log().events.empty());
}

TEST_F(Udp, ABroadcastToAnUnboundPortGetsNoAnswer) {
    for (const Ipv4& to : {kSubnetBroadcast, kLimitedBroadcast}) {
        Datagram d;
        d.destination = to;
        d.destination_port = 4999;
        receive(udp_frame(d));
    }
    EXPECT_TRUE(sent_ipv4().empty());
}

TEST_F(Udp, DatagramsWhoseLengthsDoNotFitAreDroppedWithoutAnswer) {
    bound();
    // The datagram really has 13 bytes, so a length field of 14 claims one too many. A total
    // length of 26 leaves 6 bytes after the IP header, less than a UDP header. Each fault is tried
    // on a bound and on an unbound port, since the latter could also provoke an ICMP answer.
    struct Case {
        const char* name;
        uint16_t destination_port;
        std::optional<uint16_t> length;
        std::optional<uint16_t> ip_total_length;
    } cases[] = {
        {"UDP length beyond the IP payload", kBoundPort, 8 + 6, {}},
        {"UDP length beyond the IP payload, unbound port", 4999, 8 + 6, {}},
        {"UDP length below 8", kBoundPort, 7, {}},
        {"UDP length below 8, unbound port", 4999, 7, {}},
        {"IP payload shorter than a UDP header", kBoundPort, {}, 20 + 6},
        {"IP payload shorter than a UDP header, unbound port", 4999, {}, 20 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.clear_sent();
        Datagram d;
        d.destination_port = c.destination_port;
        d.length = c.length;
        // A zero checksum rules out a checksum mismatch as the reason for the drop.
        d.sum = Sum::Zero;
        Ipv4Fields f;
        f.source = d.source;
        f.destination = d.destination;
        f.protocol = kProtocolUdp;
        f.total_length = c.ip_total_length;
        receive(ipv4_frame(kDeviceMac, kPeerMac, f, udp_bytes(d)));
        EXPECT_TRUE(udp_log().events.empty());
        EXPECT_TRUE(sent_ipv4().empty());
    }
    // A UDP length below the IP payload (filling behind the datagram) is taken as it says.
    Datagram d;
    // The field says 11 while 13 bytes arrive, so only "hel" may reach the callback.
    d.length = 8 + 3;
    d.sum = Sum::Zero;
    receive(udp_frame(d));
    ASSERT_EQ(udp_log().events.size(), 1u);
    EXPECT_EQ(udp_log().events[0].data, (Bytes{'h', 'e', 'l'}));
}

TEST_F(Udp, SendingWritesTheHeaderAndTheChecksumWhenAsked) {
    const int8_t plain = bound(0, 6000);
    const int8_t summed = bound(UDP_TX_CHECKSUM, 6001);
    const Bytes data{'q', 'u', 'e', 'r', 'y', '!', '?'};
    expect_started(send(plain, kPeerIp, 53, data));
    expect_started(send(summed, kPeerIp, 53, data));
    const auto udp = sent_udp();
    ASSERT_EQ(udp.size(), 2u);
    for (const Ipv4View& ip : udp) {
        EXPECT_EQ(ip.destination, kPeerIp);
        EXPECT_EQ(ip.time_to_live, 128);
        EXPECT_EQ(ip.type_of_service, 0);
        ASSERT_EQ(ip.payload.size(), 8 + data.size());
        EXPECT_EQ(be16(ip.payload, 2), 53);
        EXPECT_EQ(be16(ip.payload, 4), 8 + data.size());
        EXPECT_EQ(Bytes(ip.payload.begin() + 8, ip.payload.end()), data);
    }
    EXPECT_EQ(be16(udp[0].payload, 0), 6000);
    EXPECT_EQ(be16(udp[0].payload, 6), 0) << "no checksum without UDP_TX_CHECKSUM";
    EXPECT_EQ(be16(udp[1].payload, 0), 6001);
    // The expected value is recomputed from the bytes that were sent; udp_checksum clears the
    // field in its own copy first.
    EXPECT_EQ(be16(udp[1].payload, 6), udp_checksum(kDeviceIp, kPeerIp, udp[1].payload));
}

TEST_F(Udp, AComputedChecksumOfZeroIsSentAs0xFFFF) {
    const int8_t s = bound(UDP_TX_CHECKSUM, 6001);
    // Two data bytes chosen so that the sum over everything else is completed to 0xFFFF.
    Bytes datagram(8, 0);
    set_be16(datagram, 0, 6001);
    set_be16(datagram, 2, 53);
    set_be16(datagram, 4, 10);
    datagram.push_back(0);
    datagram.push_back(0);
    // With zero data the checksum is the complement of the sum of everything else. Sending that
    // word as the data completes the sum: if the rest added up to 0x1234, the word would be
    // 0xEDCB, the total 0xFFFF and its complement 0. The length field must already be 10, as in
    // the real datagram.
    const uint16_t word = udp_checksum(kDeviceIp, kPeerIp, datagram);
    ASSERT_NE(word, 0);
    const Bytes data{static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    expect_started(send(s, kPeerIp, 53, data));
    const auto udp = sent_udp();
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(be16(udp[0].payload, 6), 0xFFFF);
}

TEST_F(Udp, ALongDatagramIsCutTo1464DataBytes) {
    const int8_t s = bound();
    Bytes data(1500);
    // The pattern repeats every 256 bytes, so the first 1464 bytes differ from the last 1464,
    // which start 36 bytes later. The comparison therefore shows which end was cut.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    Bytes buffer(8, 0);
    buffer.insert(buffer.end(), data.begin(), data.end());
    expect_started(udp_send(static_cast<uint8_t>(s), kPeerIp.data(), 53, buffer.data(), 1500, 'a'));
    const auto udp = sent_udp();
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(be16(udp[0].payload, 4), 1472);
    ASSERT_EQ(udp[0].payload.size(), 1472u);
    EXPECT_EQ(Bytes(udp[0].payload.begin() + 8, udp[0].payload.end()), Bytes(data.begin(), data.begin() + 1464));
}

TEST_F(Udp, SendRefusals) {
    const int8_t s = bound();
    // This socket has a callback but no port, which separates the "not bound" refusal from the one
    // for an index outside the table.
    const int8_t unbound = udp_get_socket(0, record_udp, 0);
    ASSERT_GE(unbound, 0);
    const Ipv4 nowhere{0, 0, 0, 0};
    EXPECT_EQ(send(s, nowhere, 53, {1}), 0xFFF1);
    EXPECT_EQ(send(s, kPeerIp, 0, {1}), 0xFFF0);
    EXPECT_EQ(send(unbound, kPeerIp, 53, {1}), 0xFFEF);
    EXPECT_EQ(send(unbound, nowhere, 53, {1}), 0xFFF1) << "the address is checked before the binding";
    EXPECT_EQ(send(4, kPeerIp, 53, {1}), 0xFFF3);
    EXPECT_TRUE(sent_ipv4().empty());
}

TEST_F(Udp, ACallbackMayAnswerInPlace) {
    const int8_t s = bound();
    udp_log().reaction = [s](const UdpEvent& e, uint8_t* data, uint16_t length) {
        if (e.event != UDP_EVENT_DATA) return;
        std::reverse(data, data + length);
        const Ipv4 to = e.address;
        // data points just behind the received UDP header, so data - 8 supplies the header room
        // that udp_send expects, and the answer reuses the received buffer. The reversal above
        // works on that buffer, not on the copy in e.data.
        udp_send(static_cast<uint8_t>(s), to.data(), e.port, data - 8, length, 'E');
    };
    receive(udp_frame(Datagram{}));
    const auto udp = sent_udp();
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].destination, kPeerIp);
    EXPECT_EQ(be16(udp[0].payload, 0), kBoundPort);
    EXPECT_EQ(be16(udp[0].payload, 2), kRemotePort);
    EXPECT_EQ(Bytes(udp[0].payload.begin() + 8, udp[0].payload.end()), (Bytes{'o', 'l', 'l', 'e', 'h'}));
}

TEST_F(Udp, APortUnreachableReportReachesTheSocketOfItsSourcePort) {
    const int8_t s = bound();
    // The datagram this device once sent: its IP header and the first 8 bytes of UDP.
    Ipv4Fields sent;
    sent.source = kDeviceIp;
    sent.destination = kPeerIp;
    sent.protocol = kProtocolUdp;
    Datagram original;
    original.source = kDeviceIp;
    original.destination = kPeerIp;
    original.source_port = kBoundPort;
    original.destination_port = 53;
    Bytes quoted = ipv4_packet(sent, udp_bytes(original));
    // Keeps the 20-byte IP header and the 8-byte UDP header, the amount an ICMP error quotes at
    // least.
    quoted.resize(28);
    Ipv4Fields f;
    f.source = kPeerIp;
    f.destination = kDeviceIp;
    f.protocol = kProtocolIcmp;
    receive(ipv4_frame(kDeviceMac, kPeerMac, f, icmp_message(3, 3, 0, quoted)));
    ASSERT_EQ(udp_log().events.size(), 1u);
    const UdpEvent& e = udp_log().events[0];
    EXPECT_EQ(e.socket, s);
    EXPECT_EQ(e.event, UDP_EVENT_PORT_UNREACHABLE);
    EXPECT_EQ(e.address, kDeviceIp) << "the destination of the ICMP report";
    // For a report, the port is the quoted datagram's destination, the remote port that was
    // unreachable; the quoted source port 5000 served to find the socket.
    EXPECT_EQ(e.port, 53);
    EXPECT_FALSE(e.has_data);

    // A report about a port nobody has bound is dropped.
    udp_log().events.clear();
    // Offset 20 is the UDP source port, directly behind an IP header without options. No socket is
    // bound to 4999, so the lookup finds none.
    set_be16(quoted, 20, 4999);
    receive(ipv4_frame(kDeviceMac, kPeerMac, f, icmp_message(3, 3, 0, quoted)));
    EXPECT_TRUE(udp_log().events.empty());
}

}  // namespace
}  // namespace test
