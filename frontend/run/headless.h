// The headless front end: the window's loop without a window, for servers, CI and scripts.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/run/front_end_loop.h"

struct HeadlessOptions {
    int64_t ticks = -1;  // stop after this many ticks and end normally; -1 runs until a signal
    bool fast = false;   // no pacing between ticks
    // Called once right after SIM_START, before the first tick; null for none. Tests use it to
    // put the started firmware into the state they need.
    void (*after_start)() = nullptr;
    // The host backend of the run and what it attaches to (--interface NAME, --tap NAME,
    // --no-network; none of them: the capture bridge on the adapter NIC.ini names). The
    // backend's attach step has run before (main).
    HostChoice host;
    // --port-script: the port script starts before the first tick (command 32805).
    bool port_script = false;
    // --playback: the requested capture file starts playing in the first pass, right after the
    // first tick (command 32800).
    bool playback = false;
    // --restart: a reset of the simulated device prints its text and starts the firmware
    // again (frontend/restart.h) instead of ending with status 2.
    bool restart = false;
    // --serial stdout: every complete line UART 0 sends is printed as "%6u SERIAL %s" (the
    // tick that completed it), after the tick's reset text and before its address and port
    // lines; a line not ended at the end of the run is printed then.
    bool serial_lines = false;
};

// Runs the loop; returns the process exit status (0 normal end, 2 after a reset,
// NETWORK_OPEN_FAILED_STATUS when the attachment of the start cannot be opened).
int run_headless(const HeadlessOptions& options);
