// The NetBIOS name responder on the whole firmware: which name queries on port 137 are answered,
// the answer's bytes, and queries too short or malformed to be answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "application/app_task.h"
#include "application/web_interface.h"
#include "protocols/netbios.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

constexpr uint16_t kQuerierPort = 40137;

// A name query as nmblookup sends it: the name upper-cased, padded with spaces to 15 characters,
// the type byte, then encoded two characters per byte.
Bytes name_query(const std::string& name, uint8_t type = 0x00, uint16_t id = 0x4B45) {
    std::string padded;
    for (char c : name) padded.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    padded.resize(15, ' ');
    padded.push_back(static_cast<char>(type));
    Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 32};
    for (char c : padded) {
        const auto byte = static_cast<uint8_t>(c);
        q.push_back(static_cast<uint8_t>('A' + (byte >> 4)));
        q.push_back(static_cast<uint8_t>('A' + (byte & 0x0F)));
    }
    q.insert(q.end(), {0, 0x00, 0x20, 0x00, 0x01});  // name end, type NB, class IN
    return q;
}

class Netbios : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        announce();  // the peer's datagrams are answered at once
    }
    // The UDP datagram with the payload from the querier to port 137 (checksum 0: unchecked).
    void query(const Bytes& payload, const Ipv4& to = kDeviceIp, const Ipv4& from = kPeerIp) {
        const auto length = static_cast<uint16_t>(payload.size() + 8);
        Bytes udp(length, 0);
        const uint16_t header[3] = {kQuerierPort, 137, length};
        for (int i = 0; i < 3; ++i) {
            udp[2 * i] = static_cast<uint8_t>(header[i] >> 8);
            udp[2 * i + 1] = static_cast<uint8_t>(header[i]);
        }
        std::copy(payload.begin(), payload.end(), udp.begin() + 8);
        Ipv4Fields f;
        f.source = from;
        f.destination = to;
        f.protocol = kProtocolUdp;
        receive(ipv4_frame(to == kDeviceIp ? kDeviceMac : kBroadcastMac, kPeerMac, f, udp));
    }
    // The answers sent since the last clear: UDP payloads from port 137 to the querier.
    std::vector<Bytes> answers() const {
        std::vector<Bytes> out;
        for (const Bytes& frame : device.sent()) {
            auto ip = parse_ipv4(frame);
            if (!ip || ip->protocol != kProtocolUdp || ip->payload.size() < 8) continue;
            EXPECT_EQ(ip->destination, kPeerIp);
            EXPECT_EQ(ip->payload[0] << 8 | ip->payload[1], 137);
            EXPECT_EQ(ip->payload[2] << 8 | ip->payload[3], kQuerierPort);
            out.emplace_back(ip->payload.begin() + 8, ip->payload.end());
        }
        return out;
    }
};

TEST_F(Netbios, AQueryForTheNameInAnyCaseIsAnsweredWithTheAddressForADay) {
    ASSERT_EQ(netbios_start("Kestrel"), 0);
    const Bytes q = name_query("kestrel");
    query(q, kSubnetBroadcast);
    ASSERT_EQ(answers().size(), 1u);
    const Bytes a = answers()[0];
    ASSERT_EQ(a.size(), 62u);
    Bytes expected(q.begin(), q.begin() + 50);
    expected[2] = 0x85;
    expected[3] = 0x00;
    expected[5] = 0;
    expected[7] = 1;
    expected.insert(expected.end(), {0x00, 0x01, 0x51, 0x80, 0, 6, 0, 0});
    expected.insert(expected.end(), kDeviceIp.begin(), kDeviceIp.end());
    EXPECT_EQ(a, expected);

    // The answer carries the address in use now.
    network_parameters.ip_address[3] = 77;
    device.clear_sent();
    query(name_query("KESTREL"), {192, 168, 0, 77});
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0][61], 77);
}

