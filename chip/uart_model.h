// The simulated UART 0: its receive and transmit FIFOs behind the Uart registers, the pacing of
// transmitted bytes at the set baud rate, and the hand-off of those bytes to the host.
//
// Transmission: the driver puts bytes into the transmit FIFO with uart_fifo_put where it would
// write UARTDR. Once per tick (uart_tick, from the simulation entry's tick step) the model moves
// as many bytes out of the FIFO as the line carries in 50 ms at the rate set by UARTIBRD and
// UARTFBRD and the frame of UARTLCRH (115200 baud 8N1: 576 bytes), calls the interrupt routine
// (vector 21) each time the FIFO drains to its UARTIFLS level so that the driver refills it, and
// hands the bytes to the host's serial sink (chip/host_interface.h).
// Reception: SIM_UART0_RX -> uart_receive: each byte enters the receive FIFO at once (the model
// does not pace received bytes); the routine is called when the FIFO reaches its UARTIFLS level
// and, after the last byte, for the receive time-out while bytes are left. A byte that finds
// the FIFO full is lost: UARTRSR's overrun bit, UARTRIS's overrun bit and the lost-byte count.
//
// As for every block of the model, no register access has a side effect: the model reads and
// writes the registers only in these calls. So a UARTDR read is uart_fifo_get, a UARTDR write is
// uart_fifo_put, and a UARTICR write takes effect when the model next acts (at the latest when
// the interrupt routine it called returns). The interrupt is delivered while UARTMIS is non-zero
// and the kernel's interrupt lock is off; one masked by the lock waits for the model's next step.
// The model does not look at the pin multiplexing (port A's AFSEL): the simulated board wires
// UART 0 to its console straight away. Everything runs inside simulation-entry calls, under the
// entry's lock.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint8_t UART_FIFO_SIZE = 16;
inline constexpr int VECTOR_UART0 = 21;  // interrupt 5
inline constexpr uint32_t UART_CLOCK_HZ = 50000000;

// The two FIFOs of UART 0, in SimulatedChip next to the registers; empty at power-on.
struct UartFifos {
    std::array<uint8_t, UART_FIFO_SIZE> tx;
    std::array<uint8_t, UART_FIFO_SIZE> rx;
    uint8_t tx_head, tx_count;  // oldest byte at tx_head; tx_count 0..UART_FIFO_SIZE
    uint8_t rx_head, rx_count;  // the same for the receive FIFO
    // Line time not yet used for a byte, in 1/(IBRD*64 + FBRD) bit periods; 0 while the line
    // is idle (an empty transmit FIFO does not save time for later bytes).
    uint32_t tx_credit;
    uint32_t rx_lost;      // bytes lost to a full receive FIFO since power-on
    uint32_t tx_sent;      // bytes moved out to the host since power-on

    bool operator==(const UartFifos&) const = default;
};

// A UARTDR write: the byte into the transmit FIFO. 1, or 0 when the FIFO is full (the chip loses
// such a byte too) or the UART is off (UARTEN or TXE clear, or its clock gated).
int uart_fifo_put(uint8_t byte);
// A UARTDR read: the oldest byte of the receive FIFO with the error bits above it (UARTDR_OE
// while UARTRSR's overrun bit is set). An empty FIFO gives UARTDR as it is.
uint32_t uart_fifo_get();

// The baud rate of the divisors in UARTIBRD/UARTFBRD (0 when both are 0), rounded down.
uint32_t uart_baud_rate();
// Bits per character of UARTLCRH: start, 5 to 8 data bits, parity, one or two stop bits.
uint32_t uart_frame_bits();

// One tick of the line: moves bytes out at the set rate (see above). Called by uart_transmit_hook.
void uart_tick();
// Bytes received on the line (SIM_UART0_RX). Dropped when the UART is off or RXE is clear.
void uart_receive(const uint8_t* bytes, uint16_t count);

// Empties the FIFOs and sets the registers' power-on values (called by chip_power_on).
void uart_power_on();
