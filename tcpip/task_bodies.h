// Bodies of the network tasks named by the network boards' task table.
#pragma once

#include "kernel/scheduler.h"

void arp_task(TaskDescriptor& self);
void ethernet_task(TaskDescriptor& self);
void tcp_task(TaskDescriptor& self);
void dhcp_task(TaskDescriptor& self);
