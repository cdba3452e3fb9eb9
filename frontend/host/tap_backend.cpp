// The TAP backend (contract in tap_backend.h).
//
// The TAP's descriptor is non-blocking; the read thread is the host link's (frontend/host_link.h),
// which sleeps on it and on its stop event, and this file's reader reads the frames it has. A TAP delivers only what the kernel sends into it, never the device's own
// frames, so no direction filter is needed.
//
// Threads: the front end's thread attaches and detaches the TAP and starts and stops the read
// thread. The descriptor is used by the read thread (reading) and by tap_send on whichever
// thread holds the simulation lock; `fd_mutex` guards it against being closed while a frame is
// written, and is never held while the simulation lock is awaited.
#include "frontend/host/tap_backend.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "chip/host_interface.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/host_backend.h"
#include "frontend/host/host_link.h"

namespace {

static_assert(TAP_MAX_FRAME == HOST_LINK_MAX_FRAME);
// Room for the largest frame a TAP can hand over, so that a long one is read whole and then
// dropped, never cut and delivered.
constexpr std::size_t kReadRoom = 65536 + 64;

std::string user_name() {
    const uid_t uid = geteuid();
    if (const passwd* entry = getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
    return std::to_string(uid);
}

std::string make_command(const std::string& name) {
    return "sudo ip tuntap add " + name + " mode tap user " + user_name() + " && sudo ip link set " + name + " up";
}

// True when the interface exists in this network namespace; `up` tells whether it is up.
bool interface_exists(const std::string& name, bool& up) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    const bool found = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    up = found && (request.ifr_flags & IFF_UP) != 0;
    ::close(probe);
    return found;
}

class Tap {
  public:
    ~Tap() {
        // A normal end has detached already; at an exit from the read thread itself the link
        // leaves the thread to end with the process.
        if (!HostLink::on_read_thread()) detach();
    }

    bool attach(const std::string& name, std::string& error);
    void detach();
    void open();
    void stop();
    int send(const uint8_t* frame, uint16_t length);

    bool attached() {
        std::lock_guard<std::mutex> hold(fd_mutex_);
        return fd_ >= 0;
    }
    bool reading() const { return link_.started() && !link_.ended(); }
    std::string name() {
        std::lock_guard<std::mutex> hold(fd_mutex_);
        return name_;
    }
    std::string warning() {
        std::lock_guard<std::mutex> hold(fd_mutex_);
        return warning_;
    }
    std::string last_error() {
        std::lock_guard<std::mutex> hold(fd_mutex_);
        return last_error_;
    }

  private:
    HostLink::ReadResult read_ready(int fd, short revents, std::string& error);
    void end_after_read_error(const std::string& text);

    std::mutex fd_mutex_;
    int fd_ = -1;               // the attached TAP, -1 for none
    std::string name_;          // its interface name
    std::string warning_;
    std::string last_error_;
    HostLink link_;
    // The read thread's frame buffer (only that thread touches it).
    std::array<uint8_t, kReadRoom> frame_{};
};

Tap& tap() {
    // Constructed on first use, so it is destroyed before the simulation entry's lock.
    static Tap instance;
    return instance;
}

bool Tap::attach(const std::string& name, std::string& error) {
    detach();
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
        error = "'" + name + "' is no valid interface name (at most " + std::to_string(IFNAMSIZ - 1) + " characters)";
        return false;
    }
    // Attaching by name would create a missing TAP for root; only existing ones are taken.
    bool up = false;
    if (!interface_exists(name, up)) {
        error = "there is no TAP interface named '" + name + "'; an administrator makes it for you once with: " +
                make_command(name);
        return false;
    }
    const int fd = ::open(TAP_CLONE_DEVICE, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        error = std::string("cannot open ") + TAP_CLONE_DEVICE + ": " + std::strerror(cause);
        if (cause == EACCES || cause == EPERM)
            error += std::string(" (it must be readable and writable for you: sudo chmod 0666 ") + TAP_CLONE_DEVICE + ")";
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int cause = errno;
        ::close(fd);
        switch (cause) {
        case EPERM:
        case EACCES:
            error = "the TAP interface '" + name + "' belongs to another user; make it yours with: sudo ip tuntap del " +
                    name + " mode tap && " + make_command(name);
            break;
        case EBUSY:
            error = "the TAP interface '" + name + "' is in use by another program (one program per TAP)";
            break;
        case EINVAL:
            error = "'" + name + "' is not a TAP interface (ip tuntap add " + name +
                    " mode tap makes one; multi-queue TAPs are not supported)";
            break;
        default:
            error = "cannot attach to the TAP interface '" + name + "': " + std::strerror(cause);
            break;
        }
        return false;
    }
    std::lock_guard<std::mutex> hold(fd_mutex_);
    fd_ = fd;
    name_ = name;
    last_error_.clear();
    warning_ = up ? std::string() : "the TAP interface '" + name + "' is down; frames pass once it is up (sudo ip link set " +
                                        name + " up)";
    return true;
}

