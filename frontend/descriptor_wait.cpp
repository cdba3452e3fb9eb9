/*
 * Polls without blocking for the configured time when the previous wait found something ready;
 * otherwise, or once that time has passed, it blocks in poll with no timeout.
 */
#include "frontend/descriptor_wait.h"

#include <atomic>

namespace {

std::atomic<long long> busy_poll_us{0};
constexpr auto kPollSpacing = std::chrono::microseconds(2);

}  // namespace

void descriptor_wait_set_busy_poll(std::chrono::microseconds time) {
    busy_poll_us.store(time.count() > 0 ? time.count() : 0);
}

std::chrono::microseconds descriptor_wait_busy_poll() { return std::chrono::microseconds(busy_poll_us.load()); }

int descriptor_wait(DescriptorWait& state, pollfd* waits, nfds_t count) {
    const auto busy = descriptor_wait_busy_poll();
    if (busy.count() > 0 && state.after_ready) {
        const auto until = std::chrono::steady_clock::now() + busy;
        // The spin at the end of the body advances now, so the loop header has no step of its own.
        for (auto now = std::chrono::steady_clock::now(); now < until;) {
            const int ready = ::poll(waits, count, 0);
            // A failed poll also ends the wait and clears after_ready, so the next wait blocks at
            // once.
            if (ready != 0) {
                state.after_ready = ready > 0;
                return ready;
            }
            // A short spin between the polls (see the header).
            const auto next = now + kPollSpacing;
            while ((now = std::chrono::steady_clock::now()) < next) {
            }
        }
    }
    const int ready = ::poll(waits, count, -1);
    state.after_ready = ready > 0;
    return ready;
}
