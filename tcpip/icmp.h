// ICMP: answers echo requests in place, passes echo replies to the task that pinged, turns port-
// unreachable reports about UDP into udp_port_unreachable, and sends error messages built by UDP.
//
// icmp_receive runs in the Eth task, on a message inside the received frame (the length has been
// checked against the frame by ip_receive); the echo reply is built in the received bytes and
// sent from there. icmp_send_ping and icmp_send_error run in the calling task; their messages are
// only read during the call.
#pragma once

#include <cstdint>

inline constexpr uint8_t ICMP_ECHO_REPLY = 0;
inline constexpr uint8_t ICMP_UNREACHABLE = 3;
inline constexpr uint8_t ICMP_PORT_UNREACHABLE = 3;  // code of ICMP_UNREACHABLE
inline constexpr uint8_t ICMP_ECHO_REQUEST = 8;
inline constexpr uint16_t ICMP_HEADER_SIZE = 8;      // type, code, checksum, 4 more bytes
inline constexpr uint16_t ICMP_PING_SIZE = 34;       // header and the letters a..z
inline constexpr uint8_t ICMP_TIME_TO_LIVE = 128;
// Content byte 0 of the message to the pinging task (source task 'i').
inline constexpr uint8_t PING_RESULT = 1;
inline constexpr char ICMP_SOURCE_LETTER = 'i';

// message: the ICMP message (length bytes, all inside the frame); ip_header: the datagram's
// header. Messages shorter than the 8-byte ICMP header are dropped.
void icmp_receive(uint8_t* message, const uint8_t* ip_header, uint16_t length);
// Echo request (identifier: owner task letter, 0; sequence: reference, 0; data a..z) to the
// destination; the result of ip_send.
int16_t icmp_send_ping(const uint8_t destination[4], uint8_t time_to_live, uint8_t owner_task, uint8_t reference);
// Error messages are rate-limited by a token bucket counted in ticks: ICMP_ERROR_BURST at once,
// then one per ICMP_ERROR_TICKS_PER_TOKEN (5 a second), so that a flood of forged datagrams to
// closed ports does not become a flood of errors from this device towards their claimed sources.
inline constexpr uint8_t ICMP_ERROR_BURST = 5;
inline constexpr uint16_t ICMP_ERROR_TICKS_PER_TOKEN = 4;

// message: type, code, 2 checksum bytes, 4 zero bytes, then the start of the offending datagram,
// whose source address (message bytes 20..23) is the destination. Fills in the checksum; the
// result of ip_send, or 0 when the message is too short to name a destination or the rate limit
// holds it back (it is then dropped, not kept).
uint16_t icmp_send_error(uint8_t* message, uint16_t length);
