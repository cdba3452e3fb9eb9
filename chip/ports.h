// Simulated GPIO ports: input latches, change detection and the pin description text.
// scan_ports runs from report_changes once per tick; apply_port_input from SIM_PORT_INPUT;
// describe_pin on the front end's thread, from the front end's copies of the masks only.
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
// Writes the description line into buffer (at least 100 characters). Masks are indexed by
// 0-based port and hold kPortCount entries.
void describe_pin(char* buffer, int port, int column, const uint32_t* output_masks,
                  const uint32_t* peripheral_masks);
bool port_active(int port);
