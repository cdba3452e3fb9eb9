// Byte offsets in a TCP header, for the byte helpers (get_be16, put_be32...).
#pragma once

#include <cstdint>

inline constexpr uint16_t TCP_AT_SOURCE_PORT = 0;
inline constexpr uint16_t TCP_AT_DESTINATION_PORT = 2;
inline constexpr uint16_t TCP_AT_SEQUENCE = 4;
inline constexpr uint16_t TCP_AT_ACKNOWLEDGEMENT = 8;
inline constexpr uint16_t TCP_AT_DATA_OFFSET = 12;  // header length in words (high nibble); read
                                                    // as 16 bits together with the flags
inline constexpr uint16_t TCP_AT_FLAGS = 13;
inline constexpr uint16_t TCP_AT_WINDOW = 14;
inline constexpr uint16_t TCP_AT_CHECKSUM = 16;
inline constexpr uint16_t TCP_AT_URGENT = 18;
inline constexpr uint16_t TCP_MAX_HEADER_SIZE = 60;  // 15 words: the header with the most options
