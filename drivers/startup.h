// The firmware's hardware start-up: clock, vector table in RAM, status-LED port, watchdog and
// flash timing, all by writing the simulated chip's registers. hardware_start runs once from
// the board's start-up (SIM_START); install_interrupt is used by drivers; force_watchdog_reset
// by the application. The vector table itself belongs to the chip model (vector_table).
#pragma once

#include <cstdint>

#include "chip/chip.h"

inline constexpr uint32_t WATCHDOG_LOAD_VALUE = 37500000;  // 0.75 s at 50 MHz, 15 ticks

// early_hook runs after the watchdog is set up and before the flash timing: the board puts
// the application's early hook and the Ethernet driver's registration there.
void hardware_start(void (*early_hook)() = nullptr);
void configure_clock();
void install_default_vectors();
void install_interrupt(uint8_t interrupt_number, uint8_t priority, InterruptHandler handler);
void force_watchdog_reset();

