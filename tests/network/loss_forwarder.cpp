// kestrel_loss_forwarder: a lossy link between two network adapters, for the loss tests and
// benchmarks (this kernel has no netem). Every frame that arrives on one adapter goes out on the
// other after a delay, unless it is dropped: each direction drops the given share of frames at
// random. Raw packet sockets (AF_PACKET), so it needs root; the tests run it inside their own
// network namespace, between two veth pairs, where it sees nothing else.
//   kestrel_loss_forwarder ADAPTER_A ADAPTER_B LOSS_PERCENT DELAY_MS [SEED [FIN_DROPS]]
// FIN_DROPS: the first that many IPv4 TCP segments with FIN that arrive on ADAPTER_B are dropped
// as well (a FIN lost that often). Runs until SIGTERM or SIGINT; then prints how many frames it
// forwarded and dropped each way.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

struct Pending {
    Clock::time_point due;
    std::vector<uint8_t> frame;
};

struct Port {
    std::string name;
    int fd = -1;
    int index = 0;
    std::deque<Pending> outgoing;  // frames to send on this port, in order of their due time
    unsigned long forwarded = 0;   // frames that arrived here and went to the other port
    unsigned long dropped = 0;
};

bool open_port(Port& port) {
    port.index = static_cast<int>(if_nametoindex(port.name.c_str()));
    if (port.index == 0) return false;
    port.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (port.fd < 0) return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = port.index;
    if (::bind(port.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    // Our own sends on this port must not come back as arrivals.
    const int one = 1;
    ::setsockopt(port.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    packet_mreq membership{};
    membership.mr_ifindex = port.index;
    membership.mr_type = PACKET_MR_PROMISC;
    ::setsockopt(port.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership));
    return true;
}

// An IPv4 TCP segment with FIN set, the frame's bytes checked before each read.
bool carries_fin(const uint8_t* frame, std::size_t length) {
    if (length < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00) return false;
    const uint8_t* ip = frame + 14;
    const std::size_t ip_header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip_header < 20 || ip[9] != 6 || length < 14 + ip_header + 14) return false;
    return (ip[ip_header + 13] & 0x01) != 0;
}

void send_due(Port& port, Clock::time_point now) {
    while (!port.outgoing.empty() && port.outgoing.front().due <= now) {
        const std::vector<uint8_t>& frame = port.outgoing.front().frame;
        ::send(port.fd, frame.data(), frame.size(), 0);  // a full queue loses the frame, as a link would
        port.outgoing.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ADAPTER_A ADAPTER_B LOSS_PERCENT DELAY_MS [SEED [FIN_DROPS]]\n", argv[0]);
        return 64;
    }
    Port ports[2];
    ports[0].name = argv[1];
    ports[1].name = argv[2];
    const double loss = std::atof(argv[3]) / 100.0;
    const auto delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[4]) * 1000));
    std::mt19937 random(argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : std::random_device{}());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    unsigned long fin_drops = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 0;
    for (Port& port : ports) {
        if (!open_port(port)) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], port.name.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::printf("forwarding %s <-> %s, %.1f %% loss, %.1f ms delay\n", argv[1], argv[2], loss * 100,
                std::atof(argv[4]));
    std::fflush(stdout);

    std::vector<uint8_t> buffer(65536);
    while (!stopping) {
        pollfd fds[2] = {{ports[0].fd, POLLIN, 0}, {ports[1].fd, POLLIN, 0}};
        int timeout = 100;
        for (const Port& port : ports)
            if (!port.outgoing.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(port.outgoing.front().due -
                                                                                          Clock::now());
                timeout = std::max(0, std::min(timeout, static_cast<int>(wait.count()) + 1));
            }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            for (;;) {
                const ssize_t n = ::recv(ports[i].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                if (i == 1 && fin_drops > 0 && carries_fin(buffer.data(), static_cast<std::size_t>(n))) {
                    --fin_drops;
                    ++ports[i].dropped;
                    std::printf("dropped a FIN from %s\n", ports[i].name.c_str());
                    std::fflush(stdout);
                    continue;
                }
                if (chance(random) < loss) {
                    ++ports[i].dropped;
                    continue;
                }
                ++ports[i].forwarded;
                ports[1 - i].outgoing.push_back({now + delay, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
            }
        }
        for (Port& port : ports) send_due(port, Clock::now());
    }
    std::printf("%s -> %s: %lu forwarded, %lu dropped; %s -> %s: %lu forwarded, %lu dropped\n", argv[1], argv[2],
                ports[0].forwarded, ports[0].dropped, argv[2], argv[1], ports[1].forwarded, ports[1].dropped);
    return 0;
}
