// The port simulation script: port.sim in the working directory holds timed input events for
// the device, read once from the start command (window command 32805, --port-script) and
// advanced once per loop pass, just before the tick, in 50 ms steps.
//
//   "+100 ETH-0 ff ff ff ff ff ff 00 11 22 33 44 55 08 06 ...   / a comment"
//
// - Time marker: "+" and milliseconds after the previous event, or ":" and milliseconds after
//   the start of the script (an absolute time already past runs at once and leaves the script
//   time as it is). Characters below "0" may stand before the number; the first one after a
//   digit ends it. A letter in the number, the end of the file or a 22nd digit ends the script.
//   An event runs delta / 50 advance calls after the previous one (events less than 50 ms apart
//   in the same call).
// - "/" starts a comment to the end of the line; outside comments every other character between
//   events is skipped.
// - Command: a keyword (UART, SPI, ETH, PORT, CAN, USB, CTS, BREAK, upper or lower case; the
//   collected text matches a keyword it begins) immediately followed by "-", the channel
//   character, then byte values in hexadecimal (1 to 8 digits, the lowest byte used) separated
//   by anything else, up to the end of the line or a "/", at most SCRIPT_MAX_BYTES.
//   ETH delivers the bytes as a received frame (inject_frame); UART-0 types them on UART 0, the
//   device's serial console, all at once (SIM_UART0_RX: "UART-0 68 65 6c 70 0d" is "help" and
//   CR); SPI hands them to the simulation entry's operation 10 (channel 0) or 11 (channel 1); the
//   others (UART on another channel too) are read and ignored.
//   Whatever follows a command on its line (a comment, bytes beyond the limit) is passed over,
//   so it never yields events of its own; a marker alone on its line has an empty command.
//
// Front end's thread only; one script per process (file-local state).
#pragma once

#include <cstdint>

inline constexpr const char* SCRIPT_HOST_FILE = "port.sim";
inline constexpr uint16_t SCRIPT_MAX_BYTES = 1024;
inline constexpr uint32_t SIM_SPI0_RX = 10;  // the simulation entry's SPI receptions (ignored there)
inline constexpr uint32_t SIM_SPI1_RX = 11;

// The loop's step (start false) and the start command (start true; ignored while the script
// runs). A missing port.sim makes the start do nothing.
void script_step(bool start);
bool script_running();
// The script time: milliseconds of the last event since the start.
uint32_t script_time();
