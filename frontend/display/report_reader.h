// Reading the front-end message buffer after a tick: type 7 records go to store_port_report,
// type 14 replaces the address text, any other type ends the reading.
#pragma once

#include <cstdint>

#include "frontend/display/display_state.h"

struct ReportChanges {
    uint32_t ports_changed = 0;  // bit n: port n's values changed
    bool address_changed = false;
};

ReportChanges read_front_end_records(const uint8_t* buffer, uint32_t buffer_size, DisplayState& display);
