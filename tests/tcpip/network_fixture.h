// A started network device for the stack's device tests: a MAC address stored in the parameter
// store (the default MAC is all zero), the default addresses otherwise, ticked until the Eth
// task has opened the interface and the application has given the link-up notice. Peers on the
// subnet and off it (a peer's datagrams are answered once ARP has taught its address: announce),
// a snapshot of the statistics counters, and a recorder that takes the place of a task's body so
// the messages sent to that task can be read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "application/app_task.h"
#include "drivers/parameters.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/network_parameters.h"
#include "tests/support/device.h"
#include "tests/support/frames.h"
#include "tests/support/identity.h"

namespace test {

inline constexpr Ipv4 kSubnetBroadcast{192, 168, 1, 255};  // mask 255.255.254.0
inline constexpr Ipv4 kLimitedBroadcast{255, 255, 255, 255};
inline constexpr Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr Ipv4 kPeerIp{192, 168, 0, 10};
inline constexpr Mac kGatewayMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Ipv4 kFarIp{10, 1, 2, 3};  // off the subnet: reached through the gateway

// A peer on the subnet with number n (1..200): 192.168.0.(20 + n), MAC 02:00:00:00:01:n.
inline Ipv4 host_ip(uint8_t n) { return {192, 168, 0, static_cast<uint8_t>(20 + n)}; }
inline Mac host_mac(uint8_t n) { return {0x02, 0x00, 0x00, 0x00, 0x01, n}; }

// Counter index -> change since the snapshot, for the counters that changed.
using StatChanges = std::map<int, uint32_t>;
struct StatSnapshot {
    uint32_t values[ETH_STAT_COUNT];
    StatSnapshot() {
        for (uint8_t i = 0; i < ETH_STAT_COUNT; ++i) values[i] = eth_stat_get(i);
    }
    StatChanges changes() const {
        StatChanges out;
        for (uint8_t i = 0; i < ETH_STAT_COUNT; ++i)
            if (eth_stat_get(i) != values[i]) out[i] = eth_stat_get(i) - values[i];
        return out;
    }
};

// Replaces the body of the task with this letter by one that reads its queue into a list of
// whole messages (header and content), so that what other modules send to the task can be read.
class TaskMessages {
  public:
    explicit TaskMessages(char letter) : letter_(letter) {
        TaskDescriptor* task = find_task(letter);
        EXPECT_NE(task, nullptr) << "no task " << letter;
        if (task != nullptr) task->entry = &TaskMessages::record;
        store()[letter_].clear();
    }
    const std::vector<Bytes>& messages() const { return store()[letter_]; }

  private:
    static std::map<char, std::vector<Bytes>>& store() {
        static std::map<char, std::vector<Bytes>> messages;
        return messages;
    }
    static void record(TaskDescriptor& self) {
        uint8_t header[MESSAGE_HEADER_SIZE];
        while (drv_read(self.queue_handle, header, MESSAGE_HEADER_SIZE) == MESSAGE_HEADER_SIZE) {
            Bytes message(header, header + MESSAGE_HEADER_SIZE);
            if (header[MSG_SOURCE] > 1) {  // a task's message: its content follows
                Bytes content(header[MSG_EVENT_OR_LENGTH]);
                content.resize(drv_read(self.queue_handle, content.data(), static_cast<uint16_t>(content.size())));
                message.insert(message.end(), content.begin(), content.end());
            }
            store()[self.name[0]].push_back(message);
        }
    }
    char letter_;
};

class NetworkDevice : public ::testing::Test {
  protected:
    void SetUp() override { start_with(parameters()); }

    // The parameters the device starts with: the defaults and kDeviceMac.
    static NetworkParameters parameters() {
        NetworkParameters p = network_parameters_defaults();
        for (int i = 0; i < 6; ++i) p.mac_address[i] = kDeviceMac[i];
        return p;
    }

    void start_with(const NetworkParameters& p) {
        device.start();
        uint8_t block[NETWORK_PARAMETERS_SIZE];
        network_parameters_to_bytes(p, block);
        ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, block, NETWORK_PARAMETERS_SIZE), 0);
        ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
        for (int i = 0; i < 10 && (ethernet_handle() == 0 || app_state() == APP_NOT_STARTED); ++i) device.tick();
        ASSERT_NE(ethernet_handle(), 0) << "the Eth task opened the interface";
        ASSERT_NE(app_state(), APP_NOT_STARTED);
        device.clear_sent();
    }

    // Injects the frame and expects the controller to take it.
    void receive(const Bytes& frame) { ASSERT_EQ(device.inject(frame), 1) << "the controller stored the frame"; }

    // A peer asks for the device's address, as a host does before its first datagram to it: the
    // device learns the peer (only ARP teaches addresses). The device's ARP reply is cleared.
    void announce(const Mac& mac = kPeerMac, const Ipv4& ip = kPeerIp) {
        receive(arp_request(mac, ip, kDeviceIp));
        device.clear_sent();
    }

    // An echo request from a peer, as a whole frame.
    static Bytes ping(const Mac& from_mac, const Ipv4& from_ip, const Ipv4& to_ip, uint16_t sequence = 1,
                      const Mac& to_mac = kDeviceMac, const Bytes& data = Bytes{'k', 'e', 's', 't', 'r', 'e', 'l', '!'}) {
        Ipv4Fields f;
        f.source = from_ip;
        f.destination = to_ip;
        return ipv4_frame(to_mac, from_mac, f, icmp_echo_request(0x4242, sequence, data));
    }

    // The frames sent since the last clear_sent that parse as ARP / IPv4.
    std::vector<ArpView> sent_arp() const {
        std::vector<ArpView> out;
        for (const Bytes& frame : device.sent())
            if (auto arp = parse_arp(frame)) out.push_back(*arp);
        return out;
    }
    std::vector<Ipv4View> sent_ipv4() const {
        std::vector<Ipv4View> out;
        for (const Bytes& frame : device.sent())
            if (auto ip = parse_ipv4(frame)) out.push_back(*ip);
        return out;
    }

    Device device;
};

}  // namespace test
