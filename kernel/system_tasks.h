// The kernel's own tasks: "Wdog" clears the watchdog and blinks the status LED every 4 ticks;
// "maintenace" is an empty background slot. Both run in the scheduler's passes.
#pragma once

#include "kernel/scheduler.h"

void watchdog_task(TaskDescriptor& self);
void watchdog_retrigger();
void maintenance_task(TaskDescriptor& self);
