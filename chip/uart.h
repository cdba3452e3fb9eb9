// Serial hooks. No serial port is modelled in these builds: every hook returns at once.
#pragma once

#include <cstdint>

void uart_receive_hook(uint8_t port, const uint8_t* bytes, uint16_t count);
void uart_transmit_hook();
void peripheral_hook();
// Transmit timing step of report_changes: returns the change flags it raises (none).
uint32_t uart_transmit_timing();
