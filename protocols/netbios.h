// NetBIOS name responder: answers name queries on UDP port 137 for the device's name with the
// device's current IPv4 address, so that hosts on the LAN find the device by name
// (nmblookup NAME).
//
// The application task calls netbios_start once at start-up with its device name; the text is
// copied (at most NETBIOS_NAME_LENGTH characters: a longer name is matched on its first 15,
// which is all a NetBIOS name holds), so the caller's buffer need not stay. netbios_listener is
// the socket's UDP callback and runs in the Eth task on a datagram in the driver's receive
// buffer; the answer is built in a buffer of its own and sent to the query's source within the
// call. Only a unicast source other than the device itself is answered: a query from a
// broadcast, multicast, loopback or 0.0.0.0 address, the subnet's broadcast address or the
// device's own address is forged and gets no answer.
#pragma once

#include <cstdint>

inline constexpr uint16_t NETBIOS_PORT = 137;
inline constexpr uint8_t NETBIOS_NAME_LENGTH = 15;  // characters before the type byte
inline constexpr uint32_t NETBIOS_TIME_TO_LIVE = 86400;  // seconds
inline constexpr uint16_t NETBIOS_ANSWER_SIZE = 62;
inline constexpr int8_t NETBIOS_ERR_NO_SOCKET = -1;

// 0, or NETBIOS_ERR_NO_SOCKET when no UDP socket could be obtained. A second call keeps the
// socket and takes the new name.
int8_t netbios_start(const char* name);

// The UDP callback: non-zero when an answer was sent.
int netbios_listener(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                     uint16_t length);
