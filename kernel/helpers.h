// The firmware's byte, text and number helpers. Their contracts differ in details from the
// standard library (results, return positions, stop characters) and callers rely on them.
// Texts are NUL-terminated; lengths are byte counts.
#pragma once

#include <cstdint>

void* mem_fill(void* destination, uint8_t value, uint16_t length);
void* mem_copy(void* destination, const void* source, uint16_t length);
// 0 when equal (also for length 0), 1 at the first differing byte.
int mem_differs(const void* first, const void* second, uint16_t length);
// Copies including the NUL; returns the position just past the copied NUL.
char* str_copy(char* destination, const char* source);
uint16_t str_length(const char* text);
uint32_t decimal_text_to_value(const char* text);
// The keyword's length when the text begins with the keyword without regard to case, else 0.
// Reads at most as many text characters as the keyword has (a zero byte never matches).
uint16_t text_starts_with(const char* text, const char* keyword);
uint32_t hex_text_to_value(const char* text);
// The value of a hexadecimal digit of either case, or -1 for any other character (a negative
// char too).
inline constexpr int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// format_decimal flags.
inline constexpr uint8_t FMT_SIGNED = 0x01;
inline constexpr uint8_t FMT_ZERO_PAD = 0x02;
inline constexpr uint8_t FMT_SPACE_PAD = 0x04;
inline constexpr uint8_t FMT_LEADING_SPACE = 0x10;
inline constexpr uint8_t FMT_NO_NUL = 0x40;
// format_hex flags (bits 0..2: bytes to write).
inline constexpr uint8_t FMT_HEX_UPPER = 0x20;
inline constexpr uint8_t FMT_HEX_PREFIX = 0x80;

// Returns the position after the last character written (where the NUL stands). At most 13
// bytes are written.
char* format_decimal(uint32_t value, uint8_t flags, char* output);
// Returns the position just past the NUL, or after the last digit with FMT_NO_NUL.
char* format_hex(uint32_t value, uint8_t flags, char* output);

// Network-order and little-endian byte access for protocol fields and stored records.
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24); p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8); p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
