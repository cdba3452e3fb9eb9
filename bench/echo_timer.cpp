// The round-trip timer of bench/ping_round_trip.sh: sends ICMP echo requests to one address over
// a raw socket, one at a time, and prints each round trip in nanoseconds, one a line, timed from
// CLOCK_MONOTONIC just before the request is sent to just after the matching reply has been
// read. The client's own wake-up on the reply is in every figure alike. A request without a
// reply within a second prints "lost". With interval 0 the next request leaves as soon as the
// previous reply is in (back to back, no CPU idle in between).
//
//   echo_timer ADDRESS COUNT INTERVAL_US   e.g. echo_timer 192.168.0.3 100 5000
//
// Needs root (or cap_net_raw) for the raw socket. Replies are matched by identifier (the
// process id) and sequence number; other ICMP the socket sees is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReplyTimeoutNs = 1'000'000'000;
constexpr std::size_t kPayload = 56;  // ping's default: 64-byte ICMP messages

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

uint16_t checksum(const uint8_t* data, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// True when the datagram (IP header first, as a raw socket hands it over) is the echo reply
// to (identifier, sequence).
bool is_reply(const uint8_t* bytes, std::size_t length, uint16_t identifier, uint16_t sequence) {
    if (length < 20) return false;
    const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    if (header < 20 || length < header + 8) return false;
    const uint8_t* icmp = bytes + header;
    return icmp[0] == ICMP_ECHOREPLY && icmp[1] == 0 && (icmp[4] << 8 | icmp[5]) == identifier &&
           (icmp[6] << 8 | icmp[7]) == sequence;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: echo_timer ADDRESS COUNT INTERVAL_US\n");
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: echo_timer ADDRESS COUNT INTERVAL_US\n");
        return 64;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const long count = std::strtol(argv[2], nullptr, 10);
    const long interval_us = std::strtol(argv[3], nullptr, 10);
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || count < 1 || interval_us < 0) {
        std::fprintf(stderr, "echo_timer: an IPv4 address, a count of 1 or more and an interval of 0 or more\n");
        return 64;
    }
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::fprintf(stderr, "echo_timer: raw socket: %s (needs root)\n", std::strerror(errno));
        return 77;
    }
    const auto identifier = static_cast<uint16_t>(getpid());
    uint8_t request[8 + kPayload];
    uint8_t reply[1600];
    for (long n = 0; n < count; ++n) {
        const auto sequence = static_cast<uint16_t>(n + 1);
        std::memset(request, 0, sizeof request);
        request[0] = ICMP_ECHO;
        request[4] = static_cast<uint8_t>(identifier >> 8);
        request[5] = static_cast<uint8_t>(identifier);
        request[6] = static_cast<uint8_t>(sequence >> 8);
        request[7] = static_cast<uint8_t>(sequence);
        for (std::size_t i = 0; i < kPayload; ++i) request[8 + i] = static_cast<uint8_t>(i);
        const uint16_t sum = checksum(request, sizeof request);
        request[2] = static_cast<uint8_t>(sum >> 8);
        request[3] = static_cast<uint8_t>(sum);

        const int64_t sent = now_ns();
        if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            std::fprintf(stderr, "echo_timer: send: %s\n", std::strerror(errno));
            return 1;
        }
        int64_t received = -1;
        while (received < 0) {
            const int64_t left = sent + kReplyTimeoutNs - now_ns();
            if (left <= 0) break;
            pollfd wait_for{fd, POLLIN, 0};
            const int ready = poll(&wait_for, 1, static_cast<int>(left / 1'000'000) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t length = recv(fd, reply, sizeof reply, 0);
            if (length > 0 && is_reply(reply, static_cast<std::size_t>(length), identifier, sequence)) received = now_ns();
        }
        if (received < 0)
            std::printf("lost\n");
        else
            std::printf("%lld\n", static_cast<long long>(received - sent));
        if (interval_us > 0 && n + 1 < count) {
            const timespec pause{interval_us / 1'000'000, (interval_us % 1'000'000) * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    close(fd);
    return 0;
}
