// The simulation entry on the LM3S1968 board: no Ethernet, three tasks, LED on port G.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "boards/board.h"
#include "chip/chip.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/sim_entry.h"
#include "tests/support/device.h"

namespace {

// The handles and table sizes expected below hold only without the extra Ethernet slot, so a build
// for another kind of board stops here.
static_assert(!KESTREL_HAS_ETHERNET);

std::string trace;
void record(TaskDescriptor& self) { trace += self.name[0]; }

TEST(StandaloneEntry, RunsTheThreeTasksWithoutAnEthernetSlot) {
    test::Device device;
    device.start();
    std::string listed;
    for (TaskDescriptor* task = task_list(); task->name != nullptr; ++task) listed += task->name[0];
    EXPECT_EQ(listed, "Wam");
    EXPECT_EQ(find_task('a')->queue_handle, 1);
    EXPECT_EQ(find_task('m')->queue_handle, 2);
    // Only 'a' and 'm' have queues; 'W' has none and no interface slot is added.
    EXPECT_EQ(driver_table_size(), 2);
}

TEST(StandaloneEntry, TheStatusLedIsPortGBit2) {
    static_assert(board::kStatusLedPort == board::kPortG && board::kStatusLedBit == 2);
    test::Device device;
    device.start();
    // The port setup happens within these two ticks. The level sampled afterwards is the baseline,
    // so the loop reports only changes from tick 3 on.
    device.run(2);
    GpioPort& g = chip().gpio[board::kPortG];
    ASSERT_NE(g.GPIODIR & 0x04, 0u) << "PG2 is an output once the application has set its ports up";
    std::string toggled;
    uint32_t level = g.GPIODATA & 0x04;
    for (int t = 3; t <= 16; ++t) {
        device.tick();
        if ((g.GPIODATA & 0x04) != level) toggled += std::to_string(t) + " ";
        level = g.GPIODATA & 0x04;
    }
    EXPECT_EQ(toggled, "4 8 12 16 ");
}

TEST(StandaloneEntry, FramesAreRefusedButTheirPassesStillRun) {
    test::Device device;
    device.start();
    device.run(3);
    for (TaskDescriptor* task = task_list(); task->name != nullptr; ++task) task->entry = record;
    // A polling task without a period runs in every pass, so each 'm' in the trace stands for one
    // pass.
    task_set_state('m', TASK_POLLING);
    trace.clear();
    std::array<uint8_t, 60> frame{};
    frame.fill(0xFF);
    uint16_t length = frame.size();
    // The result starts at 12345, so reading 0 afterwards shows that the entry stored an answer.
    SimArgs args{&length, frame.data(), 12345};
    EXPECT_EQ(simulation_entry(SIM_ETHERNET_RX, args), 0);
    EXPECT_EQ(args.result, 0) << "no controller: every frame is refused";
    // A refused frame still gets its five passes. 'W' is absent because its period counts ticks,
    // and none occurs here.
    EXPECT_EQ(trace, "mmmmm");
}

TEST(StandaloneEntry, AQuietTickReportsNothing) {
    test::Device device;
    device.start();
    device.run(4);
    // From tick 5 on only the LED changes, every fourth tick; the ticks between say nothing.
    std::string results;
    for (int t = 5; t <= 12; ++t) {
        test::TickReport report = device.tick();
        results += std::to_string(report.result);
        if (report.result == 0) {
            EXPECT_TRUE(report.raw.empty()) << "tick " << t;
        }
    }
    // One digit per tick from 5 to 12: the ones are ticks 8 and 12, when the LED toggles.
    EXPECT_EQ(results, "00010001");
}

}  // namespace
