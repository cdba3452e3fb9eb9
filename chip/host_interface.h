// The chip model's link to the host side. host_transmit_busy is set by the packet-capture
// bridge while it hands a frame to the host adapter; the pass loop skips a pass then.
#pragma once

bool host_transmit_busy();
void set_host_transmit_busy(bool busy);
