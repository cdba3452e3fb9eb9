// Serial hooks of the simulation entry: the received bytes of SIM_UART0_RX..SIM_UART2_RX and
// the tick step of the serial ports. UART 0 is modelled (chip/uart_model.h); the bytes of ports
// 1 and 2 are dropped. Called inside simulation-entry calls, under the entry's lock.
#pragma once

#include <cstdint>

// The bytes (the caller's, valid during the call) arrive on that port's line.
void uart_receive_hook(uint8_t port, const uint8_t* bytes, uint16_t count);
// Once per tick, after the timers: the transmit line's 50 ms (uart_tick).
void uart_transmit_hook();
void peripheral_hook();
// Transmit timing step of report_changes: returns the change flags it raises (none: the bytes
// go to the host's serial sink).
uint32_t uart_transmit_timing();
