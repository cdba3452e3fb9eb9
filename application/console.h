// The serial console: the read-only commands typed on UART 0, answered there.
//
// The serial driver's interrupt routine collects a line and sends the application task the
// interrupt event CONSOLE_LINE_EVENT; the task calls console_poll, which takes the ready line
// (drivers/serial_driver.h) and runs its command: one or more answer lines, each CR LF ended,
// written with serial_write (dropped like log lines when the ring is full). Commands: help,
// status (uptime, address and DHCP state), ip (address, mask, gateway, DNS, MAC); anything else
// answers one error line. The network lines come from the ConsoleNetwork record the wiring of
// a board with the network registers; without it status gives the uptime and says that the
// board has no network, and ip says only that. Runs in the application task.
#pragma once

#include <cstdint>

inline constexpr uint8_t CONSOLE_LINE_EVENT = 0xC5;  // the serial driver's ready line
inline constexpr uint16_t CONSOLE_ANSWER_MAX = 120;  // characters of one answer line

// Writes one answer line (text without its CR LF).
using ConsoleLineWriter = void (*)(const char* text);
struct ConsoleNetwork {
    void (*status)(ConsoleLineWriter write);  // address and DHCP state
    void (*ip)(ConsoleLineWriter write);      // address, mask, gateway, DNS, MAC
};
void console_register_network(const ConsoleNetwork* network);

// Runs the ready line's command, if a line is ready.
void console_poll();
// Runs one command line (zero-terminated), as console_poll does with the ready line.
void console_run(const char* line);
// The device's start banner on the log: the board title and the firmware version.
void console_banner();
