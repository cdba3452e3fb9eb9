// Placeholder until the Ethernet controller model is built: every frame is refused.
#include "chip/ethernet.h"

int eth_receive_frame(const uint8_t*, uint16_t) { return 0; }
