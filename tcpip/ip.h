// IPv4: reception checks of every datagram the Eth task dispatches, transmission of a payload
// behind a built Ethernet and IPv4 header, and the Internet checksum used by every protocol.
//
// ip_receive runs in the Eth task on a frame in the driver's receive buffer; it checks every
// length of the datagram against the bytes the frame really has, so the callers after it (ICMP,
// TCP, UDP) can trust 20 <= header length <= total length <= frame length - 14. It learns no
// MAC: a sender's ARP entry is only refreshed when its MAC matches (arp_refresh). Datagrams are
// never reassembled: every fragment (More Fragments set or an offset) is dropped; options are
// skipped.
//
// ip_send runs in the calling task (Eth for replies from callbacks, TCP, DHCP, dNS, the
// application). It resolves the next hop through ARP, writes the 34 header bytes, then the
// payload into the driver's one transmit buffer and starts the frame, all within the call. The
// payload is only read during the call; it may lie in the received frame (echo replies).
#pragma once

#include <cstdint>

#include "drivers/ethernet_driver.h"

inline constexpr uint16_t IP_HEADER_SIZE = 20;        // as sent: no options
inline constexpr uint16_t IP_FRAME_HEADERS = 34;      // Ethernet and IPv4 header
// The most payload the driver's transmit buffer takes after the headers (it takes a write only
// while it is smaller than the room left).
inline constexpr uint16_t IP_MAX_PAYLOAD = ETH_BUFFER_SIZE - IP_FRAME_HEADERS - 1;
inline constexpr uint16_t IP_SEND_WAIT_FOR_ARP = 0xFFFF;
// The one check of a send's result (ip_send, and tcp_send and udp_send, which return its result):
// true when the frame went out, false when nothing was sent (0) or it waits for ARP.
inline constexpr bool ip_sent(uint16_t result) { return result != 0 && result != IP_SEND_WAIT_FOR_ARP; }

// One's-complement sum of the bytes as big-endian 16-bit words, added to start with end-around
// carry; an odd last byte is the high half of a word. Invert it for a checksum field; a header
// with a correct field sums to 0xFFFF. Pieces are chained by passing one result as the next start.
uint16_t ip_checksum(uint16_t start, const uint8_t* bytes, uint16_t length);

// The IP header length (20..60) when the datagram is accepted, with its total length in
// total_length; 0 when rejected (total_length then means nothing).
uint8_t ip_receive(const ReceivedFrame& frame, uint16_t& total_length);

// IP_SEND_WAIT_FOR_ARP when the next hop is not resolved yet (the owner task usually gets an ARP
// event with the reference later); 0 when nothing could be sent (interface not open, payload
// beyond IP_MAX_PAYLOAD, headers refused, or the own address is 0.0.0.0 and the destination not
// 255.255.255.255); otherwise the driver's result of starting the frame (0 when the transmitter
// stayed busy). The payload is the protocol's whole message.
uint16_t ip_send(const uint8_t destination[4], uint8_t protocol, uint8_t type_of_service, uint8_t time_to_live,
                 const uint8_t* payload, uint16_t payload_length, uint8_t owner_task, uint8_t reference);

// The identification the next datagram sent will carry (0 at start, +1 per datagram built).
uint16_t ip_next_identification();
