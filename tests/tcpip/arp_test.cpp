// ARP on the whole firmware: answering requests, learning, resolution with its retries and
// outcome messages, the cache's replacement rule, aging and the gateway refresh, listing and
// flushing. Frames go in through SIM_ETHERNET_RX and come out through the recorded sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

constexpr uint8_t KIND_GATEWAY = ArpEntry::ARP_KIND_GATEWAY;
constexpr uint8_t KIND_DYNAMIC = ArpEntry::ARP_KIND_DYNAMIC;
constexpr uint8_t RESOLVING = ArpEntry::ARP_RESOLVING;
// An entry's flags join one state and one kind, so tests compare the whole value, such as RESOLVED
// | KIND_DYNAMIC. The unqualified ARP_RESOLVED used in arp_event calls is a message's event, not
// this flag.
constexpr uint8_t RESOLVED = ArpEntry::ARP_RESOLVED;

// The cache entry (1..7) in use for the address, or nullopt.
std::optional<ArpEntry> cached(const Ipv4& ip) {
    // The search starts at 1 because entry 0 is the fixed limited broadcast. Flags of 0 mark a
    // free entry, whose old address must not count as a match. The result is a copy, so it does
    // not follow later changes to the table.
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        const ArpEntry* e = arp_entry(i);
        if (e->flags != 0 && std::memcmp(e->ip, ip.data(), 4) == 0) return *e;
    }
    return std::nullopt;
}

// Six bytes are read without a null check, so tests assert that arp_resolve returned an address
// before they pass it on.
Mac mac_of(const uint8_t* p) {
    Mac m;
    std::copy(p, p + 6, m.begin());
    return m;
}

Bytes arp_event(char owner, uint8_t event, uint8_t reference) {
    // The 2 is the length of the content, which is the event and the reference the resolver gave.
    return {0, 0, static_cast<uint8_t>(owner), 'A', 2, event, reference};
}

class Arp : public NetworkDevice {
  protected:
    // Runs `ticks` ticks and returns the tick (counted from 1) of each request for `ip` sent in
    // them.
    std::vector<int> request_ticks(const Ipv4& ip, int ticks) {
        std::vector<int> at;
        // Frames sent before the call are passed over, so a request that went out at once in
        // arp_resolve is not reported. The inner loop takes every frame of a tick before the next
        // one runs, which ties each request to its own tick.
        std::size_t seen = device.sent().size();
        for (int t = 1; t <= ticks; ++t) {
            device.tick();
            for (; seen < device.sent().size(); ++seen) {
                auto arp = parse_arp(device.sent()[seen]);
                if (arp && arp->opcode == 1 && arp->target_ip == ip) at.push_back(t);
            }
        }
        return at;
    }
    // A peer announces itself by asking for a third host's address.
    void learn_from_request(const Mac& mac, const Ipv4& ip) { receive(arp_request(mac, ip, {192, 168, 0, 250})); }
    // Ticks up to and including the n-th aging pass since the ARP task's first run (tick 1).
    void run_to_aging_pass(int n) {
        while (tick_count() < 1u + static_cast<uint32_t>(n) * ARP_AGING_PERIOD) device.tick();
    }
};

TEST_F(Arp, AnswersARequestForItsOwnAddressAndLearnsTheRequester) {
    const StatSnapshot before;
    receive(arp_request(kPeerMac, kPeerIp, kDeviceIp));

    ASSERT_EQ(device.sent().size(), 1u);
    const Bytes& reply = device.sent()[0];
    // The roles are swapped against the request: the device becomes the sender, the requester the
    // target. Comparing whole frames also checks the padding, 42 bytes of header and packet filled
    // up to 60.
    Bytes expected = ethernet_frame(kPeerMac, kDeviceMac, kEtherTypeArp, arp_packet(2, kDeviceMac, kDeviceIp, kPeerMac, kPeerIp));
    expected.resize(60, 0);  // the driver fills short frames with zeros
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(before.changes(), (StatChanges{{STAT_RX_TOTAL, 1}, {STAT_RX_ARP, 1}, {STAT_TX_TOTAL, 1}, {STAT_TX_ARP, 1}}));

    const uint8_t* mac = arp_resolve(kPeerIp.data(), 0, 0);
    ASSERT_NE(mac, nullptr) << "the requester was learned";
    EXPECT_EQ(mac_of(mac), kPeerMac);
    EXPECT_EQ(device.sent().size(), 1u) << "no request for a learned address";
}

