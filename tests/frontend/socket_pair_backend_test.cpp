// A host backend of the test's own, one file and one row: a socket pair that keeps frame
// boundaries, the device's end read by the host link's read thread, the other end the peer's.
// It runs the shared backend tests (tests/network/backend_suite.h) the capture bridge and the
// TAP run, without a network namespace.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>

#include "frontend/host/host_backend.h"
#include "frontend/host/host_link.h"
#include "tests/network/backend_suite.h"

namespace {

// Both ends live and die together: attach() makes them, close() closes them, and -1 stands for no
// descriptor. The mutex covers the descriptors in attach(), close(), send() and attached(), and
// the error text that the link's failure callback writes.
class SocketPair {
  public:
    bool attach(std::string& error) {
        // A repeated attach gives up the old pair first, so no descriptor leaks and no frame left
        // queued in it reaches the next run.
        close();
        int ends[2];
        // SOCK_NONBLOCK lets the read loop find the socket empty and return instead of blocking in
        // read().
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            error = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        device_ = ends[0];
        peer_ = ends[1];
        return true;
    }
    void open() {
        // A link that ended by itself no longer counts as reading, so a later open() can start it
        // again; one that still reads is left alone.
        if (HostLink::on_read_thread() || reading() || device_ < 0) return;
        const int fd = device_;
        // The descriptor is captured by value, so the read callback uses the one it was started
        // with and needs no lock to look at device_.
        link_.start(
            fd, [this, fd](short revents, std::string& error) { return read_ready(fd, revents, error); },
            [this](const std::string& error) {
                std::lock_guard<std::mutex> hold(mutex_);
                error_ = error;
            });
    }
    void stop() { link_.stop(); }
    void close() {
        if (HostLink::on_read_thread()) return;
        // Reading stops before the descriptors are closed, since a closed number can be reused by
        // the next file opened. It also stops before the mutex is taken, because the failure
        // callback locks the same mutex.
        stop();
        std::lock_guard<std::mutex> hold(mutex_);
        for (int* fd : {&device_, &peer_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    int send(const uint8_t* frame, uint16_t length) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (device_ < 0 || frame == nullptr) return 0;
        // One write is one frame. When the peer's queue is full the write fails at once instead of
        // waiting, and the caller gets 0.
        return ::write(device_, frame, length) == static_cast<ssize_t>(length) ? 1 : 0;
    }
    bool reading() const { return link_.started() && !link_.ended(); }
    bool attached() {
        std::lock_guard<std::mutex> hold(mutex_);
        return device_ >= 0;
    }
    std::string error() {
        std::lock_guard<std::mutex> hold(mutex_);
        return error_;
    }
    int peer() const { return peer_; }

  private:
    HostLink::ReadResult read_ready(int fd, short revents, std::string& error) {
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            error = "the peer went away";
            return HostLink::ReadResult::failed;
        }
        int taken = 0;
        // The limit keeps a busy peer from holding the thread here. With three frames queued and a
        // limit above three, the fourth read fails, taken is 3 and the result is "more"; "empty"
        // needs a wake in which the first read already found nothing.
        for (; taken < HOST_LINK_FRAMES_PER_WAKE; ++taken) {
            const ssize_t n = ::read(fd, frame_.data(), frame_.size());
            if (n <= 0) break;
            if (!link_.deliver(frame_.data(), static_cast<std::size_t>(n))) return HostLink::ReadResult::stopped;
        }
        return taken != 0 ? HostLink::ReadResult::more : HostLink::ReadResult::empty;
    }

    std::mutex mutex_;
    int device_ = -1;
    int peer_ = -1;
    std::string error_;
    HostLink link_;
    std::array<uint8_t, 65536> frame_{};  // the read thread's
};

// The row's lambdas capture nothing, so they and the peer's link reach the one shared pair through
// this function.
SocketPair& pair() {
    static SocketPair instance;
    return instance;
}

// The row.
const HostBackendInfo kSocketPairBackend = {
    "socket pair",
    nullptr,  // no command-line option
    "",
    [](const HostChoice&, std::string& error, std::string&) { return pair().attach(error); },
    [](const HostChoice&, int) { return true; },  // NIC.ini stays as it is
    [] { pair().open(); },
    [] { pair().stop(); },
    [] { pair().open(); },
    [] { pair().close(); },
    [](const uint8_t* frame, uint16_t length) { return pair().send(frame, length); },
    [] { return pair().reading(); },
    [] { return pair().attached() ? std::string("the test's socket pair") : std::string(); },
    [] { return pair().error(); },
    nullptr,
    false,
    nullptr,
};

// The peer's end as the suite's link.
class SocketPairLink : public BackendLink {
  public:
    std::string error() const override { return {}; }
    HostChoice choice() const override { return HostChoice(&kSocketPairBackend, {}); }
    bool send(const test::Bytes& frame) override {
        return ::write(pair().peer(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    // Frames that `wanted` turns down are dropped, not kept for a later call; an empty result
    // means the time ran out.
    test::Bytes receive(const std::function<bool(const test::Bytes&)>& wanted, std::chrono::milliseconds limit) override {
        // The deadline is fixed once, so unwanted frames do not extend it: with a limit of 500 ms,
        // one that arrives after 200 ms leaves about 300 ms.
        const auto end = std::chrono::steady_clock::now() + limit;
        // One byte more than 65535, the longest length send() can be given, so no device frame is
        // cut off by the read.
        std::array<uint8_t, 65536> buffer{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // This check must come before poll(), which takes a negative timeout as "wait without
            // limit".
            if (left.count() <= 0) return {};
            pollfd wait{pair().peer(), POLLIN, 0};
            // A timeout and an interrupted poll both go back to the deadline check, which decides
            // whether to go on.
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(pair().peer(), buffer.data(), buffer.size());
            if (n <= 0) continue;
            test::Bytes frame(buffer.begin(), buffer.begin() + n);
            if (wanted(frame)) return frame;
        }
    }
};

const BackendRow kRows[] = {
    {"socket_pair", [] { return std::unique_ptr<BackendLink>(new SocketPairLink); }},
};

}  // namespace

KESTREL_INSTANTIATE_BACKEND_ROWS(Backends, kRows);
