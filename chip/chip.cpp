// The simulated chip: power-on values of every block and what one tick does to the system
// timer and the watchdog. Interrupts are raised by calling the firmware's handler in its RAM
// vector table; a table that is not installed (or an empty entry) raises nothing.
#include "chip/chip.h"

#include "chip/ethernet.h"
#include "chip/flash.h"
#include "chip/host_interface.h"
#include "chip/device_context.h"

namespace {

// Power-on values of the registers the firmware or the model use.
constexpr uint32_t kDid0 = 0x10010000;
constexpr uint32_t kDc0 = 0x00FF007F;
constexpr uint32_t kDc1 = 0x001133FF;
constexpr uint32_t kPborctl = 0x00007FFD;
constexpr uint32_t kRcc = 0x07802800;
constexpr uint32_t kClockGate0 = 0x00000040;  // RCGC0, SCGC0, DCGC0
constexpr uint32_t kUsecrl = 0x00000031;
constexpr uint32_t kDslpclkcfg = 0x07800000;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kCpuid = 0x411FC231;

constexpr uint32_t kGpioDrive2mA = 0xFF;
// Ports B and C come out of reset with their JTAG pins (PB7, PC0-PC3) in peripheral mode.
constexpr uint32_t kPortBJtagPins = 0x80;
constexpr uint32_t kPortCJtagPins = 0x0F;

#if KESTREL_HAS_ETHERNET
constexpr uint32_t kMacim = 0x7F;
constexpr uint32_t kMacrctl = 0x08;
constexpr uint32_t kMacthr = 0x3F;
constexpr uint32_t kMacmdv = 0x80;
#endif

constexpr uint8_t kPinBits = 0xFF;

#define the_chip (*the_chip_record)

void power_on_system_control(SystemControl& s) {
    s = SystemControl{};
    s.DID0 = kDid0;
    s.DID1 = board::kDid1;
    s.DC0 = kDc0;
    s.DC1 = kDc1;
    s.DC2 = board::kDc2;
    s.DC3 = board::kDc3;
    s.DC4 = board::kDc4;
    s.PBORCTL = kPborctl;
    s.RCC = kRcc;
    // The model's PLL locks at once: configure_clock finds the lock reported when it looks.
    s.RIS = RIS_PLLLRIS;
    s.RCGC0 = kClockGate0;
    s.SCGC0 = kClockGate0;
    s.DCGC0 = kClockGate0;
    s.FMPRE = s.FMPPE = kAllOnes;
    s.USECRL = kUsecrl;
    s.DSLPCLKCFG = kDslpclkcfg;
    s.USER_DBG = s.USER_REG0 = s.USER_REG1 = kAllOnes;
    s.FMPRE1 = s.FMPRE2 = s.FMPRE3 = kAllOnes;
    s.FMPPE1 = s.FMPPE2 = s.FMPPE3 = kAllOnes;
}

void power_on_watchdog(WatchdogTimer& w) {
    w = WatchdogTimer{};
    w.WDTLOAD = kAllOnes;
    w.WDTVALUE = kAllOnes;
    w.WDTICR = WDTICR_IDLE;
}

void power_on_core(CorePeripherals& core) {
    core = CorePeripherals{};
    core.CPUID = kCpuid;
}

void power_on_gpio(SimulatedChip& c) {
    for (GpioPort& port : c.gpio) {
        port = GpioPort{};
        port.GPIODR2R = kGpioDrive2mA;
    }
    GpioPort& b = c.gpio[board::kPortB];
    b.GPIOAFSEL = b.GPIOPUR = b.GPIODEN = kPortBJtagPins;
    GpioPort& pc = c.gpio[board::kPortC];
    pc.GPIOAFSEL = pc.GPIOPUR = pc.GPIODEN = kPortCJtagPins;
}

// The system timer: counts processor clocks when CLK_SRC is set (otherwise it stands still)
// and reloads when the count is below one tick's worth.
void tick_system_timer(SimulatedChip& c) {
    CorePeripherals& core = c.core;
    if ((core.STCTRL & STCTRL_ENABLE) == 0) return;
    const uint32_t decrement = (core.STCTRL & STCTRL_CLK_SRC) ? SYSTEM_TICK_CYCLES : 0;
    if (core.STCURRENT >= decrement) {
        core.STCURRENT -= decrement;
        return;
    }
    core.STCURRENT = core.STRELOAD;
    if ((core.STCTRL & STCTRL_INTEN) == 0) return;
    core.INTCTRL |= INTCTRL_PENDSTSET;
    // A masked expiry stays pending in INTCTRL only; the handler is not called for it later.
    if ((c.interrupts_masked & 1u) == 0) chip_raise_interrupt(VECTOR_SYSTICK);
}

bool watchdog_running(const SimulatedChip& c) {
    return (c.sysctl.RCGC0 & RCGC0_WDT) != 0 && (c.sysctl.SRCR0 & SRCR0_WDT) == 0 &&
           (c.watchdog.WDTCTL & WDTCTL_INTEN) != 0;
}

// The watchdog: a retrigger (WDTICR written with 0) reloads the count; the first expiry calls
// the watchdog routine (masked or not) and reloads, the second without a retrigger resets.
uint32_t tick_watchdog(SimulatedChip& c) {
    if (!watchdog_running(c)) return 0;
    WatchdogTimer& w = c.watchdog;
    if (w.WDTICR == 0) {
        w.WDTICR = WDTICR_IDLE;
        w.WDTVALUE = w.WDTLOAD;
        c.watchdog_second_timeout = false;
    } else if (w.WDTVALUE > SYSTEM_TICK_CYCLES) {
        w.WDTVALUE -= SYSTEM_TICK_CYCLES;
    } else {
        w.WDTVALUE = 0;
    }
    if (w.WDTVALUE != 0) return 0;
    if (c.watchdog_second_timeout) return SIM_WATCHDOG_RESET_RESULT;
    c.watchdog_second_timeout = true;
    w.WDTVALUE = w.WDTLOAD;
    chip_raise_interrupt(VECTOR_WATCHDOG);
    return 0;
}

}  // namespace

