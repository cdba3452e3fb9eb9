// Serial hooks of the simulation entry: UART 0 is the model of chip/uart_model.h; UART 1 and 2
// are not modelled, so their bytes end here without effect.
#include "chip/uart.h"

#include "chip/uart_model.h"

void uart_receive_hook(uint8_t port, const uint8_t* bytes, uint16_t count) {
    if (port == 0) uart_receive(bytes, count);
}

void uart_transmit_hook() { uart_tick(); }

void peripheral_hook() {}

// Transmitted bytes go to the host's serial sink, not into the front-end report: no change flag.
uint32_t uart_transmit_timing() { return 0; }
