// The simulation entry driving the whole firmware: start, the tick and its pass budget, the
// watchdog's reset, reception before and after start, restart and the flash save per tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boards/board.h"
#include "chip/chip.h"
#include "chip/flash.h"
#include "chip/host_interface.h"
#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"
#include "tests/support/device.h"

namespace {

int32_t call(uint32_t op, SimArgs& args) { return simulation_entry(op, args); }

int32_t call(uint32_t op) {
    SimArgs args;
    return simulation_entry(op, args);
}

// Offers a broadcast ARP-sized frame; returns the entry's result, the controller's answer in
// `answer` (left as it was when nothing was offered).
int32_t offer_frame(int32_t& answer) {
    std::array<uint8_t, 60> frame{};
    std::memset(frame.data(), 0xFF, 6);
    frame[12] = 0x08, frame[13] = 0x06;
    uint16_t length = frame.size();
    SimArgs args{&length, frame.data(), answer};
    int32_t result = simulation_entry(SIM_ETHERNET_RX, args);
    answer = args.result;
    return result;
}

// A polling body that counts the passes it sees, in place of a task nothing else wakes.
int passes_seen = 0;
void count_passes(TaskDescriptor&) { ++passes_seen; }

void watch_passes() {
    TaskDescriptor* task = find_task(KESTREL_HAS_ETHERNET ? 'S' : 'm');
    task->entry = count_passes;
    task->state = TASK_POLLING;
    passes_seen = 0;
}

TEST(SimEntry, BeforeStartOnlyTheIgnoredOperationsAnswer) {
    for (uint32_t op : {7u, 10u, 11u, 49u, 53u, 80u, 1000u}) EXPECT_EQ(call(op), 0) << "op " << op;
    int32_t answer = 12345;
    EXPECT_EQ(offer_frame(answer), 0);
    EXPECT_EQ(answer, 12345) << "a frame before SIM_START is dropped without an answer";
    EXPECT_EQ(call(SIM_RESTART), 0) << "no restart was requested";
    EXPECT_FALSE(kernel_started());
    EXPECT_EQ(task_list(), nullptr);
}

TEST(SimEntry, StartBuildsTheTasksWithoutRunningOne) {
    test::Device device;
    std::string title = device.start();
    EXPECT_NE(title.find(board::kBoardName), std::string::npos) << title;
    EXPECT_TRUE(kernel_started());
    EXPECT_FALSE(kernel_busy());
    ASSERT_NE(find_task('W'), nullptr);
    EXPECT_EQ(find_task('W')->state, TASK_POLLING) << "the watchdog task has not run yet";
    EXPECT_EQ(tick_count(), 0u);
    EXPECT_EQ(find_task('E')->queue_handle, 2);
    EXPECT_EQ(driver_table_size(), 9) << "eight task queues and the Ethernet interface";
    EXPECT_EQ(heap_size(), HEAP_AREA_SIZE);
}

TEST(SimEntry, IgnoredOperationsChangeNothingOnceStarted) {
    test::Device device;
    device.start();
    device.run(3);
    auto before = std::make_unique<SimulatedChip>(chip());
    uint32_t ticks = tick_count();
    for (uint32_t op : {7u, 10u, 11u, 49u, 53u, 80u}) EXPECT_EQ(call(op), 0) << "op " << op;
    EXPECT_EQ(std::memcmp(before.get(), &chip(), sizeof(SimulatedChip)), 0);
    EXPECT_EQ(tick_count(), ticks);
}

TEST(SimEntry, TheWatchdogTaskRetriggersInTheFirstTickAndEveryFourth) {
    test::Device device;
    device.start();
    const uint32_t led = 1u << board::kStatusLedBit;
    uint32_t level = chip().gpio[board::kStatusLedPort].GPIODATA & led;
    std::string retriggered, toggled;
    for (int t = 1; t <= 24; ++t) {
        device.tick();
        // The model puts 0x55555555 back in the tick after it has seen the clearing 0.
        if (chip().watchdog.WDTICR == 0) retriggered += std::to_string(t) + " ";
        uint32_t now = chip().gpio[board::kStatusLedPort].GPIODATA & led;
        if (now != level) toggled += std::to_string(t) + " ";
        level = now;
    }
    EXPECT_EQ(retriggered, "1 4 8 12 16 20 24 ");
    // The toggle of tick 1 is merged away at the end of that tick: the LED pin is still an
    // input until the application sets its ports up in tick 2.
    EXPECT_EQ(toggled, "4 8 12 16 20 24 ");
}

TEST(SimEntry, EachTickRunsTenPassesAndEachFrameFive) {
    test::Device device;
    device.start();
    device.tick();
    watch_passes();
    device.tick();
    EXPECT_EQ(passes_seen, 10);
    passes_seen = 0;
    int32_t answer = 12345;
    EXPECT_EQ(offer_frame(answer), 0);
    EXPECT_TRUE(answer == 0 || answer == 1) << "the controller's answer is stored: " << answer;
    EXPECT_EQ(passes_seen, 5);

    // While the capture bridge is handing a frame to the host, passes are skipped.
    passes_seen = 0;
    set_host_transmit_busy(true);
    device.tick();
    set_host_transmit_busy(false);
    EXPECT_EQ(passes_seen, 0);
    EXPECT_FALSE(kernel_busy());
}

TEST(SimEntry, AWatchdogThatIsNoLongerClearedResetsTheDevice) {
    test::Device device;
    device.start();
    device.run(5);  // the watchdog task last ran in tick 4; tick 5 saw its clear
    task_timer_stop('W');
    task_set_state('W', TASK_STOPPED);
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0xA5);
    SimArgs args{buffer.data(), nullptr, 0};
    int first_expiry = 0;
    int32_t result = 0;
    int t = 5;
    while (result == 0 || result == 1) {
        ASSERT_LT(t, 100) << "no watchdog reset";
        std::fill(buffer.begin(), buffer.end(), 0xA5);
        result = call(SIM_TICK, args);
        ++t;
        if (first_expiry == 0 && chip().watchdog_second_timeout) first_expiry = t;
    }
    EXPECT_EQ(result, static_cast<int32_t>(0x80000003u));
    EXPECT_EQ(first_expiry, 5 + 15) << "the watchdog interrupt comes 15 ticks after the clear";
    EXPECT_EQ(t, 5 + 30);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), static_cast<long>(buffer.size()))
        << "the reset tick does not touch the front-end buffer";
    EXPECT_TRUE(kernel_busy());
}

