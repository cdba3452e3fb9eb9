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
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lab {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// until the exec. The closing null pointer is where execvp and execv stop reading.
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
            // This wait blocks, but only briefly after SIGKILL, and it reaps the child so that no
            // zombie is left.
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The name is pasted into a shell command, so it must be one plain word.
bool program_exists(const std::string& name) { return run({"sh", "-c", "command -v " + name}).status == 0; }

// A path that cannot be opened is passed over silently, as on a kernel without IPv6.
void write_proc(const char* path, const char* value) {
    std::ofstream out(path);
    if (out) out << value;
}

}  // namespace

// Runs the program in a child and collects stdout and stderr together through one pipe. One
// deadline covers both the reading and the child's end: with a limit of 5 s and output that closes
// after 2 s, the child has 3 s left to exit before wait_until kills it.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Result result;
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copies that dup2
    // makes in the child do not carry the flag, so its output still arrives.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    std::vector<std::string> words = argv;
    std::vector<char*> args = argv_of(words);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        // A program that reads its input sees the end of file at once instead of waiting on a
        // terminal.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        // Reached only if the exec failed; 127 is also the shell's status for a command not found.
        // _exit leaves the parent's copied stdio buffers and exit handlers alone.
        _exit(127);
    }
    // The read end reports end of output only when no write end is open, so the parent has to give
    // up its own copy before it reads.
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
        // The cast rounds down, so 0.4 ms left would become a poll of 0 ms; adding one makes it
        // wait past the deadline instead of giving up early.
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

// The image is named relative to the current folder, so the caller must already be in the folder
// that holds it.
Result write_device_identity(const std::string& flash_tool) {
    return run({flash_tool, "FLASH_LM3SXXXX.ini", "set-network", "--mac", kDeviceMac, "--ip", kDeviceIp, "--mask",
                test::kDeviceMaskText, "--gateway", test::kGatewayIpText, "--dns", test::kGatewayIpText});
}

Result flash_tool(const std::string& flash_tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {flash_tool, "FLASH_LM3SXXXX.ini"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

Result chromium_dom(const std::string& url) {
    // run merges stderr into its output, so the shell sends chromium's messages to a file and
    // leaves only the DOM. The second "sh" becomes $0, and exec puts chromium in the shell's
    // place, so a kill at the deadline hits the browser itself.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>chromium.err", "sh", "chromium", "--headless",
                                     "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + (std::filesystem::current_path() / "chromium-profile").string(),
                                     "--virtual-time-budget=5000", "--dump-dom", url};
    // Chromium refuses to start as root with its sandbox on. Index 5 is the place just after
    // "chromium": sh, -c, the script and sh take 0 to 3, and the program's name is 4.
    if (geteuid() == 0) argv.insert(argv.begin() + 5, "--no-sandbox");
    return run(argv, std::chrono::seconds(60));
}

bool answers_ping(const std::string& address, std::chrono::milliseconds limit) {
    // Each ping waits up to a second for its reply, so no pause is added between tries. The limit
    // is checked only between them, and the last try may run past it.
    return eventually([&] { return run({"ping", "-n", "-c", "1", "-W", "1", address}).status == 0; }, limit,
                      std::chrono::milliseconds(0));
}

// An empty string means that the tests can run; otherwise the first obstacle found is returned as
// the reason to skip.
std::string unavailable_reason() {
    if (geteuid() != 0) return "network tests need root (a network namespace, a veth pair, raw sockets)";
    for (const char* tool : {"ip", "ethtool", "ping", "arping"}) {
        if (!program_exists(tool)) return std::string("the program '") + tool + "' is not installed";
    }
    return {};
}

std::string tap_unavailable_reason() {
    std::string reason = unavailable_reason();
    if (!reason.empty()) return reason;
    if (access("/dev/net/tun", F_OK) != 0) return "this machine has no /dev/net/tun";
    if (!program_exists("setpriv")) return "the program 'setpriv' is not installed";
    return {};
}

std::string enter_private_namespace() {
    // Programs started by run and Background afterwards inherit the new namespace, so this must
    // come before any interface is made.
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    // Off before any interface exists: no IPv6 link-local address, no router solicitations.
    write_proc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    // The "default" value is what interfaces created later start with; the "all" value covers
    // those already there, such as the loopback.
    write_proc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    return {};
}

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
    const std::string id = std::to_string(kUnprivilegedUid);
    // The full path matters because Background uses execv, which does not search PATH. The
    // supplementary groups are cleared too, or the program would keep those of root.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
}