// The MACs ARP reported as conflicts through its hook, in order; installed in place of the
// firmware's address defence, so that ARP's own part is seen alone.
std::vector<Mac>& reported_conflicts() {
    static std::vector<Mac> macs;
    return macs;
}
void record_conflict(const uint8_t sender_mac[6]) { reported_conflicts().push_back(mac_of(sender_mac)); }

class ArpConflicts : public Arp {
  protected:
    void SetUp() override {
        Arp::SetUp();
        reported_conflicts().clear();
        register_arp_conflict_handler(record_conflict);
    }
};

TEST_F(Arp, RequestsThatAreNotAnswered) {
    register_arp_conflict_handler(record_conflict);
    struct Case {
        std::string what;
        Bytes frame;
        StatChanges counted;
        Ipv4 sender;
        bool learned;
        std::vector<Mac> conflicts = {};
    };
    Bytes truncated = arp_request(host_mac(4), host_ip(4), kDeviceIp);
    truncated.resize(41);  // ends inside the target address
    const Case cases[] = {
        {"a request for another host still teaches the requester",
         arp_request(host_mac(1), host_ip(1), {192, 168, 0, 99}), {{STAT_RX_TOTAL, 1}, {STAT_RX_ARP_OTHER, 1}}, host_ip(1), true},
        {"a request from the own address is not answered, counted or learned, only reported as a conflict",
         arp_request(host_mac(2), kDeviceIp, kDeviceIp), {}, kDeviceIp, false, {host_mac(2)}},
        {"a request for another host from off the subnet is counted, not learned",
         arp_request(host_mac(3), kFarIp, {192, 168, 0, 99}), {{STAT_RX_TOTAL, 1}, {STAT_RX_ARP_OTHER, 1}}, kFarIp, false},
        {"a frame too short for the target address is no ARP packet", truncated, {}, host_ip(4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clear_sent();
        const StatSnapshot before;
        reported_conflicts().clear();
        receive(c.frame);
        EXPECT_TRUE(device.sent().empty());
        EXPECT_EQ(before.changes(), c.counted);
        EXPECT_EQ(cached(c.sender).has_value(), c.learned);
        EXPECT_EQ(reported_conflicts(), c.conflicts);
    }
}

// Which ARP packets tell the hook that another host uses the own address: any request or
// reply whose sender IP is the own address and whose sender MAC is not the device's.
TEST_F(ArpConflicts, APacketFromTheOwnAddressWithAnotherMacIsReported) {
    const Mac other = host_mac(9);
    struct Case {
        std::string what;
        Bytes frame;
        bool reported;
    };
    const Case cases[] = {
        {"a gratuitous request (sender and target the own address)", arp_request(other, kDeviceIp, kDeviceIp), true},
        {"a request from the own address for another host", arp_request(other, kDeviceIp, kPeerIp), true},
        {"a gratuitous reply, broadcast",
         arp_reply(kBroadcastMac, other, kDeviceIp, kBroadcastMac, kDeviceIp), true},
        {"a reply from the own address to another host, flooded",
         ethernet_frame(kBroadcastMac, other, kEtherTypeArp, arp_packet(2, other, kDeviceIp, kPeerMac, kPeerIp)), true},
        {"a reply from the own address to the device", arp_reply(kDeviceMac, other, kDeviceIp, kDeviceMac, kDeviceIp), true},
        {"the device's own MAC as the sender (its own announcement, relayed back)",
         ethernet_frame(kBroadcastMac, other, kEtherTypeArp, arp_packet(1, kDeviceMac, kDeviceIp, Mac{}, kDeviceIp)),
         false},
        {"another sender IP asking for the own address", arp_request(other, kPeerIp, kDeviceIp), false},
        {"another host's probe of the own address (sender 0.0.0.0)", arp_request(other, {0, 0, 0, 0}, kDeviceIp), false},
        {"a gratuitous request of another address", arp_request(other, kPeerIp, kPeerIp), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported_conflicts().clear();
        receive(c.frame);
        EXPECT_EQ(reported_conflicts(), c.reported ? std::vector<Mac>{other} : std::vector<Mac>{});
    }
}

TEST_F(ArpConflicts, NothingIsReportedWithoutAnOwnAddress) {
    const uint8_t none[4] = {0, 0, 0, 0};
    network_set_addresses(none, nullptr, nullptr, nullptr);
    receive(arp_request(host_mac(9), {0, 0, 0, 0}, {0, 0, 0, 0}));
    receive(arp_reply(kBroadcastMac, host_mac(9), {0, 0, 0, 0}, kBroadcastMac, {0, 0, 0, 0}));
    EXPECT_TRUE(reported_conflicts().empty()) << "0.0.0.0 is nobody's address";
}

TEST_F(Arp, AnAnnouncementNamesTheOwnAddressAsSenderAndTarget) {
    arp_announce();
    ASSERT_EQ(device.sent().size(), 1u);
    Bytes expected = ethernet_frame(kBroadcastMac, kDeviceMac, kEtherTypeArp,
                                    arp_packet(1, kDeviceMac, kDeviceIp, Mac{}, kDeviceIp));
    expected.resize(60, 0);
    EXPECT_EQ(device.sent()[0], expected) << "a request from the own address, not a probe from 0.0.0.0";

    device.clear_sent();
    const uint8_t none[4] = {0, 0, 0, 0};
    network_set_addresses(none, nullptr, nullptr, nullptr);
    arp_announce();
    EXPECT_TRUE(device.sent().empty()) << "no announcement of 0.0.0.0";
}

TEST_F(Arp, AnOffSubnetRequesterIsAnsweredButNotLearned) {
    // The reply cannot depend on a cache entry, since none is made for this sender.
    receive(arp_request(kPeerMac, kFarIp, kDeviceIp));
    ASSERT_EQ(device.sent().size(), 1u);
    EXPECT_EQ(parse_arp(device.sent()[0])->target_ip, kFarIp);
    EXPECT_FALSE(cached(kFarIp).has_value());
}

TEST_F(Arp, RepliesUpdateOnlyWhatTheyShould) {
    // Addressed to this device, but never asked for: counted, not stored.
    StatSnapshot before;
    // The same kind of reply is accepted while an entry for its sender is resolving; here no
    // resolution is running, so it only moves the counters.
    receive(arp_reply(kDeviceMac, host_mac(1), host_ip(1), kDeviceMac, kDeviceIp));
    EXPECT_FALSE(cached(host_ip(1)).has_value());
    EXPECT_EQ(before.changes(), (StatChanges{{STAT_RX_TOTAL, 1}, {STAT_RX_ARP, 1}}));

    // Addressed to another host (seen as a broadcast): the sender is learned.
    before = StatSnapshot();
    // The target is another host, so no resolution here needs to be waiting for the sender to be
    // learned. It is counted as ARP for others, not as ARP for this device.
    receive(arp_reply(kBroadcastMac, host_mac(2), host_ip(2), host_mac(9), host_ip(9)));
    ASSERT_TRUE(cached(host_ip(2)).has_value());
    EXPECT_EQ(mac_of(cached(host_ip(2))->mac), host_mac(2));
    EXPECT_EQ(before.changes(), (StatChanges{{STAT_RX_TOTAL, 1}, {STAT_RX_ARP_OTHER, 1}}));

    // A broadcast sender address is never learned.
    receive(arp_reply(kBroadcastMac, host_mac(3), kLimitedBroadcast, host_mac(9), host_ip(9)));
    EXPECT_FALSE(cached(kLimitedBroadcast).has_value());
    EXPECT_TRUE(device.sent().empty()) << "replies are never answered";
}

TEST_F(Arp, ResolutionAsksFourTimesHalfASecondApartThenTellsTheOwnerItFailed) {
    TaskMessages owner('S');
    // The null result means "not yet": the outcome comes later as a message to 'S', carrying the
    // reference 7 so that the owner can tell which resolution it belongs to.
    EXPECT_EQ(arp_resolve(kPeerIp.data(), 'S', 7), nullptr);
    ASSERT_EQ(device.sent().size(), 1u) << "the first request goes out at once";
    const ArpView request = *parse_arp(device.sent()[0]);
    EXPECT_EQ(parse_ethernet(device.sent()[0])->destination, kBroadcastMac);
    EXPECT_EQ(request.opcode, 1);
    EXPECT_EQ(request.hardware_type, 1);
    EXPECT_EQ(request.protocol_type, 0x0800);
    EXPECT_EQ(request.sender_mac, kDeviceMac);
    EXPECT_EQ(request.sender_ip, kDeviceIp);
    // The hardware address being asked for is unknown, so the packet holds zeros there, while the
    // Ethernet header around it carries the broadcast address.
    EXPECT_EQ(request.target_mac, kZeroMac);
    EXPECT_EQ(request.target_ip, kPeerIp);
    EXPECT_EQ(cached(kPeerIp)->flags, RESOLVING | KIND_DYNAMIC);

    // Ticks are counted from the first request: repeats at 10, 20 and 30, failure at 40. Stopping
    // at 39 lets the next single tick prove that the failure comes exactly then, and not together
    // with the last request.
    const std::vector<int> retries = request_ticks(kPeerIp, 39);
    EXPECT_EQ(retries, (std::vector<int>{10, 20, 30}));
    EXPECT_TRUE(owner.messages().empty()) << "still resolving after 39 ticks";
    device.tick();
    EXPECT_EQ(owner.messages(), (std::vector<Bytes>{arp_event('S', ARP_RESOLUTION_FAILED, 7)}));
    EXPECT_FALSE(cached(kPeerIp).has_value()) << "the entry is freed";
    // Thirty more ticks span three further retry intervals, enough to show that the freed entry
    // has stopped its timing.
    EXPECT_TRUE(request_ticks(kPeerIp, 30).empty()) << "no request after the failure";
}

TEST_F(Arp, AReplyCompletesTheResolutionAndOnlyTheFirstResolverHearsOfIt) {
    TaskMessages first('S');
    TaskMessages second('d');
    EXPECT_EQ(arp_resolve(kPeerIp.data(), 'S', 1), nullptr);
    // The second caller joins nothing: it gets neither a request of its own nor a message later,
    // and must call arp_resolve again to find the address.
    EXPECT_EQ(arp_resolve(kPeerIp.data(), 'd', 2), nullptr);
    EXPECT_EQ(device.sent().size(), 1u) << "a running resolution is not started again";

    receive(arp_reply(kDeviceMac, kPeerMac, kPeerIp, kDeviceMac, kDeviceIp));
    EXPECT_EQ(first.messages(), (std::vector<Bytes>{arp_event('S', ARP_RESOLVED, 1)}));
    EXPECT_TRUE(second.messages().empty());
    const uint8_t* mac = arp_resolve(kPeerIp.data(), 'd', 2);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac_of(mac), kPeerMac);
    EXPECT_EQ(cached(kPeerIp)->flags, RESOLVED | KIND_DYNAMIC);
    // Completion gives the entry the full lifetime of a learned one, in place of the short one it
    // had while resolving.
    EXPECT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME);

    device.clear_sent();
    // Fifty ticks pass the retry points 10, 20 and 30 as well as the failure point 40, so a timer
    // still running would show itself.
    EXPECT_TRUE(request_ticks(kPeerIp, 50).empty()) << "no retries after the answer";
    EXPECT_EQ(first.messages().size(), 1u) << "no failure message after the answer";
}

// Resolving the own address asks whether another host holds it: the request must not claim the
// address (sender 0.0.0.0, which hosts answer), and the holder's answer to 0.0.0.0 and this
// device's MAC ends the resolution.
TEST_F(Arp, AProbeOfTheOwnAddressClaimsNothingAndTheHoldersAnswerReachesTheOwner) {
    TaskMessages owner('S');
    constexpr Ipv4 none{0, 0, 0, 0};
    EXPECT_EQ(arp_resolve(kDeviceIp.data(), 'S', 0xFF), nullptr);
    const auto sent = sent_arp();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 1);
    EXPECT_EQ(sent[0].sender_ip, none);
    EXPECT_EQ(sent[0].sender_mac, kDeviceMac);
    EXPECT_EQ(sent[0].target_ip, kDeviceIp);

    // The sender here is the device's own address. A request with that sender is ignored entirely,
    // but this reply has to get through, or the owner would never learn of the other holder.
    receive(arp_reply(kDeviceMac, kPeerMac, kDeviceIp, kDeviceMac, none));
    EXPECT_EQ(owner.messages(), (std::vector<Bytes>{arp_event('S', ARP_RESOLVED, 0xFF)}));

    // Requests for other addresses still carry the own address.
    device.clear_sent();
    // The sender address is chosen for each target, so the probe before must leave no trace in
    // this request.
    arp_resolve(kPeerIp.data(), 'S', 1);
    ASSERT_EQ(sent_arp().size(), 1u);
    EXPECT_EQ(sent_arp()[0].sender_ip, kDeviceIp);
}

