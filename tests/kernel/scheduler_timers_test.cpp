// Scheduler passes and task timers over the board's own task table (recording bodies), ticked
// by calling the system tick handler directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/host_interface.h"
#include "drivers/startup.h"
#include "kernel/fatal.h"
#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using kernel_test::KernelFixture;
using kernel_test::trace;

using Scheduler = KernelFixture;

TEST_F(Scheduler, PassesVisitTheNodeStringsTasksInItsOrder) {
    EXPECT_EQ(letters_, 12) << "every letter of the entry counts, with or without a task";
    std::string listed;
    for (TaskDescriptor* task = task_list(); task->name != nullptr; ++task) listed += task->name[0];
    EXPECT_EQ(listed, "WAETamDdS") << "F, N and s have no task";
    for (char letter : listed) task_set_state(letter, TASK_READY);
    EXPECT_EQ(pass(), "WAETamDdS");
    EXPECT_EQ(pass(), "") << "ready tasks run once, then sleep";
}

TEST_F(Scheduler, StartDelaysAndTheWatchdogPeriodDecideWhoRunsWhen) {
    EXPECT_EQ(pass(), "W") << "the polling watchdog task runs before the first tick";
    EXPECT_EQ(find_task('D')->start_delay, 0) << "START_ON_DEMAND is cleared";
    std::vector<std::string> runs;
    for (int t = 1; t <= 40; ++t) runs.push_back(tick());
    EXPECT_EQ(tick_count(), 40u);
    for (int t = 1; t <= 40; ++t) {
        std::string expected = t == 1 ? "AEd" : t == 2 ? "Ta" : t % 4 == 0 ? "W" : "";
        EXPECT_EQ(runs[t - 1], expected) << "tick " << t;
    }
}

TEST_F(Scheduler, APollingTaskWithoutPeriodRunsInEveryPass) {
    task_set_state('m', TASK_POLLING);
    task_set_state('A', TASK_READY);
    EXPECT_EQ(pass(), "WAm");
    EXPECT_EQ(pass(), "m");
    EXPECT_EQ(pass(), "m");
}

// E wakes a task before it (A) and one after it (T).
void wake_neighbours(TaskDescriptor& self) {
    trace += self.name[0];
    send_interrupt_event('A', 1);
    send_interrupt_event('T', 1);
}

TEST_F(Scheduler, ATaskWokenInAPassRunsThereOnlyWhenItComesLater) {
    pass();
    find_task('E')->entry = wake_neighbours;
    task_set_state('E', TASK_READY);
    EXPECT_EQ(pass(), "ET");
    EXPECT_EQ(pass(), "A");
}

TEST_F(Scheduler, OnlyThisNodesEntryIsUsed) {
    start("\x02" "AE\0" "\x01" "WT\0");
    EXPECT_EQ(letters_, 2);
    EXPECT_EQ(find_task('A'), nullptr);
    EXPECT_EQ(find_task('T')->queue_handle, 1);
    EXPECT_EQ(tick(2), "W");
    EXPECT_EQ(tick(), "T");

    start("\x02" "WAE\0");
    EXPECT_EQ(letters_, 0);
    EXPECT_EQ(task_list(), nullptr);
    EXPECT_EQ(find_task('W'), nullptr);
    EXPECT_EQ(tick(2), "") << "no task ever runs";
    EXPECT_EQ(tick_count(), 1u);
    EXPECT_EQ(driver_table_size(), KESTREL_HAS_ETHERNET ? 1 : 0) << "the extra slots still exist";
}

const StartConfiguration another_configuration = {nullptr, nullptr, nullptr, nullptr, nullptr};

void ask_for_restart(TaskDescriptor& self) {
    trace += self.name[0];
    pending_restart = &another_configuration;
}

TEST_F(Scheduler, APassReturnsAPendingRestartAfterTheLastTask) {
    EXPECT_EQ(scheduler_pass(), nullptr);
    find_task('A')->entry = ask_for_restart;
    task_set_state('A', TASK_READY);
    task_set_state('S', TASK_READY);
    trace.clear();
    EXPECT_EQ(scheduler_pass(), &another_configuration);
    EXPECT_EQ(trace, "AS");
    start(firmware_node_string);
    EXPECT_EQ(pending_restart, nullptr) << "every start clears the request";
}

using Timers = KernelFixture;

