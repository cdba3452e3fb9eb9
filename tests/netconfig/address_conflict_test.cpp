// The defence of the address in use on the whole firmware: another host's ARP packets naming
// the device's address (static, or leased from the fake DHCP server) come in through
// SIM_ETHERNET_RX; the announcements, the DHCPRELEASE and the new discovery come out through
// the recorded sink; the address text and the debug output say what happened.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "chip/report.h"
#include "kernel/queues.h"
#include "netconfig/address_conflict.h"
#include "tests/netconfig/dhcp_fixture.h"

namespace test {
namespace {

constexpr Mac kOtherMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};  // the host that takes the address
const std::string kDeviceMacText = "02-00-00-00-00-03";

std::vector<std::string>& debug_lines() {
    static std::vector<std::string> lines;
    return lines;
}
// Keeps the defence's own lines; the device's log also has its address and DHCP lines.
uint16_t record_debug(const void* text, uint16_t length) {
    std::string line(static_cast<const char*>(text), length);
    if (line.rfind("Address conflict:", 0) == 0) debug_lines().push_back(std::move(line));
    return length;
}

enum class Mode { STATIC, DHCP };

struct ConflictCase {
    const char* name;
    bool own_sender_mac;   // the packet names the device's MAC (its own announcement relayed back)
    bool peer_sender_ip;   // the packet's sender IP is another host's, not the device's
    int second_after;      // ticks from the first packet to the second; -1: one packet
    int announcements;     // expected
    bool given_up;         // the address goes
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::STATIC ? "static" : "DHCP"); }

const ConflictCase kCases[] = {
    {"OneConflictIsDefendedOnce", false, false, -1, 1, false},
    {"ASecondWithinTenSecondsGivesTheAddressUp", false, false, ADDRESS_DEFEND_INTERVAL - 1, 1, true},
    {"ASecondAfterTenSecondsIsDefendedAgain", false, false, ADDRESS_DEFEND_INTERVAL, 2, false},
    {"TheDevicesOwnMacIsNoConflict", true, false, 1, 0, false},
    {"AnotherSenderIpIsNoConflict", false, true, 1, 0, false},
};

class AddressConflictDevice : public DhcpDevice {
  protected:
    void SetUp() override {
        DhcpDevice::SetUp();
        debug_lines().clear();
        register_debug_writer(record_debug);
    }

    // The device's address in use: the static default, or a lease of kOfferedIp from a server
    // whose MAC the device knows (so that unicasts to it go out at once).
    void take_address(Mode mode) {
        if (mode == Mode::DHCP) {
            bind(lease_options(3600, std::nullopt, std::nullopt));
            server_known();
            clear_sent();
        }
        address_ = own_ip();
        device.tick();
    }

    // A gratuitous ARP request as `arping -U` sends it: the sender IP is also the target.
    Bytes claim(const Mac& sender_mac, const Ipv4& sender_ip) const {
        return ethernet_frame(kBroadcastMac, kOtherMac, kEtherTypeArp,
                              arp_packet(1, sender_mac, sender_ip, Mac{}, sender_ip));
    }

    // The device's announcements of its address since the last clear.
    std::vector<ArpView> announcements() const {
        std::vector<ArpView> out;
        for (const ArpView& a : sent_arp())
            if (a.opcode == 1 && a.sender_ip == address_ && a.target_ip == address_ && a.sender_mac == kDeviceMac &&
                a.target_mac == Mac{})
                out.push_back(a);
        return out;
    }

    std::vector<SentDhcp> sent_of_type(uint8_t type) const {
        std::vector<SentDhcp> out;
        for (const SentDhcp& m : sent_dhcp())
            if (m.type() == type) out.push_back(m);
        return out;
    }

    static std::string text_of(const Ipv4& ip, const char* suffix) {
        return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]) + " : " + kDeviceMacText + suffix;
    }

    Ipv4 address_{};
};

class AddressConflict : public AddressConflictDevice,
                        public ::testing::WithParamInterface<std::tuple<Mode, ConflictCase>> {};

