// The started LM3S6965 firmware for the fuzz targets that feed it frames: one device per
// process, started once (in a fresh temporary working directory, with a flash image holding a
// few pages), then driven through the simulation entry like the front end drives it. Frames the
// device sends are read back after every call so that a target can answer with the device's
// own sequence numbers (a fuzzer cannot guess them), and then forgotten, so that memory stays
// bounded however long a run is.
//
// Fuzz inputs describe what a peer sends; the helpers here fill in what a real peer computes
// (checksums, acknowledgement numbers) when the input asks for it, so that the fuzzer's mutations
// reach the protocols behind the checks instead of dying at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kMaxFrame = 1514;
// The device's address on a fresh flash, and the peer the targets play.
inline constexpr uint8_t kDeviceMac[6] = {0, 0, 0, 0, 0, 0};
inline constexpr uint8_t kDeviceIp[4] = {192, 168, 0, 3};
inline constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr uint8_t kPeerIp[4] = {192, 168, 0, 10};

// The application flags of the flash image: HTTP with authentication, FTP, the e-mail and
// output bits; DHCP off.
inline constexpr uint8_t kAppFlags = 0x7D;

// Starts the device on the first call (the application flags `app_flags`, user "fuzz",
// password "secret1"; pages 0, B and c); later calls do nothing.
void start_device(uint8_t app_flags = kAppFlags);
// SIM_ETHERNET_RX with the frame (cut to kMaxFrame), then the device's answers are read.
void inject(const uint8_t* frame, std::size_t length);
// SIM_TICK n times.
void tick(int n);

// The last TCP segment the device sent to the peer's port: its sequence number, the sequence
// number after it, and its acknowledgement number. False when it sent none since `forget_port`.
struct DeviceSegment {
    uint32_t sequence;
    uint32_t next;  // sequence + data length (+1 for SYN and FIN)
    uint32_t acknowledgement;
    uint16_t window;
    uint8_t flags;
};
bool last_segment_to(uint16_t peer_port, DeviceSegment* segment);
void forget_port(uint16_t peer_port);
// Every frame the device sent during the last inject or tick call.
const std::vector<Bytes>& frames_of_last_call();

// A client of a TCP service of the device: opens a connection to `port`, sends the input's
// chunks as consecutive data segments, acknowledges what the device sends and resets the
// connection at the end, so every input starts on a listening server. Input: records {control,
// length (1 byte), chunk}; control bits 0-1: ticks after the chunk (0-3); bit 2: the
// acknowledgement advertises window 0; bit 3: acknowledge only the device's first segment in
// flight; bit 4: a FIN follows the chunk (the client half-closes); bit 5: the chunk is sent
// twice (a retransmission of what the device has taken).
void run_stream_client(uint16_t port, const uint8_t* data, std::size_t size);

// A big-endian 16-bit field.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// True when `frame` (as the device sent it) is an ARP request.
bool is_arp_request(const Bytes& frame);
// The reply of the host with `mac` to the device's ARP request: the address asked for is at `mac`.
Bytes arp_reply(const Bytes& request, const uint8_t mac[6]);

// Recomputes the IPv4 header checksum and the TCP, UDP or ICMP checksum of an Ethernet frame in
// place, over the bytes the frame really has (nothing happens where the lengths do not fit).
void fix_checksums(uint8_t* frame, std::size_t length);

// A whole frame from the peer to the device: Ethernet, IPv4 (protocol, payload), checksums set.
Bytes peer_ipv4_frame(uint8_t protocol, const Bytes& payload);
// A TCP segment from the peer's port to `port` with the given numbers, flags, window and data.
Bytes peer_tcp_frame(uint16_t peer_port, uint16_t port, uint32_t sequence, uint32_t acknowledgement, uint8_t flags,
                     uint16_t window, const uint8_t* data, std::size_t length);

}  // namespace fuzz
