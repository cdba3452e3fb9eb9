// Frames for device tests: builders and parsers for Ethernet II, ARP, IPv4 and ICMP, written
// independently of the firmware's stack (own checksum, own field offsets), and the recorder of
// every frame the device transmits.
//
// The recorder is the host transmit sink (chip/host_interface.h): the driver hands it each
// transmitted frame (padded to 60 bytes, no frame check sequence) inside the simulation-entry
// call that sent it, and it keeps a copy. test::Device::start installs it; one device per
// process, so the recording is process-wide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

inline constexpr Mac kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Mac kZeroMac{};
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint8_t kProtocolIcmp = 1;
inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;

// --- Recorder -------------------------------------------------------------------------------

// Installs the recorder as the host transmit sink and forgets what it recorded before.
void install_frame_recorder();
// Every frame transmitted since the recorder was installed or last cleared, in order.
const std::vector<Bytes>& recorded_frames();
void clear_recorded_frames();

// --- Builders -------------------------------------------------------------------------------

// The Internet checksum field value (inverted one's-complement sum) over the bytes.
uint16_t internet_checksum(const uint8_t* bytes, std::size_t length);
inline uint16_t internet_checksum(const Bytes& bytes) { return internet_checksum(bytes.data(), bytes.size()); }

Bytes ethernet_frame(const Mac& destination, const Mac& source, uint16_t type, const Bytes& payload);

// The 28-byte ARP packet for Ethernet and IPv4.
Bytes arp_packet(uint16_t opcode, const Mac& sender_mac, const Ipv4& sender_ip, const Mac& target_mac,
                 const Ipv4& target_ip);
// A request (opcode 1, broadcast, target MAC zero) or reply frame, 42 bytes (no filling).
Bytes arp_request(const Mac& sender_mac, const Ipv4& sender_ip, const Ipv4& target_ip);
Bytes arp_reply(const Mac& destination, const Mac& sender_mac, const Ipv4& sender_ip, const Mac& target_mac,
                const Ipv4& target_ip);

// The IPv4 header fields a test sets; everything not given takes the usual value, and the
// checksum and total length are computed unless overridden.
struct Ipv4Fields {
    Ipv4 source{};
    Ipv4 destination{};
    uint8_t protocol = kProtocolIcmp;
    uint8_t time_to_live = 64;
    uint8_t type_of_service = 0;
    uint16_t identification = 0x1234;
    uint16_t flags_fragment = 0;  // 0x2000 More Fragments, low 13 bits the offset
    uint8_t version = 4;
    Bytes options;                           // appended to the 20 bytes; IHL counts them
    std::optional<uint8_t> ihl;              // overrides the header length nibble
    std::optional<uint16_t> total_length;    // overrides the computed total length
    bool corrupt_checksum = false;
};
Bytes ipv4_packet(const Ipv4Fields& fields, const Bytes& payload);

// An ICMP message with its checksum filled in: type, code, the 4 bytes after the checksum
// (identifier and sequence for echo), then the data.
Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest, const Bytes& data);
Bytes icmp_echo_request(uint16_t identifier, uint16_t sequence, const Bytes& data);

// A whole Ethernet frame carrying an IPv4 datagram.
Bytes ipv4_frame(const Mac& destination, const Mac& source, const Ipv4Fields& fields, const Bytes& payload);

// --- Parsers --------------------------------------------------------------------------------
// Each returns nothing when the bytes are too short for what it reads.

struct EthernetView {
    Mac destination{};
    Mac source{};
    uint16_t type = 0;
    Bytes payload;  // everything after the 14 header bytes, filling included
};
std::optional<EthernetView> parse_ethernet(const Bytes& frame);

struct ArpView {
    uint16_t hardware_type = 0, protocol_type = 0;
    uint8_t hardware_length = 0, protocol_length = 0;
    uint16_t opcode = 0;
    Mac sender_mac{};
    Ipv4 sender_ip{};
    Mac target_mac{};
    Ipv4 target_ip{};
};
// From a whole Ethernet frame of type 0x0806.
std::optional<ArpView> parse_arp(const Bytes& frame);

struct Ipv4View {
    uint8_t version = 0, header_length = 0, type_of_service = 0, time_to_live = 0, protocol = 0;
    uint16_t total_length = 0, identification = 0, flags_fragment = 0;
    Ipv4 source{};
    Ipv4 destination{};
    bool checksum_ok = false;
    Bytes payload;  // total_length - header_length bytes
};
// From a whole Ethernet frame of type 0x0800; nothing when the lengths do not fit the frame.
std::optional<Ipv4View> parse_ipv4(const Bytes& frame);

struct IcmpView {
    uint8_t type = 0, code = 0;
    bool checksum_ok = false;
    uint16_t identifier = 0, sequence = 0;
    Bytes data;  // after the 8 header bytes
};
std::optional<IcmpView> parse_icmp(const Bytes& message);

}  // namespace test
