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
    // --interface NAME: the host adapter of this run, by its capture-library name; empty: the
    // one NIC.ini names. NIC.ini is not changed by it.
    std::string interface_name;
    // --no-network: no adapter for this run, whatever NIC.ini names (NIC.ini is not changed).
    bool no_network = false;
    // HostBackend::tap: the TAP attached before the run (--tap NAME) instead of the capture.
    HostBackend backend = HostBackend::capture;
    // --port-script: the port script starts before the first tick (command 32805).
    bool port_script = false;
    // --playback: the requested capture file starts playing in the first pass, right after the
    // first tick (command 32800).
    bool playback = false;
    // --restart: a reset of the simulated device prints its text and starts the firmware
    // again (frontend/restart.h) instead of ending with status 2.
    bool restart = false;
};

// The exit status for a command line naming no existing adapter.
inline constexpr int HEADLESS_NO_SUCH_ADAPTER = 64;

// Runs the loop; returns the process exit status (0 normal end, 2 after a reset,
// HEADLESS_NO_SUCH_ADAPTER when --interface names no adapter the capture library lists).
int run_headless(const HeadlessOptions& options);
