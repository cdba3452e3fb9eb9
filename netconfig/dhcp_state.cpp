#include "netconfig/dhcp.h"

namespace {
struct {
    uint8_t state = DHCP_OFF;
} dhcp;
}  // namespace

uint8_t dhcp_state() { return dhcp.state; }
void dhcp_set_state(uint8_t state) { dhcp.state = state; }
