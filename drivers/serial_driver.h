// Serial driver for UART 0: the device's console at 115200 baud 8N1.
//
// Transmission: serial_write (from tasks: the debug writer behind DEBUG_HANDLE, the console's
// answers) puts a whole write into the transmit ring, or nothing when it does not fit (the
// write is dropped and counted; the caller never waits), and tops the UART's transmit FIFO up
// at once; the interrupt routine refills the FIFO from the ring whenever the chip model has
// drained it to its level. Reception: the interrupt routine moves the received bytes into the
// line being typed; CR or LF ends a line that is not empty, which becomes the ready line (one
// at a time: a line ended while the last one is still ready is dropped and counted) and is
// announced to the line task with an interrupt event. The task takes it with serial_take_line.
// The routine runs inside simulation-entry calls: from the tick step (transmit) and from
// SIM_UART0_RX (receive). Ring and line positions change only under the interrupt lock.
#pragma once

#include <cstdint>

inline constexpr uint32_t SERIAL_BAUD = 115200;
// 50 MHz / (16 * 115200) = 27.127: IBRD 27, FBRD round(0.127 * 64) = 8.
inline constexpr uint32_t SERIAL_IBRD = 27;
inline constexpr uint32_t SERIAL_FBRD = 8;
inline constexpr uint16_t SERIAL_TX_RING_SIZE = 1024;
inline constexpr uint8_t SERIAL_LINE_MAX = 80;  // characters of a command line; more are cut off
inline constexpr uint8_t SERIAL_INTERRUPT_NUMBER = 5;  // UART 0
inline constexpr uint8_t SERIAL_INTERRUPT_PRIORITY = 6;

struct SerialStatistics {
    uint32_t dropped_writes;  // writes that did not fit the transmit ring
    uint32_t dropped_bytes;   // their bytes
    uint32_t dropped_lines;   // lines ended while the ready line had not been taken
    uint32_t overruns;        // receive overruns the UART reported
};

// Clock, reset, 115200 8N1 with FIFOs, interrupt levels (transmit 1/8, receive 1/2), the
// receive, time-out and transmit interrupts, and the routine at the UART's vector. Ready lines
// are announced to the task `line_task` with `line_event` (0: not announced). Called from the
// board's start-up after the chip's power-on; empties ring and line.
void serial_init(char line_task, uint8_t line_event);
// The whole write (length bytes) or nothing: length, or 0 when it does not fit the ring's
// free space (counted in the statistics) or the driver is not initialised.
uint16_t serial_write(const void* bytes, uint16_t length);
// The ready line into out (size >= 1, NUL-terminated, cut to size - 1): its length, or -1
// when no line is ready. Frees the ready slot for the next line.
int serial_take_line(char* out, uint16_t size);
// True when the ready line was cut at SERIAL_LINE_MAX characters (valid until the next take).
bool serial_line_cut();
// Bytes waiting in the ring (not yet in the UART's FIFO).
uint16_t serial_pending();
const SerialStatistics& serial_statistics();
void serial_interrupt();
