// One pass of the window's loop (toolkit-free), after the window's events have been handled:
//
//     pending pin toggle -> activity squares -> port-script step -> SIM_TICK and its records
//     -> playback step
//
// The 50 ms period between passes belongs to the caller (the window's precise timer), so a
// click handled among the window's events reaches the simulation through SIM_PORT_INPUT in the
// next pass, before that pass's tick. Runs on the front end's thread only; the view reads the
// outcome to repaint what changed and decides nothing about the simulation itself.
#pragma once

#include "frontend/run/front_end_loop.h"

// The lit states of the receive and transmit squares, as last drawn.
struct ActivitySquares {
    bool receive_lit = false;
    bool transmit_lit = false;
};

// Where the pass finds the activity counts, which the capture bridge sets to 2 for each frame
// received or sent. Each function returns the count and takes 1 off it when it is above 0
// (frame_count_down_receive and frame_count_down_transmit of frontend/frame_path.h). Null functions: the squares stay
// dark.
struct ActivitySource {
    int (*count_down_receive)() = nullptr;
    int (*count_down_transmit)() = nullptr;
};

struct PassOutcome {
    bool squares_changed = false;  // the squares' lit states changed: redraw layout::ACTIVITY_AREA
    TickOutcome tick;              // tick.ended: the loop is over (the reset dialog follows)
};

class LoopPass {
  public:
    explicit LoopPass(FrontEndLoop& loop, ActivitySource activity = {}) : loop_(loop), activity_(activity) {}

    // The pending front-end request: the result of hit_test_pin for a click (2 toggles the
    // clicked pin at the next pass, 0 asks nothing).
    void set_pending_request(int request) { pending_request_ = request; }
    int pending_request() const { return pending_request_; }

    PassOutcome run();

    // Command 32805: the port script's step with its start request.
    void start_port_script();
    // Command 32800: stops the host backend's reading if it reads, then the playback's step
    // with its start request.
    void start_playback();
    // --playback: the same start, given in the next pass right after its tick, so that the
    // first record reaches a device whose Ethernet task has opened the interface.
    void start_playback_after_next_tick() { playback_pending_ = true; }

    const ActivitySquares& squares() const { return squares_; }

  private:
    FrontEndLoop& loop_;
    ActivitySource activity_;
    ActivitySquares squares_;
    int pending_request_ = 0;
    bool playback_pending_ = false;
};