TEST(SimEntry, ARunningWatchdogTaskKeepsTheDeviceAlive) {
    test::Device device;
    device.start();
    for (int t = 1; t <= 200; ++t) {
        ASSERT_NE(device.tick().result, SIM_WATCHDOG_RESET) << "tick " << t;
        ASSERT_FALSE(chip().watchdog_second_timeout) << "tick " << t;
    }
}

// Another thread's call waits while the lock is held, as the capture thread's frames wait for
// a tick; and a body running inside a call finds the lock taken.
std::atomic<int> lock_free_during_pass{-1};
void probe_lock(TaskDescriptor&) {
    std::thread probe([] {
        bool taken = simulation_lock().try_lock();
        if (taken) simulation_lock().unlock();
        lock_free_during_pass = taken ? 1 : 0;
    });
    probe.join();
}

TEST(SimEntry, EveryCallHoldsTheProcessWideLock) {
    test::Device device;
    device.start();
    device.tick();
    find_task('m')->entry = probe_lock;
    task_set_state('m', TASK_READY);
    device.tick();
    EXPECT_EQ(lock_free_during_pass.load(), 0) << "a pass ran without the entry's lock";

    std::atomic<bool> returned{false};
    simulation_lock().lock();
    std::thread other([&] {
        int32_t answer = 0;
        offer_frame(answer);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "the call did not wait for the lock";
    simulation_lock().unlock();
    other.join();
    EXPECT_TRUE(returned.load());
}

// A restart configuration of the test's own: one task in a heap that a source supplies.
alignas(16) uint8_t restart_heap[2000];
uint32_t source_argument = 0xFFFFFFFF;
uint8_t* restart_heap_source(uint32_t argument) {
    source_argument = argument;
    return restart_heap;
}
std::string restart_trace;
void restarted_task(TaskDescriptor& self) { restart_trace += self.name[0]; }
const TaskTableEntry restart_tasks[] = {
    {"Xtest", restarted_task, 10, 1, 0, TASK_SLEEPING},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const HeapConfigEntry restart_heap_table[] = {{1, 1500}, {0, 0}};
const StartConfiguration restart_configuration = {restart_heap_source, restart_heap_table, restart_tasks,
                                                  "\x01" "X\0", nullptr};
void request_restart(TaskDescriptor&) { pending_restart = &restart_configuration; }

TEST(SimEntry, ARequestedRestartRebuildsTheKernelFromItsConfiguration) {
    test::Device device;
    device.start();
    device.tick();
    find_task('m')->entry = request_restart;
    task_set_state('m', TASK_READY);
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0xA5);
    SimArgs args{buffer.data(), nullptr, 0};
    EXPECT_EQ(call(SIM_TICK, args), SIM_RESTART_REQUESTED);
    EXPECT_TRUE(kernel_busy()) << "busy until the next tick";
    EXPECT_EQ(buffer[0], 0xA5) << "no report after a restart request";

    EXPECT_EQ(call(SIM_RESTART), 0);
    EXPECT_EQ(source_argument, 0u);
    EXPECT_EQ(heap_size(), 1500);
    ASSERT_NE(task_list(), nullptr);
    EXPECT_STREQ(task_list()[0].name, "Xtest");
    EXPECT_EQ(task_list()[1].name, nullptr);
    EXPECT_EQ(pending_restart, nullptr);
    EXPECT_EQ(tick_count(), 0u);
    EXPECT_EQ(restart_trace, "") << "a restart runs no pass";
    EXPECT_NE(device.tick().result, SIM_RESTART_REQUESTED);
    EXPECT_EQ(restart_trace, "X");
    EXPECT_FALSE(kernel_busy());
}

// Programs one flash word from inside a task, as the flash driver does.
void program_flash(TaskDescriptor&) { flash_program_word(FLASH_WINDOW_START, 0x12345678); }

TEST(SimEntry, FlashWrittenInATickReachesTheHostFileInThatTick) {
    test::Device device;
    device.start();
    device.tick();
    std::remove(FLASH_HOST_FILE);
    find_task('m')->entry = program_flash;
    task_set_state('m', TASK_READY);
    device.tick();
    std::ifstream file(FLASH_HOST_FILE, std::ios::binary);
    ASSERT_TRUE(file.good()) << "the host file was not written";
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), FLASH_WINDOW_SIZE);
    EXPECT_EQ(image[0], 0x78);
    EXPECT_EQ(image[3], 0x12);
}

}  // namespace
