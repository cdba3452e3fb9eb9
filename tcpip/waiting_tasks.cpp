// Network tasks whose services are not built yet: each run leaves its input queue as it is
// and returns. Each body moves to its own module when that service is built.
#include "tcpip/task_bodies.h"

void arp_task(TaskDescriptor&) {}
void ethernet_task(TaskDescriptor&) {}
void tcp_task(TaskDescriptor&) {}
void dhcp_task(TaskDescriptor&) {}
void dns_task(TaskDescriptor&) {}
void smtp_task(TaskDescriptor&) {}
