// Byte offsets in an Ethernet II frame header, for the byte helpers (get_be16, put_be16...).
// No struct is laid over a frame.
#pragma once

#include <cstdint>

inline constexpr uint16_t FRAME_AT_DESTINATION = 0;  // 6-byte MAC address
inline constexpr uint16_t FRAME_AT_SOURCE = 6;       // 6-byte MAC address
inline constexpr uint16_t FRAME_AT_TYPE = 12;        // EtherType, 16 bits
