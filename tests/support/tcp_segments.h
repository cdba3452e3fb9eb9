// TCP segments as a test peer builds them (own header layout and checksum over the
// pseudo-header) and the segments of a frame the device sent, parsed; no test framework needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/frames.h"

namespace test {

// The device's port, the peer's port and the peer's first sequence number of the TCP tests.
inline constexpr uint16_t kLocalPort = 7000;
inline constexpr uint16_t kPeerPort = 40000;
inline constexpr uint32_t kPeerIsn = 1000;

struct TcpFields {
    uint16_t source_port = kPeerPort;
    uint16_t destination_port = kLocalPort;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    uint8_t flags = 0;
    uint16_t window = 8192;
    Bytes options;                      // after the 20 bytes (a multiple of 4 unless the test wants otherwise)
    std::optional<uint8_t> data_offset;  // header length in 32-bit words, overriding the computed one
    bool corrupt_checksum = false;
};

inline void put16(Bytes& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& out, std::size_t at, uint32_t v) {
    put16(out, at, static_cast<uint16_t>(v >> 16));
    put16(out, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const Bytes& in, std::size_t at) { return static_cast<uint16_t>((in[at] << 8) | in[at + 1]); }
inline uint32_t get32(const Bytes& in, std::size_t at) {
    return (static_cast<uint32_t>(get16(in, at)) << 16) | get16(in, at + 2);
}

// The checksum field of a transport segment: the pseudo-header (source, destination, 0,
// protocol, length) and the segment with its own checksum field zero.
inline uint16_t transport_checksum(const Ipv4& source, const Ipv4& destination, uint8_t protocol,
                                   const Bytes& segment) {
    Bytes all(source.begin(), source.end());
    all.insert(all.end(), destination.begin(), destination.end());
    all.push_back(0);
    all.push_back(protocol);
    all.push_back(static_cast<uint8_t>(segment.size() >> 8));
    all.push_back(static_cast<uint8_t>(segment.size()));
    all.insert(all.end(), segment.begin(), segment.end());
    return internet_checksum(all);
}

inline Bytes tcp_segment(const Ipv4& source, const Ipv4& destination, const TcpFields& f, const Bytes& data) {
    Bytes out(20, 0);
    out.reserve(20 + f.options.size() + data.size());
    put16(out, 0, f.source_port);
    put16(out, 2, f.destination_port);
    put32(out, 4, f.sequence);
    put32(out, 8, f.acknowledgement);
    const uint8_t words = f.data_offset.value_or(static_cast<uint8_t>((20 + f.options.size()) / 4));
    out[12] = static_cast<uint8_t>(words << 4);
    out[13] = f.flags;
    put16(out, 14, f.window);
    out.insert(out.end(), f.options.begin(), f.options.end());
    out.insert(out.end(), data.begin(), data.end());
    uint16_t checksum = transport_checksum(source, destination, kProtocolTcp, out);
    if (f.corrupt_checksum) checksum = static_cast<uint16_t>(checksum ^ 0x0110);
    put16(out, 16, checksum);
    return out;
}

struct TcpView {
    Ipv4 source{}, destination{};
    uint8_t type_of_service = 0;
    uint16_t source_port = 0, destination_port = 0;
    uint32_t sequence = 0, acknowledgement = 0;
    uint8_t header_length = 0, flags = 0;
    uint16_t window = 0, urgent = 0;
    bool checksum_ok = false;
    Bytes options, data;
};

inline std::optional<TcpView> parse_tcp(const Bytes& frame) {
    auto ip = parse_ipv4(frame);
    if (!ip || ip->protocol != kProtocolTcp || ip->payload.size() < 20) return std::nullopt;
    const Bytes& s = ip->payload;
    TcpView v;
    v.source = ip->source;
    v.destination = ip->destination;
    v.type_of_service = ip->type_of_service;
    v.source_port = get16(s, 0);
    v.destination_port = get16(s, 2);
    v.sequence = get32(s, 4);
    v.acknowledgement = get32(s, 8);
    v.header_length = static_cast<uint8_t>((s[12] >> 4) * 4);
    v.flags = s[13];
    v.window = get16(s, 14);
    v.urgent = get16(s, 18);
    if (v.header_length < 20 || v.header_length > s.size()) return std::nullopt;
    Bytes zeroed = s;
    put16(zeroed, 16, 0);
    v.checksum_ok = transport_checksum(ip->source, ip->destination, kProtocolTcp, zeroed) == get16(s, 16);
    v.options.assign(s.begin() + 20, s.begin() + v.header_length);
    v.data.assign(s.begin() + v.header_length, s.end());
    return v;
}

inline std::string flag_text(uint8_t flags) {
    std::string out;
    const char* names[] = {"FIN", "SYN", "RST", "PSH", "ACK"};
    for (int i = 0; i < 5; ++i)
        if (flags & (1 << i)) {
            if (!out.empty()) out += '|';
            out += names[i];
        }
    return out.empty() ? "none" : out;
}

}  // namespace test