TEST_F(Arp, BroadcastAddresses) {
    // The limited broadcast is the fixed entry 0: resolved at once, without a request.
    const uint8_t* mac = arp_resolve(kLimitedBroadcast.data(), 'S', 1);
    // The result must be usable at once; a null here would leave the caller waiting for a
    // resolution that sends nothing.
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac_of(mac), kBroadcastMac);
    EXPECT_TRUE(device.sent().empty());

    // The subnet's broadcast address is resolved like a host, and fails like one.
    TaskMessages owner('S');
    EXPECT_EQ(arp_resolve(kSubnetBroadcast.data(), 'S', 5), nullptr);
    ASSERT_EQ(device.sent().size(), 1u);
    EXPECT_EQ(parse_arp(device.sent()[0])->target_ip, kSubnetBroadcast);
    // Forty ticks are the whole course of an unanswered resolution: repeats at 10, 20 and 30, then
    // the failure message.
    device.run(40);
    EXPECT_EQ(owner.messages(), (std::vector<Bytes>{arp_event('S', ARP_RESOLUTION_FAILED, 5)}));
}

TEST_F(Arp, OffSubnetAddressesResolveToTheGateway) {
    EXPECT_EQ(arp_resolve(kFarIp.data(), 'S', 1), nullptr);
    ASSERT_EQ(device.sent().size(), 1u);
    // The request names the gateway, not the far host, and the cache entry is kept under the
    // gateway's address. Off-subnet destinations therefore share one entry.
    EXPECT_EQ(parse_arp(device.sent()[0])->target_ip, kGatewayIp);
    EXPECT_EQ(cached(kGatewayIp)->flags, RESOLVING | KIND_GATEWAY);
    EXPECT_EQ(arp_resolve(kFarIp.data(), 'S', 1), nullptr) << "still resolving";

    receive(arp_reply(kDeviceMac, kGatewayMac, kGatewayIp, kDeviceMac, kDeviceIp));
    const uint8_t* mac = arp_resolve(kFarIp.data(), 'S', 1);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac_of(mac), kGatewayMac);
    // Still the one request from the first call: the repeated call during the resolution and the
    // one after the answer added none.
    EXPECT_EQ(device.sent().size(), 1u);
}

