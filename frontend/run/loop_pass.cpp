// The steps of one loop pass, in their fixed order.
#include "frontend/run/loop_pass.h"

#include "frontend/control/control_socket.h"
#include "frontend/replay/playback.h"
#include "frontend/host/host_backend.h"
#include "frontend/replay/port_script.h"

namespace {

constexpr int kToggleRequest = 2;

bool lit(int (*count_down)()) { return count_down != nullptr && count_down() > 0; }

}  // namespace

PassOutcome LoopPass::run() {
    PassOutcome outcome;

    if (pending_request_ == kToggleRequest) {
        const DisplayState& display = loop_.display();
        loop_.request_pin_toggle(display.clicked_port, display.clicked_column);
    }
    pending_request_ = 0;

    // The squares compare the counts with what was drawn last; the bridge's counts are taken
    // down by one in the same call.
    const ActivitySquares now{lit(activity_.count_down_receive), lit(activity_.count_down_transmit)};
    if (now.receive_lit != squares_.receive_lit || now.transmit_lit != squares_.transmit_lit) {
        squares_ = now;
        outcome.squares_changed = true;
    }

    script_step(false);
    control_tick_begin();
    outcome.tick = loop_.tick();
    control_tick_done(loop_.ticks(), loop_.display());
    if (outcome.tick.ended) return outcome;  // the firmware has stopped: nothing more this pass
    if (playback_pending_) {
        playback_pending_ = false;
        start_playback();
    }
    playback_step(false);
    return outcome;
}

void LoopPass::start_port_script() { script_step(true); }

void LoopPass::start_playback() {
    // The recorded frames replace the live ones: the host backend stays stopped until the
    // playback ends (or the adapter is activated again).
    if (host_backend().reading()) host_backend().stop();
    playback_step(true);
}
