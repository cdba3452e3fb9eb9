// The Ethernet task, frame dispatch and the statistics counters (contract in ethernet_task.h).
#include "tcpip/ethernet_task.h"

#include "drivers/ethernet_driver.h"
#include "drivers/parameters.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_header.h"
#include "tcpip/icmp.h"
#include "tcpip/ip.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/network_parameters.h"
#include "tcpip/task_bodies.h"
#include "tcpip/transport.h"
#include "chip/device_context.h"

namespace {

struct EthRecord {
    bool started;            // the first run (parameters, opening) is done
    uint8_t handle;          // driver handle of the interface; 0: not open
    uint32_t statistics[ETH_STAT_COUNT];
};
const DeviceRecord<EthRecord> eth_record;
#define eth (*eth_record)

void load_network_parameters() {
    uint8_t stored[NETWORK_PARAMETERS_SIZE];
    NetworkParameters p = par_read_current(NETWORK_PARAMETERS_OFFSET, stored, NETWORK_PARAMETERS_SIZE) >= 0
                              ? network_parameters_from_bytes(stored)
                              : network_parameters_defaults();
    p.options |= ETH_LEDS;
    // Units started from copies of one flash image still differ by the host's seed; the MAC
    // address makes units with their own addresses differ also under one fixed --seed.
    random_mix(p.mac_address, 6);
    network_set_parameters(p);
}

void first_run() {
    eth.started = true;
    load_network_parameters();
    EthOpenParams params{};
    params.channel = ETH_CHANNEL;
    params.mode = network_parameters.options;
    params.rx_size = ETH_BUFFER_SIZE;
    params.tx_size = ETH_BUFFER_SIZE;
    params.owner_task = ETH_OWNER_TASK;
    mem_copy(params.mac_address, network_parameters.mac_address, 6);
    // 0 when the driver cannot open (no free slot, PHY not found): the stack then never
    // transmits and no frame arrives, because the receiver stays off.
    eth.handle = open_interface(INTERFACE_ETHERNET, &params);
}

// Hands one received frame to the protocol it carries. The frame's length has been reported by
// the driver; nothing of the frame is read before it is checked.
void dispatch(ReceivedFrame& frame) {
    if (frame.frame == nullptr || frame.length < ETH_HEADER_SIZE) return;
    if (frame.frame[FRAME_AT_TYPE] != 0x08) return;  // neither IPv4 nor ARP: not counted
    if (frame.frame[FRAME_AT_TYPE + 1] == 0x06 && arp_receive(frame) != 0) return;

    uint16_t total_length = 0;
    const uint8_t header_length = ip_receive(frame, total_length);
    if (header_length == 0) return;
    // ip_receive has checked 20 <= header_length <= total_length <= frame.length - 14.
    uint8_t* ip_header = frame.frame + ETH_HEADER_SIZE;
    uint8_t* payload = ip_header + header_length;
    const auto payload_length = static_cast<uint16_t>(total_length - header_length);
    switch (ip_header[IP_AT_PROTOCOL]) {
    case IP_PROTOCOL_ICMP:
        icmp_receive(payload, ip_header, payload_length);
        break;
    case IP_PROTOCOL_TCP:
        tcp_receive(payload, ip_header, payload_length);
        break;
    case IP_PROTOCOL_UDP:
        udp_receive(header_length, ip_header);
        break;
    default:  // counted by IP reception
        break;
    }
}


}  // namespace

void ethernet_task(TaskDescriptor& self) {
    if (!eth.started) first_run();
    TaskEvent event{};
    while (next_event(self, event)) {
        // Nothing but the driver's events is meant for this task.
        if (event.source != INTERRUPT_EVENT || eth.handle == 0) continue;
        // One ETH_RX_FRAME event drains every frame that waits, oldest first.
        ReceivedFrame frame{};
        while (eth_frame_info(event.code, frame) >= 0) {
            dispatch(frame);
            drv_free_buffer(eth.handle, 0);
        }
    }
}

uint8_t ethernet_handle() { return eth.handle; }

void eth_count_driver_error(uint8_t event) { eth_stat_count(event == ETH_RX_OVERFLOW ? STAT_RX_OVERRUN : STAT_RX_ERROR); }

void eth_stat_count(uint8_t index) {
    if (index >= ETH_STAT_COUNT) return;
    ++eth.statistics[index];
    if (index <= STAT_RX_TCP_OTHER) {
        if (index != STAT_RX_TOTAL) ++eth.statistics[STAT_RX_TOTAL];
    } else if (index <= STAT_TX_TCP) {
        if (index != STAT_TX_TOTAL) ++eth.statistics[STAT_TX_TOTAL];
    }
}

uint32_t eth_stat_get(uint8_t index) { return index < ETH_STAT_COUNT ? eth.statistics[index] : 0; }

void eth_stat_clear() { mem_fill(eth.statistics, 0, sizeof(eth.statistics)); }

void eth_count_rx_datagram(uint8_t protocol_and_flag) {
    const bool other_host = (protocol_and_flag & RX_NOT_FOR_US) != 0;
    switch (protocol_and_flag & 0x7F) {
    case IP_PROTOCOL_ICMP:
        eth_stat_count(other_host ? STAT_RX_ICMP_OTHER : STAT_RX_ICMP);
        break;
    case IP_PROTOCOL_UDP:
        eth_stat_count(other_host ? STAT_RX_UDP_OTHER : STAT_RX_UDP);
        break;
    case IP_PROTOCOL_TCP:
        eth_stat_count(other_host ? STAT_RX_TCP_OTHER : STAT_RX_TCP);
        break;
    default:
        eth_stat_count(STAT_RX_OTHER_PROTOCOL);
        break;
    }
}

void eth_count_tx_datagram(uint8_t protocol) {
    switch (protocol) {
    case IP_PROTOCOL_ICMP:
        eth_stat_count(STAT_TX_ICMP);
        break;
    case IP_PROTOCOL_UDP:
        eth_stat_count(STAT_TX_UDP);
        break;
    case IP_PROTOCOL_TCP:
        eth_stat_count(STAT_TX_TCP);
        break;
    default:
        eth_stat_count(STAT_TX_TOTAL);
        break;
    }
}
