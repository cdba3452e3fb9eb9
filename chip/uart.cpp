// Serial hooks. The builds model no UART and have no serial driver, so every serial path of
// the simulation entry and the front end ends here without effect.
#include "chip/uart.h"

void uart_receive_hook(uint8_t, const uint8_t*, uint16_t) {}

void uart_transmit_hook() {}

void peripheral_hook() {}

// No transmission is ever pending, so there is nothing to time and no change to report.
uint32_t uart_transmit_timing() { return 0; }
