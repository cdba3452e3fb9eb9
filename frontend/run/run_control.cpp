// The run policy (contract in run_control.h).
#include "frontend/run/run_control.h"

// Counting starts at ticks_before: with --ticks 100 and 60 ticks before the restart, 40 remain.
RunControl::RunControl(const RunPolicy& policy, Clock::time_point start, RunRequests requests)
    : policy_(policy), requests_(requests), deadline_(start), ticks_run_(policy.ticks_before) {}

// Stores the decision, which decide() then returns before it asks anything else, so later requests
// are not taken.
RunDecision RunControl::end(RunStep step, int32_t reset_result) {
    over_ = true;
    final_ = RunDecision{step, {}, reset_result};
    return final_;
}

RunDecision RunControl::next(Clock::time_point now) { return decide(now, true); }

RunDecision RunControl::next_unpaced(Clock::time_point now) { return decide(now, false); }

RunDecision RunControl::decide(Clock::time_point now, bool paced) {
    if (over_) return final_;
    // An unreported tick is granted again without taking a request or moving the deadline.
    if (granted_) return RunDecision{};
    if (requests_.stop_signal != nullptr && requests_.stop_signal()) return end(RunStep::close, 0);
    // A limit of 0 closes the run before its first tick.
    if (policy_.ticks >= 0 && ticks_run_ >= static_cast<uint64_t>(policy_.ticks)) return end(RunStep::close, 0);
    switch (requests_.take_request()) {
        case ControlRequest::quit:
            return end(RunStep::close, 0);
        case ControlRequest::reset:
            requests_.device_reset(0);
            return end(RunStep::restart, 0);
        case ControlRequest::none:
            break;
    }
    if (!requests_.may_tick()) {
        // Paused: look again a period later; the pace starts afresh after the pause.
        deadline_ = now + RUN_TICK_PERIOD;
        return RunDecision{RunStep::wait, deadline_, 0};
    }
    if (!policy_.fast && !requests_.run_pending()) {
        if (now < deadline_) {
            if (paced) return RunDecision{RunStep::wait, deadline_, 0};
            deadline_ = now + RUN_TICK_PERIOD;  // a pass asked for early: the next one a period later
        } else {
            deadline_ += RUN_TICK_PERIOD;
            // Small delays do not add up: due at 100 ms and asked at 103, the next tick is due at
            // 150. Asked at 170, 150 has already passed, so the next is due at 220. The first
            // paced tick also sets the deadline from now.
            if (now > deadline_ || !paced_) deadline_ = now + RUN_TICK_PERIOD;
            paced_ = true;
        }
    }
    granted_ = true;
    return RunDecision{};
}

// The tick that ends the run is counted too.
void RunControl::ticked(const TickOutcome& outcome) {
    granted_ = false;
    ++ticks_run_;
    if (!outcome.ended) return;
    requests_.device_reset(outcome.result);
    end(policy_.restart ? RunStep::restart : RunStep::close, outcome.result);
}
