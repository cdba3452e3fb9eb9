// Fuzz target: received frames into the whole started firmware (ARP, IP, ICMP, UDP, TCP and every
// service behind them), with ticks between frames.
//
// Input: records {control, length (2 bytes, big-endian), frame bytes}. Control bits 0-2: ticks
// after the frame (0-7); bit 3: recompute the frame's IPv4 and transport checksums; bit 4: a TCP
// segment takes its sequence and acknowledgement numbers from the device's last segment to its
// source port (before the checksums are computed), as a peer that follows the connection does.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr uint8_t kTicksMask = 0x07;
constexpr uint8_t kFixChecksums = 0x08;
constexpr uint8_t kFollowDevice = 0x10;

void follow_device(uint8_t* frame, std::size_t length) {
    if (length < 14 + 20 + 20 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 6) return;
    const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
    if (ihl < 20 || 14 + ihl + 20 > length) return;
    uint8_t* tcp = frame + 14 + ihl;
    fuzz::DeviceSegment last{};
    if (!fuzz::last_segment_to(static_cast<uint16_t>((tcp[0] << 8) | tcp[1]), &last)) return;
    const uint32_t sequence = last.acknowledgement;
    const uint32_t acknowledgement = last.next;
    for (int i = 0; i < 4; ++i) {
        tcp[4 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
        tcp[8 + i] = static_cast<uint8_t>(acknowledgement >> (24 - 8 * i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    static uint8_t frame[fuzz::kMaxFrame];
    std::size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        std::size_t length = static_cast<std::size_t>((data[at + 1] << 8) | data[at + 2]);
        at += 3;
        if (length > size - at) length = size - at;
        if (length > sizeof(frame)) length = sizeof(frame);
        std::memcpy(frame, data + at, length);
        at += length;
        if (control & kFollowDevice) follow_device(frame, length);
        if (control & kFixChecksums) fuzz::fix_checksums(frame, length);
        fuzz::inject(frame, length);
        fuzz::tick(control & kTicksMask);
    }
    return 0;
}