TEST_F(Netbios, OnlyAQuestionForExactlyTheNameIsAnswered) {
    ASSERT_EQ(netbios_start("Kestrel"), 0);
    auto with = [](Bytes q, std::size_t at, uint8_t value) {
        q[at] = value;
        return q;
    };
    const Bytes good = name_query("Kestrel");
    struct Case {
        std::string what;
        Bytes payload;
        bool answered;
    };
    Bytes short_query = good;
    short_query.resize(49);
    const Case cases[] = {
        {"the name", good, true},
        {"a response", with(good, 2, 0x81), false},
        {"another operation (registration)", with(good, 2, 0x29), false},
        {"two questions", with(good, 5, 2), false},
        {"no question", with(good, 5, 0), false},
        {"a name length of 31", with(good, 12, 31), false},
        {"a longer name", name_query("KestrelX"), false},
        {"a part of the name", name_query("Kestre"), false},
        {"another type byte", name_query("Kestrel", 0x20), false},
        {"a datagram ending before the question's type", short_query, false},
    };
    for (const Case& c : cases) {
        device.clear_sent();
        query(c.payload);
        EXPECT_EQ(answers().size(), c.answered ? 1u : 0u) << c.what;
    }
}

// A forged source would turn the answer into a reflection (onto the whole LAN, a multicast
// group, or the device itself): only a unicast host other than the device is answered.
TEST_F(Netbios, OnlyAUnicastSourceOtherThanTheDeviceIsAnswered) {
    ASSERT_EQ(netbios_start("Kestrel"), 0);
    struct Case {
        const char* what;
        Ipv4 source;
        bool answered;
    };
    const Case cases[] = {
        {"a host on the subnet", kPeerIp, true},
        {"another host on the subnet, in its upper half", {192, 168, 1, 20}, true},
        {"the limited broadcast", {255, 255, 255, 255}, false},
        {"the subnet's broadcast", kSubnetBroadcast, false},
        {"all hosts multicast", {224, 0, 0, 1}, false},
        {"a multicast group", {239, 255, 255, 250}, false},
        {"the reserved 240/4", {240, 0, 0, 1}, false},
        {"the device's own address", kDeviceIp, false},
        {"0.0.0.0", {0, 0, 0, 0}, false},
        {"this network, 0/8", {0, 1, 2, 3}, false},
        {"loopback", {127, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        device.clear_sent();
        query(name_query("Kestrel"), kDeviceIp, c.source);
        if (c.answered) {
            // The answer, or the ARP request the device sends first for a host it does not know.
            bool towards_source = false;
            for (const Ipv4View& ip : sent_ipv4())
                towards_source = towards_source || (ip.destination == c.source && ip.protocol == kProtocolUdp);
            for (const ArpView& arp : sent_arp()) towards_source = towards_source || arp.target_ip == c.source;
            EXPECT_TRUE(towards_source) << c.what;
        } else {
            EXPECT_TRUE(device.sent().empty()) << c.what << ": nothing at all is sent";
        }
    }
}

// A device name saved through the web interface is answered at once, the old one no longer;
// before, the responder kept the name it was started with until the next start.
TEST_F(Netbios, ANewDeviceNameIsAnsweredAtOnce) {
    ASSERT_EQ(save_parameters(SaveMode::VALIDATE), 0);  // a stored application block, as every image has
    HttpConnection connection{};
    web_parameter_handler('N', "=Lab+unit+7", connection);  // the services form's name field, saved
    query(name_query("Lab unit 7"));
    EXPECT_EQ(answers().size(), 1u) << "the new name";
    web_parameter_handler('N', "=Kestrel+Nest", connection);
    device.clear_sent();
    query(name_query("Kestrel Nest"));
    EXPECT_EQ(answers().size(), 1u) << "the next name";
    device.clear_sent();
    query(name_query("Lab unit 7"));
    EXPECT_TRUE(answers().empty()) << "the name before";
}

// A NetBIOS name has 15 characters; the factory name "Kestrel Number 1" has 16 and is answered
// to by its first 15, which is what nmblookup sends for it.
TEST_F(Netbios, ALongDeviceNameIsMatchedOnItsFirstFifteenCharacters) {
    struct Case {
        std::string device_name, queried;
        bool answered;
    };
    const Case cases[] = {
        {"Kestrel Number 1", "Kestrel Number ", true},
        {"Kestrel Number 1", "Kestrel Number", true},
        {"Kestrel Number 1", "Kestrel Numbe", false},
        {"A twenty char name!!", "A twenty char n", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(netbios_start(c.device_name.c_str()), 0);
        device.clear_sent();
        query(name_query(c.queried));
        EXPECT_EQ(answers().size(), c.answered ? 1u : 0u) << c.device_name << " / " << c.queried;
    }
}

}  // namespace
}  // namespace test