void Tap::detach() {
    if (HostLink::on_read_thread()) return;  // the thread never waits for itself
    stop();
    std::lock_guard<std::mutex> hold(fd_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    name_.clear();
    warning_.clear();
}

void Tap::open() {
    // The driver may configure the controller inside a frame delivered by this very thread.
    if (HostLink::on_read_thread()) return;
    if (reading()) return;
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(fd_mutex_);
        fd = fd_;
    }
    if (fd < 0) return;
    // A thread ended by a read error is joined by start.
    const bool started = link_.start(
        fd, [this, fd](short revents, std::string& error) { return read_ready(fd, revents, error); },
        [this](const std::string& error) { end_after_read_error(error); });
    if (!started) end_after_read_error("cannot create the read thread's stop event");
}

void Tap::stop() { link_.stop(); }

int Tap::send(const uint8_t* frame, uint16_t length) {
    std::lock_guard<std::mutex> hold(fd_mutex_);
    if (fd_ < 0 || frame == nullptr) return 0;
    set_host_transmit_busy(true);
    ssize_t written = 0;
    do {
        written = ::write(fd_, frame, length);
    } while (written < 0 && errno == EINTR);
    set_host_transmit_busy(false);
    return written == static_cast<ssize_t>(length) ? 1 : 0;
}

void Tap::end_after_read_error(const std::string& text) {
    std::lock_guard<std::mutex> hold(fd_mutex_);
    last_error_ = name_ + ": " + text;
}

HostLink::ReadResult Tap::read_ready(int fd, short revents, std::string& error) {
    // A TAP removed while attached reports an error from then on.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        error = "the TAP reported an error (removed?)";
        return HostLink::ReadResult::failed;
    }
    int taken = 0;
    for (; taken < HOST_LINK_FRAMES_PER_WAKE && !link_.stop_requested(); ++taken) {
        const ssize_t n = ::read(fd, frame_.data(), frame_.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            error = std::string("read failed: ") + std::strerror(errno);
            return HostLink::ReadResult::failed;
        }
        if (n == 0) break;
        if (!link_.deliver(frame_.data(), static_cast<std::size_t>(n))) return HostLink::ReadResult::stopped;
    }
    return taken != 0 ? HostLink::ReadResult::more : HostLink::ReadResult::empty;
}

}  // namespace

bool tap_attach(const std::string& name, std::string& error) { return tap().attach(name, error); }
bool tap_attached() { return tap().attached(); }
std::string tap_name() { return tap().name(); }
std::string tap_attach_warning() { return tap().warning(); }

void tap_open() { tap().open(); }
void tap_stop() { tap().stop(); }
void tap_detach() { tap().detach(); }
bool tap_reading() { return tap().reading(); }
std::string tap_last_error() { return tap().last_error(); }

int tap_send(const uint8_t* frame, uint16_t length) { return tap().send(frame, length); }

void tap_install_host_hooks() {
    install_frame_path();
    set_host_frame_sender(tap_send);
    set_host_adapter_opener(tap_open);
}

namespace {

// The row's operations: the TAP named on the command line, attached before anything starts.
bool tap_attach_row(const HostChoice& choice, std::string& error, std::string& warning) {
    if (!tap_attach(choice.name, error)) return false;
    warning = tap_attach_warning();
    return true;
}

bool tap_begin(const HostChoice&, int) { return false; }  // the dialog's choice is stored in NIC.ini

std::string tap_attached_to() { return tap_attached() ? "the TAP interface " + tap_name() : std::string(); }

}  // namespace

const HostBackendInfo TAP_HOST_BACKEND = {
    "tap", "--tap", "a TAP interface name", tap_attach_row, tap_begin, tap_open, tap_stop,
    tap_open,  // the reading goes on after a playback
    tap_detach, tap_send, tap_reading, tap_attached_to, tap_last_error, nullptr, false, nullptr,
};
