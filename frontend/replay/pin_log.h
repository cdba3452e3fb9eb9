// The pin log (--pin-log): every change of a port pin's level and direction, tick by tick, as a
// value change dump (VCD) that waveform viewers such as GTKWave open. Time is simulated time in
// milliseconds (50 per tick).
//
// Signals: one scope per port ("PORT_F"), in it one level signal per pin the board has, named as
// the window's pin description names the pin ("PF0/PWM0"), and a scope "direction" with one
// signal per pin under the same name: 1 output, 0 input, x driven by a peripheral (the window
// shows such pins as P or p, without a direction). The first tick dumps every signal; later
// ticks only what changed.
//
// The front end's loop calls pin_log_record after every tick that reported records (the
// display state then holds the ports' values). Front end's thread only; one log per process.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/display/display_state.h"

// Starts the log in path: a new file, or an existing VCD file (or an empty file), which is emptied.
// False, with the reason in error, when it cannot be written or is refused (see output_file.h).
bool pin_log_open(const std::string& path, std::string& error);
// Writes the pins that changed since the last call, at tick's time.
void pin_log_record(uint32_t tick, const DisplayState& display);
// Ends the log; the file is complete. Nothing when none is open.
void pin_log_close();
bool pin_log_is_open();
// A write failed since the last open (a full disk): the log stopped there, with a message on
// stderr.
bool pin_log_failed();
