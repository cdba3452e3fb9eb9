/*
 * Runs the simulated device in-process for the fuzz targets and plays the peer on its network
 * link. start_device must come first: it writes a flash image and starts the device. After that,
 * inject and tick drive the device, and both end in read_back, which turns what the device sent
 * into a list of frames and a record of its latest TCP segment to each peer port.
 * run_stream_client builds a whole TCP connection on those records, taking its acknowledgement
 * numbers from them. The frame builders and fix_checksums produce the packets that go in.
 */
#include "tests/fuzz/fuzz_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "chip/flash.h"
#include "chip/report.h"
#include "kernel/sim_entry.h"
#include "tests/fuzz/temporary_directory.h"
#include "tests/support/device.h"
#include "tests/support/frames.h"
#include "tools/flash_files.h"

namespace fuzz {
namespace {

struct Harness {
    bool started = false;
    test::Device device;
    // Outlives the call that filled it: an entry stays until a newer segment to that port replaces
    // it or forget_port removes it.
    std::map<uint16_t, DeviceSegment> last_sent;  // by the peer's port
    std::vector<Bytes> last_frames;               // sent during the last call
};
Harness harness;

uint32_t be32(const uint8_t* p) { return (static_cast<uint32_t>(be16(p)) << 16) | be16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// The result is an unfolded sum, so partial sums can be chained. An odd last byte counts as the
// high half of a word padded with zero, so only the last piece of a chain may have an odd length.
uint32_t sum_bytes(uint32_t sum, const uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += be16(bytes + i);
    if (length % 2 != 0) sum += static_cast<uint32_t>(bytes[length - 1]) << 8;
    return sum;
}
// One carry fold may itself carry, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and the
// complement is 0xFFFD.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Reads the device's TCP segments to the peer out of what it sent, then forgets the frames.
void read_back() {
    // Copied before clear_sent() below empties the device's list; a call in which nothing was sent
    // leaves this empty too.
    harness.last_frames.assign(harness.device.sent().begin(), harness.device.sent().end());
    for (const test::Bytes& frame : harness.device.sent()) {
        if (frame.size() < 14 + 20 + 20 || be16(frame.data() + 12) != 0x0800) continue;
        const uint8_t* ip = frame.data() + 14;
        const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
        const uint16_t total = be16(ip + 2);
        // Lengths come from the IP total length, not the frame size, so that padding after a short
        // packet is not counted as TCP data.
        if (ip[9] != 6 || ihl < 20 || total < ihl + 20 || 14u + total > frame.size()) continue;
        const uint8_t* tcp = ip + ihl;
        const std::size_t header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (header < 20 || ihl + header > total) continue;
        DeviceSegment s{};
        s.sequence = be32(tcp + 4);
        s.acknowledgement = be32(tcp + 8);
        s.flags = tcp[13];
        s.window = be16(tcp + 14);
        const bool syn = (s.flags & 0x02) != 0;
        // The sequence number that acknowledges this whole segment. SYN and FIN take one number
        // each: a segment at 100 with 10 data bytes and FIN gives 111, a bare SYN at 1000 gives
        // 1001.
        s.next = s.sequence + static_cast<uint32_t>(syn ? 0 : total - ihl - header) + ((s.flags & 0x03) != 0 ? 1 : 0);
        harness.last_sent[be16(tcp + 2)] = s;
    }
    harness.device.clear_sent();
}

// The flash image the device starts with: a root page with insertion markers, a file that
// needs many frames, the last slot, and the application flags.
void write_flash_image(uint8_t app_flags) {
    flash_files::Image image(FLASH_WINDOW_SIZE, 0xFF);
    std::string error;
    std::string root = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>";
    for (const char* marker : {"v00", "v01", "v02", "H00", "D00", "d00", "s00", "v10", "Dz9"}) {
        root += static_cast<char>(0xA3);
        root += marker;
        root += " ";
    }
    root += "</body></html>";
    flash_files::Bytes big(6000);
    // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const flash_files::Bytes last = {'l', 'a', 's', 't'};
    bool ok = flash_files::add_file(image, "0index.htm", flash_files::Bytes(root.begin(), root.end()), error) &&
              flash_files::add_file(image, "Bbig.bin", big, error) && flash_files::add_file(image, "clast.txt", last, error);
    flash_files::AppChanges app;
    app.flags = app_flags;
    app.user = "fuzz";
    app.password = "secret1";
    // Each step runs only if those before it succeeded, so `error` still holds the first failure's
    // message.
    ok = ok && flash_files::set_app(image, app, error);
    ok = ok && flash_files::save_image(FLASH_HOST_FILE, image, error);
    if (!ok) {
        std::fprintf(stderr, "fuzz: cannot prepare the flash image: %s\n", error.c_str());
        std::abort();
    }
}

}  // namespace

// Only the first call in a process has an effect, so its app_flags are the ones that count. Device
// state carries over from one input to the next.
void start_device(uint8_t app_flags) {
    if (harness.started) return;
    harness.started = true;
    enter_temporary_directory();
    write_flash_image(app_flags);
    harness.device.start();
    harness.device.run(40);  // the tasks come up and the HTTP server listens
    read_back();
}

void inject(const uint8_t* frame, std::size_t length) {
    const std::size_t n = length < kMaxFrame ? length : kMaxFrame;
    harness.device.inject(test::Bytes(frame, frame + n));
    read_back();
}

// tick(0) runs no tick but still reads back, which collects what a direct call into the firmware
// has sent. With n above 1, the frames of all n ticks end up in one list.
void tick(int n) {
    // Straight through the simulation entry: the test harness's tick keeps every report, which
    // a run of millions of ticks cannot afford.
    static uint8_t buffer[FRONT_END_BUFFER_SIZE];
    for (int i = 0; i < n; ++i) {
        std::memset(buffer, 0, sizeof(buffer));
        SimArgs args{buffer, nullptr, 0};
        simulation_entry(SIM_TICK, args);
    }
    read_back();
}

// On false, `segment` is left as it was.
bool last_segment_to(uint16_t peer_port, DeviceSegment* segment) {
    const auto found = harness.last_sent.find(peer_port);
    if (found == harness.last_sent.end()) return false;
    *segment = found->second;
    return true;
}

void forget_port(uint16_t peer_port) { harness.last_sent.erase(peer_port); }

// The reference is to the harness's own list, which the next inject or tick refills. A loop over
// it must stop before or right after injecting.
const std::vector<Bytes>& frames_of_last_call() { return harness.last_frames; }

namespace {

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
// Bits of a record's control byte. 0x25, for example, means the chunk is sent twice, one tick
// follows, and the acknowledgement closes the window.
constexpr uint8_t kTicksMask = 0x03;
constexpr uint8_t kZeroWindow = 0x04;
constexpr uint8_t kFirstOnly = 0x08;
constexpr uint8_t kHalfClose = 0x10;
constexpr uint8_t kRepeat = 0x20;
constexpr uint16_t kWindow = 8192;
constexpr int kMaxAcks = 64;  // acknowledgements per chunk: a long answer goes on at the next one

struct Client {
    uint16_t port;       // the client's own
    uint16_t service;    // the device's
    uint32_t next;       // our next sequence number
    uint32_t acked;      // the device's bytes we have acknowledged
    bool closed;         // we sent FIN
};

// Leaves c.next alone; the caller advances it, which is what lets a chunk be sent again under the
// same number.
void send(Client& c, uint8_t flags, const uint8_t* data, std::size_t length, uint16_t window = kWindow) {
    const Bytes frame = peer_tcp_frame(c.port, c.service, c.next, c.acked, flags, window, data, length);
    inject(frame.data(), frame.size());
}

// Acknowledges what the device has sent, a segment at a time, until it sends nothing new.
void acknowledge(Client& c, uint8_t control) {
    for (int i = 0; i < kMaxAcks; ++i) {
        DeviceSegment last{};
        if (!last_segment_to(c.port, &last) || (last.flags & RST) != 0) return;
        uint32_t upto = last.next;
        // Holds back the last segment for one turn. With 1000 acknowledged and segments at 1500
        // and before, ending at 2000, this acknowledges 1500; if nothing new comes, the next turn
        // finds sequence equal to acked and acknowledges 2000. Without that comparison a lone
        // segment would never be acknowledged.
        if ((control & kFirstOnly) != 0 && last.sequence != c.acked) upto = last.sequence;
        if (upto == c.acked) return;
        c.acked = upto;
        send(c, ACK, nullptr, 0, (control & kZeroWindow) != 0 ? 0 : kWindow);
        // The window stays closed until the client's next send, which offers kWindow again.
        if ((control & kZeroWindow) != 0) return;
    }
}

}  // namespace

// The input is records of {control, length (1 byte), bytes}; a length beyond the input is cut to
// what is left. Each call takes a new client port, going from 65535 back to 1024, to keep clear of
// connections the device may still remember.
void run_stream_client(uint16_t port, const uint8_t* data, std::size_t size) {
    static uint16_t next_port = 1024;
    Client c{next_port, port, 0x10000000, 0, false};
    next_port = static_cast<uint16_t>(next_port == 65535 ? 1024 : next_port + 1);
    // Otherwise a segment from an earlier use of this port could pass for the answer to the SYN.
    forget_port(c.port);

    send(c, SYN, nullptr, 0);
    DeviceSegment syn_ack{};
    if (!last_segment_to(c.port, &syn_ack) || syn_ack.flags != (SYN | ACK)) {
        tick(20);  // every socket busy: let the poll free them
        return;
    }
    // Our SYN took one sequence number, so data starts at 0x10000001.
    ++c.next;
    c.acked = syn_ack.next;
    send(c, ACK, nullptr, 0);
    acknowledge(c, 0);  // a greeting

    std::size_t at = 0;
    while (at + 2 <= size && !c.closed) {
        const uint8_t control = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        send(c, PSH | ACK, data + at, length);
        // Same sequence number as before, because c.next moves only afterwards: the device sees a
        // retransmission.
        if ((control & kRepeat) != 0) send(c, PSH | ACK, data + at, length);
        c.next += static_cast<uint32_t>(length);
        at += length;
        if ((control & kHalfClose) != 0) {
            send(c, FIN | ACK, nullptr, 0);
            ++c.next;
            // Ends the loop; any records left in the input are not sent.
            c.closed = true;
        }
        tick(control & kTicksMask);
        acknowledge(c, control);
    }
    acknowledge(c, 0);
    send(c, RST | ACK, nullptr, 0);
    tick(1);
    forget_port(c.port);
}

// Leaves anything but IPv4 untouched. If the total length does not fit the frame, only the header
// checksum is renewed.
void fix_checksums(uint8_t* frame, std::size_t length) {
    if (length < 14 + 20 || be16(frame + 12) != 0x0800) return;
    uint8_t* ip = frame + 14;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    if (ihl < 20 || 14 + ihl > length) return;
    // The field is part of the sum, so it must be zero while the sum is taken.
    put16(ip + 10, 0);
    put16(ip + 10, fold(sum_bytes(0, ip, ihl)));
    const std::size_t total = be16(ip + 2);
    if (total < ihl || 14 + total > length) return;
    uint8_t* payload = ip + ihl;
    const std::size_t payload_length = total - ihl;
    std::size_t at = 0;
    bool pseudo = true;
    switch (ip[9]) {
    case 1: at = 2; pseudo = false; break;  // ICMP
    case 6: at = 16; break;                 // TCP
    case 17: at = 6; break;                 // UDP
    default: return;
    }
    if (payload_length < at + 2) return;
    put16(payload + at, 0);
    uint32_t sum = 0;
    // TCP and UDP also cover a pseudo header: both addresses, the protocol and the length. ICMP
    // does not.
    if (pseudo) {
        sum = sum_bytes(sum, ip + 12, 8);
        sum += ip[9];
        sum += static_cast<uint32_t>(payload_length);
    }
    uint16_t value = fold(sum_bytes(sum, payload, payload_length));
    // In UDP a zero field means that no checksum was sent, so a computed zero goes out as 0xFFFF.
    if (ip[9] == 17 && value == 0) value = 0xFFFF;
    put16(payload + at, value);
}

bool is_arp_request(const Bytes& frame) {
    return frame.size() >= 42 && be16(frame.data() + 12) == 0x0806 && be16(frame.data() + 20) == 1;
}

// Needs a request that passed is_arp_request, since it reads up to byte 41.
Bytes arp_reply(const Bytes& request, const uint8_t mac[6]) {
    Bytes reply(42);
    std::memcpy(reply.data(), request.data() + 6, 6);
    std::memcpy(reply.data() + 6, mac, 6);
    const uint8_t arp[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
    std::memcpy(reply.data() + 12, arp, sizeof(arp));
    std::memcpy(reply.data() + 22, mac, 6);
    std::memcpy(reply.data() + 28, request.data() + 38, 4);  // the address asked for
    std::memcpy(reply.data() + 32, request.data() + 22, 10);  // to the device's MAC and address
    return reply;
}

Bytes peer_ipv4_frame(uint8_t protocol, const Bytes& payload) {
    Bytes frame(14 + 20);
    std::memcpy(frame.data(), kDeviceMac, 6);
    std::memcpy(frame.data() + 6, kPeerMac, 6);
    put16(frame.data() + 12, 0x0800);
    uint8_t* ip = frame.data() + 14;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(20 + payload.size()));
    put16(ip + 4, 0x1234);
    ip[8] = 64;
    ip[9] = protocol;
    std::memcpy(ip + 12, kPeerIp, 4);
    std::memcpy(ip + 16, kDeviceIp, 4);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Fills in the transport checksum as well. A caller that changes addresses afterwards must
    // call fix_checksums again. `ip` may dangle after the insert, hence the fresh data() pointer.
    fix_checksums(frame.data(), frame.size());
    return frame;
}

Bytes peer_tcp_frame(uint16_t peer_port, uint16_t port, uint32_t sequence, uint32_t acknowledgement, uint8_t flags,
                     uint16_t window, const uint8_t* data, std::size_t length) {
    Bytes segment(20);
    put16(segment.data(), peer_port);
    put16(segment.data() + 2, port);
    put32(segment.data() + 4, sequence);
    put32(segment.data() + 8, acknowledgement);
    // Header length of five 32-bit words: 20 bytes, no options.
    segment[12] = 0x50;
    segment[13] = flags;
    put16(segment.data() + 14, window);
    segment.insert(segment.end(), data, data + length);
    return peer_ipv4_frame(6, segment);
}

}  // namespace fuzz
