// The network tests' laboratory: a private network namespace with one veth pair (or one TAP),
// and the host programs run in it.
//
// The test process moves into a new network namespace of its own (unshare), so everything it
// creates and every program it starts (ping, arping, the simulator) sees only that namespace:
// no frame can reach the host's networks, the veth pair cannot collide with anyone's (its names
// carry the pid all the same), and the namespace with the pair in it disappears with the
// process, however the test ends. The peer end carries 192.168.0.1/23; the device end has no
// address and belongs to the simulator. Checksum offload is off on both ends, IPv6 is off so
// the kernel sends nothing on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/identity.h"

namespace lab {

struct Result {
    int status = -1;     // the exit status; -1 when the program did not end normally in time
    std::string output;  // stdout and stderr together
};

// Runs a program (argv[0] a path or a name on PATH) and waits at most `limit` for it.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Empty when the laboratory can be built here, otherwise why not.
std::string unavailable_reason();
// The same for the TAP tests: also /dev/net/tun and setpriv.
std::string tap_unavailable_reason();

// The device's identity on the laboratory's subnet (tests/support/identity.h).
inline constexpr const char* kDeviceIp = test::kDeviceIpText;
inline constexpr const char* kDeviceMac = test::kDeviceMacText;

// Writes that identity (192.168.0.3/23, gateway and DNS server 192.168.0.1) with the flash tool
// into FLASH_LM3SXXXX.ini of the working folder, where the simulator will find it.
Result write_device_identity(const std::string& flash_tool);
// Runs the flash tool on FLASH_LM3SXXXX.ini of the working folder with the arguments.
Result flash_tool(const std::string& flash_tool, const std::vector<std::string>& arguments);
// True once the device's address answers a ping, trying for at most `limit`.
bool answers_ping(const std::string& address, std::chrono::milliseconds limit);

// Headless Chromium's DOM of `url` (on stdout, in the result's output) once the page, its
// scripts and a navigation they start have run; the browser's own complaints (no D-Bus here) go
// to chromium.err in the working folder, its profile to chromium-profile.
Result chromium_dom(const std::string& url);

// Moves the process into a new network namespace of its own with IPv6 off, so the kernel sends
// nothing on its own there. Empty on success, else what failed.
std::string enter_private_namespace();

// The uid the tests run programs as when they need a user without root: nobody's, which owns
// nothing on the machine.
inline constexpr unsigned kUnprivilegedUid = 65534;
// argv run as kUnprivilegedUid (uid, gid, no supplementary groups) through setpriv.
std::vector<std::string> as_unprivileged(std::vector<std::string> argv);

// Makes /dev/net/tun openable by every user for this process and its children only, as it is
// on a standard system (mode 0666): a private mount namespace in which a node of mode 0666 is
// bound over it. The machine's node stays as it is. Empty on success, else what failed.
std::string open_tun_device_for_everyone();

// How the simulator's side of the laboratory is made.
enum class Link {
    veth,  // a veth pair: the peer end for the tools, the device end for the capture bridge
    tap,   // one TAP owned by kUnprivilegedUid: the tools use its host side, the simulator
           // attaches to it with --tap (peer() and device() name the same interface)
};

class PrivateNetwork {
  public:
    // Moves the process into a new network namespace and builds the link there. Check ok()
    // afterwards; error() says what failed.
    explicit PrivateNetwork(Link link = Link::veth);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& peer() const { return peer_; }      // 192.168.0.1/23, the tools' side
    const std::string& device() const { return device_; }  // the simulator's side

  private:
    bool step(const std::vector<std::string>& argv);

    std::string peer_;
    std::string device_;
    std::string error_;
};

// A program running in the background (the simulator), its output going to a file. Stopped with
// SIGTERM (then SIGKILL) when the object goes, and killed if the test process dies first.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv, const std::string& output_file);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits for the end; returns the exit status (-1 if it had to be killed).
    int stop();

  private:
    pid_t pid_ = -1;
};

// A lossy link inside the private network: a second veth pair, and the loss forwarder
// (tests/network/loss_forwarder.cpp) between the network's device end and one end of it, dropping
// `loss_percent` of the frames each way at random (fixed seed), each delayed by 1 ms. The
// simulator then attaches to adapter(), the other end of the new pair. With fin_drops, the first
// that many TCP segments with FIN from the simulator's side are dropped besides.
class LossyLink {
  public:
    LossyLink(const std::string& forwarder, const PrivateNetwork& network, int loss_percent, int fin_drops = 0);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& adapter() const { return adapter_; }

  private:
    std::string adapter_;
    std::string error_;
    std::unique_ptr<Background> forwarder_;
};

// A raw packet socket on one adapter: sends whole Ethernet frames (no check sequence) and
// receives the frames that arrive on it.
class RawPort {
  public:
    explicit RawPort(const std::string& adapter);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::vector<uint8_t>& frame);
    // The first incoming frame for which `wanted` is true, waiting at most `limit`; empty when
    // none came.
    std::vector<uint8_t> receive(const std::function<bool(const std::vector<uint8_t>&)>& wanted,
                                 std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
    int index_ = 0;
};

// Waits at most `limit` until the kernel reports the interface's link as up. A TAP's carrier
// comes on when a program attaches to it, and frames pass only once the kernel has taken note
// of that, a moment later.
bool wait_for_link_up(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Calls `probe` every `interval` until it returns true or `limit` has passed.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace lab
