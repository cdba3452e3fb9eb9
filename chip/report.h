// The front-end report: change flags turned into records of the front-end message buffer at
// the end of every tick, and the board title written by SIM_START. The buffer belongs to the
// front end; records are {type, length L, L payload bytes}, ended by a zero type byte.
#pragma once

#include <cstdint>

#include "kernel/sim_entry.h"

inline constexpr uint32_t FRONT_END_BUFFER_SIZE = 10000;
inline constexpr uint32_t CHANGE_ADDRESS_TEXT = 0x2000;
inline constexpr uint8_t REPORT_PORT_STATES = 7;
inline constexpr uint8_t REPORT_ADDRESS_TEXT = 14;
inline constexpr uint16_t BOARD_TITLE_SIZE = 100;
// Room for the longest address text ("255.255.255.255 : ff-...-ff (Rebinding)", 47 characters)
// and its NUL.
inline constexpr uint16_t ADDRESS_TEXT_SIZE = 64;

// 1 when at least one record was appended, else 0.
int32_t report_changes(SimArgs& args);
void signal_address_change();
uint32_t pending_changes();
// The place of the end marker after the last record, or null when the records do not end
// inside the buffer's FRONT_END_BUFFER_SIZE bytes (nothing can be appended then).
uint8_t* append_record(uint8_t* buffer);
void board_title(char* title);
// The address text (IP, MAC, DHCP suffix) as the type 14 record carries it, without "IP ".
// out holds ADDRESS_TEXT_SIZE characters. Returns its length (without the NUL).
uint16_t build_address_text(char* out);