TEST_F(Timers, TheSystemTickIsProgrammedAndAcknowledged) {
    EXPECT_EQ(chip().core.STRELOAD, 0x26259Fu);
    EXPECT_EQ(chip().core.STCTRL, 7u);
    EXPECT_EQ(chip().core.STCURRENT, 0x26259Fu);
    EXPECT_EQ(vector_table()[VECTOR_SYSTICK], &system_tick_handler);
    chip().core.INTCTRL = INTCTRL_PENDSTSET | INTCTRL_PENDSTCLR | 0x1;
    system_tick_handler();
    EXPECT_EQ(chip().core.INTCTRL & (INTCTRL_PENDSTSET | INTCTRL_PENDSTCLR), 0u);
    EXPECT_EQ(tick_count(), 1u);
    EXPECT_EQ(interrupt_lock_depth(), 0u);
}

TEST_F(Timers, AnEventTimerFiresOnceAndLeavesItsEvent) {
    tick(), tick();  // past the start-up wake-ups
    task_timer_start('S', 3, 7);
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(tick(), "W");
    EXPECT_EQ(tick(), "S") << "tick_count + 3";
    EXPECT_EQ(drain('S'), (std::vector<uint8_t>{0, 0, 'S', TIMER_EVENT, 7}));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(tick().find('S'), std::string::npos);
}

TEST_F(Timers, ADelayOfZeroFiresOnTheNextTick) {
    task_timer_start('D', 0, 5);
    EXPECT_EQ(tick(), "WAEDd");
    EXPECT_EQ(drain('D'), (std::vector<uint8_t>{0, 0, 'D', TIMER_EVENT, 5}));
}

TEST_F(Timers, EventZeroSetsAPeriodicWakeUpWithoutMessages) {
    tick(), tick();
    task_timer_start('D', 20, 0);  // at tick 2
    std::string runs;
    for (int t = 3; t <= 62; ++t) {
        if (tick().find('D') != std::string::npos) runs += std::to_string(t) + " ";
    }
    EXPECT_EQ(runs, "22 42 62 ");
    EXPECT_TRUE(drain('D').empty());
    EXPECT_EQ(find_task('D')->repeat_period, 20);

    // An event timer on a task with a period keeps firing with that period and event.
    task_timer_start('D', 5, 9);  // at tick 62
    runs.clear();
    for (int t = 63; t <= 87; ++t) {
        if (tick().find('D') != std::string::npos) runs += std::to_string(t) + " ";
    }
    EXPECT_EQ(runs, "67 87 ");
    EXPECT_EQ(drain('D'), (std::vector<uint8_t>{0, 0, 'D', TIMER_EVENT, 9, 0, 0, 'D', TIMER_EVENT, 9}));

    task_timer_start('D', 0, 0);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(tick().find('D'), std::string::npos);
    EXPECT_EQ(find_task('D')->repeat_period, 0);
}

TEST_F(Timers, AStoppedTaskIgnoresItsTimerButNotMessages) {
    task_timer_start('D', 2, 0);
    task_timer_stop('D');
    EXPECT_EQ(find_task('D')->state, TASK_STOPPED);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tick().find('D'), std::string::npos);
    send_interrupt_event('D', 3);
    EXPECT_EQ(pass(), "D");
    EXPECT_EQ(pass(), "");

    // Stopped by state alone, the periodic timer keeps counting but does not wake it.
    task_timer_start('D', 2, 0);
    EXPECT_EQ(find_task('D')->state, TASK_SLEEPING) << "the start clears the stopped bit";
    task_set_state('D', TASK_STOPPED);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tick().find('D'), std::string::npos);
    task_set_state('D', TASK_SLEEPING);
    EXPECT_EQ(tick() + tick(), "D");
}

TEST_F(Timers, ALaterFiringReplacesAnUndeliveredEvent) {
    task_timer_start('S', 1, 7);
    system_tick_handler();
    task_timer_start('S', 1, 8);
    system_tick_handler();
    EXPECT_EQ(pass(), "WAETadS");
    EXPECT_EQ(drain('S'), (std::vector<uint8_t>{0, 0, 'S', TIMER_EVENT, 8}));
}

TEST_F(Timers, AnEventThatFindsNoRoomIsLostWhole) {
    for (int i = 0; i < 7; ++i) send_interrupt_event('m', 1);  // 35 of 37 bytes
    task_timer_start('m', 1, 9);
    EXPECT_NE(tick().find('m'), std::string::npos);
    std::vector<uint8_t> bytes = drain('m');
    EXPECT_EQ(bytes.size(), 35u) << "no part of the timer event was written";
    EXPECT_EQ(bytes.back(), 1);

    task_timer_start('W', 1, 9);  // the watchdog task has no queue: the event is dropped
    EXPECT_EQ(tick(), "WTa");
}

