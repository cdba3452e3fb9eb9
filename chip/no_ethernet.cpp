// Boards without an Ethernet controller refuse every received frame.
#include "chip/ethernet.h"

int eth_receive_frame(const uint8_t*, uint16_t) { return 0; }
