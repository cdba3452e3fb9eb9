// Hexadecimal texts of bytes (contract in hex_text.h).
#include "frontend/control/hex_text.h"

#include "kernel/helpers.h"

std::string hex_text(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

const char* hex_text_bytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':') continue;
        const int digit = hex_digit(c);
        if (digit < 0) return "holds a character that is no hexadecimal digit";
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return high >= 0 ? "must hold whole bytes" : nullptr;
}
