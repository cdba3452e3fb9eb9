// The network tests' laboratory (contract in lab.h).
#include "tests/network/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace lab {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Waits for the child until the deadline; kills it then. Returns its exit status or -1.
int wait_until(pid_t child, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool program_exists(const std::string& name) { return run({"sh", "-c", "command -v " + name}).status == 0; }

void write_proc(const char* path, const char* value) {
    std::ofstream out(path);
    if (out) out << value;
}

}  // namespace

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Result result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    std::vector<std::string> words = argv;
    std::vector<char*> args = argv_of(words);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        return result;
    }
    const auto deadline = Clock::now() + limit;
    pollfd wait_for{pipe_fds[0], POLLIN, 0};
    char buffer[4096];
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = poll(&wait_for, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // end of output
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    result.status = wait_until(child, deadline);
    return result;
}

Result write_device_identity(const std::string& flash_tool) {
    return run({flash_tool, "FLASH_LM3SXXXX.ini", "set-network", "--mac", kDeviceMac, "--ip", kDeviceIp, "--mask",
                test::kDeviceMaskText, "--gateway", test::kGatewayIpText, "--dns", test::kGatewayIpText});
}

std::string unavailable_reason() {
    if (geteuid() != 0) return "network tests need root (a network namespace, a veth pair, raw sockets)";
    for (const char* tool : {"ip", "ethtool", "ping", "arping"}) {
        if (!program_exists(tool)) return std::string("the program '") + tool + "' is not installed";
    }
    return {};
}

PrivateNetwork::PrivateNetwork() {
    const std::string pid = std::to_string(getpid());
    peer_ = "ktp" + pid;
    device_ = "ktd" + pid;
    if (unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    // Off before the pair exists: no IPv6 link-local address, no router solicitations.
    write_proc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_proc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", peer_, "type", "veth", "peer", "name", device_},
        {"ip", "link", "set", peer_, "mtu", "1600"},  // room for the frames beyond 1514 bytes
        {"ip", "link", "set", device_, "mtu", "1600"},
        {"ip", "addr", "add", "192.168.0.1/23", "broadcast", "192.168.1.255", "dev", peer_},
        {"ethtool", "-K", peer_, "tx", "off"},
        {"ethtool", "-K", device_, "tx", "off"},
        {"ip", "link", "set", device_, "up"},
        {"ip", "link", "set", peer_, "up"},
    };
    for (const auto& argv : steps) {
        if (!step(argv)) return;
    }
}

PrivateNetwork::~PrivateNetwork() {
    // The namespace goes with the process; the pair is removed now all the same.
    if (!peer_.empty()) run({"ip", "link", "del", peer_});
}

bool PrivateNetwork::step(const std::vector<std::string>& argv) {
    const Result result = run(argv);
    if (result.status == 0) return true;
    for (const std::string& word : argv) error_ += word + " ";
    error_ += "failed: " + result.output;
    return false;
}

Background::Background(const std::vector<std::string>& argv, const std::string& output_file) {
    std::vector<std::string> words = argv;
    std::vector<char*> args = argv_of(words);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
}

Background::~Background() { stop(); }

int Background::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = wait_until(pid_, Clock::now() + std::chrono::seconds(5));
    pid_ = -1;
    return status;
}

RawPort::RawPort(const std::string& adapter) {
    index_ = static_cast<int>(if_nametoindex(adapter.c_str()));
    if (index_ == 0) return;
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = index_;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawPort::~RawPort() {
    if (fd_ >= 0) close(fd_);
}

bool RawPort::send(const std::vector<uint8_t>& frame) {
    if (fd_ < 0) return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = index_;
    address.sll_halen = 6;
    std::memcpy(address.sll_addr, frame.data(), 6);
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(frame.size());
}

std::vector<uint8_t> RawPort::receive(const std::function<bool(const std::vector<uint8_t>&)>& wanted,
                                      std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<uint8_t> frame(65536);
    while (fd_ >= 0 && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait_for{fd_, POLLIN, 0};
        if (poll(&wait_for, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        std::vector<uint8_t> got(frame.begin(), frame.begin() + n);
        if (wanted(got)) return got;
    }
    return {};
}

bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (probe()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace lab
