// The host link's read thread (contract in host_link.h).
//
// The thread sleeps in descriptor_wait on the backend's descriptor and on an eventfd that stop
// signals, so an idle simulator uses no CPU and a stop never waits for traffic; while a busy-poll
// time runs after frames it tries the reader without sleeping and looks at the stop request
// between the tries.
#include "frontend/host/host_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "frontend/host/descriptor_wait.h"
#include "frontend/host/frame_path.h"
#include "kernel/sim_entry.h"

namespace {

constexpr auto kLockTry = std::chrono::milliseconds(5);

// Set by a read thread for itself: calls that arrive on it (through a frame it delivers) must
// not wait for it.
thread_local bool reading_here = false;

}  // namespace

HostLink::~HostLink() {
    if (reading_here) {
        if (thread_.joinable()) thread_.detach();
    } else {
        stop();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HostLink::on_read_thread() { return reading_here; }

bool HostLink::make_wake_event() {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_ >= 0;
}

bool HostLink::start(int descriptor, Reader reader, FailureHandler on_failure) {
    Source source;
    source.fill = [descriptor](pollfd* waits, int, int& timeout_ms) {
        waits[0] = pollfd{descriptor, POLLIN, 0};
        timeout_ms = -1;
        return 1;
    };
    source.take = [reader = std::move(reader)](const pollfd* waits, int, std::string& error) {
        return reader(waits[0].revents, error);
    };
    return start(std::move(source), std::move(on_failure));
}

bool HostLink::start(Source source, FailureHandler on_failure) {
    if (reading_here) return false;
    stop();
    if (!make_wake_event()) return false;
    // A fresh stop event for the new thread.
    uint64_t drained = 0;
    while (::read(wake_fd_, &drained, sizeof drained) > 0) {
    }
    source_ = std::move(source);
    on_failure_ = std::move(on_failure);
    stop_requested_.store(false);
    ended_.store(false);
    thread_ = std::thread(&HostLink::run, this);
    return true;
}

void HostLink::stop() {
    if (reading_here) return;  // the thread never waits for itself
    if (!thread_.joinable()) return;
    stop_requested_.store(true);
    const uint64_t one = 1;
    ssize_t written = 0;
    do {
        written = ::write(wake_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    thread_.join();
}

bool HostLink::deliver(const uint8_t* frame, std::size_t length) {
    if (length > HOST_LINK_MAX_FRAME) return true;  // dropped
    std::unique_lock<std::timed_mutex> hold(simulation_lock(), std::defer_lock);
    while (!hold.try_lock_for(kLockTry)) {
        if (stop_requested_.load()) return false;  // the frame in hand is dropped
    }
    if (stop_requested_.load()) return false;
    // A program without an Ethernet controller discards it there.
    deliver_received_frame_locked(frame, static_cast<uint16_t>(length));
    return true;
}

void HostLink::pause(int milliseconds) {
    pollfd wake{wake_fd_, POLLIN, 0};
    while (!stop_requested_.load() && ::poll(&wake, 1, milliseconds) < 0 && errno == EINTR) {
    }
}

// After a wait that brought frames: tries the reader again and again until the busy-poll time
// passes with no frame (empty), the stop request comes (stopped) or the reader fails.
HostLink::ReadResult HostLink::take_while_busy(pollfd* waits, int count, std::string& error) {
    const auto busy = descriptor_wait_busy_poll();
    if (busy.count() == 0) return ReadResult::more;
    for (int i = 0; i < count; ++i) waits[i].revents = 0;
    BusyWindow window(busy);
    while (!stop_requested_.load()) {
        const ReadResult result = source_.take(waits, count, error);
        if (result == ReadResult::more) {
            window.renew();
        } else if (result != ReadResult::empty) {
            return result;
        } else if (!window.open()) {
            return ReadResult::empty;
        }
    }
    return ReadResult::stopped;
}

void HostLink::run() {
    reading_here = true;
    pollfd waits[HOST_LINK_MAX_WAITS + 1];
    std::string error;
    while (!stop_requested_.load()) {
        int timeout_ms = -1;
        int count = source_.fill(waits, HOST_LINK_MAX_WAITS, timeout_ms);
        if (count < 0) count = 0;
        if (count > HOST_LINK_MAX_WAITS) count = HOST_LINK_MAX_WAITS;
        for (int i = 0; i < count; ++i) waits[i].revents = 0;
        waits[count] = pollfd{wake_fd_, POLLIN, 0};
        if (descriptor_wait(waits, static_cast<nfds_t>(count + 1), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (stop_requested_.load() || waits[count].revents != 0) return;
        ReadResult result = source_.take(waits, count, error);
        if (result == ReadResult::more) result = take_while_busy(waits, count, error);
        if (result == ReadResult::stopped) return;
        if (result == ReadResult::failed) break;
    }
    if (stop_requested_.load()) return;
    if (on_failure_) on_failure_(error);  // the error is in place before ended() says so
    ended_.store(true);
}
