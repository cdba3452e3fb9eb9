// Reference for bench/ping_round_trip.sh: what libpcap itself costs, or with --tap what a TAP
// itself costs. A minimal responder that answers ARP requests and ICMP echo requests for one
// address straight from the capture, opened and waited on exactly as the simulator's bridge does
// (immediate mode, incoming frames only, non-blocking, poll on the capture's descriptor), or
// straight from a TAP, attached and waited on as the simulator's TAP backend does (IFF_TAP |
// IFF_NO_PI, non-blocking, poll on its descriptor). No stack, no simulation.
//
//   pcap_echo [--tap] INTERFACE MAC IP   e.g. pcap_echo kb1d 02:00:00:00:00:03 192.168.0.3
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Waits for Ethernet frames and turns each matching request into its reply by editing a copy of
// it. main fills the two addresses through parse, then either hands over to answer_on_tap or opens
// a capture and loops there. Both loops poll without a timeout, drain what is queued and pass each
// frame to answer_frame, the capture by way of the callback answer. A null capture makes
// answer_frame write to the TAP, so the descriptor or the capture must be set before the first
// frame.
struct Responder {
    pcap_t* capture;  // null when answering on a TAP
    int tap;
    std::array<uint8_t, 6> mac;
    std::array<uint8_t, 4> ip;
};

// Internet checksum over big-endian 16-bit words, an odd last byte counting as a high byte.
// Carries are folded back in: a sum of 0x2F00F becomes 0xF00F + 2 = 0xF011, and the result is
// 0x0FEE.
uint16_t checksum(const uint8_t* data, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void answer_frame(const Responder& r, const uint8_t* bytes, std::size_t length) {
    // 42 bytes are both a whole ARP frame (14 + 28) and the smallest echo request (14 + 20 + 8),
    // so the fixed offsets below stay in bounds; the upper limit is the size of reply.
    if (length < 42 || length > 1514) return;
    std::array<uint8_t, 1514> reply;
    std::memcpy(reply.data(), bytes, length);
    const bool arp_request = bytes[12] == 0x08 && bytes[13] == 0x06 && bytes[20] == 0 && bytes[21] == 1 &&
                             std::memcmp(bytes + 38, r.ip.data(), 4) == 0;
    const std::size_t ihl = static_cast<std::size_t>(bytes[14] & 0x0F) * 4;
    // The header length varies (0x45 gives 5 * 4 = 20 bytes), so the length test must come before
    // the read of the ICMP type at 14 + ihl.
    const bool echo_request = bytes[12] == 0x08 && bytes[13] == 0x00 && bytes[23] == 1 && ihl >= 20 &&
                              length >= 14 + ihl + 8 && std::memcmp(bytes + 30, r.ip.data(), 4) == 0 &&
                              bytes[14 + ihl] == 8;
    if (arp_request) {
        reply[21] = 2;
        std::memcpy(reply.data() + 32, bytes + 22, 10);  // sender becomes target
        std::memcpy(reply.data() + 22, r.mac.data(), 6);
        std::memcpy(reply.data() + 28, r.ip.data(), 4);
    } else if (echo_request) {
        // Swapping the two addresses leaves the IP header checksum valid, since the sum does not
        // depend on word order.
        std::memcpy(reply.data() + 26, bytes + 30, 4);
        std::memcpy(reply.data() + 30, bytes + 26, 4);
        uint8_t* icmp = reply.data() + 14 + ihl;
        // The IP total length, not the frame length, bounds the checksum: a 28-byte packet padded
        // to a 60-byte frame has only 8 ICMP bytes.
        const std::size_t total = static_cast<std::size_t>(bytes[16] << 8 | bytes[17]);
        if (total < ihl + 8 || 14 + total > length) return;
        icmp[0] = 0;
        // The checksum field must be zero while the sum is taken.
        icmp[2] = icmp[3] = 0;
        const uint16_t sum = checksum(icmp, total - ihl);
        icmp[2] = static_cast<uint8_t>(sum >> 8);
        icmp[3] = static_cast<uint8_t>(sum);
    } else {
        return;
    }
    std::memcpy(reply.data(), bytes + 6, 6);
    std::memcpy(reply.data() + 6, r.mac.data(), 6);
    if (r.capture != nullptr) {
        pcap_sendpacket(r.capture, reply.data(), static_cast<int>(length));
    } else if (write(r.tap, reply.data(), length) < 0) {
        std::perror("pcap_echo: write");
    }
}

void answer(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    answer_frame(*reinterpret_cast<Responder*>(user), bytes, header->caplen);
}

int answer_on_tap(Responder& r, const char* name) {
    r.tap = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    // Without IFF_NO_PI each read would start with a 4-byte prefix and shift every offset in
    // answer_frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (r.tap < 0 || ioctl(r.tap, TUNSETIFF, &request) != 0) {
        std::perror("pcap_echo: cannot attach the TAP");
        return 1;
    }
    pollfd wait{r.tap, POLLIN, 0};
    std::array<uint8_t, 65536> frame;
    for (;;) {
        if (poll(&wait, 1, -1) < 0) continue;
        // Reads until the queue is empty; O_NONBLOCK makes that last read fail instead of
        // blocking.
        ssize_t n = 0;
        while ((n = read(r.tap, frame.data(), frame.size())) > 0) answer_frame(r, frame.data(), static_cast<std::size_t>(n));
    }
}

// count must equal the number of conversions in format, 6 or 4; on failure out may be partly
// written.
bool parse(const char* text, uint8_t* out, int count, const char* format) {
    unsigned v[6] = {};
    const int got = count == 6 ? std::sscanf(text, format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])
                               : std::sscanf(text, format, &v[0], &v[1], &v[2], &v[3]);
    if (got != count) return false;
    for (int i = 0; i < count; ++i) {
        if (v[i] > 255) return false;
        out[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Responder r{};
    const bool tap = argc > 1 && std::strcmp(argv[1], "--tap") == 0;
    // Drops the option so that INTERFACE, MAC and IP are argv[1] to argv[3] in both modes.
    if (tap) {
        --argc;
        ++argv;
    }
    if (argc != 4 || !parse(argv[2], r.mac.data(), 6, "%x:%x:%x:%x:%x:%x") || !parse(argv[3], r.ip.data(), 4, "%u.%u.%u.%u")) {
        std::fprintf(stderr, "usage: pcap_echo [--tap] INTERFACE MAC IP\n");
        return 64;
    }
    if (tap) return answer_on_tap(r, argv[1]);
    char error[PCAP_ERRBUF_SIZE] = {};
    r.capture = pcap_create(argv[1], error);
    // Snapshot length, promiscuous and immediate mode must be set before activation, the direction
    // after it. Positive results of pcap_activate are warnings and are accepted.
    if (r.capture == nullptr || pcap_set_snaplen(r.capture, 65536) != 0 || pcap_set_promisc(r.capture, 1) != 0 ||
        pcap_set_immediate_mode(r.capture, 1) != 0 || pcap_activate(r.capture) < 0 ||
        pcap_setdirection(r.capture, PCAP_D_IN) != 0 || pcap_setnonblock(r.capture, 1, error) != 0) {
        std::fprintf(stderr, "pcap_echo: cannot open %s: %s\n", argv[1], r.capture ? pcap_geterr(r.capture) : error);
        return 1;
    }
    pollfd wait{pcap_get_selectable_fd(r.capture), POLLIN, 0};
    for (;;) {
        if (poll(&wait, 1, -1) < 0) continue;
        if (pcap_dispatch(r.capture, -1, answer, reinterpret_cast<u_char*>(&r)) < 0) return 1;
    }
}
