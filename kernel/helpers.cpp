// The firmware's byte, text and number helpers (contracts in helpers.h).
#include "kernel/helpers.h"

#include <cstdint>
#include <cstring>

void* mem_fill(void* destination, uint8_t value, uint16_t length) {
    if (length != 0) std::memset(destination, value, length);
    return destination;
}

// Forward, one byte at a time: an overlapping copy to a higher address repeats the first bytes,
// and callers may rely on that. Every other copy gives what memmove gives, and takes its speed.
void* mem_copy(void* destination, const void* source, uint16_t length) {
    const auto out_at = reinterpret_cast<std::uintptr_t>(destination);
    const auto in_at = reinterpret_cast<std::uintptr_t>(source);
    if (out_at > in_at && out_at - in_at < length) {
        uint8_t* out = static_cast<uint8_t*>(destination);
        const uint8_t* in = static_cast<const uint8_t*>(source);
        while (length-- != 0) *out++ = *in++;
    } else if (length != 0) {
        std::memmove(destination, source, length);
    }
    return destination;
}

int mem_differs(const void* first, const void* second, uint16_t length) {
    return length != 0 && std::memcmp(first, second, length) != 0 ? 1 : 0;
}

char* str_copy(char* destination, const char* source) {
    while ((*destination++ = *source++) != '\0') {
    }
    return destination;
}

uint16_t str_length(const char* text) {
    uint16_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

namespace {

// Both converters stop at the first character below '0' or above 0x7F.
bool is_number_character(char c) {
    uint8_t code = static_cast<uint8_t>(c);
    return code >= 0x30 && code <= 0x7F;
}

}  // namespace

// No sign, no space skip, no upper check: a letter counts as the digit (code - '0').
uint32_t decimal_text_to_value(const char* text) {
    uint32_t value = 0;
    for (; is_number_character(*text); ++text)
        value = value * 10 + (static_cast<uint8_t>(*text) - 0x30u);
    return value;
}

// Leading spaces are skipped; any character above '9' counts as (code - 0x57) mod 16, which is
// 10..15 for 'a'..'f' and 'A'..'F'.
uint32_t hex_text_to_value(const char* text) {
    while (*text == ' ') ++text;
    uint32_t value = 0;
    for (; is_number_character(*text); ++text) {
        uint8_t code = static_cast<uint8_t>(*text);
        uint32_t digit = code <= '9' ? code - 0x30u : (code - 0x57u) & 0x0Fu;
        value = (value << 4) + digit;
    }
    return value;
}

char* format_decimal(uint32_t value, uint8_t flags, char* output) {
    if (flags & FMT_LEADING_SPACE) {
        *output++ = ' ';
        flags = static_cast<uint8_t>(flags & ~FMT_SPACE_PAD);
    }
    if ((flags & FMT_SIGNED) && static_cast<int32_t>(value) < 0) {
        *output++ = '-';
        value = 0u - value;  // the magnitude, also for the most negative value
    }
    if (value < 10) {
        if (flags & FMT_ZERO_PAD)
            *output++ = '0';
        else if ((flags & FMT_SPACE_PAD) && value != 0)
            *output++ = ' ';
        *output++ = static_cast<char>('0' + value);
    } else {
        bool started = false;
        for (uint32_t divisor = 1000000000u; divisor != 0; divisor /= 10) {
            uint32_t digit = value / divisor;
            value %= divisor;
            if (digit != 0 || started) {
                *output++ = static_cast<char>('0' + digit);
                started = true;
            }
        }
    }
    if (!(flags & FMT_NO_NUL)) *output = '\0';
    return output;
}

char* format_hex(uint32_t value, uint8_t flags, char* output) {
    const char* digits = (flags & FMT_HEX_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
    int bytes = flags & 0x07;
    if (bytes > 4) bytes = 4;
    if (flags & FMT_LEADING_SPACE) *output++ = ' ';
    if (flags & FMT_HEX_PREFIX) {
        *output++ = '0';
        *output++ = 'x';
    }
    for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4) *output++ = digits[(value >> shift) & 0x0F];
    if (!(flags & FMT_NO_NUL)) *output++ = '\0';
    return output;
}

uint16_t text_starts_with(const char* text, const char* keyword) {
    uint16_t matched = 0;
    for (; keyword[matched] != '\0'; ++matched) {
        const uint8_t k = static_cast<uint8_t>(keyword[matched]);
        const uint8_t t = static_cast<uint8_t>(text[matched]);
        if (t == k) continue;
        if (t == 0) return 0;  // the text is shorter than the keyword
        uint8_t other;
        if (k >= 'a')
            other = static_cast<uint8_t>(k - 0x20);
        else if (k >= 'A')
            other = static_cast<uint8_t>(k + 0x20);
        else
            return 0;
        if (t != other) return 0;
    }
    return matched;
}
