// The Ethernet task on the whole firmware: the network identity it loads, frame dispatch by
// EtherType, draining every waiting frame on one event, messages it is not meant to get, the
// statistics counters, and the link-up notice of the application's start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chip/ethernet.h"
#include "chip/report.h"
#include "tcpip/arp.h"
#include "tests/tcpip/network_fixture.h"

namespace test {
namespace {

Ipv4 ip_of(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

TEST(EthernetTaskStart, WithAnEmptyStoreTheDeviceUsesTheDefaults) {
    Device device;
    device.start();
    device.tick();  // the Eth task's first run
    ASSERT_NE(ethernet_handle(), 0);
    EXPECT_EQ(network_parameters.options, 0x001C) << "the stored 0x0018 and ETH_LEDS";
    EXPECT_EQ(ip_of(network_parameters.ip_address), (Ipv4{192, 168, 0, 3}));
    EXPECT_EQ(ip_of(network_parameters.subnet_mask), (Ipv4{255, 255, 254, 0}));
    EXPECT_EQ(ip_of(network_parameters.default_gateway), (Ipv4{192, 168, 0, 1}));
    EXPECT_EQ(ip_of(network_parameters.dns_server), (Ipv4{192, 168, 0, 1}));
    EXPECT_EQ(std::memcmp(network_parameters.mac_address, kZeroMac.data(), 6), 0);
}

TEST(EthernetTaskStart, TheTemporaryBlockComesBeforeTheValidOne) {
    Device device;
    device.start();
    auto store = [](uint8_t last_byte, uint16_t options, bool validate) {
        NetworkParameters p = network_parameters_defaults();
        p.ip_address[3] = last_byte;
        p.options = options;
        uint8_t block[NETWORK_PARAMETERS_SIZE];
        network_parameters_to_bytes(p, block);
        ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, block, NETWORK_PARAMETERS_SIZE), 0);
        if (validate) {
            ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
        }
    };
    store(7, 0x0008, true);
    store(9, 0x0000, false);
    device.tick();  // the Eth task's first run; the application runs later
    EXPECT_EQ(network_parameters.ip_address[3], 9);
    EXPECT_EQ(network_parameters.options, ETH_LEDS) << "ETH_LEDS is added to whatever was stored";
}

class EthernetTask : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        announce();  // the peer's datagrams are answered at once
    }
};

TEST_F(EthernetTask, FramesThatNoHandlerTakesChangeNoCounter) {
    Bytes arp_opcode_3 = arp_request(kPeerMac, kPeerIp, kDeviceIp);
    arp_opcode_3[21] = 3;
    Bytes ipv6 = ethernet_frame(kDeviceMac, kPeerMac, 0x86DD, Bytes(40, 0x60));
    // Type 0x0801 carrying a valid echo request: the low byte must be 0 for IP.
    Bytes type_0801 = ping(kPeerMac, kPeerIp, kDeviceIp);
    type_0801[13] = 0x01;
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"IPv6", ipv6},
        {"ARP with opcode 3", arp_opcode_3},
        {"EtherType 0x0801", type_0801},
        {"an Ethernet header only", ethernet_frame(kDeviceMac, kPeerMac, kEtherTypeIpv4, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StatSnapshot before;
        receive(c.frame);
        EXPECT_TRUE(device.sent().empty());
        EXPECT_EQ(before.changes(), StatChanges{});
    }
    // The buffers were released: the next frames are still handled.
    for (uint16_t n = 1; n <= 5; ++n) receive(ping(kPeerMac, kPeerIp, kDeviceIp, n));
    EXPECT_EQ(device.sent().size(), 5u);
}

TEST_F(EthernetTask, OneReceptionEventDrainsEveryWaitingFrameInArrivalOrder) {
    // Three frames enter the controller without a pass in between (as when they arrive while
    // the firmware is busy): three events wait, and the first one takes all three frames.
    for (uint16_t n = 1; n <= 3; ++n) {
        const Bytes frame = ping(kPeerMac, kPeerIp, kDeviceIp, n);
        ASSERT_EQ(eth_receive_frame(frame.data(), static_cast<uint16_t>(frame.size())), 1);
    }
    EXPECT_TRUE(device.sent().empty());
    device.tick();
    const std::vector<Ipv4View> replies = sent_ipv4();
    ASSERT_EQ(replies.size(), 3u);
    for (uint16_t n = 1; n <= 3; ++n) EXPECT_EQ(parse_icmp(replies[n - 1].payload)->sequence, n);
    // Every buffer came back: four more frames fit the four receive buffers again.
    for (uint16_t n = 4; n <= 7; ++n) receive(ping(kPeerMac, kPeerIp, kDeviceIp, n));
    EXPECT_EQ(sent_ipv4().size(), 7u);
}

