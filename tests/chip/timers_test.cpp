// System timer, watchdog, interrupt raising and power-on of the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip.h"
#include "tests/chip/chip_test_support.h"

namespace {

// Vector table entries are plain functions without arguments, so the routines can reach the test
// only through these globals. SetUp empties them for each test.
std::vector<int> systick_ticks;   // tick numbers in which the system timer routine ran
std::vector<int> watchdog_ticks;  // same for the watchdog routine
int current_tick = 0;

void on_systick() { systick_ticks.push_back(current_tick); }
void on_watchdog() { watchdog_ticks.push_back(current_tick); }

class ChipTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        chip_test::power_on();
        // Power-on clears the vector table and VTABLE, so both are set after it. Without a table
        // address in RAM no routine would be called.
        chip().core.VTABLE = SRAM_BASE;
        chip().sram_vectors[VECTOR_SYSTICK] = on_systick;
        chip().sram_vectors[VECTOR_WATCHDOG] = on_watchdog;
        systick_ticks.clear();
        watchdog_ticks.clear();
        current_tick = 0;
    }

    // The count goes up before the simulation runs, so a routine called inside the first tick
    // records 1. The result is 0, or SIM_WATCHDOG_RESET_RESULT when the watchdog resets the chip.
    uint32_t tick() {
        ++current_tick;
        return simulate_timers();
    }

    // The firmware's watchdog set-up, without the clearing write (WDTICR keeps its idle value).
    static void start_watchdog(uint32_t load) {
        // The watchdog counts only while it is clocked, out of reset and enabled in WDTCTL.
        // WDTVALUE is filled by hand because no clearing write follows to reload it from WDTLOAD.
        chip().sysctl.RCGC0 |= RCGC0_WDT;
        chip().sysctl.SRCR0 &= ~SRCR0_WDT;
        chip().watchdog.WDTLOAD = load;
        chip().watchdog.WDTVALUE = load;
        chip().watchdog.WDTCTL = WDTCTL_INTEN | WDTCTL_RESEN;
    }
};

// In stctrl, bit 0 enables the timer, bit 1 its interrupt and bit 2 selects the clock source, so 7
// is fully on and 5 counts without interrupting.
struct SysTickCase {
    const char* name;
    uint32_t stctrl;
    uint32_t reload;
    std::vector<int> expected_calls;  // in ticks 1..6
};

TEST_F(ChipTimers, SystemTimerRaisesItsInterruptAsProgrammed) {
    // One tick is 2,500,000 counts and a period is the reload value plus one, so 2499999 lasts one
    // tick and 4999999 two. The count starts at 0 and expires in tick 1, which puts the two-tick
    // calls in ticks 1, 3 and 5.
    const SysTickCase cases[] = {
        {"reload one tick: every tick", 7, 2499999, {1, 2, 3, 4, 5, 6}},
        {"reload two ticks: every second tick", 7, 4999999, {1, 3, 5}},
        {"CLK_SRC clear: never expires", 3, 2499999, {}},
        {"not enabled", 6, 2499999, {}},
        {"INTEN clear: expires without interrupt", 5, 2499999, {}},
    };
    for (const SysTickCase& c : cases) {
        // Each case needs a fresh chip and empty call lists, or calls from the case before would
        // be counted again.
        SetUp();
        chip().core.STCTRL = c.stctrl;
        chip().core.STRELOAD = c.reload;
        chip().core.STCURRENT = 0;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(tick(), 0u) << c.name;
        EXPECT_EQ(systick_ticks, c.expected_calls) << c.name;
    }
}

TEST_F(ChipTimers, SystemTimerWithoutClockSourceKeepsItsCount) {
    chip().core.STCTRL = STCTRL_ENABLE | STCTRL_INTEN;
    chip().core.STRELOAD = 2499999;
    // 1234 is far less than one tick's worth of counts, so a timer that ran at all would have
    // expired and reloaded in the first tick.
    chip().core.STCURRENT = 1234;
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(chip().core.STCURRENT, 1234u);
    EXPECT_EQ(chip().core.INTCTRL & INTCTRL_PENDSTSET, 0u);
}

TEST_F(ChipTimers, SystemTimerWithoutInterruptEnableReloadsButDoesNotPend) {
    chip().core.STCTRL = STCTRL_ENABLE | STCTRL_CLK_SRC;
    chip().core.STRELOAD = 2499999;
    tick();
    EXPECT_EQ(chip().core.STCURRENT, 2499999u);
    EXPECT_EQ(chip().core.INTCTRL & INTCTRL_PENDSTSET, 0u);
}

TEST_F(ChipTimers, MaskedExpiryPendsButCallsNoRoutine) {
    chip().core.STCTRL = 7;
    chip().core.STRELOAD = 2499999;
    chip().interrupts_masked = 1;
    tick();
    // Masking stops the call but not the pending bit, which is set at the moment of expiry.
    EXPECT_NE(chip().core.INTCTRL & INTCTRL_PENDSTSET, 0u);
    EXPECT_TRUE(systick_ticks.empty());

    chip().interrupts_masked = 0;
    // With a one-tick reload this tick expires by itself and accounts for the single entry. Had
    // the masked expiry been kept, the list would read 2, 2.
    tick();
    EXPECT_EQ(systick_ticks, std::vector<int>{2}) << "the masked expiry is not delivered later";
}

