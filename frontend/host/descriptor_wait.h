// The wait of a host backend's read thread (the capture bridge's and the TAP's): a blocking poll
// on the frame source's descriptor and the thread's stop event, and the optional busy-poll time
// after frames.
//
// Without busy-polling (the default) the read thread only ever blocks in descriptor_wait: an
// idle simulator uses no CPU, and each frame costs the wake-up of a sleeping thread (on a
// virtual machine whose idle CPUs halt, tens to hundreds of microseconds). With --busy-poll
// USEC, after a wait that brought frames the read thread keeps trying its reader without
// waiting (a non-blocking read of the TAP or of the capture) until USEC microseconds pass with
// no frame, and only then blocks again: a frame that follows within that time (the next segment
// of a transfer, the next ping) is taken without a wake-up, at the price of one core busy while
// frames flow. Nothing spins while the link is idle. Tries that find nothing are spaced half a microsecond apart: an empty try of
// the capture polls its packet socket inside the library, which takes the lock that the kernel's
// receive path takes for every frame, and tries back to back cost the bridge's HTTP downloads a
// sixth of their speed.
//
// Threads: descriptor_wait_set_busy_poll is called by main before any backend starts; each read
// thread owns its BusyWindow.
#pragma once

#include <poll.h>

#include <chrono>

// The busy-poll time of every read thread from now on; 0 (the default) turns it off.
void descriptor_wait_set_busy_poll(std::chrono::microseconds time);
std::chrono::microseconds descriptor_wait_busy_poll();

// Blocks until one of `waits` is ready, the timeout passes (milliseconds; -1: none) or poll
// fails: poll's result (0 after the timeout), with revents set as poll sets them. EINTR is
// returned as poll returns it.
int descriptor_wait(pollfd* waits, nfds_t count, int timeout_ms = -1);

// The busy-poll time after the last frame taken.
class BusyWindow {
  public:
    explicit BusyWindow(std::chrono::microseconds time);
    // A frame was taken: the window runs from now.
    void renew();
    // After a try that found nothing: the pause before the next try, then whether the window
    // is still open.
    bool open();

  private:
    std::chrono::microseconds time_;
    std::chrono::steady_clock::time_point until_;
};
