// Byte offsets in a UDP header, for the byte helpers (get_be16, put_be16).
#pragma once

#include <cstdint>

inline constexpr uint16_t UDP_AT_SOURCE_PORT = 0;
inline constexpr uint16_t UDP_AT_DESTINATION_PORT = 2;
inline constexpr uint16_t UDP_AT_LENGTH = 4;  // header and data
inline constexpr uint16_t UDP_AT_CHECKSUM = 6;
