// Task table, node string, heap table and start-up of the LM3S1968 board (no network tasks):
// the composition root, where the lower layers' hooks are filled in.
#include "application/app_task.h"
#include "application/console.h"
#include "drivers/serial_driver.h"
#include "drivers/startup.h"
#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "kernel/system_tasks.h"

const TaskTableEntry firmware_task_table[] = {
    {"Wdog", watchdog_task, 0, 0, 4, TASK_POLLING},
    {"app", app_task, 69, 2, 0, TASK_SLEEPING},
    {"maintenace", maintenance_task, 37, START_ON_DEMAND, 0, TASK_SLEEPING},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// Node 1 runs W, a, m; N and s have no task here and are skipped.
const char firmware_node_string[] = "\x01WamNs\0";

const HeapConfigEntry default_heap_table[] = {{1, HEAP_AREA_SIZE}, {0, 0}};

namespace {

// Inside the hardware start-up, after the watchdog: the serial console (its ready lines go to
// the application task), then the application's early hook.
void early_start() {
    serial_init('a', CONSOLE_LINE_EVENT);
    app_hardware_hook();
}

// SIM_START: the debug writer, then the hardware, then the start banner on the log.
void board_start() {
    register_debug_writer(app_debug_write);
    hardware_start(early_start);
    console_banner();
}

}  // namespace

const StartConfiguration default_start_configuration = {nullptr, default_heap_table, firmware_task_table,
                                                        firmware_node_string, board_start};
