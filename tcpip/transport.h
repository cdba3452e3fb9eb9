// Reception entries of the transport layers, called from the Eth task's dispatch (udp_receive,
// tcp_receive) and from ICMP reception (udp_port_unreachable), on datagrams in the driver's
// receive buffer. IP reception has checked 20 <= header length <= total length (IP header bytes
// 2..3) <= the frame's bytes, so the datagram's extent can be trusted; the transport checks its
// own header's lengths against it. UDP and TCP implement these in their own modules.
#pragma once

#include <cstdint>

// header_length: the IP header's length in bytes; the UDP datagram follows it.
void udp_receive(uint8_t header_length, uint8_t* ip_header);
// segment: the TCP segment of `length` bytes (total length - header length).
void tcp_receive(uint8_t* segment, uint8_t* ip_header, uint16_t length);
// A port-unreachable report about a datagram sent from local_port to remote_port; address is the
// destination of the ICMP datagram that carried it (the own address).
void udp_port_unreachable(uint16_t local_port, uint16_t remote_port, const uint8_t address[4]);
