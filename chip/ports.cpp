// Simulated GPIO ports: the outside levels (input latches) merged into GPIODATA once per tick,
// change detection against the shadows and the values the front end shows. Every port number and column from outside is range-checked before any
// register, latch or table entry is touched.
#include "chip/ports.h"

#include <cstddef>

#include "boards/board.h"
#include "chip/chip.h"

namespace {

constexpr uint8_t kPinBits = 0xFF;
constexpr int kPinsPerPort = 8;

bool board_port(int port) { return port >= 0 && port < board::kPortCount; }

std::size_t at(int port) { return static_cast<std::size_t>(port); }

// 0-based port of a 1-based port number, or -1.
int from_number(int port_number) {
    const int port = port_number - 1;
    return board_port(port) ? port : -1;
}

}  // namespace

bool port_active(int port) {
    if (!board_port(port)) return false;
    const SystemControl& s = chip().sysctl;
    return (s.RCGC2 & GPIO_PORT_BIT(port)) != 0 && (s.SRCR2 & GPIO_PORT_BIT(port)) == 0;
}

uint32_t scan_ports() {
    SimulatedChip& c = chip();
    uint32_t changes = 0;
    for (int p = 0; p < board::kPortCount; ++p) {
        GpioPort& port = c.gpio[at(p)];
        uint8_t& latch = c.port_latch[at(p)];
        const auto data = static_cast<uint8_t>(port.GPIODATA & kPinBits);
        const auto dir = static_cast<uint8_t>(port.GPIODIR & kPinBits);
        // Firmware side: a new direction or data value since the last change.
        if (dir != c.shadow_dir[at(p)] || data != c.shadow_data[at(p)]) {
            c.shadow_dir[at(p)] = dir;
            c.shadow_data[at(p)] = data;
            changes = CHANGE_PORTS;
        }
        // Outside side: input pins take the applied level. The shadows keep the old value, so
        // the next tick reports this change once more.
        const auto inputs = static_cast<uint8_t>(~dir);
        if (((latch ^ data) & inputs) != 0) {
            port.GPIODATA = (port.GPIODATA & ~static_cast<uint32_t>(inputs)) | (latch & inputs);
            latch = static_cast<uint8_t>(port.GPIODATA & kPinBits);
            changes = CHANGE_PORTS;
        }
    }
    return changes;
}

uint32_t port_pin_states(int port_number) {
    const int p = from_number(port_number);
    if (p < 0) return 0;
    const SimulatedChip& c = chip();
    const uint32_t latch = c.port_latch[at(p)];
    if (!port_active(p)) return latch;
    const GpioPort& port = c.gpio[at(p)];
    return ((port.GPIODATA & port.GPIODEN) | (latch & ~port.GPIODEN)) & kPinBits;
}

uint32_t port_output_mask(int port_number) {
    const int p = from_number(port_number);
    if (p < 0 || !port_active(p)) return 0;
    return chip().gpio[at(p)].GPIODIR & kPinBits;
}

uint32_t port_peripheral_mask(int) { return 0; }

void apply_port_input(int port, int column) {
    if (!port_active(port)) return;  // also rejects ports this board does not have
    if (column < 0 || column >= kPinsPerPort) return;
    const uint32_t bit = 1u << (kPinsPerPort - 1 - column);
    SimulatedChip& c = chip();
    GpioPort& gpio = c.gpio[at(port)];
    if ((gpio.GPIODIR & bit) != 0) return;  // outputs are driven by the firmware
    c.port_latch[at(port)] ^= static_cast<uint8_t>(bit);
    gpio.GPIODATA ^= bit;
}

