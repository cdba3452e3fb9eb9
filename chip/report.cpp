// The front-end report: pending change flags turned into records of the front-end message
// buffer at the end of every tick, the address text the stack handed down, and the board title.
//
// Records are {type, L, L payload bytes}; the sequence ends at a zero type byte. The writer
// keeps the sequence ending inside the buffer: a record is written only when it and the end
// byte after it fit, otherwise its flag stays pending for a later tick (whose buffer the front
// end has cleared by then). So a buffer the front end did not clear can never be overrun.
#include "chip/report.h"

#include <cstdio>
#include <cstring>

#include "boards/board.h"
#include "chip/ports.h"
#include "chip/uart.h"
#include "chip/device_context.h"

namespace {

constexpr uint32_t kClockHz = 50000000;
constexpr uint32_t kHzPerMHz = 1000000;
constexpr int kMaxFractionDigits = 5;

constexpr uint8_t kPortEntrySize = 12;
constexpr uint8_t kPortRecordLength = kPortEntrySize * board::kPortCount;
static_assert(kPortEntrySize * board::kPortCount <= 255, "port record length fits its byte");

struct ReportRecord {
    uint32_t pending;  // change flags raised since the last report
    char address_text[ADDRESS_TEXT_SIZE];  // always NUL-terminated inside the array
};
const DeviceRecord<ReportRecord> report_record;
#define report (*report_record)

// Most significant byte first.
void store_be32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Room left for a record at place, keeping one byte for the end marker after it.
uint32_t room_at(const uint8_t* buffer, const uint8_t* place) {
    const auto used = static_cast<uint32_t>(place - buffer);
    return FRONT_END_BUFFER_SIZE - used - 1;
}

// Both writers return true when the record was written.
bool write_port_record(uint8_t* buffer) {
    uint8_t* place = append_record(buffer);
    if (place == nullptr || room_at(buffer, place) < 2u + kPortRecordLength) return false;
    place[0] = REPORT_PORT_STATES;
    place[1] = kPortRecordLength;
    uint8_t* entry = place + 2;
    for (int number = 1; number <= board::kPortCount; ++number, entry += kPortEntrySize) {
        store_be32(entry, port_pin_states(number));
        store_be32(entry + 4, port_output_mask(number));
        store_be32(entry + 8, port_peripheral_mask(number));
    }
    *entry = 0;
    return true;
}

bool write_address_record(uint8_t* buffer) {
    const char* text = report.address_text;
    const uint32_t payload = static_cast<uint32_t>(std::strlen(text)) + 1u;  // the text and its zero byte
    uint8_t* place = append_record(buffer);
    if (place == nullptr || room_at(buffer, place) < 2 + payload) return false;
    place[0] = REPORT_ADDRESS_TEXT;
    place[1] = static_cast<uint8_t>(payload);
    std::memcpy(place + 2, text, payload);
    place[2 + payload] = 0;
    return true;
}

}  // namespace

int32_t report_changes(uint8_t* buffer) {
    report.pending |= uart_transmit_timing();
    report.pending |= scan_ports();
    if (report.pending == 0 || buffer == nullptr) return 0;

    bool written = false;
    if ((report.pending & CHANGE_PORTS) && write_port_record(buffer)) {
        report.pending &= ~CHANGE_PORTS;
        written = true;
    }
    if ((report.pending & CHANGE_ADDRESS_TEXT) && write_address_record(buffer)) {
        report.pending &= ~CHANGE_ADDRESS_TEXT;
        written = true;
    }
    // Only flags whose record could not be written stay pending; no other flag has a record.
    report.pending &= (CHANGE_PORTS | CHANGE_ADDRESS_TEXT);
    return written ? 1 : 0;
}

void signal_address_change() { report.pending |= CHANGE_ADDRESS_TEXT; }

void report_set_address_text(const char* text) {
    std::size_t length = 0;
    while (text != nullptr && length < ADDRESS_TEXT_SIZE - 1 && text[length] != '\0') ++length;
    if (length != 0) std::memcpy(report.address_text, text, length);
    report.address_text[length] = '\0';
}

uint32_t pending_changes() { return report.pending; }

uint8_t* append_record(uint8_t* buffer) {
    uint32_t at = 0;
    // Each step moves forward by at least 2, so the walk ends within the buffer's size.
    while (at < FRONT_END_BUFFER_SIZE && buffer[at] != 0) {
        if (at + 1 >= FRONT_END_BUFFER_SIZE) return nullptr;
        at += 2u + buffer[at + 1];
    }
    return at < FRONT_END_BUFFER_SIZE ? buffer + at : nullptr;
}

void board_title(char* title) {
    int length = std::snprintf(title, BOARD_TITLE_SIZE, "Kestrel Demo project [%s : %u.", board::kBoardName,
                               kClockHz / kHzPerMHz);
    uint32_t remainder = kClockHz % kHzPerMHz;
    uint32_t place = kHzPerMHz / 10;
    // The first fractional digit is always written; stop when nothing remains or after five.
    for (int digit = 0; digit < kMaxFractionDigits && length >= 0 && length < BOARD_TITLE_SIZE; ++digit) {
        length += std::snprintf(title + length, BOARD_TITLE_SIZE - static_cast<uint32_t>(length), "%u",
                                remainder / place);
        remainder %= place;
        place /= 10;
        if (remainder == 0) break;
    }
    if (length >= 0 && length < BOARD_TITLE_SIZE)
        std::snprintf(title + length, BOARD_TITLE_SIZE - static_cast<uint32_t>(length), "MHz]");
}
