// The Ethernet task ("Eth", letter 'E'): the stack's end of the Ethernet driver, and the
// records the whole stack shares with it.
//
// Call chain of a received frame, all inside one activation of ethernet_task:
//   ethernet_task -> eth_frame_info -> dispatch -> arp_receive
//                                               -> ip_receive -> icmp_receive / tcp_receive /
//                                                                udp_receive (-> application)
//                 -> drv_free_buffer (the oldest receive buffer, in every case)
// The frame stays in the driver's receive buffer until that release; every handler works on it
// in place and must not keep a pointer into it afterwards.
//
// On its first run the task loads network_parameters (temporary block, else valid block, else
// the defaults), adds ETH_LEDS to the options and opens the interface; ethernet_handle() is 0
// until then, and stays 0 when the driver could not open it. Senders (ARP, IP) check it: a
// handle of 0 is never written, because handle 0 is the kernel's message handle.
//
// The statistics counters are counted by the Eth task, by every task that sends IP or ARP and by
// the driver (receive errors and overruns, through eth_frame_info); all of them run
// cooperatively in the simulation entry, so the counters take no lock.
#pragma once

#include <cstdint>

// Indexes of the 18 statistics counters (shown by the web interface under 'a' + index).
inline constexpr uint8_t STAT_RX_TOTAL = 0;        // every frame counted under 1..11
inline constexpr uint8_t STAT_RX_OVERRUN = 1;      // receive overflow reports
inline constexpr uint8_t STAT_RX_ARP = 2;          // requests for the own address, replies to it
inline constexpr uint8_t STAT_RX_ICMP = 3;         // ICMP datagrams for this device
inline constexpr uint8_t STAT_RX_UDP = 4;
inline constexpr uint8_t STAT_RX_TCP = 5;
inline constexpr uint8_t STAT_UNUSED = 6;          // never incremented
inline constexpr uint8_t STAT_RX_OTHER_PROTOCOL = 7;  // protocols other than 1, 6, 17
inline constexpr uint8_t STAT_RX_ARP_OTHER = 8;    // ARP for another host
inline constexpr uint8_t STAT_RX_ICMP_OTHER = 9;   // datagrams addressed to another host
inline constexpr uint8_t STAT_RX_UDP_OTHER = 10;
inline constexpr uint8_t STAT_RX_TCP_OTHER = 11;
inline constexpr uint8_t STAT_TX_TOTAL = 12;       // every frame counted under 13..16, other IP
inline constexpr uint8_t STAT_TX_ARP = 13;
inline constexpr uint8_t STAT_TX_ICMP = 14;
inline constexpr uint8_t STAT_TX_UDP = 15;
inline constexpr uint8_t STAT_TX_TCP = 16;
inline constexpr uint8_t STAT_RX_ERROR = 17;       // receive error reports (not in STAT_RX_TOTAL)
inline constexpr uint8_t ETH_STAT_COUNT = 18;

// IP protocol numbers the stack handles.
inline constexpr uint8_t IP_PROTOCOL_ICMP = 1;
inline constexpr uint8_t IP_PROTOCOL_TCP = 6;
inline constexpr uint8_t IP_PROTOCOL_UDP = 17;
// eth_count_rx_datagram: the datagram was not for this device.
inline constexpr uint8_t RX_NOT_FOR_US = 0x80;

// Ethernet header and the EtherTypes dispatched (bytes 12 and 13 of the frame).
inline constexpr uint16_t ETH_HEADER_SIZE = 14;
inline constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;

// The interface as the Eth task opens it.
inline constexpr uint8_t ETH_CHANNEL = 1;
inline constexpr char ETH_OWNER_TASK = 'E';

// Adds 1 to the counter; 0..11 also add 1 to STAT_RX_TOTAL, 12..16 to STAT_TX_TOTAL. An index
// beyond 17 counts nothing.
void eth_stat_count(uint8_t index);
// The counter's value; 0 for an index beyond 17.
uint32_t eth_stat_get(uint8_t index);
void eth_stat_clear();
// Protocol number in bits 0..6, RX_NOT_FOR_US in bit 7: 1, 17, 6 count STAT_RX_ICMP, _UDP, _TCP
// (their _OTHER counters with bit 7); anything else counts STAT_RX_OTHER_PROTOCOL.
void eth_count_rx_datagram(uint8_t protocol_and_flag);
// The driver's error counter (eth_set_error_counter): ETH_RX_OVERFLOW counts STAT_RX_OVERRUN,
// every other event STAT_RX_ERROR.
void eth_count_driver_error(uint8_t event);
// 1 -> STAT_TX_ICMP, 17 -> STAT_TX_UDP, 6 -> STAT_TX_TCP; anything else STAT_TX_TOTAL only.
void eth_count_tx_datagram(uint8_t protocol);

// The handle of the opened Ethernet interface; 0 before the Eth task's first run and when the
// interface could not be opened.
uint8_t ethernet_handle();
