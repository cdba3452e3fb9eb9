// The transmit-busy word shared by the packet-capture bridge (writer) and the simulation
// entry's pass loop (reader). The two run on different threads, so the word is atomic; a stale
// read only delays one pass.
#include "chip/host_interface.h"

#include <atomic>

namespace {
struct {
    std::atomic<bool> transmit_busy{false};
} host;
}  // namespace

bool host_transmit_busy() { return host.transmit_busy.load(std::memory_order_acquire); }

void set_host_transmit_busy(bool busy) { host.transmit_busy.store(busy, std::memory_order_release); }
