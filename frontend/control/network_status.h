// The window's "Network status" (toolkit-free): the DHCP state and lease, the ARP table, the TCP
// and UDP sockets with their states and the counters, as fixed-pitch text tables. It is built
// from the same records the control socket answers with (frontend/control_methods.h), so the
// window and a script see the same data.
//
// Runs on the front end's main thread between ticks: refresh takes simulation_lock() for the
// copy of the device's state. The view shows text() and repaints only when refresh reports a
// change.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/device_snapshot.h"
#include "frontend/display/display_state.h"

class NetworkStatusModel {
  public:
    // Takes a new copy of the device's state (ticks: the ticks run); true when the text changed.
    bool refresh(const DisplayState& display, uint64_t ticks);
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    DeviceSnapshot last_;  // what text_ shows, without the uptime (not shown)
    std::string last_address_;
    bool shown_ = false;
};