class ArpWithoutGateway : public Arp {
  protected:
    // This replaces the inherited SetUp instead of extending it, so it must start the device
    // itself. Only the gateway differs from the fixture's usual parameters.
    void SetUp() override {
        NetworkParameters p = parameters();
        std::memset(p.default_gateway, 0, 4);
        start_with(p);
    }
};

TEST_F(ArpWithoutGateway, OffSubnetAddressesAreUnreachable) {
    TaskMessages owner('S');
    EXPECT_EQ(arp_resolve(kFarIp.data(), 'S', 1), nullptr);
    // A resolution would have sent its repeats and reported failure by tick 40, so 50 quiet ticks
    // show that none was begun.
    device.run(50);
    EXPECT_TRUE(device.sent().empty());
    EXPECT_TRUE(owner.messages().empty()) << "no resolution was started, so no outcome comes";
    // Nor does a gateway of 0.0.0.0 make 0.0.0.0 a gateway entry.
    arp_learn(Ipv4{0, 0, 0, 0}.data(), host_mac(1).data());
    EXPECT_FALSE(cached({0, 0, 0, 0}).has_value());
}

TEST_F(Arp, AFullCacheReplacesTheDynamicEntryWithTheLeastLifeButNeverTheGateway) {
    // Entry 1: the gateway, resolving (lifetime 2). Entry 2: host 1, resolving (lifetime 2).
    // Entries 3..7: hosts 2..6, learned (lifetime 20).
    arp_resolve(kFarIp.data(), 0, 0);
    // The order of these calls fixes the table: free entries are taken from the lowest index up,
    // so the gateway gets 1 and host 1 gets 2. The five learned hosts then fill 3 to 7.
    arp_resolve(host_ip(1).data(), 0, 0);
    for (uint8_t n = 2; n <= 6; ++n) learn_from_request(host_mac(n), host_ip(n));
    ASSERT_EQ(arp_entry(1)->flags, RESOLVING | KIND_GATEWAY);
    ASSERT_EQ(arp_entry(2)->flags, RESOLVING | KIND_DYNAMIC);
    ASSERT_EQ(arp_entry(7)->flags, RESOLVED | KIND_DYNAMIC);

    // The gateway's entry has just as little life as host 1's and comes earlier in the table. That
    // host 1 goes shows that the gateway is spared for its kind, not for its lifetime.
    learn_from_request(host_mac(7), host_ip(7));
    EXPECT_FALSE(cached(host_ip(1)).has_value()) << "host 1 had the least life of the dynamic entries";
    EXPECT_EQ(std::memcmp(arp_entry(2)->ip, host_ip(7).data(), 4), 0);
    EXPECT_TRUE(cached(kGatewayIp).has_value()) << "the gateway's entry is never replaced";

    // All dynamic entries now have the same life: the first in table order goes.
    learn_from_request(host_mac(8), host_ip(8));
    // Host 7 is the newest entry but sits in the first dynamic slot, so among equal lifetimes
    // position decides, not age.
    EXPECT_FALSE(cached(host_ip(7)).has_value());
    EXPECT_EQ(std::memcmp(arp_entry(2)->ip, host_ip(8).data(), 4), 0);
    EXPECT_TRUE(cached(kGatewayIp).has_value());
    for (uint8_t n = 2; n <= 6; ++n) EXPECT_TRUE(cached(host_ip(n)).has_value()) << "host " << int(n);
}