TEST_F(ChipTimers, InterruptsGoOnlyToAnInstalledRamVectorTable) {
    chip().core.STCTRL = 7;
    chip().core.STRELOAD = 2499999;
    // Both ways of having no routine are tried: a table address outside RAM, then a RAM table with
    // a null entry, which must not be called.
    chip().core.VTABLE = 0;  // table not in RAM
    tick();
    chip().core.VTABLE = SRAM_BASE;
    chip().sram_vectors[VECTOR_SYSTICK] = nullptr;  // empty entry
    tick();
    EXPECT_TRUE(systick_ticks.empty());
    // These are the numbers just outside the table on either side, and neither may index it. The
    // valid call that follows shows that raising an interrupt directly works without a tick.
    chip_raise_interrupt(-1);
    chip_raise_interrupt(VECTOR_COUNT);
    chip().sram_vectors[VECTOR_SYSTICK] = on_systick;
    chip_raise_interrupt(VECTOR_SYSTICK);
    EXPECT_EQ(systick_ticks.size(), 1u);
}

TEST_F(ChipTimers, UnclearedWatchdogInterruptsAfter15TicksAndResetsAfter30) {
    // 37,500,000 counts at 2,500,000 per tick take 15 ticks. The first timeout calls the routine
    // and reloads the counter; the second, at tick 30, returns the reset result.
    start_watchdog(37500000);
    for (int t = 1; t < 30; ++t) ASSERT_EQ(tick(), 0u) << "tick " << t;
    EXPECT_EQ(watchdog_ticks, std::vector<int>{15});
    EXPECT_EQ(tick(), SIM_WATCHDOG_RESET_RESULT);
}

TEST_F(ChipTimers, WatchdogRoutineRunsEvenWhileInterruptsAreMasked) {
    start_watchdog(37500000);
    // The system timer's routine is held back by this mask, but the watchdog's is not.
    chip().interrupts_masked = 1;
    for (int t = 1; t <= 15; ++t) tick();
    EXPECT_EQ(watchdog_ticks, std::vector<int>{15});
}

TEST_F(ChipTimers, RetriggeredWatchdogNeverExpires) {
    start_watchdog(37500000);
    for (int t = 1; t <= 100; ++t) {
        // Zero differs from WDTICR_IDLE, which is how the tick notices a clearing write. It
        // reloads the counter and puts the idle value back, so that the next write can be seen as
        // well. The tick that reloads does not count down, so WDTVALUE ends at the full load.
        chip().watchdog.WDTICR = 0;
        ASSERT_EQ(tick(), 0u);
        ASSERT_EQ(chip().watchdog.WDTICR, WDTICR_IDLE) << "tick " << t;
    }
    EXPECT_TRUE(watchdog_ticks.empty());
    EXPECT_EQ(chip().watchdog.WDTVALUE, 37500000u);
}

TEST_F(ChipTimers, RetriggerAfterFirstTimeoutStartsOver) {
    start_watchdog(37500000);
    for (int t = 1; t <= 19; ++t) tick();
    // Tick 20 only reloads, and counting resumes in tick 21. The next timeout is therefore at 20 +
    // 15 = 35 and counts as a first one again, which moves the reset to tick 50.
    chip().watchdog.WDTICR = 0;  // seen in tick 20: reload, second-timeout flag cleared
    for (int t = 20; t < 50; ++t) ASSERT_EQ(tick(), 0u) << "tick " << t;
    EXPECT_EQ(watchdog_ticks, (std::vector<int>{15, 35}));
    EXPECT_EQ(tick(), SIM_WATCHDOG_RESET_RESULT);
}

TEST_F(ChipTimers, WatchdogLoadBelowOneTickExpiresInTheFirstTickAfterReload) {
    // A load smaller than the 2,500,000 counts of a tick must not wrap below zero. It expires at
    // once, and again in the next tick, which is the second timeout.
    start_watchdog(1000000);
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(watchdog_ticks, std::vector<int>{1});
    EXPECT_EQ(tick(), SIM_WATCHDOG_RESET_RESULT);
}

TEST_F(ChipTimers, WatchdogLoadZeroExpiresInTheRetriggerTick) {
    start_watchdog(0);
    // A tick that reloads normally does not expire, but a load of zero leaves nothing to count, so
    // the timeout falls in that same tick.
    chip().watchdog.WDTICR = 0;
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(watchdog_ticks, std::vector<int>{1});
    EXPECT_EQ(tick(), SIM_WATCHDOG_RESET_RESULT);
}

