// The control socket (--control PATH): a Unix stream socket on which the program answers
// JSON-RPC 2.0, one JSON object per line, for tests and scripts that drive a running device.
//
//   client line -> control thread: framing (lines of at most CONTROL_MAX_LINE bytes), parsing,
//   the envelope's checks -> control_methods (under simulation_lock) -> answer line
//
// Threads: the control thread owns the listening socket and the clients; it waits in poll
// without the simulation lock and takes it for everything it does after a wake-up, so every
// call runs between ticks and reads one consistent state, and a frame from the capture thread
// never arrives in the middle of a call. The front end's main thread calls the loop hooks below
// (control_tick_done after each tick takes the lock itself; the others only read atomics). The
// frame watch hook runs under the lock from whichever thread delivers the frame.
//
// Clients: up to a quarter of the descriptor limit (RLIMIT_NOFILE at the open) at once; one more
// is answered with an error line and closed, so that descriptors stay for the flash save and the
// host side, and an accept that fails for want of descriptors rests the socket for a moment
// instead of polling it again at once. A line that is not a valid request gets a JSON-RPC error and the
// client stays connected (an invalid request without an id too, answered with a null id; only a
// valid notification gets no answer); a line longer than the bound is answered with an error and
// skipped, and one that nests arrays and objects more than 64 deep is refused before it is parsed. A
// client that goes away is dropped with its subscriptions and waiting calls; one that does not
// read its answers and events is dropped once CONTROL_MAX_PENDING bytes wait for it.
//
// The socket is made for the invoking user only (0600). An existing path is replaced only when
// it is a socket nobody listens on (a left-over of an earlier run); any other file, a symbolic
// link or a socket in use is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "frontend/display/display_state.h"

inline constexpr std::size_t CONTROL_MAX_LINE = 65536;
inline constexpr std::size_t CONTROL_MAX_PENDING = 16u << 20;

// Creates the socket at path; the control thread starts serving it with the first
// control_tick_done, once the firmware has started (clients that connect earlier wait). paused: no tick runs until a run
// or resume call (--paused). ticks_before: the ticks run by the copies before a restart. False,
// with the reason in error, when the socket cannot be made.
// simulated_clock: capture files started by a call get simulated time stamps (--fast).
bool control_open(const std::string& path, bool paused, bool simulated_clock, uint64_t ticks_before,
                  std::string& error);
// Stops the thread, closes every client and removes the socket file (not when the program is
// about to start again: the new copy replaces the socket). Answers already queued are written
// first, within a short bound.
void control_close(bool keep_path = false);
// The program is about to end with that exit status, or to start again (restarting): the end
// event goes to its subscribers (written out by control_close).
void control_program_end(int exit_status, bool restarting);
bool control_active();

// The loop's side, on the front end's main thread.
//
// Just before each SIM_TICK: frames the device sends or receives from now until control_tick_done
// carry the tick in progress (those between ticks carry the tick count reached).
void control_tick_begin();
// After every tick (and once after the start, with 0): the ticks this copy of the program has
// run and the display as the tick left it; answers the run calls that have reached their tick
// and sends the port and address events.
void control_tick_done(uint64_t loop_ticks, const DisplayState& display);
// False while the device is paused and no run call waits for ticks: the loop then waits
// (control_wait) instead of ticking.
bool control_may_tick();
// True while a run call waits on a paused device: the loop runs its ticks back to back.
bool control_run_pending();
// Waits until a call changes what the loop must do (a run, a resume, a quit or reset request)
// or until the deadline, whichever comes first; a signal ends the wait early.
void control_wait(std::chrono::steady_clock::time_point deadline);
// A descriptor that becomes readable when a call changes what the loop must do (for a
// window's event loop); control_wake_drain reads it empty. -1 when the socket is not open.
int control_wake_fd();
void control_wake_drain();

enum class ControlRequest { none, quit, reset };
// The request a quit or reset call left for the loop (taken once).
ControlRequest control_take_request();
// The device was reset (result: SIM_RESET, SIM_WATCHDOG_RESET, or 0 for a reset call): the
// reset event goes to its subscribers and is written out before the loop ends or restarts.
void control_device_reset(int32_t result);