TEST_F(Arp, ACacheOfGatewayEntriesOnlyCreatesNothing) {
    // Possible only after the gateway changed several times while the old ones kept answering.
    for (uint8_t n = 1; n <= 7; ++n) {
        // The live parameters are changed before each learn, because an address becomes a gateway
        // entry only if it is the gateway at that moment. Earlier entries keep their kind, so
        // after seven rounds no dynamic entry is left to replace.
        std::memcpy(network_parameters.default_gateway, host_ip(n).data(), 4);
        arp_learn(host_ip(n).data(), host_mac(n).data());
        ASSERT_EQ(cached(host_ip(n))->flags, RESOLVED | KIND_GATEWAY);
    }
    // The entries are copied because arp_entry points into the live table. Entry 0 is included, so
    // the comparison also shows that the fixed broadcast entry is not used as a spare.
    std::vector<ArpEntry> table;
    for (uint8_t i = 0; i < ARP_TABLE_SIZE; ++i) table.push_back(*arp_entry(i));

    learn_from_request(host_mac(8), host_ip(8));
    TaskMessages owner('S');
    EXPECT_EQ(arp_resolve(host_ip(9).data(), 'S', 1), nullptr);
    // The later comparison covers the lifetimes too, so this run must end before an aging pass
    // lowers them, yet go beyond the 40 ticks an unanswered resolution takes.
    device.run(50);
    for (uint8_t i = 0; i < ARP_TABLE_SIZE; ++i)
        EXPECT_EQ(std::memcmp(arp_entry(i), &table[i], sizeof(ArpEntry)), 0) << "entry " << int(i);
    EXPECT_FALSE(cached(host_ip(8)).has_value());
    EXPECT_TRUE(device.sent().empty()) << "no request without an entry to resolve in";
}

