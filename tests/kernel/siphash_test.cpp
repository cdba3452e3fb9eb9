// SipHash-2-4 against the reference implementation's test vectors (key 00 01 .. 0F, message
// 00 01 .. of each length), short messages, word-sized ones and one with a partial last word.
#include <gtest/gtest.h>

#include "kernel/siphash.h"

namespace {

TEST(SipHash, MatchesTheReferenceVectors) {
    const SipHashKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    uint8_t message[64];
    for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
    struct Case {
        uint16_t length;
        uint64_t hash;
    } cases[] = {
        {0, 0x726FDB47DD0E0E31ull},
        {1, 0x74F839C593DC67FDull},
        {7, 0xAB0200F58B01D137ull},
        {8, 0x93F5F5799A932462ull},
        {15, 0xA129CA6149BE45E5ull},
        {63, 0x958A324CEB064572ull},
    };
    for (const Case& c : cases) EXPECT_EQ(siphash24(key, message, c.length), c.hash) << "length " << c.length;
}

}  // namespace