TEST_P(AddressConflict, Defence) {
    const auto [mode, c] = GetParam();
    take_address(mode);
    const Mac sender_mac = c.own_sender_mac ? kDeviceMac : kOtherMac;
    const Ipv4 sender_ip = c.peer_sender_ip ? kPeerIp : address_;

    receive(claim(sender_mac, sender_ip));
    if (c.second_after >= 0) {
        device.run(c.second_after);
        receive(claim(sender_mac, sender_ip));
    }
    device.tick();

    EXPECT_EQ(announcements().size(), static_cast<std::size_t>(c.announcements))
        << "one announcement per defence, none once the address is given up";
    const char* kept_suffix = mode == Mode::DHCP ? " (Resolved)" : "";
    if (!c.given_up) {
        EXPECT_EQ(own_ip(), address_) << "the address is kept";
        EXPECT_EQ(shown_address(), text_of(address_, kept_suffix));
        EXPECT_TRUE(sent_of_type(7).empty()) << "no DHCPRELEASE";
        if (mode == Mode::DHCP) {
            EXPECT_EQ(dhcp_state(), DHCP_BOUND);
        }
        EXPECT_EQ(debug_lines().size(), static_cast<std::size_t>(c.announcements));
        for (const std::string& line : debug_lines()) EXPECT_NE(line.find("defended"), std::string::npos) << line;
        return;
    }

    EXPECT_EQ(own_ip(), kNoAddress) << "the address is no longer used";
    EXPECT_EQ(shown_address(), text_of(kNoAddress, " (Address conflict)"));
    ASSERT_EQ(debug_lines().size(), 2u);
    const std::string claimed = text_of(address_, "").substr(0, text_of(address_, "").find(' '));
    EXPECT_EQ(debug_lines()[0], "Address conflict: " + claimed + " is used by 02-00-00-00-00-99: defended\r\n");
    EXPECT_NE(debug_lines()[1].find("given up"), std::string::npos) << debug_lines()[1];

    if (mode == Mode::STATIC) {
        EXPECT_NE(debug_lines()[1].find("static address"), std::string::npos) << debug_lines()[1];
        device.run(400);
        EXPECT_EQ(own_ip(), kNoAddress) << "the static address stays unused until new settings";
        EXPECT_TRUE(sent_dhcp().empty());
        network_set_parameters(parameters());  // the settings loaded again (a start, a new setting)
        signal_address_change();
        device.tick();
        EXPECT_EQ(own_ip(), kDeviceIp);
        EXPECT_EQ(shown_address(), text_of(kDeviceIp, ""));
        return;
    }

    // DHCP: the lease given back to its server, then a new discovery after the usual wait.
    const auto releases = sent_of_type(7);
    ASSERT_EQ(releases.size(), 1u) << "one DHCPRELEASE";
    const SentDhcp& release = releases[0];
    EXPECT_EQ(release.ciaddr(), address_);
    EXPECT_EQ(release.source, address_);
    EXPECT_EQ(release.destination, kServerIp) << "unicast to the server, whose MAC is known";
    EXPECT_EQ(release.destination_mac, kServerMac);
    EXPECT_EQ(release.options.at(54), Bytes(kServerIp.begin(), kServerIp.end()));
    EXPECT_EQ(release.options.count(50), 0u) << "no requested address in a release";
    EXPECT_EQ(release.options.count(55), 0u) << "no parameter list in a release";
    EXPECT_EQ(dhcp_state(), DHCP_INIT);

    clear_sent();
    const auto discover = next_message(300);
    ASSERT_TRUE(discover) << "a new discovery";
    EXPECT_EQ(discover->first.type(), 1);
    EXPECT_EQ(discover->first.source, kNoAddress);
    EXPECT_GE(discover->second, 220 - 19 - 1) << "after the usual wait of 11 s";
    EXPECT_NE(discover->first.xid(), release.xid()) << "the release was an exchange of its own";
    device.tick();
    EXPECT_EQ(shown_address(), text_of(kNoAddress, " (Resolving)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressConflict, ::testing::Combine(::testing::Values(Mode::STATIC, Mode::DHCP),
                                                                    ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<AddressConflict::ParamType>& info) {
                             return std::string(std::get<0>(info.param) == Mode::STATIC ? "Static" : "Dhcp") +
                                    std::get<1>(info.param).name;
                         });

using AddressConflictDhcp = AddressConflictDevice;

TEST_F(AddressConflictDhcp, TheReleaseIsBroadcastWhenTheServersMacIsNotKnown) {
    bind(lease_options(3600, std::nullopt, std::nullopt));
    address_ = own_ip();
    receive(claim(kOtherMac, address_));
    device.run(20);
    receive(claim(kOtherMac, address_));
    const auto releases = sent_of_type(7);
    ASSERT_EQ(releases.size(), 1u) << "sent at once, not held for ARP";
    EXPECT_EQ(releases[0].destination, kLimitedBroadcast);
    EXPECT_EQ(releases[0].destination_mac, kBroadcastMac);
    for (const ArpView& a : sent_arp())
        EXPECT_FALSE(a.opcode == 1 && a.target_ip == kServerIp) << "no ARP request for the server from the lost address";
    EXPECT_EQ(own_ip(), kNoAddress);
}

TEST_F(AddressConflictDhcp, AConflictDuringTheProbeIsLeftToTheProbe) {
    const auto hour = lease_options(3600, std::nullopt, std::nullopt);
    acknowledge_offer(hour);
    ASSERT_EQ(own_ip(), kOfferedIp) << "the probe runs with the address set";
    address_ = kOfferedIp;
    clear_sent();
    receive(arp_reply(kDeviceMac, kOtherMac, kOfferedIp, kDeviceMac, {0, 0, 0, 0}));  // the holder answers the probe
    device.run(5);
    EXPECT_TRUE(announcements().empty()) << "an address not yet taken is not defended";
    EXPECT_EQ(sent_of_type(4).size(), 1u) << "the probe's answer declines it";
    EXPECT_TRUE(sent_of_type(7).empty()) << "no release of a lease never held";
}

}  // namespace
}  // namespace test
