// Task timers, the system tick, the nesting interrupt lock and the random generator.
//
// timer_tick runs inside system_tick_handler, which the chip model calls from the simulated
// tick (vector 15). task_timer_start/stop are called by tasks. Everything an interrupt routine
// shares with tasks is changed under interrupt_lock.
#pragma once

#include <cstdint>

#include "kernel/scheduler.h"

inline constexpr uint8_t TIMER_EVENT = 0;
inline constexpr uint8_t INTERRUPT_EVENT = 1;

inline constexpr uint32_t SYSTEM_TICK_RELOAD = 2499999;  // 50 ms at 50 MHz
inline constexpr uint64_t RANDOM_DEFAULT_SEED = 0x127B;  // when the seed word is 0

// One timer per task that needs one, in scheduling order; the array ends with a null task.
struct TaskTimer {
    TaskDescriptor* task;
    uint32_t expiry;  // tick_count at which the timer fires
    uint8_t event;    // event code delivered on expiry, 0 = wake only
    uint8_t active;   // 1 while the timer runs
};

// Ticks since the kernel start (50 ms each).
uint32_t tick_count();
void set_tick_count(uint32_t value);

// Timer list management for start_tasks: clear, then install the heap array.
void timers_reset();
void timers_install(TaskTimer* list);
TaskTimer* timer_list();

void task_timer_start(char letter, uint16_t delay, uint8_t event);
void task_timer_stop(char letter);
void timer_tick();
void start_system_tick();
void system_tick_handler();

void interrupt_lock();
void interrupt_unlock();
uint32_t interrupt_lock_depth();

// The random generator: 64 bits of state stepped by SplitMix64 (every seed, 0 included, gives a
// full-period sequence whose outputs pass the usual statistical batteries). Not a cryptographic
// generator: what must stay unguessable to a peer (initial sequence numbers) goes through a
// keyed hash whose key comes from here (kernel/siphash.h).
//
// Seeds from the hardware start-up's random-seed word (0 -> RANDOM_DEFAULT_SEED).
void random_seed_init();
// Folds bytes that tell this unit apart (its MAC address) into the state; the sequence from
// then on depends on the seed and on every byte mixed in.
void random_mix(const uint8_t* bytes, uint16_t length);
// The next 32-bit value.
uint32_t random_next32();
// The next value below 0x8000 (the top 15 bits of random_next32), as callers that scale it
// expect.
uint16_t random_next();
