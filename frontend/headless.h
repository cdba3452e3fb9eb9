// The headless front end: the window's loop without a window, for servers, CI and scripts.
#pragma once

#include <cstdint>

struct HeadlessOptions {
    int64_t ticks = -1;  // stop after this many ticks and end normally; -1 runs until a signal
    bool fast = false;   // no pacing between ticks
    // Called once right after SIM_START, before the first tick; null for none. Tests use it to
    // put the started firmware into the state they need.
    void (*after_start)() = nullptr;
};

// Runs the loop; returns the process exit status (0 normal end, non-zero after a reset).
int run_headless(const HeadlessOptions& options);
