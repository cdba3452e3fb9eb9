// The simulation entry (contract in sim_entry.h).
#include "kernel/sim_entry.h"

#include "chip/chip.h"
#include "chip/ethernet.h"
#include "chip/flash.h"
#include "chip/host_interface.h"
#include "chip/ports.h"
#include "chip/report.h"
#include "chip/uart.h"
#include "kernel/heap.h"
#include "kernel/scheduler.h"
#include "chip/device_context.h"

namespace {

inline constexpr uint8_t EXTRA_DRIVER_SLOTS = KESTREL_HAS_ETHERNET ? 1 : 0;  // the Ethernet interface
inline constexpr uint32_t RESTART_ARGUMENT = 0;  // handed to a restart's heap base source
inline constexpr uint8_t HELLO_TEXT[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'W', 'o', 'r', 'l', 'd', '!', '!'};
static_assert(sizeof(HELLO_TEXT) == 14, "the UART test text is sent without a NUL");

struct EntryRecord {
    std::timed_mutex lock;  // held for the whole of every entry call
    bool kernel_started;    // SIM_START has built the tasks; frames are accepted from now on
    bool kernel_busy;       // a tick step or a pass runs, or one ended the call early
    const StartConfiguration* restart_configuration;  // last one a pass reported, or null
};
const DeviceRecord<EntryRecord> entry_record;
#define entry (*entry_record)

// Up to `budget` scheduler passes. Returns false when the entry must return at once with
// `result` (busy on entry: 0; restart requested: SIM_RESTART_REQUESTED).
bool run_passes(uint16_t budget, int32_t& result) {
    if (entry.kernel_busy) {
        result = 0;
        return false;
    }
    for (uint16_t pass = 0; pass < budget; ++pass) {
        entry.kernel_busy = true;
        if (!host_transmit_busy()) {
            const StartConfiguration* restart = scheduler_pass();
            peripheral_hook();
            if (restart != nullptr) {
                // kernel_busy stays set until the next tick.
                entry.restart_configuration = restart;
                result = SIM_RESTART_REQUESTED;
                return false;
            }
        }
        entry.kernel_busy = false;
    }
    return true;
}

uint16_t length_argument(const void* first) { return first != nullptr ? *static_cast<const uint16_t*>(first) : 0; }

int32_t start() {
    // The host local time in args.first is not used by these builds.
    const StartConfiguration& configuration = default_start_configuration;
    if (configuration.board_start != nullptr) configuration.board_start();
    heap_init(configuration.heap_table, heap_static_area());
    start_tasks(configuration.task_table, configuration.node_string, EXTRA_DRIVER_SLOTS);
    entry.kernel_started = true;
    return 0;
}

int32_t tick(SimArgs& args) {
    entry.kernel_busy = true;
    if (simulate_timers() == SIM_WATCHDOG_RESET_RESULT) return SIM_WATCHDOG_RESET;  // busy stays set
    uart_transmit_hook();
    entry.kernel_busy = false;
    int32_t result = 0;
    if (run_passes(TICK_PASS_BUDGET, result)) result = report_changes(static_cast<uint8_t*>(args.first));
    // What the firmware wrote to its flash in this tick reaches the host file now.
    flash_save_if_changed();
    return result;
}

int32_t ethernet_rx(SimArgs& args) {
    if (!entry.kernel_started) return 0;  // dropped; result keeps the caller's value
    uint16_t length = args.second != nullptr ? length_argument(args.first) : 0;
    args.result = eth_receive_frame(static_cast<const uint8_t*>(args.second), length);
    int32_t result = 0;
    run_passes(ETHERNET_PASS_BUDGET, result);
    return result;
}

// Rebuilds heap, tasks, timers and queues from the configuration a pass reported; the chip is
// left as it is. Without a reported configuration there is nothing to restart from.
int32_t restart() {
    const StartConfiguration* configuration = entry.restart_configuration;
    if (configuration == nullptr) return 0;
    uint8_t* base = nullptr;
    if (configuration->heap_base_source != nullptr) base = configuration->heap_base_source(RESTART_ARGUMENT);
    if (base == nullptr) base = heap_static_area();
    heap_init(configuration->heap_table, base);
    start_tasks(configuration->task_table, configuration->node_string, EXTRA_DRIVER_SLOTS);
    return 0;
}

void uart_input(uint8_t port, const SimArgs& args) {
    uint16_t length = args.second != nullptr ? length_argument(args.first) : 0;
    uart_receive_hook(port, static_cast<const uint8_t*>(args.second), length);
}

}  // namespace

std::timed_mutex& simulation_lock() { return entry.lock; }

bool kernel_started() { return entry.kernel_started; }
bool kernel_busy() { return entry.kernel_busy; }

int32_t simulation_entry(uint32_t op, SimArgs& args) {
    std::lock_guard<std::timed_mutex> hold(entry.lock);
    return simulation_entry_locked(op, args);
}

int32_t simulation_entry_locked(uint32_t op, SimArgs& args) {
    // The device stays entered for the whole call (the default one on a thread that entered
    // none), so every record the call reaches is found through the thread's pointer at once.
    DeviceContextScope scope(current_device_context());
    switch (op) {
    case SIM_START:
        if (args.second != nullptr) board_title(static_cast<char*>(args.second));
        return start();
    case SIM_TICK:
        return tick(args);
    case SIM_UART0_RX:
    case SIM_UART1_RX:
    case SIM_UART2_RX:
        uart_input(static_cast<uint8_t>(op - SIM_UART0_RX), args);
        return 0;
    case SIM_ETHERNET_RX:
        return ethernet_rx(args);
    case SIM_SAVE_FLASH:
        return flash_save() ? 0 : SIM_SAVE_FAILED;
    case SIM_PORT_INPUT:
        if (args.first != nullptr && args.second != nullptr)
            apply_port_input(*static_cast<const uint8_t*>(args.first), *static_cast<const uint8_t*>(args.second));
        return 0;
    case SIM_RESTART:
        return restart();
    case SIM_UART0_HELLO:
    case SIM_UART1_HELLO:
    case SIM_UART2_HELLO:
        uart_receive_hook(static_cast<uint8_t>(op - SIM_UART0_HELLO), HELLO_TEXT, sizeof(HELLO_TEXT));
        return 0;
    default:
        return 0;  // 7, 10..49, 53 and above: no action
    }
}
