// Task table, node string and heap table of the network boards (LM3S6965, LM3S8962).
#include "application/app_task.h"
#include "kernel/heap.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "kernel/system_tasks.h"
#include "netconfig/dns.h"
#include "protocols/smtp_client.h"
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

const StartConfiguration default_start_configuration = {nullptr, default_heap_table,
                                                        firmware_task_table, firmware_node_string};
