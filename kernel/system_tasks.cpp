// The kernel's own tasks (contract in system_tasks.h).
#include "kernel/system_tasks.h"

#include "boards/board.h"
#include "chip/chip.h"

void watchdog_task(TaskDescriptor&) { watchdog_retrigger(); }

// Writing 0 to WDTICR clears the watchdog and reloads its counter; the LED toggle is the
// board's sign of life.
void watchdog_retrigger() {
    SimulatedChip& device = chip();
    device.watchdog.WDTICR = 0;
    device.gpio[board::kStatusLedPort].GPIODATA ^= 1u << board::kStatusLedBit;
}

// A slot for background work; its messages are never read.
void maintenance_task(TaskDescriptor&) {}