TEST_F(Arp, ADynamicEntryIsDroppedAfterTwentyAgingPeriodsWithoutConfirmation) {
    learn_from_request(kPeerMac, kPeerIp);
    ASSERT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME);
    // Passes are counted from the device's start, not from this call, so the later calls with
    // larger numbers continue from here. Pass n falls on tick 1 + n * ARP_AGING_PERIOD.
    run_to_aging_pass(1);
    EXPECT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME - 1);
    // Each pass takes one from the lifetime: 20 becomes 19 at the first and 1 at the nineteenth.
    // The entry is still usable then and is freed when the twentieth brings it to 0.
    run_to_aging_pass(ARP_LIFETIME - 1);
    ASSERT_TRUE(cached(kPeerIp).has_value());
    EXPECT_EQ(cached(kPeerIp)->lifetime, 1);
    run_to_aging_pass(ARP_LIFETIME);
    EXPECT_FALSE(cached(kPeerIp).has_value());
    EXPECT_TRUE(device.sent().empty()) << "a dynamic entry is not asked again";
}

TEST_F(Arp, TheGatewayEntryIsAskedThreeTimesBeforeItIsDropped) {
    learn_from_request(kGatewayMac, kGatewayIp);
    ASSERT_EQ(cached(kGatewayIp)->flags, RESOLVED | KIND_GATEWAY);
    // The pass that would free a dynamic entry turns the gateway's back to resolving and sends the
    // first request itself.
    run_to_aging_pass(ARP_LIFETIME);
    ASSERT_EQ(sent_arp().size(), 1u) << "the refresh starts with the aging pass";
    EXPECT_EQ(sent_arp()[0].target_ip, kGatewayIp);
    EXPECT_EQ(cached(kGatewayIp)->flags, RESOLVING | KIND_GATEWAY);
    EXPECT_EQ(arp_resolve(kFarIp.data(), 0, 0), nullptr) << "off-subnet traffic waits during the refresh";

    device.clear_sent();
    // The request of the aging pass is the first of the three, so only two follow, at ticks 10 and
    // 20, and the entry goes at 30. A first resolution sends four and ends at 40.
    EXPECT_EQ(request_ticks(kGatewayIp, 29), (std::vector<int>{10, 20}));
    EXPECT_TRUE(cached(kGatewayIp).has_value());
    device.tick();
    EXPECT_FALSE(cached(kGatewayIp).has_value()) << "dropped half a second after the third request";
}