TEST_F(ChipTimers, StoppedWatchdogDoesNotCount) {
    struct Case {
        const char* name;
        void (*stop)();
    };
    // Each case takes away one of the three conditions for counting and leaves the other two in
    // place.
    const Case cases[] = {
        {"WDTCTL bit 0 clear", [] { chip().watchdog.WDTCTL = WDTCTL_RESEN; }},
        {"RCGC0 bit 3 clear", [] { chip().sysctl.RCGC0 &= ~RCGC0_WDT; }},
        {"SRCR0 bit 3 set", [] { chip().sysctl.SRCR0 |= SRCR0_WDT; }},
    };
    for (const Case& c : cases) {
        SetUp();
        start_watchdog(37500000);
        c.stop();
        // Forty ticks are more than the 30 a running watchdog needs to reset, so a stop that
        // failed would show.
        for (int t = 1; t <= 40; ++t) ASSERT_EQ(tick(), 0u) << c.name;
        EXPECT_TRUE(watchdog_ticks.empty()) << c.name;
        EXPECT_EQ(chip().watchdog.WDTVALUE, 37500000u) << c.name;
    }
}

TEST(ChipPowerOn, SetsRegistersLatchesAndErasedFlash) {
    // Dirty state that power-on must replace.
    chip().sram_vectors[VECTOR_SYSTICK] = on_systick;
    chip().watchdog_second_timeout = true;
    chip().shadow_data.fill(0x33);
    chip().interrupts_masked = 1;
    chip().gpio[0].GPIODIR = 0xFF;

    uint32_t inputs[8];
    // The upper half of each word is junk that must be dropped: only the low byte may reach the
    // latch and the data register. Each port gets its own value, so swapped ports show up.
    for (int p = 0; p < 8; ++p) inputs[p] = 0xABCD0000u | static_cast<uint32_t>(0x10 + p);
    chip_power_on(inputs);
    const SimulatedChip& c = chip();

    for (int p = 0; p < board::kPortCount; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(c.port_latch[p], 0x10 + p);
        EXPECT_EQ(c.gpio[p].GPIODATA, static_cast<uint32_t>(0x10 + p));
        EXPECT_EQ(c.gpio[p].GPIODIR, 0u);
        EXPECT_EQ(c.gpio[p].GPIODR2R, 0xFFu);
        // The shadows start at 0 and not at the input levels, which is why the first scan after
        // power-on reports a change.
        EXPECT_EQ(c.shadow_data[p], 0);
        EXPECT_EQ(c.shadow_dir[p], 0);
        // The JTAG pins PB7 and PC0 to PC3 come up in their alternate function with pull-up and
        // digital enable; other pins start with these bits clear.
        const uint32_t jtag = p == 1 ? 0x80u : p == 2 ? 0x0Fu : 0u;
        EXPECT_EQ(c.gpio[p].GPIOAFSEL, jtag);
        EXPECT_EQ(c.gpio[p].GPIOPUR, jtag);
        EXPECT_EQ(c.gpio[p].GPIODEN, jtag);
    }
    EXPECT_EQ(c.sysctl.DID0, 0x10010000u);
    EXPECT_EQ(c.sysctl.DC0, 0x00FF007Fu);
    EXPECT_EQ(c.sysctl.DC1, 0x001133FFu);
    EXPECT_EQ(c.sysctl.RCC, 0x07802800u);
    EXPECT_EQ(c.sysctl.RCGC0, 0x40u);
    EXPECT_EQ(c.sysctl.RCGC2, 0u);
    EXPECT_EQ(c.sysctl.SRCR2, 0u);
    EXPECT_EQ(c.sysctl.USECRL, 0x31u);
    EXPECT_EQ(c.sysctl.FMPPE3, 0xFFFFFFFFu);
    EXPECT_NE(c.sysctl.RIS & RIS_PLLLRIS, 0u) << "the PLL reports its lock at once";
    EXPECT_EQ(c.watchdog.WDTLOAD, 0xFFFFFFFFu);
    EXPECT_EQ(c.watchdog.WDTVALUE, 0xFFFFFFFFu);
    EXPECT_EQ(c.watchdog.WDTCTL, 0u);
    EXPECT_EQ(c.watchdog.WDTICR, WDTICR_IDLE);
    EXPECT_EQ(c.core.CPUID, 0x411FC231u);
    EXPECT_EQ(c.core.STCTRL, 0u);
    EXPECT_EQ(c.core.VTABLE, 0u);
    EXPECT_EQ(c.interrupts_masked, 0u);
    EXPECT_FALSE(c.watchdog_second_timeout);
    EXPECT_EQ(c.sram_vectors[VECTOR_SYSTICK], nullptr);
#if KESTREL_HAS_ETHERNET
    EXPECT_EQ(c.mac.MACIM, 0x7Fu);
    EXPECT_EQ(c.mac.MACRCTL, 0x08u);
    EXPECT_EQ(c.mac.MACTHR, 0x3Fu);
    EXPECT_EQ(c.mac.MACMDV, 0x80u);
#endif
    // ASSERT stops at the first wrong byte, where EXPECT could print a failure for each byte of
    // the flash.
    for (uint32_t i = 0; i < FLASH_SIZE; ++i) ASSERT_EQ(c.flash[i], 0xFF) << "offset " << i;
}

}  // namespace
