// The run policy of both front ends (toolkit-free): when the next tick runs, and when and how
// the run ends. The headless loop and the window's timer each ask next() what to do and obey:
//
//     next(now) -> tick:    run one loop pass now, then report it with ticked()
//               -> wait:    ask again at `until` (or earlier, when a control call wakes the loop)
//               -> close:   the run is over (tick limit, quit call, stop signal, or a reset of the
//                           device without --restart: reset_result says which reset)
//               -> restart: start the program again (a reset call, or a reset of the device with
//                           --restart)
//
// The order of the questions is fixed: a stop signal, then the --ticks limit, then a quit or reset
// call, then a paused device, then the pace. A run ticks every RUN_TICK_PERIOD, the first tick at
// once; after a stall (a stopped process, a long tick) the pace goes on from then instead of
// running the missed ticks back to back. --fast, and a run call on a paused device, tick back to
// back. Once next() has answered close or restart it answers the same ever after; a tick it has
// granted stays granted until ticked() reports it.
//
// Threads: the front end's thread only. The requests come through RunRequests (the control
// socket's calls unless a test gives its own).
#pragma once

#include <chrono>
#include <cstdint>

#include "frontend/control/control_socket.h"
#include "frontend/run/front_end_loop.h"

inline constexpr std::chrono::milliseconds RUN_TICK_PERIOD{50};

// What the command line says about the run.
struct RunPolicy {
    int64_t ticks = -1;         // --ticks: close once this many ticks have run; -1: no limit
    bool fast = false;          // --fast: no pace
    bool restart = false;       // --restart: a reset of the device restarts the program
    uint64_t ticks_before = 0;  // ticks run by the copies before a restart (they count to --ticks)
};

// Where the run control finds what steers the run.
struct RunRequests {
    ControlRequest (*take_request)() = control_take_request;  // a quit or reset call, taken once
    bool (*may_tick)() = control_may_tick;                    // false while paused
    bool (*run_pending)() = control_run_pending;              // a run call waits on a paused device
    void (*device_reset)(int32_t result) = control_device_reset;  // tells the subscribers of a reset
    bool (*stop_signal)() = nullptr;                          // SIGINT or SIGTERM came; null: none
};

enum class RunStep { tick, wait, close, restart };

struct RunDecision {
    RunStep step = RunStep::tick;
    std::chrono::steady_clock::time_point until{};  // wait: when to ask again
    int32_t reset_result = 0;  // close, restart: SIM_RESET or SIM_WATCHDOG_RESET after a reset of the device, else 0
};

class RunControl {
  public:
    using Clock = std::chrono::steady_clock;

    // `start`: the time of the run's first tick.
    RunControl(const RunPolicy& policy, Clock::time_point start, RunRequests requests = {});

    RunDecision next(Clock::time_point now);
    // The same questions without the pace: a wait for the pace is a tick (a pass asked for
    // directly, as a test asks the window for one); a paused device still waits.
    RunDecision next_unpaced(Clock::time_point now);
    // The granted tick has run: counts it; a reset of the device ends the run (close, or restart
    // with --restart) and tells the control socket's subscribers.
    void ticked(const TickOutcome& outcome);

    // Every tick of the program: the copies before a restart and this one.
    uint64_t ticks_run() const { return ticks_run_; }
    // next() answers close or restart from now on.
    bool over() const { return over_; }
    // The run is over and the program starts again.
    bool restarting() const { return over_ && final_.step == RunStep::restart; }

  private:
    RunDecision decide(Clock::time_point now, bool paced);
    RunDecision end(RunStep step, int32_t reset_result);

    RunPolicy policy_;
    RunRequests requests_;
    Clock::time_point deadline_;  // the earliest time of the next paced tick
    uint64_t ticks_run_;
    bool granted_ = false;  // a tick was answered and not yet reported
    bool paced_ = false;    // a paced tick has run: the pace counts from the first one, however
                            // long after the start it came
    bool over_ = false;
    RunDecision final_;     // valid once over_
};
