// UART 0 on the host: the fan-out of the firmware's serial sink to the program's readers, the
// --serial target (standard output, a pseudo-terminal or a file) and the way bytes typed by the
// host reach the device.
//
//   uart model (in a tick) -> host_serial_transmit -> the hub -> every listener: the --serial
//   target, the headless lines, the control socket's events, the window's log
//   pty read thread -> serial_type_locked -> SIM_UART0_RX (the simulation lock, timed tries)
//
// Listeners are added and removed before SIM_START or with the simulation lock held; the hub
// calls them from the sink, under the lock, with bytes valid only during the call (at most 256
// at a time). The target is opened by main before SIM_START and closed after the last tick.
//
// The pty: posix_openpt, grantpt, unlockpt; the program keeps the terminal's far end open as
// well, in raw mode (no echo, no line editing, no CR or LF translation, 8 bits), so that a
// terminal program (picocom, screen) may come and go without the pty hanging up, and what the
// device sends while none is attached waits in the terminal's buffer. Bytes that find that
// buffer full are dropped (and counted), never waited for: the device's pace is its own. What is
// typed on the terminal goes to UART 0 at once, from a thread of its own that waits in poll
// together with a stop event. A restart of the program (--restart, a reset call) opens a new
// pty with a new path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class SerialTarget : uint8_t {
    none,
    standard_output,  // --serial stdout
    pty,              // --serial pty
    file,             // --serial PATH: appended to
};

struct SerialChoice {
    SerialTarget target = SerialTarget::none;
    std::string path;  // SerialTarget::file
};

// "stdout", "pty" or a file name (anything else not empty; a name that starts with "-" is
// refused as a mistyped option). False, with the reason in error, for an empty value.
bool serial_choice_parse(const char* value, SerialChoice& choice, std::string& error);

using SerialListener = void (*)(void* context, uint8_t port, const uint8_t* bytes, uint16_t count);
inline constexpr int SERIAL_LISTENERS_MAX = 4;
// Adds a listener, and installs the hub as the firmware's serial sink. False when the table is
// full (the listener is not added) or it is there already.
bool serial_listen(SerialListener listener, void* context);
void serial_unlisten(SerialListener listener, void* context);

// Opens the target of the choice and adds it as a listener: standard_output writes UART 0's
// bytes to stdout as they come; pty opens the pseudo-terminal and its read thread and sets
// note to "UART0 on /dev/pts/N" (for stderr); file appends to the file (made 0644 when missing;
// refused: a directory, a FIFO, a socket, the program's own files in the working folder). False,
// with the reason in error, when it cannot be opened. none opens nothing.
bool serial_port_open(const SerialChoice& choice, std::string& note, std::string& error);
// Stops the read thread and closes what serial_port_open opened.
void serial_port_close();
// The far end's path while a pty is open ("/dev/pts/3"), else empty.
std::string serial_port_pty_path();
// Bytes the target could not take (a full pty buffer, a failed write) since the open.
uint64_t serial_port_dropped();

// Bytes typed on UART 0: SIM_UART0_RX, in pieces the entry takes (the caller holds the
// simulation lock). Bytes arrive at once; the firmware's driver takes one command line at a
// time.
void serial_type_locked(const uint8_t* bytes, std::size_t count);

// Test hooks: the pty's descriptors (master, and the far end the program keeps), -1 without one.
int serial_port_pty_master();
int serial_port_pty_slave();
