// The whole firmware: force_watchdog_reset ends the run although the watchdog task keeps
// clearing the watchdog.
#include <gtest/gtest.h>

#include "drivers/startup.h"
#include "tests/support/device.h"

namespace {

// Ticks until the entry reports a watchdog reset; returns the count, or -1 after `limit`.
int ticks_to_reset(test::Device& device, int limit) {
    for (int i = 1; i <= limit; ++i)
        if (device.tick().result == SIM_WATCHDOG_RESET) return i;
    return -1;
}

TEST(ForceWatchdogReset, EndsInAWatchdogResetWithinAFewTicks) {
    test::Device device;
    device.start();
    ASSERT_NE(device.run(7).result, SIM_WATCHDOG_RESET);
    force_watchdog_reset();
    const int ticks = ticks_to_reset(device, 10);
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, 6) << "at most one watchdog-task period and one more tick";
}

TEST(ForceWatchdogReset, WithoutItTheWatchdogTaskKeepsTheDeviceRunning) {
    test::Device device;
    device.start();
    EXPECT_EQ(ticks_to_reset(device, 200), -1);
}

}  // namespace
