// Starting the firmware again after a reset of the simulated device (--restart).
//
// The program replaces itself by a fresh copy of itself: execv of its own executable with the
// same command line, in the same process (same process id, same terminal, same parent). The
// firmware then starts as at power-on, every part of it from its zero state, the flash from the
// file saved just before, the host adapter from the same --interface or NIC.ini. What the new
// copy needs to know comes in its environment: the ticks run so far (the headless tick count
// and --ticks go on from there) and the reset result that caused it (the window shows its text).
//
// Called on the front end's main thread, after the loop has saved the flash and stopped the
// capture.
#pragma once

#include <cstdint>

// Keeps the command line for restart_program; main calls it first.
void restart_remember_command(int argc, char** argv);
// Starts the new copy; returns only when it could not be started.
void restart_program(uint32_t ticks_done, int32_t reset_result);
// From the environment of a restarted copy; 0 on a first start.
uint32_t restart_ticks_done();
int32_t restart_reset_result();
// The folder lock's descriptor the previous copy handed on, -1 on a first start.
int restart_lock_descriptor();
