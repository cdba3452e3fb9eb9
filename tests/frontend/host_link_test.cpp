// The host link's read thread on a descriptor of the test's own (one end of a socket pair that
// keeps frame boundaries), with the firmware started in this process: frames the reader takes
// reach the frame path, an oversized one is dropped, a stop ends an idle thread at once, and a
// descriptor that fails ends the thread with the failure handler called once; with a busy-poll
// time the thread takes frames without waiting, and spins only after frames.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/host/descriptor_wait.h"
#include "frontend/host/frame_path.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/host/host_link.h"
#include "tests/support/frames.h"

namespace {

using test::Bytes;

std::mutex recorded_mutex;
std::vector<Bytes> received;  // guarded by recorded_mutex

void record(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    if (direction != FrameDirection::received) return;
    std::lock_guard<std::mutex> hold(recorded_mutex);
    received.push_back(Bytes(frame, frame + length));
}

std::size_t received_count() {
    std::lock_guard<std::mutex> hold(recorded_mutex);
    return received.size();
}

// Waits up to two seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class HostLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_.start();
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(loop_.tick().ended);
        set_frame_record_hook(record);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends_), 0);
    }
    void TearDown() override {
        link_.stop();
        set_frame_record_hook(nullptr);
        for (int fd : ends_)
            if (fd >= 0) ::close(fd);
    }

    // A reader as the TAP's: every datagram waiting is one frame.
    HostLink::Reader reader() {
        return [this](short revents, std::string& error) {
            if (HostLink::on_read_thread()) on_thread_.store(true);
            link_.stop();  // on the read thread itself: returns at once
            if ((revents & (POLLERR | POLLHUP)) != 0) {
                error = "the peer went away";
                return HostLink::ReadResult::failed;
            }
            uint8_t frame[2048];
            bool taken = false;
            for (ssize_t n; (n = ::read(ends_[1], frame, sizeof frame)) > 0; taken = true)
                if (!link_.deliver(frame, static_cast<std::size_t>(n))) return HostLink::ReadResult::stopped;
            return taken ? HostLink::ReadResult::more : HostLink::ReadResult::empty;
        };
    }

    void put_frame(uint8_t last_byte) {
        const Bytes request = test::arp_request({0x02, 0, 0, 0, 0, last_byte}, {192, 168, 0, last_byte}, {192, 168, 0, 3});
        ASSERT_EQ(::write(ends_[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }

    FrontEndLoop loop_;
    HostLink link_;
    int ends_[2] = {-1, -1};
    std::atomic<bool> on_thread_{false};
    std::atomic<int> failures_{0};
    std::string failure_;  // written on the read thread before ended() says so
};

TEST_F(HostLinkTest, FramesTheReaderTakesReachTheFramePathAndAnOversizedOneIsDropped) {
    ASSERT_TRUE(link_.start(ends_[1], reader(), [this](const std::string&) { ++failures_; }));
    const Bytes request = test::arp_request({0x02, 0, 0, 0, 0, 0x10}, {192, 168, 0, 10}, {192, 168, 0, 3});
    const Bytes oversized(HOST_LINK_MAX_FRAME + 1, 0xAB);
    ASSERT_EQ(::write(ends_[0], oversized.data(), oversized.size()), static_cast<ssize_t>(oversized.size()));
    ASSERT_EQ(::write(ends_[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([] { return received_count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> hold(recorded_mutex);
        ASSERT_EQ(received.size(), 1u) << "the frame longer than " << HOST_LINK_MAX_FRAME << " bytes never arrives";
        EXPECT_EQ(received[0], request);
    }
    EXPECT_TRUE(on_thread_.load()) << "the reader runs on the read thread";
    EXPECT_TRUE(link_.started());
    EXPECT_FALSE(link_.ended());

    const auto before = std::chrono::steady_clock::now();
    link_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << "an idle thread stops at once";
    EXPECT_FALSE(link_.started());
    EXPECT_EQ(failures_.load(), 0);
}

TEST_F(HostLinkTest, ADescriptorThatFailsEndsTheThreadAfterTheFailureHandler) {
    ASSERT_TRUE(link_.start(ends_[1], reader(), [this](const std::string& error) {
        failure_ = error;
        ++failures_;
    }));
    ::close(ends_[0]);  // the other end goes away: the descriptor reports a hang-up
    ends_[0] = -1;
    ASSERT_TRUE(eventually([this] { return link_.ended(); }));
    EXPECT_EQ(failures_.load(), 1);
    EXPECT_EQ(failure_, "the peer went away");
    EXPECT_TRUE(link_.started()) << "ended by itself, not yet stopped";
    link_.stop();
    EXPECT_FALSE(link_.started());

    // A new start runs a fresh thread on another descriptor.
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, again), 0);
    ::close(ends_[1]);
    ends_[0] = again[0];
    ends_[1] = again[1];
    ASSERT_TRUE(link_.start(ends_[1], reader(), [this](const std::string&) { ++failures_; }));
    EXPECT_FALSE(link_.ended());
    const Bytes request = test::arp_request({0x02, 0, 0, 0, 0, 0x11}, {192, 168, 0, 11}, {192, 168, 0, 3});
    ASSERT_EQ(::write(ends_[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(eventually([] { return received_count() >= 1; }));
}

// CPU time of the calling thread.
std::chrono::milliseconds thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// With a busy-poll time, a frame that follows another within it is taken by a try without a wait
// (revents 0); the read thread spins only within that time after frames, never while idle.
TEST_F(HostLinkTest, BusyPollTakesTheNextFrameWithoutAWaitAndSpinsOnlyWithinItsTimeAfterFrames) {
    for (const auto busy : {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
        SCOPED_TRACE("busy-poll " + std::to_string(busy.count()) + " us");
        descriptor_wait_set_busy_poll(busy);
        struct Taken {
            bool without_wait;
            std::chrono::milliseconds cpu;  // the read thread's CPU time when the frame was read
        };
        std::mutex taken_mutex;
        std::vector<Taken> taken;
        ASSERT_TRUE(link_.start(
            ends_[1],
            [&](short revents, std::string&) {
                uint8_t frame[2048];
                const ssize_t n = ::read(ends_[1], frame, sizeof frame);
                if (n <= 0) return HostLink::ReadResult::empty;
                {
                    std::lock_guard<std::mutex> hold(taken_mutex);
                    taken.push_back({revents == 0, thread_cpu()});
                }
                return link_.deliver(frame, static_cast<std::size_t>(n)) ? HostLink::ReadResult::more
                                                                         : HostLink::ReadResult::stopped;
            },
            [](const std::string&) {}));
        const auto count = [&] {
            std::lock_guard<std::mutex> hold(taken_mutex);
            return taken.size();
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idle from the start
        put_frame(0x20);
        ASSERT_TRUE(eventually([&] { return count() == 1; }));
        put_frame(0x21);  // at once: within the busy-poll time
        ASSERT_TRUE(eventually([&] { return count() == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idle after the frames
        put_frame(0x22);
        ASSERT_TRUE(eventually([&] { return count() == 3; }));
        link_.stop();

        std::lock_guard<std::mutex> hold(taken_mutex);
        EXPECT_LT(taken[0].cpu, std::chrono::milliseconds(30)) << "no spinning before the first frame";
        EXPECT_EQ(taken[0].without_wait, false);
        EXPECT_EQ(taken[1].without_wait, busy.count() != 0) << "the second frame came within the busy-poll time";
        EXPECT_EQ(taken[2].without_wait, false) << "after the busy-poll time the thread waits";
        EXPECT_LT(taken[2].cpu - taken[1].cpu, std::chrono::milliseconds(20) + std::chrono::milliseconds(60))
            << "at most the busy-poll time spent spinning, then the thread sleeps";
    }
    descriptor_wait_set_busy_poll(std::chrono::microseconds(0));
}

// A source as a user-mode network stack is: it names its descriptors and its timer's timeout
// before every wait, and its take runs after each wait, the timeouts too.
TEST_F(HostLinkTest, ASourceNamesItsDescriptorsAndTimeoutBeforeEveryWaitAndItsTimerRuns) {
    std::atomic<int> fills{0};
    std::atomic<int> timeouts{0};  // takes after a wait that nothing ended: the timer's runs
    std::atomic<bool> second_end{false};  // from now on the source waits on a second descriptor too
    int more[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, more), 0);
    HostLink::Source source;
    source.fill = [&](pollfd* waits, int room, int& timeout_ms) {
        ++fills;
        timeout_ms = 10;
        waits[0] = pollfd{ends_[1], POLLIN, 0};
        if (!second_end.load() || room < 2) return 1;
        waits[1] = pollfd{more[1], POLLIN, 0};
        return 2;
    };
    source.take = [&](const pollfd* waits, int count, std::string&) {
        bool ready = false;
        for (int i = 0; i < count; ++i) ready = ready || waits[i].revents != 0;
        if (!ready) ++timeouts;
        bool taken = false;
        uint8_t frame[2048];
        for (int i = 0; i < count; ++i) {
            for (ssize_t n; (waits[i].revents & POLLIN) != 0 && (n = ::read(waits[i].fd, frame, sizeof frame)) > 0;
                 taken = true)
                if (!link_.deliver(frame, static_cast<std::size_t>(n))) return HostLink::ReadResult::stopped;
        }
        return taken ? HostLink::ReadResult::more : HostLink::ReadResult::empty;
    };
    ASSERT_TRUE(link_.start(std::move(source), [this](const std::string&) { ++failures_; }));
    EXPECT_TRUE(eventually([&] { return timeouts.load() >= 5; })) << "the timeout ends waits with no traffic";
    put_frame(0x30);
    ASSERT_TRUE(eventually([] { return received_count() >= 1; }));

    second_end.store(true);  // taken at the next fill, which the next timeout brings
    const Bytes request = test::arp_request({0x02, 0, 0, 0, 0, 0x31}, {192, 168, 0, 31}, {192, 168, 0, 3});
    const int fills_before = fills.load();
    ASSERT_TRUE(eventually([&] { return fills.load() > fills_before; }));
    ASSERT_EQ(::write(more[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([] { return received_count() >= 2; })) << "the descriptor named at a later fill is waited on";
    {
        std::lock_guard<std::mutex> hold(recorded_mutex);
        EXPECT_EQ(received[1], request);
    }
    EXPECT_GE(fills.load(), timeouts.load()) << "a fill before every wait";
    link_.stop();
    EXPECT_EQ(failures_.load(), 0);
    ::close(more[0]);
    ::close(more[1]);
}

}  // namespace
