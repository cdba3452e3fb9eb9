// The read threads' wait: it reports the descriptor that is ready, as poll does, and spins only
// within the busy-poll time after a ready wait, never while the descriptors stay idle.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frontend/descriptor_wait.h"

namespace {

using std::chrono::milliseconds;

// CPU time of the calling thread.
milliseconds thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return milliseconds(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        close(ends[0]);
        close(ends[1]);
    }
    void put() { EXPECT_EQ(write(ends[1], "x", 1), 1); }
    void take() {
        char c;
        EXPECT_EQ(read(ends[0], &c, 1), 1);
    }
};

// Waits while the descriptors stay idle until `stop` is written after `idle`; the CPU time the
// wait took.
milliseconds idle_wait(DescriptorWait& state, pollfd* waits, Pipe& stop, milliseconds idle) {
    std::thread stopper([&] {
        std::this_thread::sleep_for(idle);
        stop.put();
    });
    const milliseconds before = thread_cpu();
    const int ready = descriptor_wait(state, waits, 2);
    const milliseconds used = thread_cpu() - before;
    stopper.join();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(waits[0].revents, 0);
    EXPECT_NE(waits[1].revents & POLLIN, 0) << "the stop event ended the wait";
    stop.take();
    return used;
}

TEST(DescriptorWait, ReportsTheReadyDescriptorAndSpinsOnlyWithinTheBusyPollTimeAfterAFrame) {
    for (const auto busy : {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
        SCOPED_TRACE("busy-poll " + std::to_string(busy.count()) + " us");
        descriptor_wait_set_busy_poll(busy);
        Pipe frames, stop;
        pollfd waits[2] = {{frames.ends[0], POLLIN, 0}, {stop.ends[0], POLLIN, 0}};
        DescriptorWait state;
        EXPECT_LT(idle_wait(state, waits, stop, milliseconds(100)), milliseconds(30)) << "idle from the start";

        frames.put();
        ASSERT_EQ(descriptor_wait(state, waits, 2), 1);
        EXPECT_NE(waits[0].revents & POLLIN, 0) << "the frame";
        frames.take();
        // A frame that follows within the busy-poll time is taken as well.
        std::thread sender([&] { frames.put(); });
        ASSERT_EQ(descriptor_wait(state, waits, 2), 1);
        sender.join();
        EXPECT_NE(waits[0].revents & POLLIN, 0);
        frames.take();

        // After the frames, at most the busy-poll time is spent spinning, then the wait sleeps.
        EXPECT_LT(idle_wait(state, waits, stop, milliseconds(200)), milliseconds(20) + milliseconds(60));
    }
    descriptor_wait_set_busy_poll(std::chrono::microseconds(0));
}

}  // namespace
