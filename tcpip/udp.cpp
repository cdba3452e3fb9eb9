#include "tcpip/udp.h"

#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/icmp.h"
#include "tcpip/ip.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/network_parameters.h"
#include "tcpip/udp_header.h"
#include "chip/device_context.h"

namespace {


struct UdpModule {
    UdpSocket* sockets;  // UDP_SOCKET_COUNT records from the heap, null until the first get
};
const DeviceRecord<UdpModule> udp_record;
#define udp (*udp_record)

// Checks only the table and the index: a free socket's record is returned too, so callers that
// care test its state themselves.
UdpSocket* socket_of(uint8_t socket) {
    return udp.sockets != nullptr && socket < UDP_SOCKET_COUNT ? &udp.sockets[socket] : nullptr;
}

// The first bound socket of the port in table order, or none (UDP_SOCKET_COUNT).
uint8_t bound_socket(uint16_t port) {
    // Reception may run before any socket has been requested; every port then counts as unbound.
    if (udp.sockets == nullptr) return UDP_SOCKET_COUNT;
    for (uint8_t s = 0; s < UDP_SOCKET_COUNT; ++s)
        if (udp.sockets[s].state == UDP_BOUND && udp.sockets[s].local_port == port) return s;
    return UDP_SOCKET_COUNT;
}

// Sum of the pseudo-header: source, destination, 0x00 0x11, UDP length.
uint16_t pseudo_header_sum(const uint8_t source[4], const uint8_t destination[4], uint16_t udp_length) {
    uint8_t tail[4] = {0, IP_PROTOCOL_UDP, 0, 0};
    put_be16(tail + 2, udp_length);
    uint16_t sum = ip_checksum(0, source, 4);
    sum = ip_checksum(sum, destination, 4);
    return ip_checksum(sum, tail, 4);
}

// A broadcast of the own subnet: every byte of address OR mask is 0xFF (also 255.255.255.255).
bool subnet_broadcast(const uint8_t address[4]) {
    for (int i = 0; i < 4; ++i)
        if ((address[i] | network_parameters.subnet_mask[i]) != 0xFF) return false;
    return true;
}

// ICMP port unreachable about the datagram: type, code, checksum, 4 zero bytes, then its IP
// header and UDP header (header_length + 8 bytes, all inside the datagram).
void send_port_unreachable(uint8_t header_length, const uint8_t* ip_header) {
    uint8_t message[ICMP_HEADER_SIZE + IP_MAX_HEADER_LENGTH + UDP_HEADER_SIZE] = {};
    message[0] = ICMP_UNREACHABLE;
    message[1] = ICMP_PORT_UNREACHABLE;
    // A 20-byte IP header gives 28 quoted bytes. The buffer holds the longest header udp_receive
    // lets through.
    const auto quoted = static_cast<uint16_t>(header_length + UDP_HEADER_SIZE);
    mem_copy(message + ICMP_HEADER_SIZE, ip_header, quoted);
    icmp_send_error(message, static_cast<uint16_t>(ICMP_HEADER_SIZE + quoted));
}

}  // namespace

int8_t udp_get_socket(uint8_t tos, UdpCallback callback, uint8_t udp_options) {
    if (udp.sockets == nullptr) udp.sockets = heap_alloc_record<UdpSocket>(UDP_SOCKET_COUNT);
    if (callback == nullptr) return UDP_ERR_NO_CALLBACK;
    for (uint8_t s = 0; s < UDP_SOCKET_COUNT; ++s) {
        UdpSocket& socket = udp.sockets[s];
        if (socket.state != UDP_FREE) continue;
        // No record is claimed without a callback, which is why reception calls it without a null
        // test.
        socket = UdpSocket{callback, UDP_ALLOCATED, tos, 0, udp_options};
        return static_cast<int8_t>(s);
    }
    return UDP_ERR_NO_SOCKET;
}

// Binding again moves the socket to the new port. If two sockets share a port, bound_socket finds
// the lower-numbered one.
int8_t udp_bind(uint8_t socket, uint16_t port) {
    UdpSocket* s = socket_of(socket);
    if (s == nullptr || s->state == UDP_FREE) return UDP_ERR_BAD_SOCKET;
    if (port == 0) return UDP_ERR_PORT_ZERO;
    s->state = UDP_BOUND;
    s->local_port = port;
    return static_cast<int8_t>(socket);
}

int8_t udp_release_socket(uint8_t socket) {
    UdpSocket* s = socket_of(socket);
    if (s == nullptr) return UDP_ERR_BAD_SOCKET;
    *s = UdpSocket{};
    return static_cast<int8_t>(socket);
}

