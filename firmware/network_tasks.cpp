// Task table, node string, heap table and start-up of the network boards (LM3S6965, LM3S8962):
// the composition root, where the lower layers' hooks are filled in.
#include "application/app_task.h"
#include "application/console.h"
#include "application/network_services.h"
#include "drivers/ethernet_driver.h"
#include "drivers/serial_driver.h"
#include "drivers/startup.h"
#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "kernel/system_tasks.h"
#include "netconfig/address_conflict.h"
#include "netconfig/dhcp.h"
#include "netconfig/dns.h"
#include "protocols/smtp_client.h"
#include "protocols/text_utils.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/task_bodies.h"

const TaskTableEntry firmware_task_table[] = {
    {"Wdog", watchdog_task, 0, 0, 4, TASK_POLLING},
    {"ARP", arp_task, 69, 1, 0, TASK_SLEEPING},
    {"Eth", ethernet_task, 60, 1, 0, TASK_SLEEPING},
    {"TCP", tcp_task, 69, 2, 0, TASK_SLEEPING},
    {"app", app_task, 69, 2, 0, TASK_SLEEPING},
    {"DHCP", dhcp_task, 37, START_ON_DEMAND, 0, TASK_SLEEPING},
    {"dNS", dns_task, 37, 1, 0, TASK_SLEEPING},
    {"SMTP", smtp_task, 37, START_ON_DEMAND, 0, TASK_SLEEPING},
    {"maintenace", maintenance_task, 37, START_ON_DEMAND, 0, TASK_SLEEPING},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// Node 1 runs W, A, E, T, a, m, D, d, S; F, N and s have no task here and are skipped.
const char firmware_node_string[] = "\x01WAETamDdSFNs\0";

const HeapConfigEntry default_heap_table[] = {{1, HEAP_AREA_SIZE}, {0, 0}};

namespace {

// Inside the hardware start-up, after the watchdog: the serial console (its ready lines go to
// the application task), the application's early hook, then the Ethernet driver registers its
// opener with the kernel and its filter with the controller.
void early_start() {
    serial_init('a', CONSOLE_LINE_EVENT);
    app_hardware_hook();
    eth_driver_init();
}

// The stack counts the driver's receive errors; the device's log gets a line for each.
void count_driver_error(uint8_t event) {
    eth_count_driver_error(event);
    debug_line(event == ETH_RX_OVERFLOW ? "error: Ethernet receive overflow" : "error: Ethernet receive error");
}

// SIM_START: the hooks that let lower layers reach upper ones, then the hardware, then the
// start banner on the log.
void board_start() {
    register_debug_writer(app_debug_write);
    eth_set_error_counter(count_driver_error);
    console_register_network(&network_console);
    register_login_source(app_credentials);
    register_arp_conflict_handler(address_conflict);
    app_register_services(&network_services);
    hardware_start(early_start);
    console_banner();
}

}  // namespace

const StartConfiguration default_start_configuration = {nullptr, default_heap_table, firmware_task_table,
                                                        firmware_node_string, board_start};
