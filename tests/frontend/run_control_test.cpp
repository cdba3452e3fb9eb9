// The run policy that the headless loop and the window both obey, on a clock of the test's own
// and with requests the test sets: the tick limit, quit and reset calls, a reset of the device
// with and without --restart, a paused device, --fast, run calls, the pace and its first tick.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/run/run_control.h"
#include "kernel/sim_entry.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the control socket would say; the run control takes the request once.
struct FakeRequests {
    ControlRequest request = ControlRequest::none;
    bool paused = false;
    bool run_pending = false;
    bool signal = false;
    std::vector<int32_t> resets;  // every device_reset call, in order
};
FakeRequests fake;

RunRequests fake_requests() {
    RunRequests requests;
    requests.take_request = [] {
        const ControlRequest taken = fake.request;
        fake.request = ControlRequest::none;
        return taken;
    };
    requests.may_tick = [] { return !fake.paused || fake.run_pending; };
    requests.run_pending = [] { return fake.paused && fake.run_pending; };
    requests.device_reset = [](int32_t result) { fake.resets.push_back(result); };
    requests.stop_signal = [] { return fake.signal; };
    return requests;
}

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

TickOutcome normal_tick() { return TickOutcome{1, {}, false}; }
TickOutcome reset_tick(int32_t result) { return TickOutcome{result, {}, true}; }

// One question at a time: at `at` (ms after t0), optionally after changing the requests, then the
// answer expected; a tick answer is reported back with `outcome`.
struct Ask {
    int at;
    RunStep expected;
    int until = -1;          // wait: ms after t0
    int32_t reset_result = 0;
    void (*before)() = nullptr;
    TickOutcome outcome = normal_tick();
};

struct Case {
    const char* name;
    RunPolicy policy;
    std::vector<Ask> asks;
    std::vector<int32_t> resets;  // the device_reset calls expected
    uint64_t ticks_run;           // after the last question
};

std::string step_name(RunStep step) {
    switch (step) {
        case RunStep::tick: return "tick";
        case RunStep::wait: return "wait";
        case RunStep::close: return "close";
        case RunStep::restart: return "restart";
    }
    return "?";
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RunControlTable : public ::testing::TestWithParam<Case> {};

TEST_P(RunControlTable, AnswersEachQuestionAsThePolicySays) {
    const Case& c = GetParam();
    fake = FakeRequests{};
    RunControl run(c.policy, t0, fake_requests());
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
        const Ask& ask = c.asks[i];
        SCOPED_TRACE("question " + std::to_string(i) + " at " + std::to_string(ask.at) + " ms");
        if (ask.before != nullptr) ask.before();
        const RunDecision decision = run.next(t0 + milliseconds(ask.at));
        ASSERT_EQ(step_name(decision.step), step_name(ask.expected));
        if (ask.expected == RunStep::wait) {
            EXPECT_EQ(decision.until, t0 + milliseconds(ask.until));
        }
        if (ask.expected == RunStep::close || ask.expected == RunStep::restart) {
            EXPECT_EQ(decision.reset_result, ask.reset_result);
            EXPECT_TRUE(run.over());
            EXPECT_EQ(run.restarting(), ask.expected == RunStep::restart);
        }
        if (decision.step == RunStep::tick) run.ticked(ask.outcome);
    }
    EXPECT_EQ(fake.resets, c.resets);
    EXPECT_EQ(run.ticks_run(), c.ticks_run);
}

RunPolicy paced() { return RunPolicy{}; }
RunPolicy fast() {
    RunPolicy policy;
    policy.fast = true;
    return policy;
}
RunPolicy limit(int64_t ticks, uint64_t before = 0) {
    RunPolicy policy;
    policy.fast = true;
    policy.ticks = ticks;
    policy.ticks_before = before;
    return policy;
}
RunPolicy with_restart(bool restart) {
    RunPolicy policy;
    policy.restart = restart;
    return policy;
}

