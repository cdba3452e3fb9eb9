// SimulatedChip: the register model of the microcontroller, one instance per device (a record of
// the device context), reached by the firmware through chip(). Registers are plain storage; the model acts
// once per tick (simulate_timers, scan_ports) and in the few operations the firmware or the
// front end call directly. Everything here runs inside simulation-entry calls, under the
// entry's lock; the model takes no locks of its own.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board.h"
#include "chip/device_context.h"
#include "chip/ethernet.h"
#include "chip/registers.h"
#include "chip/uart_model.h"

inline constexpr uint32_t SYSTEM_TICK_CYCLES = 2500000;  // one 50 ms tick at 50 MHz
inline constexpr uint32_t SIM_WATCHDOG_RESET_RESULT = 0x80000003u;

inline constexpr uint32_t FLASH_SIZE = 0x40000;
inline constexpr uint32_t FLASH_PAGE_SIZE = 1024;

// Vector numbers the model raises.
inline constexpr int VECTOR_SYSTICK = 15;
inline constexpr int VECTOR_WATCHDOG = 34;
inline constexpr int VECTOR_ETHERNET = 58;
inline constexpr int VECTOR_COUNT = 60;
// The firmware keeps its vector table at the start of RAM.
inline constexpr uint32_t SRAM_BASE = 0x20000000;

using InterruptHandler = void (*)();

struct SimulatedChip {
    SystemControl sysctl;
    WatchdogTimer watchdog;
    CorePeripherals core;
    // Set to 1 by the kernel's interrupt lock while interrupts are masked (bit 0 read).
    uint32_t interrupts_masked;
    std::array<GpioPort, board::kPortCount> gpio;
    // Level applied from outside to each port's pins (bit set = high).
    std::array<uint8_t, board::kPortCount> port_latch;
    // GPIODATA and GPIODIR as they were when a change was last detected.
    std::array<uint8_t, board::kPortCount> shadow_data;
    std::array<uint8_t, board::kPortCount> shadow_dir;
    FlashController flash_ctrl;
    // Watchdog expired once without a retrigger since; the next expiry resets the device.
    bool watchdog_second_timeout;
    // The first words of RAM: the vector table the firmware installs when VTABLE == SRAM_BASE.
    std::array<InterruptHandler, VECTOR_COUNT> sram_vectors;
#if KESTREL_HAS_ETHERNET
    EthernetMac mac;
    // The controller's receive FIFO behind MACDATA (chip/ethernet.h).
    EthernetReceiveFifo rx_fifo;
#endif
    Uart uart0;
    // The FIFOs behind UART 0's data register (chip/uart_model.h).
    UartFifos uart0_fifos;
    // The 256 KiB flash array; erased bytes are 0xFF.
    std::array<uint8_t, FLASH_SIZE> flash;
};

// The current device's chip (chip/device_context.h); inline, as the firmware reaches it often.
extern const DeviceRecord<SimulatedChip> the_chip_record;
inline SimulatedChip& chip() { return *the_chip_record; }

// Power-on: erase and load the flash, set every register's power-on value, set each port's
// input latch and GPIODATA to the low byte of its word (ports A to H; unused words ignored).
void chip_power_on(const uint32_t initial_inputs[8]);

// One tick of the system timer and the watchdog. Returns 0, or SIM_WATCHDOG_RESET_RESULT when
// the watchdog expired a second time without a retrigger.
uint32_t simulate_timers();

// Calls the handler at that vector of the firmware's vector table, if one is installed.
void chip_raise_interrupt(int vector);

// The firmware's vector table: the VECTOR_COUNT entries at the start of RAM (the start-up
// points VTABLE there and fills them).
InterruptHandler* vector_table();
// The 64-bit random-seed word the start-up reserves in RAM for the kernel's seeding. On the chip
// it holds whatever the RAM held after power-up; here the host program fills it before the
// firmware starts (set_random_seed_word: from getrandom, or the --seed of the command line). It
// reads 0 until then, which the kernel takes as its default seed. chip_power_on leaves it alone.
const uint64_t* random_seed_location();
void set_random_seed_word(uint64_t seed);
