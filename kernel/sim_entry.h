// The simulation entry: the one function through which the front end drives the firmware.
//
// Called from the front end's main thread (every operation) and from the packet-capture read
// thread (SIM_ETHERNET_RX), on the calling thread's current device (chip/device_context.h).
// The device's own lock is held for the whole of each call, so a device's firmware code and
// chip model never run on two threads at once; different devices run at once. Buffers named by SimArgs
// belong to the caller and are only used during the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "chip/device_context.h"
#include "kernel/heap.h"
#include "kernel/scheduler.h"

// The argument block. Its meaning depends on the operation (see the operation codes).
struct SimArgs {
    void* first = nullptr;
    void* second = nullptr;
    int32_t result = 0;  // written by SIM_ETHERNET_RX only
};

// Operation codes.
inline constexpr uint32_t SIM_START = 0;        // first: local time (7 x uint16), second: 100-char title buffer
inline constexpr uint32_t SIM_TICK = 1;         // first: the 10,000-byte front-end message buffer
inline constexpr uint32_t SIM_UART0_RX = 2;     // first: uint16 length, second: bytes
inline constexpr uint32_t SIM_UART1_RX = 3;
inline constexpr uint32_t SIM_UART2_RX = 4;
inline constexpr uint32_t SIM_ETHERNET_RX = 5;  // first: uint16 frame length, second: frame bytes
inline constexpr uint32_t SIM_SAVE_FLASH = 6;
inline constexpr uint32_t SIM_PORT_INPUT = 8;   // first: uint8 port, second: uint8 pin column
inline constexpr uint32_t SIM_RESTART = 9;
inline constexpr uint32_t SIM_UART0_HELLO = 50;
inline constexpr uint32_t SIM_UART1_HELLO = 51;
inline constexpr uint32_t SIM_UART2_HELLO = 52;

// Result codes besides 0 and the report result of SIM_TICK.
inline constexpr int32_t SIM_RESTART_REQUESTED = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t SIM_RESET = static_cast<int32_t>(0x80000002u);
inline constexpr int32_t SIM_WATCHDOG_RESET = static_cast<int32_t>(0x80000003u);
inline constexpr int32_t SIM_SAVE_FAILED = -1;  // SIM_SAVE_FLASH: the host file was not written

inline constexpr uint16_t TICK_PASS_BUDGET = 10;
inline constexpr uint16_t ETHERNET_PASS_BUDGET = 5;

// Host local time as handed to SIM_START.
struct SimLocalTime {
    uint16_t year, month, day_of_week, day, hour, minute, second;
};

// The kernel's start parameters.
using HeapBaseSource = uint8_t* (*)(uint32_t argument);
using BoardStart = void (*)();
struct StartConfiguration {
    HeapBaseSource heap_base_source;  // null: the static heap area
    const HeapConfigEntry* heap_table;
    const TaskTableEntry* task_table;
    const char* node_string;
    // The board's hardware start-up and the wiring of the lower layers' hooks: run by SIM_START
    // before the heap and the tasks are built (a restart leaves the chip and the hooks as they
    // are and does not run it). Null: nothing to start.
    BoardStart board_start;
};

// The configuration the firmware is built with (the board's tables).
extern const StartConfiguration default_start_configuration;

// Set by firmware code to ask for a kernel restart with another configuration; cleared at the
// end of every start_tasks. No code of these builds sets it.
extern const DeviceRecord<const StartConfiguration*> pending_restart_record;
#define pending_restart (*pending_restart_record)

int32_t simulation_entry(uint32_t op, SimArgs& args);

// Entry state, for tests and the front end.
bool kernel_started();
bool kernel_busy();

// The current device's entry lock. The capture read thread waits for it with short timed tries
// (sim_try_lock_for) so that a stop request can end the wait; simulation_entry_locked is the
// entry's body for a caller that already holds the lock.
std::timed_mutex& simulation_lock();
int32_t simulation_entry_locked(uint32_t op, SimArgs& args);
