// The board display's state: what the window (or the headless printer) shows, kept from the
// records of every tick. Every index that comes from a record, a mouse position or a caller is
// checked here before it is used.
#include "frontend/display/display_state.h"

#include <cstring>

#include "chip/pin_description.h"
#include "frontend/display/layout.h"

namespace {

constexpr int kAddressPrefixLength = 3;  // "IP "
constexpr int kPinColumns = 8;
// describe_pin writes into a buffer of at least this many characters.
constexpr int kDescribeBufferSize = 100;

bool valid_port(int port) { return port >= 0 && port < board::kPortCount; }
bool valid_column(int column) { return column >= 0 && column < kPinColumns; }

}  // namespace

DisplayState::DisplayState() {
    std::strncpy(address_text, INITIAL_ADDRESS_TEXT, DISPLAY_TEXT_SIZE - 1);
    address_text[DISPLAY_TEXT_SIZE - 1] = '\0';
}

bool store_port_report(DisplayState& display, uint32_t states, uint32_t outputs, uint32_t peripherals, int port) {
    if (!valid_port(port)) return false;
    PortView& view = display.ports[static_cast<std::size_t>(port)];
    if (view.states == states && view.outputs == outputs && view.peripherals == peripherals) return false;
    view.states = states;
    view.outputs = outputs;
    view.peripherals = peripherals;
    return true;
}

void set_address_text(DisplayState& display, const uint8_t* payload, uint8_t length) {
    // Room after "IP " for the text and its terminating zero.
    constexpr int room = DISPLAY_TEXT_SIZE - kAddressPrefixLength - 1;
    char* text = display.address_text + kAddressPrefixLength;
    std::memset(text, 0, DISPLAY_TEXT_SIZE - kAddressPrefixLength);
    if (payload == nullptr) return;
    int count = length < room ? length : room;
    std::memcpy(text, payload, static_cast<std::size_t>(count));
    // text[count] (at most index DISPLAY_TEXT_SIZE - 1) is still zero, so the text is
    // terminated even when the payload carries no zero byte of its own.
}

char pin_character(const PortView& port, uint8_t absent_mask, int bit) {
    if (bit < 0 || bit >= kPinColumns) return '-';
    const uint32_t mask = 1u << bit;
    const bool high = (port.states & mask) != 0;
    if ((absent_mask & mask) != 0) return '-';
    if ((port.peripherals & mask) != 0) return high ? 'P' : 'p';
    if ((port.outputs & mask) != 0) return high ? '1' : '0';
    return high ? '^' : 'v';
}

std::string port_line(const DisplayState& display, int port) {
    if (!valid_port(port)) return {};
    std::string line = "PORT ";
    line += static_cast<char>('A' + port);
    line += "  ";
    const auto index = static_cast<std::size_t>(port);
    for (int bit = kPinColumns - 1; bit >= 0; --bit)
        line += pin_character(display.ports[index], board::kAbsentPinMasks[index], bit);
    return line;
}

int hit_test_pin(DisplayState& display, int x, int y, int mode, int char_width) {
    constexpr int bottom = board::kPortCount == 8 ? layout::PIN_AREA_BOTTOM_8_PORTS : layout::PIN_AREA_BOTTOM_7_PORTS;
    // 64-bit arithmetic: positions and widths come from the window system unchecked.
    const int64_t w = char_width;
    const int64_t xp = static_cast<int64_t>(x) - 8 * w;  // the pin characters follow "PORT A  "
    if (xp < layout::PORT_LINE_LEFT || y < layout::PORT_AREA_TOP || xp > layout::PORT_LINE_LEFT + 8 * w ||
        y > bottom) {
        display.hovered_port = -1;
        return 0;
    }
    if (mode == HIT_INSIDE) return 1;

    int column = -1;
    for (int i = 0; i < kPinColumns; ++i) {
        if (xp - layout::PORT_LINE_LEFT < (i + 1) * w) {
            column = i;
            break;
        }
    }
    int row = -1;
    for (int j = 0; j < board::kPortCount; ++j) {
        if (y - layout::PORT_AREA_TOP < (j + 1) * layout::PORT_LINE_HEIGHT) {
            row = j;
            break;
        }
    }
    if (column < 0 || row < 0) return 0;

    display.hovered_port = row;
    display.hovered_column = column;
    if (mode != HIT_CLICK) return 0;
    display.clicked_port = row;
    display.clicked_column = column;
    return 2;
}

std::string description_line(const DisplayState& display) {
    std::string line(layout::DESCRIPTION_LENGTH, ' ');
    if (!valid_port(display.hovered_port) || !valid_column(display.hovered_column)) return line;

    uint32_t outputs[board::kPortCount];
    uint32_t peripherals[board::kPortCount];
    for (int p = 0; p < board::kPortCount; ++p) {
        outputs[p] = display.ports[static_cast<std::size_t>(p)].outputs;
        peripherals[p] = display.ports[static_cast<std::size_t>(p)].peripherals;
    }
    // Zeroed and one larger than describe_pin's minimum, so the text always ends in the buffer.
    char text[kDescribeBufferSize + 1] = {};
    describe_pin(text, display.hovered_port, display.hovered_column, outputs, peripherals);
    std::size_t length = strnlen(text, kDescribeBufferSize);
    if (length > line.size()) length = line.size();
    line.replace(0, length, text, length);
    return line;
}
