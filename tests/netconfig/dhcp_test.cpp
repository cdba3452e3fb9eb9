// The DHCP client on the whole firmware: the way from discovery to a probed and bound address,
// the messages it sends in each state, its back-off, what replies it refuses, the option walk
// on damaged replies, the lease timers, renewing and rebinding, and declining an address in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "application/settings.h"
#include "tests/netconfig/dhcp_fixture.h"

namespace test {
namespace {

// Jittered intervals lie between the interval - 19 and the interval + 60 ticks.
void expect_interval(int ticks, int interval, const std::string& what) {
    EXPECT_GE(ticks, interval - 19) << what;
    EXPECT_LE(ticks, interval + 60) << what;
}

std::string text_of(const Ipv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::string mac_text(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

class Dhcp : public DhcpDevice {};

TEST_F(Dhcp, AnAcknowledgedOfferIsProbedFourTimesOverTwoSecondsThenBoundAndShown) {
    TaskMessages app('a');
    start_client();
    device.tick();
    EXPECT_NE(shown_address().find(" (Resolving)"), std::string::npos) << shown_address();

    auto discover = next_message(160);
    ASSERT_TRUE(discover) << "a DISCOVER within the first interval";
    EXPECT_EQ(discover->first.type(), 1);
    Reply offer;
    offer.options = {{1, {255, 255, 255, 0}}, {3, {192, 168, 0, 1}}, {6, {192, 168, 0, 2}}, {51, be32_bytes(7200)}};
    reply(offer);
    EXPECT_EQ(dhcp_state(), DHCP_REQUESTING);
    EXPECT_EQ(last_sent().type(), 3);
    EXPECT_EQ(ip_of(network_parameters.subnet_mask), (Ipv4{255, 255, 255, 0})) << "the offer's mask is written at once";
    EXPECT_EQ(ip_of(network_parameters.dns_server), (Ipv4{192, 168, 0, 2}));

    clear_sent();
    Reply ack;
    ack.type = 5;
    ack.options = lease_options(7200, 3600, 6300);
    reply(ack);
    EXPECT_EQ(own_ip(), kOfferedIp) << "the address is used while it is probed";

    std::vector<int> probe_ticks;
    for (int t = 0; t <= 60 && dhcp_state() != DHCP_BOUND; ++t) {
        if (t > 0) device.tick();
        while (probe_ticks.size() < probes_of(kOfferedIp).size()) probe_ticks.push_back(t);
    }
    ASSERT_EQ(probe_ticks.size(), 4u) << "four requests for the offered address";
    EXPECT_EQ(probe_ticks.back() - probe_ticks.front(), 30) << "10 ticks apart";
    for (const ArpView& probe : probes_of(kOfferedIp)) {
        EXPECT_EQ(probe.sender_ip, kNoAddress) << "a probe announces nothing";
        EXPECT_EQ(probe.sender_mac, kDeviceMac);
    }
    ASSERT_EQ(dhcp_state(), DHCP_BOUND);
    device.tick();
    EXPECT_EQ(shown_address(), text_of(kOfferedIp) + " : " + mac_text(kDeviceMac) + " (Resolved)");
    ASSERT_EQ(app.messages().size(), 1u);
    EXPECT_EQ(app.messages()[0], (Bytes{0, 0, 'a', INTERRUPT_EVENT, DHCP_EVENT_BOUND}));
}

// The unit boots with DHCP on in its settings and its stored address 192.168.0.3: the
// application starts the client for a new address. The fault: the boot DISCOVER, the REQUEST
// and ARP requests before the lease left from the stored address, which is nobody's lease.
// Until bound every frame leaves from 0.0.0.0; the renewal then leaves from the lease.
class DhcpBoot : public DhcpDevice {
  protected:
    void SetUp() override {
        device.start();
        uint8_t network[NETWORK_PARAMETERS_SIZE];
        network_parameters_to_bytes(parameters(), network);
        Bytes app(app_parameters_size());
        app_parameters_defaults(app.data());
        app[app_field::app_flags] |= APP_FLAG_DHCP;
        ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, network, NETWORK_PARAMETERS_SIZE), 0);
        ASSERT_EQ(par_write(PAR_TEMPORARY_REF | APP_PARAMETERS_OFFSET, app.data(), static_cast<uint16_t>(app.size())), 0);
        ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    }
};

TEST_F(DhcpBoot, TheBootMessagesAndArpRequestsLeaveFromNoAddressUntilBound) {
    auto discover = next_message(300);
    ASSERT_TRUE(discover) << "the application starts the client";
    EXPECT_EQ(discover->first.type(), 1);
    // A peer asks for the stored address: nothing may claim it.
    receive(arp_request(kPeerMac, kPeerIp, kDeviceIp));
    device.run(20);
    Reply offer;
    offer.options = {{1, {255, 255, 254, 0}}, {3, {192, 168, 0, 1}}};
    reply(offer);
    Reply ack = offer;
    ack.type = 5;
    ack.options.push_back({51, be32_bytes(120)});
    reply(ack);
    for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
    ASSERT_EQ(dhcp_state(), DHCP_BOUND);

    const auto messages = sent_dhcp();
    ASSERT_GE(messages.size(), 2u);
    for (const SentDhcp& m : messages) EXPECT_EQ(m.source, kNoAddress) << "DHCP message of type " << int(m.type());
    for (const Ipv4View& ip : sent_ipv4()) EXPECT_NE(ip.source, kDeviceIp) << "a datagram from the stored address";
    for (const ArpView& a : sent_arp()) {
        EXPECT_NE(a.sender_ip, kDeviceIp) << "an ARP frame from the stored address";
        if (a.opcode == 1) {
            EXPECT_EQ(a.target_ip, kOfferedIp) << "only the probe asks before the lease";
        }
    }
    clear_sent();
    server_known();
    auto renewing = next_message(1300);
    ASSERT_TRUE(renewing);
    EXPECT_EQ(renewing->first.source, kOfferedIp) << "bound: the renewal leaves from the lease";
}

// What every message of the client has, whatever its state.
void expect_common_fields(const SentDhcp& m, const std::string& what) {
    ASSERT_EQ(m.payload.size(), 300u) << what;
    EXPECT_EQ(m.source_port, 68) << what;
    EXPECT_EQ(m.payload[0], 1) << what << ": op";
    EXPECT_EQ(m.payload[1], 1) << what << ": htype";
    EXPECT_EQ(m.payload[2], 6) << what << ": hlen";
    EXPECT_EQ(m.payload[3], 0) << what << ": hops";
    EXPECT_EQ(m.payload[8], 0) << what << ": secs";
    EXPECT_EQ(m.payload[9], 0) << what << ": secs";
    EXPECT_EQ(m.payload[10], 0x80) << what << ": broadcast flag";
    EXPECT_EQ(m.payload[11], 0) << what;
    for (std::size_t at : {16u, 20u, 24u}) EXPECT_EQ(ip_at(m.payload, at), kNoAddress) << what << " at " << at;
    Mac chaddr;
    std::copy(m.payload.begin() + 28, m.payload.begin() + 34, chaddr.begin());
    EXPECT_EQ(chaddr, kDeviceMac) << what;
    for (std::size_t at = 34; at < 236; ++at) ASSERT_EQ(m.payload[at], 0) << what << ": byte " << at;
    EXPECT_EQ(Bytes(m.payload.begin() + 236, m.payload.begin() + 240), (Bytes{0x63, 0x82, 0x53, 0x63})) << what;
    EXPECT_EQ(m.payload[240], 53) << what << ": the message type comes first";
    EXPECT_TRUE(m.ends_with_end_option) << what;
}

// The messages per state, each against what that state must carry.
TEST_F(Dhcp, EachStateSendsTheFieldsAndOptionsItsMessageNeeds) {
    const Bytes parameter_list = {1, 3, 6, 12, 51, 58, 59};
    const Bytes offered(kOfferedIp.begin(), kOfferedIp.end());
    const Bytes server(kServerIp.begin(), kServerIp.end());
    const Bytes previous(kDeviceIp.begin(), kDeviceIp.end());
    struct Expected {
        std::string what;
        SentDhcp message;
        uint8_t type;
        Ipv4 ciaddr, destination;
        std::vector<uint8_t> option_order;
        std::map<uint8_t, Bytes> values;
        int exchange;  // messages of one exchange share their transaction ID, others differ
    };
    std::vector<Expected> cases;

    // Rebooting with the previous address: REQUEST for it, no server named.
    start_client(0);
    auto rebooting = next_message(160);
    ASSERT_TRUE(rebooting);
    cases.push_back({"REQUEST while rebooting", rebooting->first, 3, kNoAddress, kLimitedBroadcast, {53, 50, 55},
                     {{50, previous}, {55, parameter_list}}, 0});
    dhcp_stop();

    // Selecting: DISCOVER with the parameter list; requesting: REQUEST naming offer and server.
    start_client();
    auto discover = next_message(160);
    ASSERT_TRUE(discover);
    cases.push_back({"DISCOVER", discover->first, 1, kNoAddress, kLimitedBroadcast, {53, 55}, {{55, parameter_list}}, 1});
    reply(Reply{});
    cases.push_back({"REQUEST while requesting", last_sent(), 3, kNoAddress, kLimitedBroadcast, {53, 50, 54, 55},
                     {{50, offered}, {54, server}, {55, parameter_list}}, 1});
    // The probe is answered: DECLINE naming offer and server, without the parameter list.
    Reply ack;
    ack.type = 5;
    ack.options = lease_options(120, 60, 105);
    reply(ack);
    receive(arp_reply(kDeviceMac, host_mac(9), kOfferedIp, kDeviceMac, kNoAddress));
    device.tick();
    cases.push_back({"DECLINE", last_sent(), 4, kNoAddress, kLimitedBroadcast, {53, 50, 54}, {{50, offered}, {54, server}}, 1});

    // Bound, renewing (unicast to the server) and rebinding (broadcast): the address in ciaddr,
    // neither offer nor server named.
    auto again = next_message(300);
    ASSERT_TRUE(again);
    reply(Reply{});
    reply(ack);
    device.run(45);
    ASSERT_EQ(dhcp_state(), DHCP_BOUND);
    server_known();
    auto renewing = next_message(1300);
    ASSERT_TRUE(renewing);
    cases.push_back({"REQUEST while renewing", renewing->first, 3, kOfferedIp, kServerIp, {53, 55},
                     {{55, parameter_list}}, 3});
    auto rebinding = next_message(1000);
    ASSERT_TRUE(rebinding);
    ASSERT_EQ(dhcp_state(), DHCP_REBINDING);
    cases.push_back({"REQUEST while rebinding", rebinding->first, 3, kOfferedIp, kLimitedBroadcast, {53, 55},
                     {{55, parameter_list}}, 4});

    std::map<int, uint32_t> xids;
    for (const Expected& c : cases) {
        expect_common_fields(c.message, c.what);
        EXPECT_EQ(c.message.type(), c.type) << c.what;
        EXPECT_EQ(c.message.ciaddr(), c.ciaddr) << c.what;
        EXPECT_EQ(c.message.destination, c.destination) << c.what;
        EXPECT_EQ(c.message.option_order, c.option_order) << c.what;
        for (const auto& [code, value] : c.values) EXPECT_EQ(c.message.options.at(code), value) << c.what << " option " << int(code);
        for (const auto& [exchange, xid] : xids) {
            if (exchange == c.exchange) EXPECT_EQ(c.message.xid(), xid) << c.what << ": the exchange's transaction ID";
            else EXPECT_NE(c.message.xid(), xid) << c.what << ": a new transaction ID";
        }
        xids.emplace(c.exchange, c.message.xid());
    }
}

// Nobody answers. Discovering goes on for good, the interval doubling from 80 ticks up to 64 s
// (the fault: up to 5 minutes, so a unit came back up to five minutes after its server); the application hears once, with the fifth DISCOVER, that nobody answers, and the
// address stays as it was. A REQUEST (for the previous address, or for an offer) is given up
// after its back-off round, and a new discovery starts without an address.
TEST_F(Dhcp, WithoutAnswersTheClientGoesOnDiscoveringEverMoreSlowly) {
    struct Case {
        std::string what;
        uint8_t flags;
        bool answer_first_with_offer;
        uint8_t type;
        std::vector<int> intervals;  // between the messages of that type
        bool discovers_anew;         // after the last interval: a new discovery, no address
    };
    const Case cases[] = {
        {"selecting", DHCP_KEEP_NO_ADDRESS, false, 1, {80, 160, 320, 640, 1280, 1280, 1280, 1280}, false},
        {"rebooting", 0, false, 3, {80, 160, 320, 640}, true},
        {"requesting", DHCP_KEEP_NO_ADDRESS, true, 3, {80, 80, 160, 320, 640}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskMessages app('a');
        set_own_ip(kDeviceIp);
        start_client(c.flags);
        auto first = next_message(160);
        ASSERT_TRUE(first);
        if (c.answer_first_with_offer) reply(Reply{});
        EXPECT_EQ(last_sent().type(), c.type);
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            auto next = next_message(c.intervals[i] + 65);
            ASSERT_TRUE(next) << "message " << i + 2;
            EXPECT_EQ(next->first.type(), c.type);
            expect_interval(next->second, c.intervals[i], "interval " + std::to_string(i + 1));
        }
        ASSERT_EQ(app.messages().size(), 1u) << "one event, with the fifth message of the round";
        EXPECT_EQ(app.messages()[0], (Bytes{0, 0, 'a', INTERRUPT_EVENT, DHCP_EVENT_NO_ANSWER}));
        if (c.discovers_anew) {
            auto discover = next_message(1280 + 60 + 220 + 65);
            ASSERT_TRUE(discover) << "a new discovery";
            EXPECT_EQ(discover->first.type(), 1);
            // Two jittered timers: the last interval and the restart delay.
            EXPECT_GE(discover->second, 1280 + 220 - 38);
            EXPECT_LE(discover->second, 1280 + 220 + 120);
            EXPECT_EQ(own_ip(), kNoAddress);
        } else {
            EXPECT_EQ(dhcp_state(), DHCP_SELECTING);
            EXPECT_EQ(own_ip(), kNoAddress) << "a discovery holds no address";
        }
        dhcp_stop();
        device.run(3);
    }
}

// The application's part: after a lost lease, with no server any more, the device stays without
// an address and keeps discovering; it never goes back to the address whose lease has ended.
TEST_F(Dhcp, AfterALostLeaseTheDeviceStaysWithoutAddressAndKeepsDiscovering) {
    bind(lease_options(120, 60, 105));
    server_known();
    device.run(2400);
    ASSERT_EQ(own_ip(), kNoAddress) << "the lease has ended";
    std::vector<SentDhcp> discovers;
    for (int t = 0; t < 20 * 60 * 20; ++t) {  // 20 minutes
        device.tick();
        ASSERT_EQ(own_ip(), kNoAddress) << "at tick " << t;
    }
    for (const SentDhcp& m : sent_dhcp())
        if (m.type() == 1) discovers.push_back(m);
    EXPECT_GE(discovers.size(), 20u) << "4, 8, 16, 32, 64, 64, ... s apart";
    EXPECT_NE(dhcp_state(), DHCP_OFF);
    Reply offer;
    reply(offer);
    EXPECT_EQ(last_sent().type(), 3) << "a server that comes back is asked at once";
}

TEST_F(Dhcp, RepliesThatAreNotForTheLastMessageAreIgnored) {
    start_client();
    auto discover = next_message(160);
    ASSERT_TRUE(discover);
    const uint32_t xid = discover->first.xid();
    struct Case {
        std::string what;
        Reply reply;
    };
    Reply other_xid;
    other_xid.xid = xid ^ 0x01000000;
    Reply request_op;
    request_op.op = 1;
    Reply bad_cookie;
    bad_cookie.cookie = {0x63, 0x82, 0x53, 0x64};
    Reply no_server_id;
    no_server_id.without_server_id = true;
    Reply ack_in_selecting;
    ack_in_selecting.type = 5;
    Reply too_short;  // the fixed part ends before the cookie
    too_short.cut_payload = 236;
    Reply other_chaddr;  // an offer for another host that happens to use the same xid
    other_chaddr.chaddr = host_mac(7);
    std::vector<Case> ignored = {Case{"another xid", other_xid}, Case{"op 1", request_op}, Case{"another cookie", bad_cookie},
                                 Case{"an offer without server identifier", no_server_id},
                                 Case{"an ACK while selecting", ack_in_selecting}, Case{"236 bytes", too_short},
                                 Case{"another chaddr", other_chaddr}};
    // Offers of addresses no host can have.
    for (const Ipv4& unusable : {Ipv4{255, 255, 255, 255}, Ipv4{0, 0, 0, 0}, Ipv4{224, 0, 0, 1}, Ipv4{127, 0, 0, 1},
                                 Ipv4{0, 1, 2, 3}, Ipv4{239, 255, 255, 250}, Ipv4{240, 0, 0, 1}}) {
        Reply r;
        r.yiaddr = unusable;
        ignored.push_back({"an offer of " + text_of(unusable), r});
    }
    for (const Case& c : ignored) {
        reply(c.reply);
        EXPECT_EQ(dhcp_state(), DHCP_SELECTING) << c.what;
        EXPECT_EQ(sent_dhcp().size(), 1u) << c.what << ": nothing answered";
    }
    auto repeated = next_message(200);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->first.type(), 1);
    expect_interval(repeated->second, 80, "the DISCOVER keeps its back-off");

