// Simulated GPIO ports: the outside levels (input latches) merged into GPIODATA once per tick,
// change detection against the shadows, the values the front end shows, and the pin
// description line. Every port number and column from outside is range-checked before any
// register, latch or table entry is touched.
#include "chip/ports.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "boards/board.h"
#include "chip/chip.h"

namespace {

constexpr uint8_t kPinBits = 0xFF;
constexpr int kPinsPerPort = 8;
// Names for every port the description can name (A..H), whatever ports this board has.
constexpr const char* kPortNames[] = {"Port A", "Port B", "Port C", "Port D",
                                      "Port E", "Port F", "Port G", "Port H"};
constexpr int kNamedPorts = static_cast<int>(sizeof kPortNames / sizeof kPortNames[0]);
static_assert(kNamedPorts >= board::kPortCount);

bool board_port(int port) { return port >= 0 && port < board::kPortCount; }

std::size_t at(int port) { return static_cast<std::size_t>(port); }

// 0-based port of a 1-based port number, or -1.
int from_number(int port_number) {
    const int port = port_number - 1;
    return board_port(port) ? port : -1;
}

// Appends to buffer (of capacity size) as far as it fits; returns the new length.
std::size_t append(char* buffer, std::size_t size, std::size_t length, const char* text) {
    if (length + 1 >= size) return length;
    const int written = std::snprintf(buffer + length, size - length, "%s", text);
    if (written < 0) return length;
    const std::size_t added = static_cast<std::size_t>(written);
    return (length + added < size) ? length + added : size - 1;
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

void describe_pin(char* buffer, int port, int column, const uint32_t* output_masks,
                  const uint32_t* /*peripheral_masks: no pin is shown as peripheral-driven*/) {
    constexpr std::size_t size = 100;  // the caller's buffer holds at least this much
    buffer[0] = '\0';
    if (port < 0 || port >= kNamedPorts) {
        std::snprintf(buffer, size, "?????");
        return;
    }
    std::size_t length = append(buffer, size, 0, kPortNames[port]);
    // A port name this board has no pins for (port H on a seven-port board): name only, the
    // pin table and the masks have no entries for it.
    if (!board_port(port)) return;
    const int bit = kPinsPerPort - 1 - column;
    if (bit < 0 || bit >= kPinsPerPort) return;

    char bit_text[24];
    std::snprintf(bit_text, sizeof bit_text, " Bit %i Pin: ", bit);
    length = append(buffer, size, length, bit_text);
    const char* pin_name = board::kPinNames[at(port * kPinsPerPort + bit)];
    length = append(buffer, size, length, pin_name);
    if (std::strcmp(pin_name, "NA") == 0) return;
    const bool output = (output_masks[port] & (1u << bit)) != 0;
    append(buffer, size, length, output ? " Output" : " Input");
}