// The buffer starts with UDP_HEADER_SIZE bytes that are overwritten here; the data follows them,
// and length counts the data alone.
uint16_t udp_send(uint8_t socket, const uint8_t destination[4], uint16_t port, uint8_t* buffer, uint16_t length,
                  uint8_t owner_task) {
    const UdpSocket* s = socket_of(socket);
    if (s == nullptr) return UDP_SEND_BAD_SOCKET;
    static constexpr uint8_t no_address[4] = {0, 0, 0, 0};
    if (mem_differs(destination, no_address, 4) == 0) return UDP_SEND_NO_ADDRESS;
    if (port == 0) return UDP_SEND_NO_PORT;
    // Added in 32 bits because 65530 + 8 would wrap to 2 in 16. Data beyond UDP_MAX_LENGTH is cut
    // off.
    const uint32_t wanted = static_cast<uint32_t>(length) + UDP_HEADER_SIZE;
    const auto udp_length = static_cast<uint16_t>(wanted > UDP_MAX_LENGTH ? UDP_MAX_LENGTH : wanted);
    if (s->state != UDP_BOUND) return UDP_SEND_NOT_BOUND;

    put_be16(buffer + UDP_AT_SOURCE_PORT, s->local_port);
    put_be16(buffer + UDP_AT_DESTINATION_PORT, port);
    put_be16(buffer + UDP_AT_LENGTH, udp_length);
    // The field must be 0 while the sum is taken, and stays 0 when the socket sends without
    // checksums.
    put_be16(buffer + UDP_AT_CHECKSUM, 0);
    if ((s->udp_options & UDP_TX_CHECKSUM) != 0) {
        const uint16_t sum = ip_checksum(pseudo_header_sum(network_parameters.ip_address, destination, udp_length),
                                         buffer, udp_length);
        const auto checksum = static_cast<uint16_t>(~sum);
        put_be16(buffer + UDP_AT_CHECKSUM, checksum == 0 ? 0xFFFF : checksum);  // 0 means "no checksum"
    }
    return ip_send(destination, IP_PROTOCOL_UDP, 0, UDP_TIME_TO_LIVE, buffer, udp_length, owner_task, socket);
}

void udp_receive(uint8_t header_length, uint8_t* ip_header) {
    // IP reception vouches for 20 <= header_length <= total length <= the frame's bytes; the UDP
    // header and the UDP length must fit inside the total length before they are read.
    const uint16_t total_length = get_be16(ip_header + IP_AT_TOTAL_LENGTH);
    if (header_length < IP_HEADER_SIZE || header_length > IP_MAX_HEADER_LENGTH ||
        total_length < header_length + UDP_HEADER_SIZE)
        return;
    uint8_t* datagram = ip_header + header_length;
    const uint16_t udp_length = get_be16(datagram + UDP_AT_LENGTH);
    // The lower limit keeps the data length passed to the callback from wrapping below 0. Bytes
    // after the UDP length are ignored.
    if (udp_length < UDP_HEADER_SIZE || udp_length > total_length - header_length) return;

    const uint8_t s = bound_socket(get_be16(datagram + UDP_AT_DESTINATION_PORT));
    if (s == UDP_SOCKET_COUNT) {
        if (!subnet_broadcast(ip_header + IP_AT_DESTINATION)) send_port_unreachable(header_length, ip_header);
        return;
    }
    const UdpSocket& socket = udp.sockets[s];
    // A checksum field of 0 means the sender computed none, so such a datagram is accepted even
    // with checking on.
    if ((socket.udp_options & UDP_RX_CHECKSUM) != 0 && get_be16(datagram + UDP_AT_CHECKSUM) != 0) {
        const uint16_t sum = ip_checksum(
            pseudo_header_sum(ip_header + IP_AT_SOURCE, ip_header + IP_AT_DESTINATION, udp_length), datagram,
            udp_length);
        // The sum includes the checksum field, the complement of the rest: 0x1234 + 0xEDCB =
        // 0xFFFF when intact.
        if (sum != 0xFFFF) return;
    }
    // Address and data point into the received datagram itself, not into copies.
    socket.callback(s, UDP_EVENT_DATA, ip_header + IP_AT_SOURCE, get_be16(datagram + UDP_AT_SOURCE_PORT),
                    datagram + UDP_HEADER_SIZE, static_cast<uint16_t>(udp_length - UDP_HEADER_SIZE));
}

void udp_port_unreachable(uint16_t local_port, uint16_t remote_port, const uint8_t address[4]) {
    const uint8_t s = bound_socket(local_port);
    if (s == UDP_SOCKET_COUNT) return;
    // There is no data with this event, so a callback must look at the event before using the
    // pointer.
    udp.sockets[s].callback(s, UDP_EVENT_PORT_UNREACHABLE, address, remote_port, nullptr, 0);
}

bool udp_socket_snapshot(uint8_t socket, UdpSocket& out) {
    const UdpSocket* record = socket_of(socket);
    if (record == nullptr) return false;
    out = *record;
    return true;
}
