// Reading the front-end message buffer: records {type, length L, L payload bytes} from the first
// byte on, ended by a zero type. A record is used only when its length byte and its whole
// payload lie inside the buffer; a record that runs past the end ends the reading, whatever
// its length byte says.
#include "frontend/display/report_reader.h"

#include <cstring>

#include "chip/report.h"
#include "kernel/helpers.h"

namespace {

constexpr uint32_t kRecordHeaderSize = 2;  // type, length
constexpr uint32_t kPortEntrySize = 12;    // states, outputs, peripherals (32-bit, MSB first)

void read_port_states(const uint8_t* payload, uint8_t length, DisplayState& display, ReportChanges& changes) {
    const uint32_t entries = length / kPortEntrySize;
    for (uint32_t i = 0; i < entries && i < static_cast<uint32_t>(board::kPortCount); ++i) {
        const uint8_t* entry = payload + i * kPortEntrySize;
        if (store_port_report(display, get_be32(entry), get_be32(entry + 4), get_be32(entry + 8), static_cast<int>(i)))
            changes.ports_changed |= 1u << i;
    }
}

void read_address_text(const uint8_t* payload, uint8_t length, DisplayState& display, ReportChanges& changes) {
    char before[DISPLAY_TEXT_SIZE];
    std::memcpy(before, display.address_text, sizeof before);
    set_address_text(display, payload, length);
    if (std::strncmp(before, display.address_text, sizeof before) != 0) changes.address_changed = true;
}

}  // namespace

ReportChanges read_front_end_records(const uint8_t* buffer, uint32_t buffer_size, DisplayState& display) {
    ReportChanges changes;
    if (buffer == nullptr) return changes;
    uint32_t at = 0;
    while (at < buffer_size && buffer[at] != 0) {
        if (buffer_size - at < kRecordHeaderSize) break;
        const uint8_t type = buffer[at];
        const uint8_t length = buffer[at + 1];
        if (buffer_size - at - kRecordHeaderSize < length) break;
        const uint8_t* payload = buffer + at + kRecordHeaderSize;
        if (type == REPORT_PORT_STATES) {
            read_port_states(payload, length, display, changes);
        } else if (type == REPORT_ADDRESS_TEXT) {
            read_address_text(payload, length, display, changes);
        } else {
            break;  // no other record type exists in these builds: the rest is not ours to read
        }
        at += kRecordHeaderSize + length;
    }
    return changes;
}