// Gives this process and its children a /dev/net/tun that any user may open, while the host's own
// node keeps its permissions. Needs root, and returns an empty string on success.
std::string open_tun_device_for_everyone() {
    constexpr const char* kTun = "/dev/net/tun";
    struct stat tun {};
    // The device number has to be read from the real node, before the new one is bound over it.
    if (stat(kTun, &tun) != 0) return std::string("stat ") + kTun + ": " + std::strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Nothing mounted from here on is seen outside this process and its children.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/kestrel-tun-XXXXXX";
    if (mkdtemp(folder) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    // A tmpfs of this namespace holds the node (the folder's own file system may forbid nodes).
    if (mount("kestrel-tun", folder, "tmpfs", 0, "mode=0755,size=16k") != 0)
        return std::string("mounting a tmpfs: ") + std::strerror(errno);
    const std::string node = std::string(folder) + "/tun";
    // With a usual mask of 022 the mode 0666 would shrink to 0644, and other users could not open
    // the node for writing. The mask belongs to the whole process, so it is put back right after
    // mknod.
    const mode_t old_mask = umask(0);
    const int made = mknod(node.c_str(), S_IFCHR | 0666, tun.st_rdev);
    umask(old_mask);
    if (made != 0) return "mknod " + node + ": " + std::strerror(errno);
    if (mount(node.c_str(), kTun, nullptr, MS_BIND, nullptr) != 0)
        return std::string("binding the node over ") + kTun + ": " + std::strerror(errno);
    // The folder under the tmpfs stays as an empty mount point in this namespace only; the one
    // in /tmp is taken away at once (the mount keeps the tmpfs alive).
    umount2(folder, MNT_DETACH);
    rmdir(folder);
    return {};
}

// Builds the link step by step and stops at the first failure, which stays in error_. The pid
// keeps the names apart and short: "ktt4194304" has 10 characters, and Linux allows 15.
PrivateNetwork::PrivateNetwork(Link link) {
    const std::string pid = std::to_string(getpid());
    error_ = enter_private_namespace();
    if (!error_.empty()) return;
    std::vector<std::vector<std::string>> steps;
    if (link == Link::tap) {
        // A TAP is a single interface, so both names are the same. It is given to the unprivileged
        // user, who can then attach to it without network administration rights.
        peer_ = device_ = "ktt" + pid;
        steps = {
            {"ip", "tuntap", "add", peer_, "mode", "tap", "user", std::to_string(kUnprivilegedUid)},
            {"ip", "link", "set", peer_, "mtu", "1600"},  // room for the frames beyond 1514 bytes
        };
    } else {
        peer_ = "ktp" + pid;
        device_ = "ktd" + pid;
        // Transmit checksum offload is turned off on both ends because a veth otherwise passes
        // packets on with unfinished checksums, which a raw reader would see as wrong.
        steps = {
            {"ip", "link", "add", peer_, "type", "veth", "peer", "name", device_},
            {"ip", "link", "set", peer_, "mtu", "1600"},  // room for the frames beyond 1514 bytes
            {"ip", "link", "set", device_, "mtu", "1600"},
            {"ethtool", "-K", peer_, "tx", "off"},
            {"ethtool", "-K", device_, "tx", "off"},
            {"ip", "link", "set", device_, "up"},
        };
    }
    steps.push_back({"ip", "addr", "add", "192.168.0.1/23", "broadcast", "192.168.1.255", "dev", peer_});
    steps.push_back({"ip", "link", "set", peer_, "up"});
    for (const auto& argv : steps) {
        if (!step(argv)) return;
    }
}

// peer_ is empty only when the namespace could not be entered, and then there is nothing to
// delete. After a step that failed halfway, the delete still runs and its result is ignored.
PrivateNetwork::~PrivateNetwork() {
    // The namespace goes with the process; the pair is removed now all the same.
    if (!peer_.empty()) run({"ip", "link", "del", peer_});
}

bool PrivateNetwork::step(const std::vector<std::string>& argv) {
    const Result result = run(argv);
    if (result.status == 0) return true;
    // The message reads like the command typed, for example "ip link set ktp12 up failed: " and
    // then the program's output.
    for (const std::string& word : argv) error_ += word + " ";
    error_ += "failed: " + result.output;
    return false;
}

// Adds a second veth pair and starts the forwarder with the network's device and the far end as
// its two adapters. The near end becomes adapter_, which stays unset if a step fails.
LossyLink::LossyLink(const std::string& forwarder, const PrivateNetwork& network, int loss_percent, int fin_drops) {
    const std::string pid = std::to_string(getpid());
    const std::string near = "kla" + pid, far = "klb" + pid;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", near, "type", "veth", "peer", "name", far},
             {"ethtool", "-K", near, "tx", "off"}, {"ethtool", "-K", far, "tx", "off"},
             {"ip", "link", "set", near, "mtu", "1600"}, {"ip", "link", "set", far, "mtu", "1600"},
             {"ip", "link", "set", near, "up"}, {"ip", "link", "set", far, "up"}}) {
        const Result r = run(step);
        if (r.status != 0) {
            error_ = step[0] + " " + step[1] + ": " + r.output;
            return;
        }
    }
    forwarder_ = std::make_unique<Background>(
        std::vector<std::string>{forwarder, network.device(), far, std::to_string(loss_percent), "1", "7",
                                 std::to_string(fin_drops)},
        "forwarder.txt");
    if (!forwarder_->running()) error_ = "the loss forwarder did not start";
    adapter_ = near;
}

