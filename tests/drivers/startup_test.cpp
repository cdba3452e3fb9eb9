// Hardware start-up: the registers it leaves behind, the vector table, interrupt installation.
#include <gtest/gtest.h>

#include <set>

#include "boards/board.h"
#include "chip/chip.h"
#include "chip/host_interface.h"
#include "drivers/startup.h"

namespace {

// Checks the registers and the vector table that hardware_start leaves in the simulated chip, and
// what install_interrupt and force_watchdog_reset change on top of that. Each test calls
// hardware_start first, which powers the chip on anew and so drops vectors, enable bits and
// priorities from earlier tests. The random seed word is the exception: it outlives a power-on, so
// the test that sets it puts it back to 0. The two empty handlers serve only as distinct addresses
// to look for in the table.
void handler_a() {}
void handler_b() {}

TEST(HardwareStart, PowersOnWithEveryInputHigh) {
    // Zeroed beforehand, so the 0xFF found afterwards must come from the start-up.
    chip().port_latch.fill(0);
    hardware_start();
    for (int p = 0; p < board::kPortCount; ++p) {
        EXPECT_EQ(chip().port_latch[p], 0xFF) << "port " << p;
        EXPECT_EQ(chip().gpio[p].GPIODATA & 0xFF, 0xFFu) << "port " << p;
    }
}

TEST(HardwareStart, InstallsDistinctSystemHandlersAndOneSharedPeripheralHandler) {
    hardware_start();
    // The table lies in RAM, which lets install_interrupt replace entries at run time.
    EXPECT_EQ(chip().core.VTABLE, SRAM_BASE);
    InterruptHandler* table = vector_table();
    EXPECT_EQ(table, chip().sram_vectors.data());

    // A set drops equal pointers, so a size of 8 proves that no two of these vectors share a
    // handler.
    std::set<InterruptHandler> system;
    for (int vector : {2, 3, 4, 5, 6, 11, 12, 14}) {
        ASSERT_NE(table[vector], nullptr) << "vector " << vector;
        system.insert(table[vector]);
    }
    EXPECT_EQ(system.size(), 8u) << "the eight system exceptions have eight different handlers";

    const InterruptHandler shared = table[16];
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(system.count(shared), 0u) << "the peripheral handler is a ninth one";
    for (int vector = 16; vector < VECTOR_COUNT; ++vector) EXPECT_EQ(table[vector], shared) << "vector " << vector;
    // On a Cortex-M3, entries 0 and 1 belong to the initial stack pointer and reset, 7 to 10 and
    // 13 are reserved, and 15 is SysTick, which gets no handler here.
    for (int vector : {0, 1, 7, 8, 9, 10, 13, 15}) EXPECT_EQ(table[vector], nullptr) << "vector " << vector;
    for (int vector : {2, 3, 4, 5, 6, 11, 12, 14, 16}) table[vector]();  // each returns at once
}

TEST(HardwareStart, LeavesWatchdogClockAndFlashTimingSet) {
    hardware_start();
    const SimulatedChip& c = chip();
    EXPECT_EQ(c.watchdog.WDTLOAD, 37500000u);
    EXPECT_EQ(c.watchdog.WDTVALUE, 37500000u);
    EXPECT_EQ(c.watchdog.WDTCTL, 3u);
    EXPECT_EQ(c.watchdog.WDTTEST, 0x100u);
    EXPECT_EQ(c.watchdog.WDTICR, 0u) << "cleared once after the start";
    EXPECT_NE(c.watchdog.WDTLOCK, WDT_UNLOCK_VALUE) << "locked again";
    // The watchdog needs its clock on and its reset released before its registers can be used.
    EXPECT_NE(c.sysctl.RCGC0 & RCGC0_WDT, 0u);
    EXPECT_EQ(c.sysctl.SRCR0 & SRCR0_WDT, 0u);
    EXPECT_EQ(c.sysctl.USECRL, 49u);

    const uint32_t rcc = c.sysctl.RCC;
    EXPECT_NE(rcc & (1u << 22), 0u) << "system divider in use";
    EXPECT_EQ(rcc & (1u << 11), 0u) << "PLL not bypassed";
    EXPECT_EQ(rcc & (1u << 13), 0u) << "PLL powered";
    // The field holds the divisor minus one, so 3 stands for 4.
    EXPECT_EQ((rcc >> 23) & 0xF, 3u) << "divide by 4";
    EXPECT_EQ((rcc >> 6) & 0xF, 0xEu) << "8 MHz crystal";
    EXPECT_EQ((rcc >> 4) & 0x3, 0u) << "main oscillator";
    // The PLL must report lock before the system clock is switched over to it.
    EXPECT_NE(c.sysctl.RIS & RIS_PLLLRIS, 0u);
}

TEST(HardwareStart, ClocksTheStatusLedPortOnly) {
    hardware_start();
    const uint32_t led = GPIO_PORT_BIT(board::kStatusLedPort);
    // Compared for equality rather than by bit, so a clock enabled for any other port fails the
    // test.
    EXPECT_EQ(chip().sysctl.RCGC2, led) << "port F (port G on the LM3S1968)";
    EXPECT_EQ(chip().sysctl.SRCR2 & led, 0u);
    EXPECT_EQ(board::kStatusLedPort, board::kHasEthernet ? board::kPortF : board::kPortG);
}

TEST(HardwareStart, TheRandomSeedWordIsTheHostsAndSurvivesPowerOn) {
    hardware_start();
    ASSERT_NE(random_seed_location(), nullptr);
    EXPECT_EQ(*random_seed_location(), 0u) << "none set";
    set_random_seed_word(0x0123456789ABCDEFull);
    hardware_start();
    EXPECT_EQ(*random_seed_location(), 0x0123456789ABCDEFull);
    set_random_seed_word(0);
}

TEST(InstallInterrupt, SetsVectorEnableBitAndPriorityByte) {
    // The first three fields are the arguments; the others are the expected enable registers, the
    // one priority word that changes and its value.
    struct Case {
        uint8_t number, priority;
        InterruptHandler handler;
        uint32_t en0, en1;
        int pri_word;
        uint32_t pri_value;
    };
    // Interrupt 42 is bit 42 - 32 = 10 of EN1, or 0x400. Each priority word holds four interrupts,
    // so 42 / 4 gives word 10 and the remainder 2 selects the byte at shift 16.
    const Case cases[] = {
        {42, 5, handler_a, 0, 0x400, 10, 5u << 16},  // the Ethernet controller
        {3, 0xE0, handler_b, 0x8, 0, 0, 0xE0u << 24},
        {32, 1, handler_a, 0, 0x1, 8, 1},
        {43, 0x20, handler_b, 0, 0x800, 10, 0x20u << 24},
    };
    for (const Case& k : cases) {
        hardware_start();
        install_interrupt(k.number, k.priority, k.handler);
        const SimulatedChip& c = chip();
        // Peripheral interrupts follow the 16 system entries, so interrupt 42 uses vector 58.
        EXPECT_EQ(vector_table()[16 + k.number], k.handler) << "interrupt " << int(k.number);
        EXPECT_EQ(c.core.EN0, k.en0) << "interrupt " << int(k.number);
        EXPECT_EQ(c.core.EN1, k.en1) << "interrupt " << int(k.number);
        for (int w = 0; w < 16; ++w)
            EXPECT_EQ(c.core.PRI[w], w == k.pri_word ? k.pri_value : 0u) << "interrupt " << int(k.number) << " word " << w;
    }
}

TEST(InstallInterrupt, KeepsEarlierEnablesAndPriorities) {
    hardware_start();
    install_interrupt(40, 7, handler_a);
    install_interrupt(42, 5, handler_b);
    // Bits 8 and 10 together: 0x100 | 0x400. Both interrupts also share priority word 10, in bytes
    // 0 and 2.
    EXPECT_EQ(chip().core.EN1, 0x500u);
    EXPECT_EQ(chip().core.PRI[10], (5u << 16) | 7u);
    install_interrupt(42, 2, handler_b);
    // ORing 2 into the old 5 would give 7, so the byte has to be cleared before the new priority
    // goes in.
    EXPECT_EQ(chip().core.PRI[10], (2u << 16) | 7u) << "the byte is replaced, not ORed";
}

TEST(InstallInterrupt, NumberWithoutVectorChangesNothing) {
    hardware_start();
    const auto vectors = chip().sram_vectors;
    // 44 is the first number without a vector: 16 + 44 = 60 would lie just past the table. The
    // check must also come before the enable and priority writes.
    for (uint8_t n : {44, 45, 200, 255}) {
        install_interrupt(n, 5, handler_a);
        EXPECT_EQ(chip().sram_vectors, vectors) << "interrupt " << int(n);
        EXPECT_EQ(chip().core.EN0 | chip().core.EN1, 0u);
        for (uint32_t w : chip().core.PRI) EXPECT_EQ(w, 0u);
    }
}

TEST(ForceWatchdogReset, ReloadsWithZeroAndLeavesRegistersUnlocked) {
    hardware_start();
    // Switched off on purpose, to show that the forced reset turns the watchdog clock on itself
    // and does not rely on the start-up.
    chip().sysctl.RCGC0 &= ~RCGC0_WDT;
    force_watchdog_reset();
    const SimulatedChip& c = chip();
    EXPECT_NE(c.sysctl.RCGC0 & RCGC0_WDT, 0u);
    EXPECT_EQ(c.watchdog.WDTLOAD, 0u);
    EXPECT_EQ(c.watchdog.WDTCTL, 3u);
    // Unlike after hardware_start, the registers stay unlocked here.
    EXPECT_EQ(c.watchdog.WDTLOCK, WDT_UNLOCK_VALUE);
}

}  // namespace
