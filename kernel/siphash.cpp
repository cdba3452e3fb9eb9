// SipHash-2-4 (contract in siphash.h), with the reference's message layout: little-endian words,
// the length in the top byte of the last one.
#include "kernel/siphash.h"

namespace {

// bits must stay within 1 to 63, because a shift by 64 is undefined; the callers pass 13 to 32.
uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate(v1, 13) ^ v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate(v1, 17) ^ v2;
        v2 = rotate(v2, 32);
    }
    void compress(uint64_t word) {
        // The word enters v3 before the two rounds and v0 after them; swapping the two changes
        // every hash.
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

}  // namespace

uint64_t siphash24(const SipHashKey& key, const uint8_t* message, uint16_t length) {
    SipState s{key.k0 ^ 0x736F6D6570736575ull, key.k1 ^ 0x646F72616E646F6Dull, key.k0 ^ 0x6C7967656E657261ull,
               key.k1 ^ 0x7465646279746573ull};
    uint16_t at = 0;
    for (; at + 8 <= length; at = static_cast<uint16_t>(at + 8)) {
        uint64_t word = 0;
        // Taking byte 7 first leaves message[at] in the lowest byte, whatever the host's byte
        // order.
        for (int i = 7; i >= 0; --i) word = (word << 8) | message[at + i];
        s.compress(word);
    }
    uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
    // At most 7 bytes remain, so the length byte stays untouched: with length 11, at is 8 and
    // bytes 8 to 10 fill bits 0 to 23.
    for (int i = length - at - 1; i >= 0; --i) last |= static_cast<uint64_t>(message[at + i]) << (8 * i);
    s.compress(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
