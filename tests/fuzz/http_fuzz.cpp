// Fuzz target: a TCP byte stream into the HTTP server (requests, credentials, multipart
// uploads), through the whole started firmware. The harness plays a well-behaved client: it
// opens a connection to port 80, sends the input's chunks as consecutive data segments,
// acknowledges what the device sends, and resets the connection at the end, so every input
// starts on a listening server.
//
// Input: records {control, length (1 byte), chunk bytes}. Control bits 0-1: ticks after the
// chunk (0-3); bit 2: the acknowledgement advertises window 0 (probes, window updates); bit 3:
// acknowledge only the device's first segment in flight; bit 4: a FIN follows the chunk (the
// client half-closes); bit 5: the chunk is sent again (a retransmission the device has taken).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
constexpr uint8_t kTicksMask = 0x03;
constexpr uint8_t kZeroWindow = 0x04;
constexpr uint8_t kFirstOnly = 0x08;
constexpr uint8_t kHalfClose = 0x10;
constexpr uint8_t kRepeat = 0x20;
constexpr uint16_t kWindow = 8192;
constexpr int kMaxAcks = 64;  // acknowledgements per chunk: a long answer goes on at the next one

struct Client {
    uint16_t port;
    uint32_t next;      // our next sequence number
    uint32_t acked;     // the device's bytes we have acknowledged
    bool closed;        // we sent FIN
};

void send(Client& c, uint8_t flags, const uint8_t* data, std::size_t length, uint16_t window = kWindow) {
    const fuzz::Bytes frame = fuzz::peer_tcp_frame(c.port, kHttpPort, c.next, c.acked, flags, window, data, length);
    fuzz::inject(frame.data(), frame.size());
}

// Acknowledges what the device has sent, a segment at a time, until it sends nothing new.
void acknowledge(Client& c, uint8_t control) {
    for (int i = 0; i < kMaxAcks; ++i) {
        fuzz::DeviceSegment last{};
        if (!fuzz::last_segment_to(c.port, &last) || (last.flags & RST) != 0) return;
        uint32_t upto = last.next;
        if ((control & kFirstOnly) != 0 && last.sequence != c.acked) upto = last.sequence;
        if (upto == c.acked) return;
        c.acked = upto;
        send(c, ACK, nullptr, 0, (control & kZeroWindow) != 0 ? 0 : kWindow);
        if ((control & kZeroWindow) != 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    static uint16_t next_port = 1024;
    Client c{next_port, 0x10000000, 0, false};
    next_port = static_cast<uint16_t>(next_port == 65535 ? 1024 : next_port + 1);
    fuzz::forget_port(c.port);

    send(c, SYN, nullptr, 0);
    fuzz::DeviceSegment syn_ack{};
    if (!fuzz::last_segment_to(c.port, &syn_ack) || syn_ack.flags != (SYN | ACK)) {
        fuzz::tick(20);  // every socket busy: let the poll free them
        return 0;
    }
    ++c.next;
    c.acked = syn_ack.next;
    send(c, ACK, nullptr, 0);

    std::size_t at = 0;
    while (at + 2 <= size && !c.closed) {
        const uint8_t control = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        send(c, PSH | ACK, data + at, length);
        if ((control & kRepeat) != 0) send(c, PSH | ACK, data + at, length);
        c.next += static_cast<uint32_t>(length);
        at += length;
        if ((control & kHalfClose) != 0) {
            send(c, FIN | ACK, nullptr, 0);
            ++c.next;
            c.closed = true;
        }
        fuzz::tick(control & kTicksMask);
        acknowledge(c, control);
    }
    acknowledge(c, 0);
    send(c, RST | ACK, nullptr, 0);
    fuzz::tick(1);
    fuzz::forget_port(c.port);
    return 0;
}
