// What a run tells its user about the device's network, the same in the window and headless:
// a device on no network says so once at the start and names what gives it one; a device on a
// network shows where to reach it (the window's status text); an adapter chosen for the start
// that cannot be opened ends the run. Toolkit-free; called on the front end's thread between
// passes.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/run/front_end_loop.h"

// The exit status of a run whose adapter or TAP cannot be opened (EX_USAGE, as for a bad
// command line: the run was asked for something this host cannot give).
inline constexpr int NETWORK_OPEN_FAILED_STATUS = 64;

// True when this run has an adapter or a TAP to put the device on.
bool network_attached();

// The lines printed once at the start of a run on no network (stderr, headless and window).
std::string no_network_message();

// The warning printed once at the start of a run on a network (stderr, headless and window) when
// the device's MAC address (start_mac_address) is all zero or a group address: a Linux bridge
// drops such frames, and copies of one image share one address. It names the flash tool's
// command that gives a unit an address of its own. Empty for a station's address.
std::string mac_warning(const uint8_t mac[6]);
// mac_warning for the MAC the started device will open with (takes simulation_lock()).
std::string start_mac_warning();

// The window's status text: where to reach the device at the address the address text shows
// ("IP a.b.c.d : ..."), or, on no network, the short form of the no-network message.
std::string network_status_text(const std::string& address_text);

// Watches the attachment of the start (made after FrontEndLoop::start): returns, once, the
// backend's message for an attachment the start chose that could not be opened. Empty
// otherwise: also for a read error after it had been open, for an adapter chosen later in the
// window's dialog, which leave the run going on without a network, and for a backend whose
// attach step catches such failures before the start.
class NetworkOpenWatch {
  public:
    NetworkOpenWatch();
    std::string check();

  private:
    std::string start_attachment_;  // where the start attached the device; empty: nothing to watch
    bool was_open_ = false;
    bool reported_ = false;
};