const DeviceRecord<SimulatedChip> the_chip_record;

void chip_power_on(const uint32_t initial_inputs[8]) {
    SimulatedChip& c = chip();
    c.flash.fill(0xFF);
    flash_load();

    power_on_system_control(c.sysctl);
    power_on_watchdog(c.watchdog);
    power_on_core(c.core);
    c.interrupts_masked = 0;
#if KESTREL_HAS_ETHERNET
    c.mac = EthernetMac{};
    c.mac.MACIM = kMacim;
    c.mac.MACRCTL = kMacrctl;
    c.mac.MACTHR = kMacthr;
    c.mac.MACMDV = kMacmdv;
    eth_fifo_power_on();
#endif
    uart_power_on();
    c.flash_ctrl = FlashController{};
    power_on_gpio(c);

    for (int p = 0; p < board::kPortCount; ++p) {
        const auto level = static_cast<uint8_t>(initial_inputs[p] & kPinBits);
        c.port_latch[static_cast<std::size_t>(p)] = level;
        c.gpio[static_cast<std::size_t>(p)].GPIODATA = level;
    }
    c.shadow_data.fill(0);
    c.shadow_dir.fill(0);
    c.watchdog_second_timeout = false;
    c.sram_vectors.fill(nullptr);
}

void chip_raise_interrupt(int vector) {
    SimulatedChip& c = chip();
    if (vector < 0 || vector >= VECTOR_COUNT) return;
    if (c.core.VTABLE != SRAM_BASE) return;
    InterruptHandler handler = c.sram_vectors[static_cast<std::size_t>(vector)];
    if (handler != nullptr) handler();
}

uint32_t simulate_timers() {
    SimulatedChip& c = chip();
    tick_system_timer(c);
    return tick_watchdog(c);
}

InterruptHandler* vector_table() { return chip().sram_vectors.data(); }

namespace {
const DeviceRecord<uint64_t> random_seed_word_record;  // set by the host program before SIM_START
#define random_seed_word (*random_seed_word_record)
}  // namespace

const uint64_t* random_seed_location() { return &random_seed_word; }
void set_random_seed_word(uint64_t seed) { random_seed_word = seed; }
