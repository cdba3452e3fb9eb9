// Simulated GPIO ports: input latches and change detection. scan_ports runs from
// report_changes once per tick; apply_port_input from SIM_PORT_INPUT. The pin description line
// is chip/pin_description.h.
#pragma once

#include <cstdint>

inline constexpr uint32_t CHANGE_PORTS = 0x40;

// CHANGE_PORTS when any port changed in this tick, else 0.
uint32_t scan_ports();
// Port numbers 1..kPortCount (1 = port A); 0 for others.
uint32_t port_pin_states(int port_number);
uint32_t port_output_mask(int port_number);
uint32_t port_peripheral_mask(int port_number);
// port 0-based, column 0 = bit 7 .. 7 = bit 0: toggles one input pin.
void apply_port_input(int port, int column);
bool port_active(int port);