TEST_F(Arp, AnAnsweredRefreshKeepsTheGateway) {
    learn_from_request(kGatewayMac, kGatewayIp);
    run_to_aging_pass(ARP_LIFETIME);
    ASSERT_EQ(sent_arp().size(), 1u);
    // The reply is accepted because the refresh has put the entry back into the resolving state,
    // and it restores the full lifetime.
    receive(arp_reply(kDeviceMac, kGatewayMac, kGatewayIp, kDeviceMac, kDeviceIp));
    EXPECT_EQ(cached(kGatewayIp)->flags, RESOLVED | KIND_GATEWAY);
    EXPECT_EQ(cached(kGatewayIp)->lifetime, ARP_LIFETIME);
    device.clear_sent();
    // Forty ticks pass the repeats at 10 and 20 and the drop at 30, so the answer must have
    // stopped all of them.
    EXPECT_TRUE(request_ticks(kGatewayIp, 40).empty());
    ASSERT_NE(arp_resolve(kFarIp.data(), 0, 0), nullptr);
}

// The fault: every accepted IP datagram taught its sender's MAC, so one datagram "from" the
// gateway's address, sent by any host of the LAN, re-pointed the gateway's entry to that host
// (which then got the DNS queries and the mail with its login). Only ARP teaches addresses; IP
// traffic refreshes an entry whose MAC it matches and nothing else.
TEST_F(Arp, IpDatagramsNeitherLearnNorChangeAnAddress) {
    const Mac intruder{0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    arp_resolve(kFarIp.data(), 0, 0);
    receive(arp_reply(kDeviceMac, kGatewayMac, kGatewayIp, kDeviceMac, kDeviceIp));
    ASSERT_EQ(cached(kGatewayIp)->flags, RESOLVED | KIND_GATEWAY);

    // An echo request that claims the gateway's address from the intruder's MAC: the answer goes
    // to the gateway's real MAC, and the entry keeps it.
    device.clear_sent();
    receive(ping(intruder, kGatewayIp, kDeviceIp));
    ASSERT_EQ(sent_ipv4().size(), 1u);
    EXPECT_EQ(parse_ethernet(device.sent()[0])->destination, kGatewayMac);
    EXPECT_EQ(mac_of(cached(kGatewayIp)->mac), kGatewayMac);
    EXPECT_EQ(mac_of(arp_resolve(kFarIp.data(), 0, 0)), kGatewayMac) << "off-subnet traffic still goes to the gateway";

    // A sender of the subnet that ARP never named gets no entry from its datagram; its echo
    // request starts a resolution instead of being answered to the MAC it claims.
    device.clear_sent();
    receive(ping(intruder, host_ip(1), kDeviceIp));
    EXPECT_TRUE(sent_ipv4().empty());
    ASSERT_EQ(sent_arp().size(), 1u);
    EXPECT_EQ(sent_arp()[0].target_ip, host_ip(1));
    EXPECT_EQ(cached(host_ip(1))->flags, RESOLVING | KIND_DYNAMIC);
}

TEST_F(Arp, ADatagramFromTheKnownMacRefreshesTheEntryAndOneFromAnotherDoesNot) {
    learn_from_request(kPeerMac, kPeerIp);
    run_to_aging_pass(3);
    ASSERT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME - 3);

    receive(ping({0x02, 0x66, 0x66, 0x66, 0x66, 0x66}, kPeerIp, kDeviceIp));
    EXPECT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME - 3) << "another MAC refreshes nothing";
    EXPECT_EQ(mac_of(cached(kPeerIp)->mac), kPeerMac);

    receive(ping(kPeerMac, kPeerIp, kDeviceIp));
    EXPECT_EQ(cached(kPeerIp)->lifetime, ARP_LIFETIME) << "the known MAC keeps the entry alive";
    EXPECT_EQ(mac_of(cached(kPeerIp)->mac), kPeerMac);
}

