// SipHash-2-4: a keyed 64-bit hash of a short message (Aumasson and Bernstein), for values a
// peer must not be able to predict although it knows the inputs, such as TCP initial sequence
// numbers (RFC 6528). Pure function of its arguments; callable from any task. The key is 16
// bytes the caller keeps secret (drawn from the random generator at start).
#pragma once

#include <cstdint>

struct SipHashKey {
    uint64_t k0;
    uint64_t k1;
};

uint64_t siphash24(const SipHashKey& key, const uint8_t* message, uint16_t length);
