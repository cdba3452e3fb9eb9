// UDP: four connectionless datagram sockets for the stack's users (DHCP, DNS, NetBIOS).
//
// A user obtains a socket with its receive callback (udp_get_socket), binds it to a local port
// (udp_bind) and sends with udp_send from its own task. Reception runs in the Eth task:
//   ethernet_task -> ip_receive -> udp_receive -> callback (UDP_EVENT_DATA)
//   ethernet_task -> ip_receive -> icmp_receive -> udp_port_unreachable
//                                              -> callback (UDP_EVENT_PORT_UNREACHABLE)
// The data and address pointers handed to a callback point into the driver's receive buffer and
// are valid only during the call; the callback may send from within it, also in place (reusing
// the received bytes as its send buffer). A datagram for a port nobody has bound is answered
// with ICMP port unreachable, unless it was sent to a broadcast address of the own subnet.
//
// udp_send's buffer belongs to the caller: 8 free bytes for the header, then the data; UDP
// writes the header into those 8 bytes and the buffer is only read during the call. The socket
// table comes from the heap on the first udp_get_socket and lives until the end; it is shared
// by the cooperative tasks without locks.
#pragma once

#include <cstdint>

#include "tcpip/transport.h"

inline constexpr uint8_t UDP_SOCKET_COUNT = 4;
inline constexpr uint16_t UDP_HEADER_SIZE = 8;
inline constexpr uint16_t UDP_MAX_LENGTH = 1472;  // header and data; longer sends are cut
inline constexpr uint8_t UDP_TIME_TO_LIVE = 128;

// Socket states.
inline constexpr uint8_t UDP_FREE = 0;
inline constexpr uint8_t UDP_ALLOCATED = 1;  // obtained, not bound
inline constexpr uint8_t UDP_BOUND = 2;

// udp_options bits.
inline constexpr uint8_t UDP_TX_CHECKSUM = 0x01;  // compute the checksum of sent datagrams
inline constexpr uint8_t UDP_RX_CHECKSUM = 0x02;  // verify the checksum of received datagrams

// Callback events.
inline constexpr uint8_t UDP_EVENT_DATA = 1;
inline constexpr uint8_t UDP_EVENT_PORT_UNREACHABLE = 2;

// Socket results of get, bind and release (8-bit).
inline constexpr int8_t UDP_ERR_NO_CALLBACK = -11;
inline constexpr int8_t UDP_ERR_NO_SOCKET = -12;
inline constexpr int8_t UDP_ERR_BAD_SOCKET = -13;
inline constexpr int8_t UDP_ERR_PORT_ZERO = -14;
// Results of udp_send (16-bit).
inline constexpr uint16_t UDP_SEND_BAD_SOCKET = 0xFFF3;  // -13
inline constexpr uint16_t UDP_SEND_NO_ADDRESS = 0xFFF1;  // -15
inline constexpr uint16_t UDP_SEND_NO_PORT = 0xFFF0;     // -16
inline constexpr uint16_t UDP_SEND_NOT_BOUND = 0xFFEF;   // -17

// (socket, event, remote address (4 bytes), remote port, data, data length); the result is
// ignored. For UDP_EVENT_DATA: the datagram's source and its payload; for
// UDP_EVENT_PORT_UNREACHABLE: the own address, the remote port the datagram went to, no data.
using UdpCallback = int (*)(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                            uint16_t length);

struct UdpSocket {
    UdpCallback callback;  // never null while the state is not UDP_FREE
    uint8_t state;         // UDP_FREE, UDP_ALLOCATED, UDP_BOUND
    uint8_t tos;           // kept; datagrams are sent with type of service 0
    uint16_t local_port;   // 0 until bound
    uint8_t udp_options;   // UDP_TX_CHECKSUM, UDP_RX_CHECKSUM
};

// Socket 0..3, or UDP_ERR_NO_CALLBACK, UDP_ERR_NO_SOCKET. The first call allocates the table
// (also when it then fails).
int8_t udp_get_socket(uint8_t tos, UdpCallback callback, uint8_t udp_options);
// The socket, or UDP_ERR_BAD_SOCKET (never obtained, or out of range), UDP_ERR_PORT_ZERO. Does
// not check that the port is free: the first bound socket in table order receives.
int8_t udp_bind(uint8_t socket, uint16_t port);
// The socket, or UDP_ERR_BAD_SOCKET; the socket becomes UDP_FREE.
int8_t udp_release_socket(uint8_t socket);
// Sends buffer[8 .. 8 + length) (cut to 1464 bytes) to destination:port. The result of ip_send
// (IP_SEND_WAIT_FOR_ARP: not sent, the owner task gets an ARP event with the socket number as
// reference and sends again), or UDP_SEND_BAD_SOCKET, _NO_ADDRESS, _NO_PORT, _NOT_BOUND.
uint16_t udp_send(uint8_t socket, const uint8_t destination[4], uint16_t port, uint8_t* buffer, uint16_t length,
                  uint8_t owner_task);

// udp_receive and udp_port_unreachable: see tcpip/transport.h.

// A copy of the socket's record (0..3), for the front end's view of the stack; false for another
// number or before the first udp_get_socket.
bool udp_socket_snapshot(uint8_t socket, UdpSocket& out);
