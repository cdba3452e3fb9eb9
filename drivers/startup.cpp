// Hardware start-up: clock, vector table, status-LED port, watchdog and flash timing, written
// register by register as on the board. See startup.h.
#include "drivers/startup.h"

#include "boards/board.h"
#include "chip/registers.h"

namespace {

// RCC fields rewritten by configure_clock.
constexpr uint32_t RCC_CLEAR_DIV_XTAL_OSC = 0xF87FFC0F;  // clears SYSDIV 26:23, XTAL 9:6, OSCSRC 5:4
constexpr uint32_t RCC_SYSDIV4_XTAL8MHZ_MAIN = 0x01800380;  // SYSDIV 3 (/4), XTAL 0xE (8 MHz), main osc.
constexpr uint32_t USECRL_50MHZ = 49;  // 50 core cycles per microsecond, minus 1
// The PLL locks within microseconds on the chip; the wait gives up after this many reads.
constexpr int PLL_LOCK_POLLS = 1000;

constexpr int PERIPHERAL_VECTOR_FIRST = 16;
constexpr int PERIPHERAL_INTERRUPTS = VECTOR_COUNT - PERIPHERAL_VECTOR_FIRST;  // 44

// Default handlers: one per system exception, so a debugger can tell which one fired, and one
// shared by every peripheral interrupt. Each returns at once.
void default_nmi_handler() {}
void default_hard_fault_handler() {}
void default_memory_fault_handler() {}
void default_bus_fault_handler() {}
void default_usage_fault_handler() {}
void default_svcall_handler() {}
void default_debug_monitor_handler() {}
void default_pendsv_handler() {}
void default_peripheral_handler() {}

struct SystemHandlerEntry {
    int vector;
    InterruptHandler handler;
};
constexpr SystemHandlerEntry kSystemHandlers[] = {
    {2, default_nmi_handler},           {3, default_hard_fault_handler},
    {4, default_memory_fault_handler},  {5, default_bus_fault_handler},
    {6, default_usage_fault_handler},   {11, default_svcall_handler},
    {12, default_debug_monitor_handler}, {14, default_pendsv_handler},
};
static_assert(sizeof(kSystemHandlers) / sizeof(kSystemHandlers[0]) == 8);

}  // namespace

void configure_clock() {
    SystemControl& sysctl = chip().sysctl;
    sysctl.RCC &= ~RCC_USESYSDIV;
    sysctl.RCC |= RCC_BYPASS;
    sysctl.RCC &= RCC_CLEAR_DIV_XTAL_OSC;
    sysctl.RCC |= RCC_SYSDIV4_XTAL8MHZ_MAIN;
    sysctl.RCC &= ~RCC_PWRDN;
    sysctl.RCC |= RCC_USESYSDIV;
    // Registers have no side effects in the model, so the PLL's lock report, which the chip
    // raises by itself, is set here: the simulated chip reports the lock at once.
    sysctl.RIS |= RIS_PLLLRIS;
    for (int poll = 0; poll < PLL_LOCK_POLLS && (sysctl.RIS & RIS_PLLLRIS) == 0; ++poll) {
    }
    sysctl.RCC &= ~RCC_BYPASS;  // the core now runs from the PLL divided by 4: 50 MHz
}

void install_default_vectors() {
    chip().core.VTABLE = SRAM_BASE;
    InterruptHandler* table = vector_table();
    for (const SystemHandlerEntry& entry : kSystemHandlers) table[entry.vector] = entry.handler;
    for (int vector = PERIPHERAL_VECTOR_FIRST; vector < VECTOR_COUNT; ++vector)
        table[vector] = default_peripheral_handler;
}

void hardware_start(void (*early_hook)()) {
    // 1. The random-seed word is the chip model's (random_seed_location).
    // 2. Power on with every input pin of the eight ports high.
    const uint32_t all_inputs_high[8] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                         0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    chip_power_on(all_inputs_high);

    // 3. Clock and vectors.
    configure_clock();
    install_default_vectors();

    SimulatedChip& c = chip();
    // 4. The status-LED port: clock on, out of reset.
    c.sysctl.RCGC2 |= GPIO_PORT_BIT(board::kStatusLedPort);
    c.sysctl.SRCR2 &= ~GPIO_PORT_BIT(board::kStatusLedPort);

    // 5. The watchdog: reset on its second expiry, 15 ticks per period.
    c.sysctl.RCGC0 |= RCGC0_WDT;
    c.sysctl.SRCR0 &= ~SRCR0_WDT;
    c.watchdog.WDTLOCK = WDT_UNLOCK_VALUE;
    c.watchdog.WDTTEST = WDTTEST_STALL;
    c.watchdog.WDTLOAD = WATCHDOG_LOAD_VALUE;
    c.watchdog.WDTCTL = WDTCTL_RESEN;
    c.watchdog.WDTCTL = WDTCTL_RESEN | WDTCTL_INTEN;  // starts the counter
    c.watchdog.WDTICR = 0;
    c.watchdog.WDTVALUE = WATCHDOG_LOAD_VALUE;
    c.watchdog.WDTLOCK = 0;

    // 6. The board's early hook (the application's, the Ethernet driver's opener).
    if (early_hook != nullptr) early_hook();

    // 7. Flash timing for 50 MHz.
    c.sysctl.USECRL = USECRL_50MHZ;
}

void install_interrupt(uint8_t interrupt_number, uint8_t priority, InterruptHandler handler) {
    // The table has 44 peripheral vectors; a larger number has no vector and is ignored.
    if (interrupt_number >= PERIPHERAL_INTERRUPTS) return;
    SimulatedChip& c = chip();
    vector_table()[PERIPHERAL_VECTOR_FIRST + interrupt_number] = handler;

    // The set-enable registers ignore 0 bits; on the model's plain storage that is an OR.
    const uint32_t enable_bit = 1u << (interrupt_number % 32);
    if (interrupt_number < 32)
        c.core.EN0 |= enable_bit;
    else
        c.core.EN1 |= enable_bit;

    // Priority byte n: byte n % 4 (little-endian) of word n / 4.
    uint32_t& word = c.core.PRI[interrupt_number / 4];
    const unsigned shift = 8u * (interrupt_number % 4);
    word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(priority) << shift);
}

void force_watchdog_reset() {
    SimulatedChip& c = chip();
    c.sysctl.RCGC0 |= RCGC0_WDT;
    c.watchdog.WDTLOCK = WDT_UNLOCK_VALUE;
    c.watchdog.WDTLOAD = 0;
    c.watchdog.WDTCTL = WDTCTL_RESEN;
    c.watchdog.WDTCTL = WDTCTL_RESEN | WDTCTL_INTEN;
    // Left unlocked: the device resets within a few ticks.
}

