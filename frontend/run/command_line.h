// The programs' command line: the options of simulator_lm3s6965, simulator_lm3s8962 and
// simulator_lm3s1968 read into one record. Called once by main before anything starts; the
// texts it returns are the program's own (main prints them).
#pragma once

#include <cstdint>
#include <string>

#include "frontend/host/serial_port.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/headless.h"

struct CommandLine {
    enum class Action { run, help, error };
    Action action = Action::run;
    std::string error;           // Action::error: what is wrong (the usage follows it)
    HeadlessOptions options;     // ticks, fast, the host backend's choice
    bool headless = false;       // --headless
    bool network_status = false; // --network-status: the window opens its network status view
    bool port_script = false;
    std::string control_path;    // --control PATH: the control socket; empty: none
    bool paused = false;         // --paused: no tick runs until a control call asks for them
    ReplayFiles files;           // --playback, --capture, --pin-log FILE; empty: none
    uint8_t time_servers[3][4] = {};  // --time-server ADDR (up to three), in the order given
    uint8_t time_server_count = 0;    // 0: the firmware's own table
    uint32_t busy_poll_us = 0;   // --busy-poll USEC: the host backend's busy-poll time; 0: off
    bool seed_given = false;          // --seed N
    SerialChoice serial;              // --serial stdout|pty|PATH; none without it
    uint64_t seed = 0;                // its N
};

// The firmware's random seed for this run: --seed N when given, else 0 (the firmware's fixed
// default) for --fast runs, so that they repeat byte for byte, else 64 bits from the host's
// random source (getrandom).
uint64_t run_seed(const CommandLine& line);

// argv[1 .. argc) as the programs take them: --headless, --ticks N (or --ticks=N, N from 0 to
// 2^32 - 1), --fast, --restart, --time-server ADDR (an IPv4 address, at most three times),
// --seed N (0 to 2^64 - 1, decimal or 0x hexadecimal), --port-script, the option of a host
// backend's row (frontend/host/host_backend.h: --interface NAME, --tap NAME, or =NAME, not
// empty; --user-net, a row without a value; at most one backend) and its settings (--forward
// RULE, repeatable, only with the row's option), --no-network (none of them), --busy-poll USEC
// (0 to 1,000,000), --control PATH, --paused (only with --control), --network-status,
// --playback, --capture and --pin-log FILE (or =FILE, not empty), --serial stdout|pty|FILE, --help (-h). The first
// --help ends the reading; anything else unknown is an error.
CommandLine parse_command_line(int argc, const char* const* argv);
