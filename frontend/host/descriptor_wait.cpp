#include "frontend/host/descriptor_wait.h"

#include <atomic>

namespace {

std::atomic<long long> busy_poll_us{0};
// Between two tries that found nothing (see the header).
constexpr auto kTrySpacing = std::chrono::nanoseconds(500);

// Tells the CPU that this is a spin (it may give the other thread of its core the pipeline);
// elsewhere nothing.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void descriptor_wait_set_busy_poll(std::chrono::microseconds time) {
    busy_poll_us.store(time.count() > 0 ? time.count() : 0);
}

std::chrono::microseconds descriptor_wait_busy_poll() { return std::chrono::microseconds(busy_poll_us.load()); }

int descriptor_wait(pollfd* waits, nfds_t count, int timeout_ms) { return ::poll(waits, count, timeout_ms); }

BusyWindow::BusyWindow(std::chrono::microseconds time) : time_(time), until_(std::chrono::steady_clock::now() + time) {}

void BusyWindow::renew() { until_ = std::chrono::steady_clock::now() + time_; }

bool BusyWindow::open() {
    const auto next_try = std::chrono::steady_clock::now() + kTrySpacing;
    auto now = next_try;
    do {
        spin_pause();
    } while ((now = std::chrono::steady_clock::now()) < next_try);
    return now < until_;
}
