// The firmware's hardware start-up: clock, vector table in RAM, status-LED port, watchdog and
// flash timing, all by writing the simulated chip's registers. hardware_start runs once from
// SIM_START; install_interrupt is used by drivers; force_watchdog_reset by the application.
#pragma once

#include <cstdint>

#include "chip/chip.h"

inline constexpr uint32_t WATCHDOG_LOAD_VALUE = 37500000;  // 0.75 s at 50 MHz, 15 ticks

void hardware_start();
void configure_clock();
void install_default_vectors();
void install_interrupt(uint8_t interrupt_number, uint8_t priority, InterruptHandler handler);
void force_watchdog_reset();

// The firmware's vector table (in the chip's RAM once install_default_vectors has run).
InterruptHandler* vector_table();
// The 16-bit random-seed word reserved by the start-up (no code writes it).
const uint16_t* random_seed_location();