const Case kCases[] = {
    {"FirstTickAtOnceThenOnePeriodApart",
     paced(),
     {{0, RunStep::tick}, {0, RunStep::wait, 50}, {49, RunStep::wait, 50}, {50, RunStep::tick},
      {51, RunStep::wait, 100}, {100, RunStep::tick}},
     {}, 3},
    // The window starts its run some time after the run control was made: the pace counts from
    // the first tick, so the next one is a whole period later, not sooner (before, a first tick
    // 30 ms after the start was followed by a second 20 ms later).
    {"ThePaceCountsFromTheFirstTickNotFromTheStart",
     paced(),
     {{30, RunStep::tick}, {30, RunStep::wait, 80}, {79, RunStep::wait, 80}, {80, RunStep::tick}},
     {}, 2},
    {"ALateTickKeepsTheDeadlineOfThePace",
     paced(),
     {{0, RunStep::tick}, {70, RunStep::tick}, {71, RunStep::wait, 100}, {100, RunStep::tick}},
     {}, 3},
    {"AfterAStallThePaceGoesOnFromThenWithoutCatchingUp",
     paced(),
     {{0, RunStep::tick}, {500, RunStep::tick}, {501, RunStep::wait, 550}, {550, RunStep::tick}},
     {}, 3},
    {"FastTicksBackToBack",
     fast(),
     {{0, RunStep::tick}, {0, RunStep::tick}, {0, RunStep::tick}},
     {}, 3},
    {"TickLimitClosesAfterExactlyThatManyTicks",
     limit(2),
     {{0, RunStep::tick}, {0, RunStep::tick}, {0, RunStep::close}, {100, RunStep::close}},
     {}, 2},
    {"TickLimitCountsTheTicksOfTheCopiesBeforeARestart",
     limit(5, 4),
     {{0, RunStep::tick}, {0, RunStep::close}},
     {}, 5},
    {"TickLimitZeroRunsNoTick",
     limit(0),
     {{0, RunStep::close}},
     {}, 0},
    {"QuitCallClosesWithoutATick",
     paced(),
     {{0, RunStep::tick}, {10, RunStep::close, -1, 0, [] { fake.request = ControlRequest::quit; }},
      {60, RunStep::close}},
     {}, 1},
    {"ResetCallRestartsAndTellsTheSubscribers",
     paced(),
     {{0, RunStep::tick}, {60, RunStep::restart, -1, 0, [] { fake.request = ControlRequest::reset; }},
      {200, RunStep::restart}},
     {0}, 1},
    {"DeviceResetWithoutRestartCloses",
     with_restart(false),
     {{0, RunStep::tick, -1, 0, nullptr, reset_tick(SIM_WATCHDOG_RESET)},
      {0, RunStep::close, -1, SIM_WATCHDOG_RESET}},
     {SIM_WATCHDOG_RESET}, 1},
    {"DeviceResetWithRestartRestarts",
     with_restart(true),
     {{0, RunStep::tick, -1, 0, nullptr, reset_tick(SIM_RESET)}, {0, RunStep::restart, -1, SIM_RESET}},
     {SIM_RESET}, 1},
    {"PausedWaitsAPeriodAndTheRunCallTicksBackToBack",
     paced(),
     {{0, RunStep::wait, 50, 0, [] { fake.paused = true; }},
      {50, RunStep::wait, 100},
      {60, RunStep::tick, -1, 0, [] { fake.run_pending = true; }},
      {60, RunStep::tick},
      {60, RunStep::wait, 110, 0, [] { fake.run_pending = false; }},
      // Resumed: the pace starts a period after the last look at the paused device.
      {70, RunStep::wait, 110, 0, [] { fake.paused = false; }},
      {110, RunStep::tick}},
     {}, 3},
    {"PausedFastDeviceStillWaits",
     fast(),
     {{0, RunStep::wait, 50, 0, [] { fake.paused = true; }}},
     {}, 0},
    {"AStopSignalClosesBeforeTheRequests",
     paced(),
     {{0, RunStep::tick},
      {5, RunStep::close, -1, 0, [] {
           fake.signal = true;
           fake.request = ControlRequest::reset;
       }}},
     {}, 1},
    {"TheLimitComesBeforeAResetCall",
     limit(1),
     {{0, RunStep::tick}, {0, RunStep::close, -1, 0, [] { fake.request = ControlRequest::reset; }}},
     {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunControlTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunControl, AGrantedTickStaysGrantedUntilItIsReported) {
    fake = FakeRequests{};
    RunControl run(RunPolicy{}, t0, fake_requests());
    ASSERT_EQ(run.next(t0).step, RunStep::tick);
    fake.request = ControlRequest::quit;
    EXPECT_EQ(run.next(t0 + milliseconds(1)).step, RunStep::tick) << "asked twice, the same tick";
    run.ticked(normal_tick());
    EXPECT_EQ(run.next(t0 + milliseconds(2)).step, RunStep::close);
}

TEST(RunControl, APassAskedForDirectlySkipsThePaceButNotAPause) {
    fake = FakeRequests{};
    RunControl run(RunPolicy{}, t0, fake_requests());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run.next_unpaced(t0 + milliseconds(i)).step, RunStep::tick);
        run.ticked(normal_tick());
    }
    // The paced question after them waits a period after the last one, not three.
    const RunDecision paced = run.next(t0 + milliseconds(3));
    ASSERT_EQ(paced.step, RunStep::wait);
    EXPECT_EQ(paced.until, t0 + milliseconds(52));
    fake.paused = true;
    EXPECT_EQ(run.next_unpaced(t0 + milliseconds(4)).step, RunStep::wait);
}

}  // namespace
