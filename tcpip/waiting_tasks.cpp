// Network tasks whose services are not built yet: each run leaves its input queue as it is
// and returns. Each body moves to its own module when that service is built.
#include "tcpip/task_bodies.h"

void dhcp_task(TaskDescriptor&) {}