    // While requesting: an ACK with another xid, from another server or for another address.
    reply(Reply{});
    ASSERT_EQ(dhcp_state(), DHCP_REQUESTING);
    const uint32_t request_xid = last_sent().xid();
    Reply ack;
    ack.type = 5;
    Reply ack_other_xid = ack;
    ack_other_xid.xid = request_xid + 1;
    Reply ack_other_server = ack;
    ack_other_server.server_id = {192, 168, 0, 9};
    Reply ack_other_address = ack;
    ack_other_address.yiaddr = {192, 168, 0, 51};
    Reply ack_other_chaddr = ack;
    ack_other_chaddr.chaddr = host_mac(7);
    for (const Case& c : {Case{"an ACK with another xid", ack_other_xid}, Case{"an ACK naming another server", ack_other_server},
                          Case{"an ACK for another address", ack_other_address},
                          Case{"an ACK for another chaddr", ack_other_chaddr}}) {
        clear_sent();
        reply(c.reply);
        device.tick();
        EXPECT_EQ(own_ip(), kNoAddress) << c.what << ": the address is not taken";
        EXPECT_TRUE(probes_of(kOfferedIp).empty()) << c.what;
    }
    reply(ack);
    EXPECT_EQ(own_ip(), kOfferedIp) << "the matching ACK is taken";
}

// Replies are matched by xid, chaddr and the server identifier, never by their IP source: a
// relay agent on the unit's subnet forwards the OFFER and the ACK from its own address with the
// identifier of the server behind it, and a multi-homed server may answer from another of its
// addresses. The fault: every ACK whose source was not the server identifier was dropped, so
// a unit behind a relay never got an address.
TEST_F(Dhcp, RepliesForwardedByARelayAgentOrFromAnotherServerAddressAreTaken) {
    const Ipv4 relay{192, 168, 0, 254};
    const Ipv4 far_server{10, 0, 0, 2};
    struct Case {
        std::string what;
        Ipv4 source, server_id;
    };
    const Case cases[] = {
        {"a relay agent forwards them", relay, far_server},
        {"a multi-homed server answers from another address", {192, 168, 0, 9}, kServerIp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_client();
        ASSERT_TRUE(next_message(300));
        Reply offer;
        offer.source = c.source;
        offer.server_id = c.server_id;
        reply(offer);
        ASSERT_EQ(dhcp_state(), DHCP_REQUESTING);
        const SentDhcp request = last_sent();
        EXPECT_EQ(request.options.at(54), Bytes(c.server_id.begin(), c.server_id.end())) << "the REQUEST names the server";
        Reply ack = offer;
        ack.type = 5;
        ack.options = lease_options(600, 300, 500);
        reply(ack);
        EXPECT_EQ(own_ip(), kOfferedIp) << "the ACK is taken";
        for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
        EXPECT_EQ(dhcp_state(), DHCP_BOUND);
        EXPECT_EQ(ip_of(dhcp_lease().server), c.server_id);
        dhcp_stop();
        set_own_ip(kDeviceIp);
    }
}

TEST_F(Dhcp, AnAckWhileRebootingGivesTheAddressBackButKeepsMaskGatewayAndDns) {
    const NetworkParameters before = network_parameters;
    start_client(0);
    EXPECT_EQ(own_ip(), kNoAddress) << "the previous address is asked for, not used";
    auto request = next_message(160);
    ASSERT_TRUE(request);
    Reply ack;
    ack.type = 5;
    ack.yiaddr = kDeviceIp;
    ack.options = {{1, {255, 0, 0, 0}}, {3, {10, 0, 0, 1}}, {6, {10, 0, 0, 2}}, {51, be32_bytes(600)}};
    reply(ack);
    EXPECT_EQ(own_ip(), kDeviceIp);
    EXPECT_EQ(ip_of(network_parameters.subnet_mask), ip_of(before.subnet_mask));
    EXPECT_EQ(ip_of(network_parameters.default_gateway), ip_of(before.default_gateway));
    EXPECT_EQ(ip_of(network_parameters.dns_server), ip_of(before.dns_server));
    device.run(45);
    EXPECT_EQ(dhcp_state(), DHCP_BOUND);
}

// The renewal of an address acknowledged after a start goes to the server that acknowledged
// it: the first start knows no server before that ACK.
TEST_F(Dhcp, TheRenewalOfAnAddressAcknowledgedWhileRebootingAsksItsServer) {
    start_client(0);
    ASSERT_TRUE(next_message(160));
    Reply ack;
    ack.type = 5;
    ack.yiaddr = kDeviceIp;
    ack.options = lease_options(120, 60, 105);
    reply(ack);
    for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
    ASSERT_EQ(dhcp_state(), DHCP_BOUND);
    clear_sent();
    for (int t = 0; t < 1300 && dhcp_state() != DHCP_RENEWING; ++t) device.tick();
    ASSERT_EQ(dhcp_state(), DHCP_RENEWING);
    ASSERT_FALSE(sent_arp().empty());
    EXPECT_EQ(sent_arp().back().target_ip, kServerIp) << "the server is resolved for the REQUEST";
    receive(arp_reply(kDeviceMac, kServerMac, kServerIp, kDeviceMac, kDeviceIp));
    device.tick();
    ASSERT_EQ(sent_dhcp().size(), 1u);
    EXPECT_EQ(sent_dhcp()[0].destination, kServerIp);
    EXPECT_EQ(sent_dhcp()[0].type(), 3);
}

// A NAK as servers send it (yiaddr 0.0.0.0), from the server asked, restarts the client while it
// asks for an address (after 220 ticks, address dropped); while renewing the lease still runs and
// a NAK changes nothing. An ACK while rebooting must give the address asked for.
TEST_F(Dhcp, ANakRestartsTheRequestButNotTheRenewal) {
    Reply nak;
    nak.type = 6;
    nak.yiaddr = kNoAddress;

    {
        SCOPED_TRACE("rebooting");
        start_client(0);
        ASSERT_TRUE(next_message(160));
        Reply other_address;
        other_address.type = 5;
        other_address.yiaddr = {192, 168, 0, 99};
        reply(other_address);
        EXPECT_EQ(dhcp_state(), DHCP_REBOOTING) << "an ACK of another address is no answer";
        EXPECT_EQ(own_ip(), kNoAddress);
        reply(nak);
        EXPECT_EQ(dhcp_state(), DHCP_INIT);
        auto discover = next_message(300);
        ASSERT_TRUE(discover);
        EXPECT_EQ(discover->first.type(), 1);
        expect_interval(discover->second, 220, "the discovery starts again");
        dhcp_stop();
    }
    {
        SCOPED_TRACE("requesting");
        start_client();
        ASSERT_TRUE(next_message(160));
        reply(Reply{});
        ASSERT_EQ(dhcp_state(), DHCP_REQUESTING);
        Reply other_server = nak;
        other_server.server_id = {192, 168, 0, 9};
        reply(other_server);
        EXPECT_EQ(dhcp_state(), DHCP_REQUESTING) << "a NAK naming another server than the one asked";
        reply(nak);
        EXPECT_EQ(dhcp_state(), DHCP_INIT);
        EXPECT_EQ(own_ip(), kNoAddress);
        auto discover = next_message(300);
        ASSERT_TRUE(discover);
        EXPECT_EQ(discover->first.type(), 1);
        dhcp_stop();
    }
    {
        SCOPED_TRACE("renewing");
        set_own_ip(kDeviceIp);
        bind(lease_options(120, 60, 105));
        server_known();
        auto renewing = next_message(1300);
        ASSERT_TRUE(renewing);
        ASSERT_EQ(dhcp_state(), DHCP_RENEWING);
        reply(nak);
        EXPECT_EQ(dhcp_state(), DHCP_RENEWING);
        EXPECT_EQ(own_ip(), kOfferedIp);
        auto again = next_message(1000);
        ASSERT_TRUE(again) << "the lease goes on to T2";
        EXPECT_EQ(again->first.type(), 3);
        EXPECT_EQ(dhcp_state(), DHCP_REBINDING);
    }
}

// One transaction ID per exchange. The fault: every retransmission and the REQUEST after the
// OFFER took a new one, so an OFFER answering an earlier DISCOVER was dropped. The DISCOVERs,
// the REQUEST for their OFFER and its retransmissions share one; a new discovery draws anew.
TEST_F(Dhcp, AnExchangeKeepsItsTransactionIdAndANewOneDrawsAnother) {
    start_client();
    auto first = next_message(300);
    ASSERT_TRUE(first);
    auto second = next_message(200);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.type(), 1);
    EXPECT_EQ(second->first.xid(), first->first.xid()) << "a retransmitted DISCOVER";
    Reply late_offer;  // it answers the first DISCOVER
    late_offer.xid = first->first.xid();
    reply(late_offer);
    ASSERT_EQ(dhcp_state(), DHCP_REQUESTING) << "an offer for the first DISCOVER is taken";
    EXPECT_EQ(last_sent().xid(), first->first.xid()) << "the REQUEST keeps the offer's ID";
    auto again = next_message(200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.type(), 3);
    EXPECT_EQ(again->first.xid(), first->first.xid()) << "a retransmitted REQUEST";
    Reply nak;
    nak.type = 6;
    nak.yiaddr = kNoAddress;
    reply(nak);
    auto discover = next_message(300);
    ASSERT_TRUE(discover);
    EXPECT_EQ(discover->first.type(), 1);
    EXPECT_NE(discover->first.xid(), first->first.xid()) << "a new discovery, a new ID";
}

// A NAK with the right xid can come from any host that sees the broadcast REQUEST. The fault:
// a NAK after the ACK ended the probe in INIT, and the probe's outcome then started a discovery
// at once, skipping the wait after a NAK; a rebinding unit whose ACK was being probed was
// pulled into the same loop. A NAK before the ACK restarts after 10-14 s, whatever ARP reports
// meanwhile; a NAK of an exchange whose ACK is taken changes nothing.
TEST_F(Dhcp, ANakAfterTheAckIsIgnoredAndTheWaitAfterANakHoldsOnEveryPath) {
    Reply nak;
    nak.type = 6;
    nak.yiaddr = kNoAddress;
    Reply ack;
    ack.type = 5;
    ack.options = lease_options(120, 60, 105);
    struct Case {
        std::string what;
        bool rebinding;  // bound first, then the ACK of a rebinding REQUEST is probed
    };
    for (const Case& c : {Case{"requesting", false}, Case{"rebinding", true}}) {
        SCOPED_TRACE(c.what);
        if (c.rebinding) {
            bind(lease_options(120, 60, 105));
            server_known();
            ASSERT_TRUE(next_message(1300));
            ASSERT_TRUE(next_message(1000));
            ASSERT_EQ(dhcp_state(), DHCP_REBINDING);
            reply(ack);
        } else {
            acknowledge_offer(lease_options(120, 60, 105));
        }
        ASSERT_EQ(dhcp_state(), DHCP_REQUESTING) << "the ACK is being probed";
        device.run(5);
        reply(nak);  // forged, with the REQUEST's xid and the server's identifier
        EXPECT_EQ(dhcp_state(), DHCP_REQUESTING);
        for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
        EXPECT_EQ(dhcp_state(), DHCP_BOUND);
        EXPECT_EQ(own_ip(), kOfferedIp);
        clear_sent();
        reply(nak);
        device.run(300);
        EXPECT_EQ(dhcp_state(), DHCP_BOUND) << "bound: a NAK changes nothing";
        EXPECT_TRUE(sent_dhcp().empty());
        dhcp_stop();
        set_own_ip(kDeviceIp);
        device.run(3);
    }

    // A NAK before the ACK; then the probe of an earlier start reports while the client waits.
    acknowledge_offer(lease_options(120, 60, 105));
    device.run(5);
    dhcp_stop();
    start_client();
    ASSERT_TRUE(next_message(300));
    reply(Reply{});
    ASSERT_EQ(dhcp_state(), DHCP_REQUESTING);
    reply(nak);
    ASSERT_EQ(dhcp_state(), DHCP_INIT);
    auto discover = next_message(300);
    ASSERT_TRUE(discover);
    EXPECT_EQ(discover->first.type(), 1);
    expect_interval(discover->second, 220, "the wait after a NAK, although the old probe ended meanwhile");
}

// T1 and T2 as the client takes them from an ACK: kept when 0 < T1 < T2 < the lease, otherwise
// half and seven eighths of the lease. The faults: a T1 or T2 beyond the lease never renewed
// (the address went at every lease's end); a T1 of 0 renewed on every ACK at once, a REQUEST
// every tick while the server answered.
TEST_F(Dhcp, InconsistentOrZeroT1AndT2FallBackToHalfAndSevenEighthsOfTheLease) {
    struct Case {
        std::string what;
        std::optional<uint32_t> lease, t1, t2;
        uint32_t want_t1, want_t2;  // seconds from the REQUEST; DHCP_FOREVER: never
    };
    const Case cases[] = {
        {"consistent times are kept", 600, 200, 400, 200, 400},
        {"T1 of 0", 600, 0, 500, 300, 525},
        {"T2 of 0", 600, 300, 0, 300, 525},
        {"T1 beyond the lease", 600, 900, 500, 300, 525},
        {"T2 beyond the lease", 600, 300, 900, 300, 525},
        {"T2 at the lease's end", 600, 300, 600, 300, 525},
        {"T1 after T2", 600, 500, 400, 300, 525},
        {"T1 equal to T2", 600, 400, 400, 300, 525},
        {"T1 only, beyond the usual T2", 600, 550, std::nullopt, 300, 525},
        {"a lease of 0 s with T1 and T2 of 0", 0, 0, 0, 30, 53},
        {"an unlimited lease with a T1", 0xFFFFFFFF, 1000, std::nullopt, 1000, DHCP_FOREVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto options = lease_options(c.lease, c.t1, c.t2);
        bind(options);
        server_known();
        const uint32_t since = tick_count() - request_tick_;
        auto left = [&](uint32_t mark) { return mark == DHCP_FOREVER ? DHCP_FOREVER : (mark * 20 - since + 19) / 20; };
        EXPECT_EQ(dhcp_lease().t1_left, left(c.want_t1));
        EXPECT_EQ(dhcp_lease().t2_left, left(c.want_t2));
        // A server that answers every REQUEST at once: nothing before T1 (30 s at the soonest).
        int requests = 0;
        for (int t = 0; t < 20 * 20; ++t) {
            device.tick();
            for (const SentDhcp& m : sent_dhcp()) {
                ++requests;
                Reply r;
                r.type = 5;
                r.xid = m.xid();
                r.options = options;
                reply(r);
            }
            clear_sent();
        }
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(dhcp_state(), DHCP_BOUND);
        dhcp_stop();
        set_own_ip(kDeviceIp);
    }
}

// The first piece of the renewal timer after binding: the lease runs from the REQUEST, so T1
// comes that many seconds after it.
TEST_F(Dhcp, LeaseTimesDecideTheRenewalTimer) {
    struct Case {
        std::string what;
        std::optional<uint32_t> lease, t1, t2;
        std::optional<uint32_t> t1_ticks;  // from the REQUEST; nothing: no renewal timer
    };
    const Case cases[] = {
        {"T1 of 50 minutes starts with a piece of 1310 s", 7200, 3000, 6300, 3000 * 20},
        {"a short T1 is one piece", 120, 60, 105, 60 * 20},
        {"an infinite lease never renews", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
        {"no T1 renews at half the lease", 600, std::nullopt, std::nullopt, 300 * 20},
        {"no lease time at all is unlimited", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a T1 after T2: T1 at half the lease", 600, 590, 500, 300 * 20},
        {"a lease of 0 s lasts 60 s: T1 at 30 s", 0, std::nullopt, std::nullopt, 30 * 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bind(lease_options(c.lease, c.t1, c.t2));
        const uint32_t since_request = tick_count() - request_tick_;
        if (c.t1_ticks) {
            ASSERT_TRUE(dhcp_timer_ticks());
            EXPECT_EQ(*dhcp_timer_ticks(), std::min<uint32_t>(*c.t1_ticks - since_request, 1310 * 20));
        } else {
            EXPECT_FALSE(dhcp_timer_ticks());
            EXPECT_EQ(dhcp_lease().lease_left, DHCP_FOREVER);
        }
        dhcp_stop();
        set_own_ip(kDeviceIp);
    }
}

TEST_F(Dhcp, AT1OfFiftyMinutesRunsInPiecesOfAtMost1310Seconds) {
    bind(lease_options(7200, 3000, 6300));
    uint32_t total = tick_count() - request_tick_;
    std::vector<uint32_t> pieces;
    for (int i = 0; i < 4 && dhcp_state() == DHCP_BOUND; ++i) {
        const auto ticks = dhcp_timer_ticks();
        ASSERT_TRUE(ticks);
        pieces.push_back(*ticks);
        total += *ticks;
        device.run(static_cast<int>(*ticks));
    }
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], 26200u);
    EXPECT_EQ(pieces[1], 26200u);
    EXPECT_EQ(total, 3000u * 20) << "T1 falls 3000 s after the REQUEST";
    EXPECT_EQ(dhcp_state(), DHCP_RENEWING);
}

// Nobody answers once the lease is taken: the REQUESTs while renewing (unicast, from T1) and
// rebinding (broadcast, from T2) and the lease's end fall where the lease puts them, counted from
// the REQUEST that won it; REQUESTs are repeated after half the time left to the next mark, at
// least 60 s apart unless that mark comes first. A lease below 60 s (0, or an option without
// bytes) lasts 60 s.
TEST_F(Dhcp, WithoutAnswersTheLeaseRunsToItsEndOnTheServersTimes) {
    struct Case {
        std::string what;
        std::vector<std::pair<uint8_t, Bytes>> options;
        std::vector<std::pair<double, char>> steps;  // seconds after the REQUEST: 'R'enewing, re'B'inding
        double lost;                                 // seconds after the REQUEST
    };
    const Case cases[] = {
        {"120 s, T1 60, T2 105", lease_options(120, 60, 105), {{60, 'R'}, {105, 'B'}}, 120},
        {"600 s with the usual T1 and T2", lease_options(600, std::nullopt, std::nullopt),
         {{300, 'R'}, {412.5, 'R'}, {472.5, 'R'}, {525, 'B'}, {585, 'B'}}, 600},
        {"a lease of 0 s", lease_options(0, std::nullopt, std::nullopt), {{30, 'R'}, {53, 'B'}}, 60},
        {"an option 51 without bytes", {{51, {}}}, {{30, 'R'}, {53, 'B'}}, 60},
        // T1 has passed during the 2-s probe: the renewal comes on the tick after binding.
        {"a lease of 10 s with T1 2 and T2 5", lease_options(10, 2, 5), {{2.05, 'R'}, {5, 'B'}}, 60},
        {"T1, T2 and the end at once: the usual times", lease_options(60, 60, 60), {{30, 'R'}, {53, 'B'}}, 60},
        {"T1 and T2 at 0: the usual times", lease_options(100, 0, 0), {{50, 'R'}, {88, 'B'}}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskMessages app('a');
        bind(c.options);
        server_known();
        std::vector<std::pair<double, char>> steps;
        std::optional<double> lost;
        for (int t = 0; t < 700 * 20 && !lost; ++t) {
            device.tick();
            const double at = (tick_count() - request_tick_) / 20.0;
            for (const SentDhcp& m : sent_dhcp()) {
                EXPECT_EQ(m.type(), 3);
                EXPECT_EQ(m.ciaddr(), kOfferedIp);
                const bool broadcast = m.destination == kLimitedBroadcast;
                EXPECT_EQ(dhcp_state(), broadcast ? DHCP_REBINDING : DHCP_RENEWING);
                steps.push_back({at, broadcast ? 'B' : 'R'});
            }
            clear_sent();
            if (own_ip() == kNoAddress) lost = at;
        }
        EXPECT_EQ(steps, c.steps);
        ASSERT_TRUE(lost);
        EXPECT_EQ(*lost, c.lost);
        EXPECT_EQ(dhcp_state(), DHCP_INIT);
        ASSERT_FALSE(app.messages().empty());
        EXPECT_EQ(app.messages().back(), (Bytes{0, 0, 'a', INTERRUPT_EVENT, DHCP_EVENT_LEASE_LOST}));
        auto discover = next_message(300);
        ASSERT_TRUE(discover);
        EXPECT_EQ(discover->first.type(), 1);
        dhcp_stop();
        set_own_ip(kDeviceIp);
    }
}

// Renewing unicast to the server, held while ARP resolves the server, then extended without an
// event: the new lease runs from the renewing REQUEST. The times are readable while bound.
TEST_F(Dhcp, TheLeaseIsRenewedAtT1AndRunsFromTheRenewingRequest) {
    TaskMessages app('a');
    bind(lease_options(120, 60, 105));
    const uint32_t since_request = tick_count() - request_tick_;
    DhcpLease held = dhcp_lease();
    EXPECT_EQ(held.state, DHCP_BOUND);
    EXPECT_EQ(ip_of(held.address), kOfferedIp);
    EXPECT_EQ(ip_of(held.server), kServerIp);
    EXPECT_EQ(held.lease_seconds, 120u);
    EXPECT_EQ(held.t1_left, (60 * 20 - since_request + 19) / 20);
    EXPECT_EQ(held.lease_left, (120 * 20 - since_request + 19) / 20);
    ASSERT_EQ(dhcp_timer_ticks(), 1200u - since_request);
    EXPECT_FALSE(next_message(1200 - since_request - 1)) << "nothing before T1";
    device.tick();
    ASSERT_EQ(dhcp_state(), DHCP_RENEWING);
    EXPECT_NE(shown_address().find(" (Rebinding)"), std::string::npos) << shown_address();
    EXPECT_TRUE(sent_dhcp().empty()) << "the REQUEST waits for the server's address";
    ASSERT_FALSE(sent_arp().empty());
    EXPECT_EQ(sent_arp().back().target_ip, kServerIp);
    receive(arp_reply(kDeviceMac, kServerMac, kServerIp, kDeviceMac, kOfferedIp));
    device.tick();
    ASSERT_EQ(sent_dhcp().size(), 1u) << "sent once the server is resolved";
    EXPECT_EQ(sent_dhcp()[0].destination_mac, kServerMac);
    EXPECT_EQ(sent_dhcp()[0].destination, kServerIp);

    device.run(10);
    Reply ack;
    ack.type = 5;
    ack.options = lease_options(120, 60, 105);
    reply(ack);
    EXPECT_EQ(dhcp_state(), DHCP_BOUND);
    ASSERT_TRUE(dhcp_timer_ticks());
    EXPECT_GE(*dhcp_timer_ticks(), 1200u - 11) << "the new lease's T1, from the REQUEST";
    EXPECT_LE(*dhcp_timer_ticks(), 1200u - 10);
    EXPECT_EQ(dhcp_lease().t1_left, 60u);
    device.tick();
    EXPECT_NE(shown_address().find(" (Resolved)"), std::string::npos) << shown_address();
    ASSERT_EQ(app.messages().size(), 1u) << "only the first binding sent an event";
    EXPECT_EQ(own_ip(), kOfferedIp);
}

// Rebinding: another server's ACK takes the lease over, and the address is probed again.
TEST_F(Dhcp, AnAckWhileRebindingIsProbedAgain) {
    bind(lease_options(120, 60, 105));
    server_known();
    ASSERT_TRUE(next_message(1300));
    ASSERT_TRUE(next_message(1000));
    ASSERT_EQ(dhcp_state(), DHCP_REBINDING);
    Reply other;
    other.type = 5;
    other.yiaddr = {192, 168, 0, 51};
    reply(other);
    EXPECT_EQ(dhcp_state(), DHCP_REBINDING) << "an ACK of another address extends nothing";
    Reply ack;
    ack.type = 5;
    ack.options = lease_options(600, 300, 500);
    reply(ack);
    EXPECT_EQ(dhcp_state(), DHCP_REQUESTING);
    for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
    EXPECT_EQ(dhcp_state(), DHCP_BOUND);
    EXPECT_EQ(dhcp_lease().lease_seconds, 600u);
}

// Another host holds the address: it answers the probe, or it shows itself with its own ARP
// traffic while the probe runs. Either way the address is declined and the discovery starts
// again.
TEST_F(Dhcp, AnAddressAnotherHostHoldsIsDeclinedAndTheDiscoveryStartsAgain) {
    TaskMessages app('a');
    struct Case {
        std::string what;
        Bytes frame;
    };
    const Case cases[] = {
        {"the holder answers the probe", arp_reply(kDeviceMac, host_mac(9), kOfferedIp, kDeviceMac, kNoAddress)},
        {"the holder answers another host's request",
         arp_reply(kBroadcastMac, host_mac(9), kOfferedIp, host_mac(2), host_ip(2))},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acknowledge_offer(lease_options(120, 60, 105), first);
        first = false;
        device.run(12);
        ASSERT_GE(probes_of(kOfferedIp).size(), 2u);
        clear_sent();
        receive(c.frame);
        for (int t = 0; t < 60 && sent_dhcp().empty(); ++t) device.tick();
        ASSERT_EQ(sent_dhcp().size(), 1u);
        const SentDhcp decline = sent_dhcp()[0];
        EXPECT_EQ(decline.type(), 4);
        EXPECT_EQ(decline.source, kNoAddress) << "the declined address is no longer used";
        EXPECT_EQ(dhcp_state(), DHCP_INIT);
        EXPECT_EQ(own_ip(), kNoAddress);
        ASSERT_FALSE(app.messages().empty());
        EXPECT_EQ(app.messages().back(), (Bytes{0, 0, 'a', INTERRUPT_EVENT, DHCP_EVENT_ADDRESS_IN_USE}));
        EXPECT_NE(app.messages().front()[4], DHCP_EVENT_BOUND);
        auto discover = next_message(300);
        ASSERT_TRUE(discover);
        EXPECT_EQ(discover->first.type(), 1);
        expect_interval(discover->second, 220, "a new discovery after 220 ticks");
    }
    EXPECT_EQ(app.messages().size(), 2u);
}

// An IP datagram names any source address its sender likes: one that claims the offered address
// while the probe runs teaches ARP nothing, so it cannot make the device give the address up.
TEST_F(Dhcp, ADatagramClaimingTheOfferedAddressDuringTheProbeDeclinesNothing) {
    acknowledge_offer(lease_options(120, 60, 105));
    device.run(12);
    ASSERT_GE(probes_of(kOfferedIp).size(), 2u);
    receive(ping(host_mac(9), kOfferedIp, kLimitedBroadcast, 1, kBroadcastMac));
    for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND && dhcp_state() != DHCP_INIT; ++t) device.tick();
    EXPECT_EQ(dhcp_state(), DHCP_BOUND);
    EXPECT_EQ(own_ip(), kOfferedIp);
}

// Options whose length bytes run past the datagram make the reply unusable; the walk never
// takes bytes behind the datagram, even when the frame has some.
TEST_F(Dhcp, TheOptionWalkStaysInsideTheDatagram) {
    start_client();
    ASSERT_TRUE(next_message(160));
    const Bytes type_offer = {53, 1, 2};
    const Bytes server_id = {54, 4, 192, 168, 0, 1};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        std::string what;
        Bytes options;
        Bytes trailer;
        bool taken;
    };
    const Case cases[] = {
        {"a length byte beyond the end", join({type_offer, server_id, {1, 200, 255, 255}}), {}, false},
        {"no room for the length byte", join({type_offer, server_id, {3}}), {}, false},
        {"the server identifier only behind the datagram", type_offer, join({server_id, {0xFF}}), false},
        {"an option cut in the middle of the server identifier", join({type_offer, {54, 4, 192, 168}}), {0, 1, 0xFF}, false},
        {"option overload ends the walk", join({type_offer, {52, 1, 3}, server_id, {0xFF}}), {}, false},
        {"a short server identifier does not count", join({type_offer, {54, 2, 192, 168}, {0xFF}}), {}, false},
        {"pads, and the datagram's end as the list's end", join({{0, 0}, type_offer, {0}, server_id}), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r;
        r.raw_options = c.options;
        r.trailer = c.trailer;
        reply(r);
        EXPECT_EQ(dhcp_state(), c.taken ? DHCP_REQUESTING : DHCP_SELECTING);
    }
}

}  // namespace
}  // namespace test