Background::Background(const std::vector<std::string>& argv, const std::string& output_file) {
    std::vector<std::string> words = argv;
    std::vector<char*> args = argv_of(words);
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that, and the child leaves by itself.
        if (getppid() != parent) _exit(126);
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        // execv does not search PATH, so the first word must be a path to the program.
        execv(args[0], args.data());
        _exit(127);
    }
}

Background::~Background() { stop(); }

// SIGTERM lets the program finish and return its own status; after 5 seconds wait_until kills it.
// The result is -1 if a signal ended it or nothing was running.
int Background::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = wait_until(pid_, Clock::now() + std::chrono::seconds(5));
    // Forgetting the pid makes a second stop, or the destructor after an explicit one, do nothing;
    // the number may belong to another process by then.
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
    // Binding limits the socket to this one adapter. If it fails, fd_ goes back to -1, the value
    // that send and receive take as no port.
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
    // The link address is the frame's destination MAC, its first six bytes, so a frame must have
    // at least that many.
    std::memcpy(address.sll_addr, frame.data(), 6);
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(frame.size());
}

// Returns the first incoming frame that wanted accepts and drops the others for good. An empty
// vector means that the time ran out or the port is not open.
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
        // A socket for all protocols also sees what this host sends out of the adapter; those
        // frames are skipped so that only arriving ones count.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        std::vector<uint8_t> got(frame.begin(), frame.begin() + n);
        if (wanted(got)) return got;
    }
    return {};
}

bool wait_for_link_up(const std::string& name, std::chrono::milliseconds limit) {
    return eventually(
        [&] { return run({"ip", "-o", "link", "show", "dev", name}).output.find(" state UP ") != std::string::npos; },
        limit, std::chrono::milliseconds(20));
}

// The probe runs at least once, even with a limit of 0, and once more after the last pause. With
// an instant probe, a limit of 50 ms and an interval of 20 ms, it runs at about 0, 20, 40 and 60
// ms.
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