TEST_F(Timers, UnknownLettersAndTasksWithoutTimerAreIgnored) {
    const TaskTableEntry table[] = {
        {"plain", kernel_test::record, 10, 0, 0, TASK_SLEEPING},
        {"timed", kernel_test::record, 10, 3, 0, TASK_SLEEPING},
        {nullptr, nullptr, 0, 0, 0, 0},
    };
    heap_init(default_heap_table, heap_static_area());
    start_tasks(table, "\x01" "pt\0", 0);
    task_timer_stop('p');
    task_timer_start('p', 1, 4);
    task_timer_stop('Z');
    task_timer_start('Z', 1, 4);
    EXPECT_EQ(find_task('p')->state, TASK_SLEEPING);
    EXPECT_EQ(timer_list()[0].task, find_task('t'));
    EXPECT_EQ(timer_list()[1].task, nullptr);
    EXPECT_EQ(tick() + tick() + tick() + tick(), "t");
}

TEST(InterruptLock, NestsAndMirrorsTheMaskFlag) {
    interrupt_lock();
    interrupt_lock();
    EXPECT_EQ(chip().interrupts_masked, 1u);
    interrupt_unlock();
    EXPECT_EQ(chip().interrupts_masked, 1u) << "still held once";
    EXPECT_EQ(interrupt_lock_depth(), 1u);
    interrupt_unlock();
    EXPECT_EQ(chip().interrupts_masked, 0u);
}

TEST(InterruptLockDeathTest, AnUnbalancedUnlockStopsTheFirmware) {
    interrupt_lock();
    interrupt_unlock();
    EXPECT_EXIT(interrupt_unlock(), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "kestrel: fatal firmware error: unbalanced interrupt_unlock");
}

// SplitMix64 from the default seed, checked against values computed outside the firmware; the
// 15-bit accessor is the top of the 32-bit one.
TEST(Random, StepsSplitMix64FromTheDefaultSeed) {
    set_random_seed_word(0);  // the host gave none
    random_seed_init();
    EXPECT_EQ(random_next32(), 0x5DFB6840u);
    EXPECT_EQ(random_next32(), 0x304B9810u);
    EXPECT_EQ(random_next(), 0x5064CCDBu >> 17);
    set_random_seed_word(RANDOM_DEFAULT_SEED);
    random_seed_init();
    EXPECT_EQ(random_next32(), 0x5DFB6840u) << "seed word 0 means the default seed";
}

// Whatever a protocol draws from the generator (DHCP transaction IDs, TCP keys and ports) must
// differ between units and starts: the seed word and the mixed-in MAC address both change the
// sequence, and an equal seed and MAC give an equal sequence (fast runs repeat).
TEST(Random, TheSeedWordAndTheMixedInBytesDecideTheSequence) {
    auto first_values = [](uint64_t seed, const uint8_t* mac) {
        set_random_seed_word(seed);
        random_seed_init();
        if (mac != nullptr) random_mix(mac, 6);
        std::vector<uint32_t> values;
        for (int i = 0; i < 4; ++i) values.push_back(random_next32());
        return values;
    };
    const uint8_t mac_a[6] = {0x00, 0x1A, 0xB6, 0x00, 0x00, 0x01};
    const uint8_t mac_b[6] = {0x00, 0x1A, 0xB6, 0x00, 0x00, 0x02};
    EXPECT_EQ(first_values(7, mac_a), first_values(7, mac_a));
    EXPECT_NE(first_values(7, mac_a), first_values(8, mac_a));
    EXPECT_NE(first_values(7, mac_a), first_values(7, mac_b));
    EXPECT_NE(first_values(7, nullptr), first_values(7, mac_a));
    set_random_seed_word(0);
}

// Good enough for what depends on it: every bit of 100,000 32-bit values set in about half of
// them, the first 20,000 without a repeat (a repeat among them is a 1 in 20 chance for a good
// generator, certain for one that cycles early), and the 15-bit values over their whole range.
TEST(Random, ValuesAreSpreadOverTheirRange) {
    set_random_seed_word(0);
    random_seed_init();
    constexpr int kCount = 100000;
    std::vector<uint32_t> values;
    int ones[32] = {};
    for (int i = 0; i < kCount; ++i) {
        const uint32_t v = random_next32();
        values.push_back(v);
        for (int bit = 0; bit < 32; ++bit) ones[bit] += (v >> bit) & 1;
    }
    values.resize(20000);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a repeated value";
    for (int bit = 0; bit < 32; ++bit) {
        EXPECT_GT(ones[bit], kCount / 2 - 1000) << "bit " << bit;
        EXPECT_LT(ones[bit], kCount / 2 + 1000) << "bit " << bit;
    }
    uint16_t highest = 0;
    for (int i = 0; i < 10000; ++i) {
        const uint16_t v = random_next();
        ASSERT_LT(v, 0x8000);
        highest = std::max(highest, v);
    }
    EXPECT_GT(highest, 0x7F00);
}

}  // namespace