TEST_F(Arp, ListingAndFlushing) {
    learn_from_request(host_mac(1), host_ip(1));
    // This entry takes slot 2 of the table, which makes the listing's positions differ from the
    // slots: host 3 sits in slot 3 but is listed second.
    arp_resolve(host_ip(2).data(), 'S', 1);  // resolving: not listed
    learn_from_request(host_mac(3), host_ip(3));

    // Positions count resolved entries from 1. The second argument selects the IP address with 1
    // and the MAC address with 0.
    EXPECT_EQ(std::memcmp(arp_get_entry(1, 1), host_ip(1).data(), 4), 0);
    EXPECT_EQ(mac_of(arp_get_entry(1, 0)), host_mac(1));
    EXPECT_EQ(std::memcmp(arp_get_entry(2, 1), host_ip(3).data(), 4), 0);
    EXPECT_EQ(mac_of(arp_get_entry(3, 0)), kZeroMac) << "no third resolved entry";
    EXPECT_EQ(std::memcmp(arp_get_entry(3, 1), Ipv4{}.data(), 4), 0);
    // Position 0 gives zeros, as positions past the end do; it does not give the fixed broadcast
    // entry.
    EXPECT_EQ(mac_of(arp_get_entry(0, 0)), kZeroMac);

    // The resolution of host 2 was started for 'S' and is still open, so a failure message would
    // arrive here within the 50 ticks if the flush had left its timing running.
    TaskMessages owner('S');
    arp_flush();
    // The check starts at 1 because a flush keeps entry 0, without which the limited broadcast
    // could not be resolved.
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) EXPECT_EQ(arp_entry(i)->flags, 0) << "entry " << int(i);
    EXPECT_EQ(std::memcmp(arp_get_entry(1, 1), Ipv4{}.data(), 4), 0);
    ASSERT_NE(arp_resolve(kLimitedBroadcast.data(), 0, 0), nullptr) << "entry 0 stays";
    device.run(50);
    EXPECT_TRUE(owner.messages().empty()) << "a flushed resolution has no outcome";
}

TEST(ArpSubnet, LocalSubnetFollowsTheMask) {
    // No device is started in this test, so it sets the global parameters itself and does not
    // depend on what an earlier test left in them.
    network_parameters = network_parameters_defaults();  // 192.168.0.3 / 255.255.254.0
    EXPECT_TRUE(is_local_subnet(Ipv4{192, 168, 0, 200}.data()));
    EXPECT_TRUE(is_local_subnet(Ipv4{192, 168, 1, 255}.data()));
    EXPECT_FALSE(is_local_subnet(Ipv4{192, 168, 2, 1}.data()));
    EXPECT_FALSE(is_local_subnet(Ipv4{10, 0, 0, 3}.data()));
}

}  // namespace
}  // namespace test
