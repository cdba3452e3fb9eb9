// The description line of one pin ("Port F Bit 0 Pin: PF0 Output"), from the board's pin
// table and the caller's copies of the masks only: a pure helper that touches no chip state.
// The front end calls it on its own thread for the pin under the mouse.
#pragma once

#include <cstdint>

// Writes the description line into buffer (at least 100 characters). port is 0-based, column
// 0 = bit 7 .. 7 = bit 0. Masks are indexed by 0-based port and hold kPortCount entries.
void describe_pin(char* buffer, int port, int column, const uint32_t* output_masks,
                  const uint32_t* peripheral_masks);
