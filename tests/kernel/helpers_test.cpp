// The byte, text and number helpers: exact results and return positions, including the flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/helpers.h"

namespace {

TEST(MemoryHelpers, FillCopyAndCompare) {
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(mem_fill(buffer + 1, 0x55, 6), buffer + 1);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[7], 0xAA) << "mem_fill wrote past its length";
    EXPECT_EQ(buffer[6], 0x55);

    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    uint8_t b[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(mem_differs(a, b, 6), 0);
    b[5] = 7;
    EXPECT_EQ(mem_differs(a, b, 6), 1) << "difference in the last byte";
    EXPECT_EQ(mem_differs(a, b, 5), 0);
    EXPECT_EQ(mem_differs(a, b, 0), 0);
}

TEST(MemoryHelpers, CopyRunsForwardOneByteAtATime) {
    uint8_t buffer[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(mem_copy(buffer + 1, buffer, 4), buffer + 1);
    // Forward byte-wise copy over an overlap repeats the first byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "aaaaaf");

    // Every placement of a copy within one buffer gives what a forward byte loop gives.
    for (int to = 0; to < 12; ++to) {
        for (int from = 0; from < 12; ++from) {
            for (int length = 0; length + (to > from ? to : from) <= 24; length += 5) {
                uint8_t got[24];
                uint8_t want[24];
                for (int i = 0; i < 24; ++i) got[i] = want[i] = static_cast<uint8_t>('a' + i);
                for (int i = 0; i < length; ++i) want[to + i] = want[from + i];
                mem_copy(got + to, got + from, static_cast<uint16_t>(length));
                EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << "to " << to << ", from " << from << ", length " << length;
            }
        }
    }
}

TEST(TextHelpers, CopyReturnsThePositionPastTheNul) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(str_copy(out, "abc"), out + 4);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'x');
    EXPECT_EQ(str_length("abc"), 3);
    EXPECT_EQ(str_length(""), 0);
}

struct TextToValueCase {
    const char* text;
    uint32_t decimal;
    uint32_t hex;
};

TEST(TextHelpers, TextToValue) {
    const TextToValueCase cases[] = {
        {"123 ", 123, 0x123},
        {"12a", 169, 0x12A},        // a letter counts as a digit of value code - '0'
        {"  1aF", 0, 0x1AF},         // only the hex reader skips spaces
        {"ff.0", 54 * 10 + 54, 0xFF},
        {"-5", 0, 0},                // no sign
        {"", 0, 0},
        {"4294967296", 0, 0x94967296},  // 32-bit wrap-around; hex keeps the last 8 digits
        {":", 10, 3},                // above '9': (0x3A - 0x57) mod 16
        {"G", 23, 0},                // (0x47 - 0x57) mod 16
        {"7\x80" "1", 7, 7},         // a code above 0x7F stops both
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_text_to_value(c.text), c.decimal) << '"' << c.text << '"';
        EXPECT_EQ(hex_text_to_value(c.text), c.hex) << '"' << c.text << '"';
    }
}

TEST(Helpers, HexDigitTakesBothCasesAndNothingBesideTheRanges) {
    // Each range's ends and the characters just outside them; the port script, the control
    // socket, the URL decoder and the flash tool read hexadecimal through this one function.
    const struct { int c; int value; } cases[] = {
        {'/', -1}, {'0', 0}, {'9', 9}, {':', -1}, {'@', -1}, {'A', 10}, {'F', 15}, {'G', -1},
        {'`', -1}, {'a', 10}, {'f', 15}, {'g', -1}, {0, -1}, {static_cast<char>(0xC1), -1}, {0xE1, -1},
    };
    for (const auto& k : cases) EXPECT_EQ(hex_digit(k.c), k.value) << "character " << k.c;
}

struct FormatCase {
    uint32_t value;
    uint8_t flags;
    const char* text;  // the characters written before any NUL
    bool nul;          // a NUL follows the text
    int result;        // returned position, as an offset from the output
};

void check_format(char* (*format)(uint32_t, uint8_t, char*), const FormatCase& c) {
    char out[16];
    std::memset(out, '#', sizeof out);
    char* end = format(c.value, c.flags, out);
    size_t length = std::strlen(c.text);
    std::string what = "value " + std::to_string(c.value) + " flags " + std::to_string(c.flags);
    EXPECT_EQ(std::string(out, length), c.text) << what;
    EXPECT_EQ(out[length], c.nul ? '\0' : '#') << what;
    EXPECT_EQ(out[length + 1], '#') << what << ": wrote past the text";
    EXPECT_EQ(end - out, c.result) << what;
}

TEST(NumberFormat, DecimalReturnsThePositionOfTheNul) {
    const FormatCase cases[] = {
        {5, 0x02, "05", true, 2},
        {7, 0x42, "07", false, 2},
        {static_cast<uint32_t>(-12), 0x01, "-12", true, 3},
        {static_cast<uint32_t>(-12), 0x00, "4294967284", true, 10},  // unsigned without 0x01
        {4294967295u, 0x00, "4294967295", true, 10},
        {0, 0x00, "0", true, 1},
        {0, 0x02, "00", true, 2},
        {0, 0x04, "0", true, 1},            // space pad only for non-zero values
        {5, 0x04, " 5", true, 2},
        {5, 0x06, "05", true, 2},           // 0x02 wins over 0x04
        {5, 0x14, " 5", true, 2},           // 0x10 cancels 0x04
        {10, 0x06, "10", true, 2},
        {1000000000u, 0x00, "1000000000", true, 10},
        {static_cast<uint32_t>(-5), 0x03, "-05", true, 3},
        {0x80000000u, 0x11, " -2147483648", true, 12},  // the longest: 13 bytes with the NUL
    };
    for (const auto& c : cases) check_format(format_decimal, c);
}

TEST(NumberFormat, HexReturnsThePositionPastTheNul) {
    const FormatCase cases[] = {
        {0xAB, 0x81, "0xab", true, 5},
        {0xAB, 0x82, "0x00ab", true, 7},
        {0xAB, 0x21, "AB", true, 3},
        {0xAB, 0x41, "ab", false, 2},
        {0x12345678, 0x04, "12345678", true, 9},
        {0x12345678, 0x07, "12345678", true, 9},  // more than 4 bytes counts as 4
        {0x12345678, 0x02, "5678", true, 5},
        {0xAB, 0x11, " ab", true, 4},
        {0xC0FFEE, 0xF3, " 0xC0FFEE", false, 9},
        {0xAB, 0x00, "", true, 1},
    };
    for (const auto& c : cases) check_format(format_hex, c);
}

TEST(TextStartsWith, MatchesWithoutRegardToCase) {
    struct Case {
        const char* text;
        const char* keyword;
        uint16_t result;
    };
    const Case cases[] = {
        {"RETR file.txt", "RETR ", 5}, {"retr x", "RETR ", 5}, {"RET", "RETR ", 0},  {"Htm", "HTM", 3},
        {"json", "JS", 2},             {"gIf", "gif", 3},      {"RETX", "RETR", 0}, {"", "A", 0},
        {"abc", "", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(text_starts_with(k.text, k.keyword), k.result) << k.text << " / " << k.keyword;
}

}  // namespace
