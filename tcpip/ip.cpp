// IPv4 reception, transmission and the Internet checksum (contract in ip.h).
#include "tcpip/ip.h"

#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_header.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/network_parameters.h"
#include "chip/device_context.h"

namespace {


// Of the flags and fragment offset word (Don't Fragment, 0x4000, does not matter here).
constexpr uint16_t MORE_FRAGMENTS = 0x2000;
constexpr uint16_t FRAGMENT_OFFSET = 0x1FFF;  // in units of 8 bytes
constexpr uint8_t MAX_OPTION_LENGTH = 40;
// Protocol numbers from 128 on do not fit the counter's 7 bits; they are counted as this
// (unassigned) number, which is "another protocol" like them.
constexpr uint8_t COUNTED_AS_OTHER = 0x7F;

struct IpRecord {
    uint16_t identification;  // of the next datagram built; wraps
};
const DeviceRecord<IpRecord> ip_record;
#define ip (*ip_record)

// Own address, or a broadcast of the own subnet (every byte of destination OR mask is 0xFF,
// which includes 255.255.255.255).
bool for_this_device(const uint8_t* destination) {
    if (mem_differs(destination, network_parameters.ip_address, 4) == 0) return true;
    for (int i = 0; i < 4; ++i) {
        if ((destination[i] | network_parameters.subnet_mask[i]) != 0xFF) return false;
    }
    return true;
}

}  // namespace

