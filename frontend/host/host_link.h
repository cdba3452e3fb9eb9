// The host link: what the capture bridge and the TAP backend share, the read thread that
// carries frames from a host descriptor into the simulation. Each backend is a small opener
// (as QEMU's NetClientInfo is for its network back ends): it opens its descriptor, and its
// reader takes the frames the descriptor has ready and hands each to HostLink::deliver; the
// link does the rest.
//
//   host descriptor -> read thread: descriptor_wait(descriptor, wake event) -> reader
//                      (a Source: descriptor_wait(its descriptors, wake event, its timeout) -> take)
//                      (with --busy-poll, then tries of the reader without a wait)
//                   -> HostLink::deliver: frames of at most 1536 bytes -> simulation lock
//                      (timed tries that watch the stop request) -> deliver_received_frame_locked
//
// Threads: the front end's thread starts and stops the read thread (start, stop); the reader
// runs on the read thread. A frame the read thread delivers may make the firmware ask for the
// link again (the driver configures the controller): on_read_thread() tells the backend so, and
// stop never waits for the thread it is called on. The read thread never needs the simulation
// lock to end, so stop may be called with it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <poll.h>

inline constexpr uint16_t HOST_LINK_MAX_FRAME = 1536;  // longer frames never reach the simulation
// Frames a reader takes per wake-up before the stop request is looked at again.
inline constexpr int HOST_LINK_FRAMES_PER_WAKE = 64;
// The most descriptors a source waits on at once (the stop event comes on top).
inline constexpr int HOST_LINK_MAX_WAITS = 64;

class HostLink {
  public:
    // What a reader reports after a wake-up.
    enum class ReadResult {
        more,     // frames were taken; the thread goes on
        empty,    // nothing was ready; the thread goes on
        stopped,  // deliver answered false (the stop request): the thread ends
        failed,   // the descriptor failed: the thread ends after on_failure
    };
    // Takes what the descriptor has ready, without blocking: after a wait with revents as poll
    // set them, and, while a busy-poll time runs (descriptor_wait.h), as a try without a wait
    // with revents 0. On `failed` it sets the error text.
    using Reader = std::function<ReadResult(short revents, std::string& error)>;
    // Called on the read thread when the reader (or the wait) failed, with the text.
    using FailureHandler = std::function<void(const std::string& error)>;
    // A backend that chooses what the read thread waits on each time round: descriptors of its
    // own and a timeout for its timers (a user-mode network stack's sockets and clock). Both run
    // on the read thread. A backend whose sends must run there too queues them and signals a
    // descriptor of its own among those it fills.
    struct Source {
        // Before each wait: fills at most `room` descriptors (fd and events) and returns how many;
        // sets timeout_ms to the wait's bound (-1, as it comes: none).
        std::function<int(pollfd* waits, int room, int& timeout_ms)> fill;
        // After each wait, with the descriptors as poll left them (every revents 0 after the
        // timeout), and as the busy-poll's tries without a wait (revents 0). As a Reader answers.
        std::function<ReadResult(const pollfd* waits, int count, std::string& error)> take;
    };

    HostLink() = default;
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;
    // At an exit from the read thread itself the thread cannot be waited for: it is left to end
    // with the process. Otherwise the thread is stopped.
    ~HostLink();

    // Starts the read thread on the descriptor (a running one is stopped first). False when the
    // stop event cannot be made (nothing starts then).
    bool start(int descriptor, Reader reader, FailureHandler on_failure);
    // The same for a source that names its descriptors and timeout before every wait.
    bool start(Source source, FailureHandler on_failure);
    // Asks the read thread to stop, wakes it and waits for it (nothing on the read thread itself).
    void stop();
    // The thread was started and has not been stopped (it may have ended by a failure).
    bool started() const { return thread_.joinable(); }
    // The thread left its loop by itself (a failure).
    bool ended() const { return ended_.load(); }
    bool stop_requested() const { return stop_requested_.load(); }
    static bool on_read_thread();

    // One frame into the simulation (read thread). Frames longer than HOST_LINK_MAX_FRAME are
    // dropped (true). False when the stop request ended the wait for the simulation lock: the
    // frame is dropped and the reader stops.
    bool deliver(const uint8_t* frame, std::size_t length);
    // A pause on the read thread that the stop request cuts short.
    void pause(int milliseconds);

  private:
    void run();
    ReadResult take_while_busy(pollfd* waits, int count, std::string& error);
    bool make_wake_event();

    Source source_;
    FailureHandler on_failure_;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> ended_{false};
    int wake_fd_ = -1;  // the stop request: readable once signalled
};
