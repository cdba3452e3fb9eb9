// The desktop window front end's entry (the declarations carry no Qt, so that the program's
// main can call it). Runs on the program's main thread until the window closes.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/run/front_end_loop.h"

struct WindowOptions {
    int64_t ticks = -1;        // close the window normally after this many ticks; -1: no limit
    bool fast = false;         // passes one after another instead of every 50 ms
    bool port_script = false;  // command 32805 at the start
    HostChoice host;           // the host backend and its attachment (attached before the window)
    bool playback = false;     // --playback: the requested capture file plays from the start
    // The file the recording menu item writes: --capture's (recording from the start), or
    // WINDOW_CAPTURE_FILE in the working directory.
    std::string capture_file;
    bool network_status = false;  // --network-status: the network status view opens at the start
    // --restart: a reset closes the window without the modal dialog and the program starts
    // again (frontend/restart.h); the new window shows the reset's text in a dialog that does
    // not stop the simulation.
    bool restart = false;
    // The ticks the copies before this one ran (a restarted copy's --ticks counts on from there).
    uint64_t ticks_before = 0;
};

inline constexpr const char* WINDOW_CAPTURE_FILE = "kestrel-traffic.pcap";

// SIM_START, then the window and its loop. Returns the exit status: 0 after the window was
// closed, 2 after a reset of the simulated device, NETWORK_OPEN_FAILED_STATUS when the adapter
// of the start cannot be opened.
int run_window(int& argc, char** argv, const WindowOptions& options);
