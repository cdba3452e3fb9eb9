// Frame builders, parsers and the transmit recorder for device tests (contract in frames.h).
#include "tests/support/frames.h"

#include <algorithm>

#include "chip/host_interface.h"

namespace test {

namespace {

// A function-local static is constructed on first use, so the recorder works whatever the
// initialisation order. Callers of recorded_frames() hold a reference to this same vector, and its
// contents change with the next transmitted frame or clear.
std::vector<Bytes>& recording() {
    static std::vector<Bytes> frames;
    return frames;
}

int record_frame(const uint8_t* frame, uint16_t length) {
    recording().emplace_back(frame, frame + length);
    return 0;  // the driver does not use the sink's result
}

// Network byte order, high byte first: 0x0806 is stored as 08 06. The two bytes must already
// exist, as nothing here grows the vector.
void put16(Bytes& out, std::size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}
uint16_t get16(const Bytes& in, std::size_t at) { return static_cast<uint16_t>((in[at] << 8) | in[at + 1]); }

// There is no bounds check: the caller must have made sure that at + N bytes are present, as the
// parsers do with their size tests.
template <std::size_t N>
std::array<uint8_t, N> take(const Bytes& in, std::size_t at) {
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = in[at + i];
    return out;
}

template <std::size_t N>
void append(Bytes& out, const std::array<uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void install_frame_recorder() {
    recording().clear();
    set_host_transmit_sink([](void*, const uint8_t* frame, uint16_t length) { return record_frame(frame, length); });
}

const std::vector<Bytes>& recorded_frames() { return recording(); }

void clear_recorded_frames() { recording().clear(); }

// Bytes at even positions are the high halves of 16-bit words, so an odd last byte counts as if a
// zero followed it. Carries are folded back until none remain, because one fold can produce
// another: 0x1FFFF becomes 0x10000, then 1. For the bytes FF FF 00 02 the sum 0x10001 folds to 2
// and the result is 0xFFFD.
uint16_t internet_checksum(const uint8_t* bytes, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += (i % 2 == 0) ? static_cast<uint32_t>(bytes[i]) << 8 : bytes[i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes ethernet_frame(const Mac& destination, const Mac& source, uint16_t type, const Bytes& payload) {
    Bytes out;
    append(out, destination);
    append(out, source);
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes arp_packet(uint16_t opcode, const Mac& sender_mac, const Ipv4& sender_ip, const Mac& target_mac,
                 const Ipv4& target_ip) {
    Bytes out(28, 0);
    put16(out, 0, 0x0001);  // Ethernet
    put16(out, 2, kEtherTypeIpv4);
    out[4] = 6;
    out[5] = 4;
    put16(out, 6, opcode);
    std::copy(sender_mac.begin(), sender_mac.end(), out.begin() + 8);
    std::copy(sender_ip.begin(), sender_ip.end(), out.begin() + 14);
    std::copy(target_mac.begin(), target_mac.end(), out.begin() + 18);
    std::copy(target_ip.begin(), target_ip.end(), out.begin() + 24);
    return out;
}

Bytes arp_request(const Mac& sender_mac, const Ipv4& sender_ip, const Ipv4& target_ip) {
    return ethernet_frame(kBroadcastMac, sender_mac, kEtherTypeArp, arp_packet(1, sender_mac, sender_ip, kZeroMac, target_ip));
}

// The Ethernet destination is separate from the target MAC inside the packet, so a test can make
// the two differ.
Bytes arp_reply(const Mac& destination, const Mac& sender_mac, const Ipv4& sender_ip, const Mac& target_mac,
                const Ipv4& target_ip) {
    return ethernet_frame(destination, sender_mac, kEtherTypeArp, arp_packet(2, sender_mac, sender_ip, target_mac, target_ip));
}

Bytes ipv4_packet(const Ipv4Fields& f, const Bytes& payload) {
    const std::size_t header_length = 20 + f.options.size();
    Bytes out(header_length, 0);
    // An override changes only this nibble, not the bytes laid out, so a test can build a header
    // that misstates its length. Without one, 4 option bytes give 24 / 4 = 6; option sizes that
    // are not a multiple of 4 round down.
    const uint8_t ihl = f.ihl.value_or(static_cast<uint8_t>(header_length / 4));
    out[0] = static_cast<uint8_t>((f.version << 4) | (ihl & 0x0F));
    out[1] = f.type_of_service;
    put16(out, 2, f.total_length.value_or(static_cast<uint16_t>(header_length + payload.size())));
    put16(out, 4, f.identification);
    put16(out, 6, f.flags_fragment);
    out[8] = f.time_to_live;
    out[9] = f.protocol;
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = f.source[i];
        out[16 + i] = f.destination[i];
    }
    for (std::size_t i = 0; i < f.options.size(); ++i) out[20 + i] = f.options[i];
    // Computed while bytes 10 and 11 are still zero and before the payload is appended, so it
    // covers the header and its options alone.
    uint16_t checksum = internet_checksum(out);
    // Flips one bit in each checksum byte, so the field is wrong whatever the computed value was.
    if (f.corrupt_checksum) checksum = static_cast<uint16_t>(checksum ^ 0x0101);
    put16(out, 10, checksum);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest, const Bytes& data) {
    Bytes out(8 + data.size(), 0);
    out[0] = type;
    out[1] = code;
    put16(out, 4, static_cast<uint16_t>(rest >> 16));
    put16(out, 6, static_cast<uint16_t>(rest));
    std::copy(data.begin(), data.end(), out.begin() + 8);
    // Filled in last: the ICMP checksum covers the data as well as the header, and its own field
    // must still be zero while it is summed.
    put16(out, 2, internet_checksum(out));
    return out;
}

Bytes icmp_echo_request(uint16_t identifier, uint16_t sequence, const Bytes& data) {
    // The identifier takes the upper half of the four bytes: identifier 0x0102 with sequence 3
    // gives 0x01020003, sent as 01 02 00 03.
    return icmp_message(8, 0, (static_cast<uint32_t>(identifier) << 16) | sequence, data);
}

Bytes ipv4_frame(const Mac& destination, const Mac& source, const Ipv4Fields& fields, const Bytes& payload) {
    return ethernet_frame(destination, source, kEtherTypeIpv4, ipv4_packet(fields, payload));
}

std::optional<EthernetView> parse_ethernet(const Bytes& frame) {
    if (frame.size() < 14) return std::nullopt;
    EthernetView view;
    view.destination = take<6>(frame, 0);
    view.source = take<6>(frame, 6);
    view.type = get16(frame, 12);
    view.payload.assign(frame.begin() + 14, frame.end());
    return view;
}

std::optional<ArpView> parse_arp(const Bytes& frame) {
    // 42 is the 14-byte Ethernet header plus the 28-byte packet, so each offset below is the one
    // in arp_packet plus 14. Longer, padded frames are accepted, and the type and length fields
    // are returned without being checked.
    if (frame.size() < 42 || get16(frame, 12) != kEtherTypeArp) return std::nullopt;
    ArpView view;
    view.hardware_type = get16(frame, 14);
    view.protocol_type = get16(frame, 16);
    view.hardware_length = frame[18];
    view.protocol_length = frame[19];
    view.opcode = get16(frame, 20);
    view.sender_mac = take<6>(frame, 22);
    view.sender_ip = take<4>(frame, 28);
    view.target_mac = take<6>(frame, 32);
    view.target_ip = take<4>(frame, 38);
    return view;
}

std::optional<Ipv4View> parse_ipv4(const Bytes& frame) {
    if (frame.size() < 34 || get16(frame, 12) != kEtherTypeIpv4) return std::nullopt;
    Ipv4View view;
    view.version = frame[14] >> 4;
    view.header_length = static_cast<uint8_t>((frame[14] & 0x0F) * 4);
    view.type_of_service = frame[15];
    view.total_length = get16(frame, 16);
    view.identification = get16(frame, 18);
    view.flags_fragment = get16(frame, 20);
    view.time_to_live = frame[22];
    view.protocol = frame[23];
    view.source = take<4>(frame, 26);
    view.destination = take<4>(frame, 30);
    // Has to come before the checksum and the payload copy, which trust these lengths: a header
    // nibble of 15 means 60 bytes, more than a 34-byte frame holds.
    if (view.header_length < 20 || view.total_length < view.header_length || 14u + view.total_length > frame.size())
        return std::nullopt;
    // Summing a header together with its correct checksum gives 0xFFFF, whose inverse is 0. A
    // mismatch only clears the flag; the view is still returned.
    view.checksum_ok = internet_checksum(frame.data() + 14, view.header_length) == 0;
    // Ending at the total length drops Ethernet padding: in a 60-byte frame with total length 28
    // and a 20-byte header, the payload is the 8 bytes from offset 34.
    view.payload.assign(frame.begin() + 14 + view.header_length, frame.begin() + 14 + view.total_length);
    return view;
}

// Expects the IPv4 payload, not a whole frame; padding left at the end would be taken as data. The
// identifier and sequence are read from bytes 4 to 7 whatever the message type.
std::optional<IcmpView> parse_icmp(const Bytes& message) {
    if (message.size() < 8) return std::nullopt;
    IcmpView view;
    view.type = message[0];
    view.code = message[1];
    view.checksum_ok = internet_checksum(message) == 0;
    view.identifier = get16(message, 4);
    view.sequence = get16(message, 6);
    view.data.assign(message.begin() + 8, message.end());
    return view;
}

}  // namespace test
