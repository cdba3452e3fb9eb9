// The pin description line (contract in pin_description.h). Port and column come from the
// front end and are range-checked before any table or mask entry is read.
#include "chip/pin_description.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "boards/board.h"

namespace {

constexpr int kPinsPerPort = 8;
// Names for every port the description can name (A..H), whatever ports this board has.
constexpr const char* kPortNames[] = {"Port A", "Port B", "Port C", "Port D",
                                      "Port E", "Port F", "Port G", "Port H"};
constexpr int kNamedPorts = static_cast<int>(sizeof kPortNames / sizeof kPortNames[0]);
static_assert(kNamedPorts >= board::kPortCount);

bool board_port(int port) { return port >= 0 && port < board::kPortCount; }

std::size_t at(int port) { return static_cast<std::size_t>(port); }

// Appends to buffer (of capacity size) as far as it fits; returns the new length.
std::size_t append(char* buffer, std::size_t size, std::size_t length, const char* text) {
    if (length + 1 >= size) return length;
    const int written = std::snprintf(buffer + length, size - length, "%s", text);
    if (written < 0) return length;
    const std::size_t added = static_cast<std::size_t>(written);
    return (length + added < size) ? length + added : size - 1;
}

}  // namespace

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
