// Bodies of the stack's tasks named by the network boards' task table (the DHCP client's is in
// netconfig/dhcp.h, the layer above).
#pragma once

#include "kernel/scheduler.h"

void arp_task(TaskDescriptor& self);
void ethernet_task(TaskDescriptor& self);
void tcp_task(TaskDescriptor& self);
