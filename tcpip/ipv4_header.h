// Byte offsets in an IPv4 header, for the byte helpers (get_be16, put_be32...). No struct is
// laid over a datagram; every length read from a header is checked against the bytes received
// before it is used.
#pragma once

#include <cstdint>

inline constexpr uint16_t IP_AT_VERSION_LENGTH = 0;  // version (high nibble), header length in words
inline constexpr uint16_t IP_AT_TYPE_OF_SERVICE = 1;
inline constexpr uint16_t IP_AT_TOTAL_LENGTH = 2;
inline constexpr uint16_t IP_AT_IDENTIFICATION = 4;
inline constexpr uint16_t IP_AT_FLAGS_FRAGMENT = 6;
inline constexpr uint16_t IP_AT_TIME_TO_LIVE = 8;
inline constexpr uint16_t IP_AT_PROTOCOL = 9;
inline constexpr uint16_t IP_AT_CHECKSUM = 10;
inline constexpr uint16_t IP_AT_SOURCE = 12;       // 4-byte address
inline constexpr uint16_t IP_AT_DESTINATION = 16;  // 4-byte address
inline constexpr uint8_t IP_MAX_HEADER_LENGTH = 60;  // 15 words: the header with the most options
