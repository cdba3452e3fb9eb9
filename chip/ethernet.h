// The simulated Ethernet controller's reception entry. The LM3S1968 build has no controller:
// there eth_receive_frame refuses every frame.
#pragma once

#include <cstdint>

// 1 when the frame was stored in the receive FIFO and the interrupt routine called, else 0.
int eth_receive_frame(const uint8_t* frame, uint16_t length);
