// The front-end report: change flags turned into records of the front-end message buffer at
// the end of every tick, and the board title written by SIM_START. The buffer belongs to the
// front end; records are {type, length L, L payload bytes}, ended by a zero type byte.
//
// The address text is the stack's: it hands the text down with report_set_address_text
// whenever the address, the MAC or the address assignment changes, and the report sends the
// text it was last given when the change is signalled (signal_address_change).
#pragma once

#include <cstdint>

inline constexpr uint32_t FRONT_END_BUFFER_SIZE = 10000;
inline constexpr uint32_t CHANGE_ADDRESS_TEXT = 0x2000;
inline constexpr uint8_t REPORT_PORT_STATES = 7;
inline constexpr uint8_t REPORT_ADDRESS_TEXT = 14;
inline constexpr uint16_t BOARD_TITLE_SIZE = 100;
// Room for the longest address text ("255.255.255.255 : ff-...-ff (Address conflict)", 54
// characters) and its NUL.
inline constexpr uint16_t ADDRESS_TEXT_SIZE = 64;

// Appends the records of the pending changes to the front end's buffer (FRONT_END_BUFFER_SIZE
// bytes; null: nothing is written and the changes stay pending). 1 when at least one record
// was appended, else 0.
int32_t report_changes(uint8_t* buffer);
void signal_address_change();
// Keeps a copy of the text (at most ADDRESS_TEXT_SIZE - 1 characters) for the next address
// record; it does not signal the change by itself.
void report_set_address_text(const char* text);
uint32_t pending_changes();
// The place of the end marker after the last record, or null when the records do not end
// inside the buffer's FRONT_END_BUFFER_SIZE bytes (nothing can be appended then).
uint8_t* append_record(uint8_t* buffer);
void board_title(char* title);