TEST_F(EthernetTask, AMessageWithContentIsSkippedWhole) {
    // Nothing but driver events is meant for the task; a task's message must not leave its
    // content behind to be read as the next header.
    const uint8_t message[] = {0, 0, 'E', 'x', 3, 1, 2, 3};
    ASSERT_EQ(drv_write(TASK_MESSAGE_HANDLE, message, sizeof(message)), sizeof(message));
    receive(arp_request(kPeerMac, kPeerIp, kDeviceIp));
    EXPECT_EQ(device.sent().size(), 1u) << "the reception event after the message was read";
}

TEST_F(EthernetTask, CountersAndTheirTotals) {
    const struct {
        uint8_t index;
        StatChanges changes;
    } direct[] = {
        {STAT_RX_TOTAL, {{STAT_RX_TOTAL, 1}}},
        {STAT_RX_ARP, {{STAT_RX_ARP, 1}, {STAT_RX_TOTAL, 1}}},
        {STAT_RX_TCP_OTHER, {{STAT_RX_TCP_OTHER, 1}, {STAT_RX_TOTAL, 1}}},
        {STAT_TX_TOTAL, {{STAT_TX_TOTAL, 1}}},
        {STAT_TX_TCP, {{STAT_TX_TCP, 1}, {STAT_TX_TOTAL, 1}}},
        {STAT_RX_ERROR, {{STAT_RX_ERROR, 1}}},
        {ETH_STAT_COUNT, {}},
    };
    for (const auto& c : direct) {
        SCOPED_TRACE(int(c.index));
        const StatSnapshot before;
        eth_stat_count(c.index);
        EXPECT_EQ(before.changes(), c.changes);
    }
    const struct {
        uint8_t protocol;
        uint8_t counter;
    } received[] = {{1, STAT_RX_ICMP}, {17, STAT_RX_UDP}, {6, STAT_RX_TCP},
                    {0x81, STAT_RX_ICMP_OTHER}, {0x91, STAT_RX_UDP_OTHER}, {0x86, STAT_RX_TCP_OTHER},
                    {2, STAT_RX_OTHER_PROTOCOL}, {0x82, STAT_RX_OTHER_PROTOCOL}};
    for (const auto& c : received) {
        SCOPED_TRACE(int(c.protocol));
        const StatSnapshot before;
        eth_count_rx_datagram(c.protocol);
        EXPECT_EQ(before.changes(), (StatChanges{{c.counter, 1}, {STAT_RX_TOTAL, 1}}));
    }
    const struct {
        uint8_t protocol;
        StatChanges changes;
    } sent[] = {{1, {{STAT_TX_ICMP, 1}, {STAT_TX_TOTAL, 1}}},
                {17, {{STAT_TX_UDP, 1}, {STAT_TX_TOTAL, 1}}},
                {6, {{STAT_TX_TCP, 1}, {STAT_TX_TOTAL, 1}}},
                {2, {{STAT_TX_TOTAL, 1}}}};
    for (const auto& c : sent) {
        SCOPED_TRACE(int(c.protocol));
        const StatSnapshot before;
        eth_count_tx_datagram(c.protocol);
        EXPECT_EQ(before.changes(), c.changes);
    }

    eth_stat_count(STAT_UNUSED);
    eth_stat_clear();
    for (uint8_t i = 0; i < ETH_STAT_COUNT; ++i) EXPECT_EQ(eth_stat_get(i), 0u) << "counter " << int(i);
    EXPECT_EQ(eth_stat_get(ETH_STAT_COUNT), 0u);
}

TEST_F(EthernetTask, TheApplicationsLinkUpShowsTheAddress) {
    // The application's first run gave the link-up notice, which asks for the address text.
    bool shown = false;
    char expected[ADDRESS_TEXT_SIZE];
    build_address_text(expected);
    for (const TickReport& report : device.history()) shown = shown || (report.has_address && report.address.find(expected) != std::string::npos);
    EXPECT_TRUE(shown) << "expected an address record with " << expected;
}

}  // namespace
}  // namespace test