uint16_t ip_checksum(uint16_t start, const uint8_t* bytes, uint16_t length) {
    // Four bytes at a time: a 32-bit word adds its two 16-bit halves at once, since 0x10000 is 1
    // in the end-around-carry sum. 64 bits hold the sum of any 65535 bytes.
    uint64_t sum = start;
    uint32_t i = 0;
    for (; i + 3 < length; i += 4) sum += get_be32(bytes + i);
    if (i + 1 < length) {
        sum += get_be16(bytes + i);
        i += 2;
    }
    if (i < length) sum += static_cast<uint32_t>(bytes[i]) << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint8_t ip_receive(const ReceivedFrame& frame, uint16_t& total_length) {
    total_length = 0;
    // 1. An IPv4 EtherType and room for the Ethernet header and a 20-byte IP header.
    if (frame.frame == nullptr || frame.length < ETH_HEADER_SIZE + IP_HEADER_SIZE) return 0;
    const uint8_t* bytes = frame.frame;
    if (bytes[FRAME_AT_TYPE + 1] != 0x00) return 0;
    const uint8_t* header = bytes + ETH_HEADER_SIZE;
    const auto datagram_room = static_cast<uint16_t>(frame.length - ETH_HEADER_SIZE);

    // 2. Version 4.
    if ((header[IP_AT_VERSION_LENGTH] >> 4) != 4) return 0;

    // 3. The datagram lies within the frame; bytes after it (Ethernet filling) are ignored.
    const uint16_t total = get_be16(header + IP_AT_TOTAL_LENGTH);
    if (total > datagram_room) return 0;

    // 4. For this device, or ICMP sent to this device's MAC for another address.
    uint8_t protocol = header[IP_AT_PROTOCOL];
    if (protocol > COUNTED_AS_OTHER) protocol = COUNTED_AS_OTHER;
    if (for_this_device(header + IP_AT_DESTINATION)) {
        eth_count_rx_datagram(protocol);
    } else {
        eth_count_rx_datagram(protocol | RX_NOT_FOR_US);
        if (protocol != IP_PROTOCOL_ICMP ||
            mem_differs(bytes + FRAME_AT_DESTINATION, network_parameters.mac_address, 6) != 0)
            return 0;
    }

    // 5. Header length 20..60 (IHL below 5 wraps the option length above 40), within the frame,
    //    and not beyond the total length, so that total - header length is the payload's length.
    const uint8_t header_length = static_cast<uint8_t>((header[IP_AT_VERSION_LENGTH] & 0x0F) * 4);
    const auto option_length = static_cast<uint8_t>(header_length - IP_HEADER_SIZE);
    if (option_length > MAX_OPTION_LENGTH || option_length > datagram_room - IP_HEADER_SIZE) return 0;
    if (total < header_length) return 0;

    // 6. Header checksum.
    if (ip_checksum(0, header, header_length) != 0xFFFF) return 0;

    // 7. A sender already known by ARP with this MAC stays fresh; nothing is learned from IP.
    arp_refresh(header + IP_AT_SOURCE, bytes + FRAME_AT_SOURCE);

    // 8. No reassembly: every fragment is dropped, the first (more fragments to come) as well as
    //    the middle and last ones (an offset), which hold only a piece of the payload.
    if ((get_be16(header + IP_AT_FLAGS_FRAGMENT) & (MORE_FRAGMENTS | FRAGMENT_OFFSET)) != 0) return 0;

    total_length = total;
    return header_length;
}

uint16_t ip_send(const uint8_t destination[4], uint8_t protocol, uint8_t type_of_service, uint8_t time_to_live,
                 const uint8_t* payload, uint16_t payload_length, uint8_t owner_task, uint8_t reference) {
    const uint8_t handle = ethernet_handle();
    if (handle == 0) return 0;  // never write handle 0: it is the kernel's message handle
    // A payload the driver would refuse after the headers were taken would leave a frame of
    // headers only; refuse it before anything is written.
    if (payload_length > IP_MAX_PAYLOAD || (payload_length != 0 && payload == nullptr)) return 0;

    // Without an address of its own (a DHCP client before its lease) the device sends only
    // limited broadcasts: a datagram to anyone else would ask ARP for a MAC from no address.
    static constexpr uint8_t no_address[4] = {0, 0, 0, 0};
    static constexpr uint8_t limited_broadcast[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (mem_differs(network_parameters.ip_address, no_address, 4) == 0 && mem_differs(destination, limited_broadcast, 4) != 0)
        return 0;

    const uint8_t* next_hop_mac = arp_resolve(destination, owner_task, reference);
    if (next_hop_mac == nullptr) return IP_SEND_WAIT_FOR_ARP;

    uint8_t frame[IP_FRAME_HEADERS];
    mem_copy(frame + FRAME_AT_DESTINATION, next_hop_mac, 6);
    mem_copy(frame + FRAME_AT_SOURCE, network_parameters.mac_address, 6);
    put_be16(frame + FRAME_AT_TYPE, ETHERTYPE_IPV4);
    uint8_t* header = frame + ETH_HEADER_SIZE;
    header[IP_AT_VERSION_LENGTH] = 0x45;
    header[IP_AT_TYPE_OF_SERVICE] = type_of_service;
    put_be16(header + IP_AT_TOTAL_LENGTH, static_cast<uint16_t>(payload_length + IP_HEADER_SIZE));
    put_be16(header + IP_AT_IDENTIFICATION, ip.identification++);
    put_be16(header + IP_AT_FLAGS_FRAGMENT, 0);
    header[IP_AT_TIME_TO_LIVE] = time_to_live;
    header[IP_AT_PROTOCOL] = protocol;
    mem_copy(header + IP_AT_SOURCE, network_parameters.ip_address, 4);
    mem_copy(header + IP_AT_DESTINATION, destination, 4);
    // The checksum field itself is left out of the sum.
    uint16_t sum = ip_checksum(0, header, IP_AT_CHECKSUM);
    sum = ip_checksum(sum, header + IP_AT_SOURCE, 4);
    sum = ip_checksum(sum, header + IP_AT_DESTINATION, 4);
    put_be16(header + IP_AT_CHECKSUM, static_cast<uint16_t>(~sum));

    eth_count_tx_datagram(protocol);
    if (drv_write(handle, frame, IP_FRAME_HEADERS) == 0) return 0;
    if (payload_length != 0) drv_write(handle, payload, payload_length);
    return drv_write(handle, nullptr, 0);
}

uint16_t ip_next_identification() { return ip.identification; }
