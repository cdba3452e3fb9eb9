// The TAP backend: connects the simulated Ethernet controller to a Linux TAP interface
// (/dev/net/tun, IFF_TAP | IFF_NO_PI), the second way beside the packet-capture bridge. A
// persistent TAP that an administrator made once for a user (ip tuntap add NAME mode tap user
// USER) is opened by that user without root or capabilities.
//
//   kernel -> TAP -> the host link's read thread (frontend/host_link.h): wait on the TAP's
//             descriptor -> read -> HostLink::deliver -> SIM_ETHERNET_RX
//   firmware -> eth_transmit_to_host -> send_frame_to_host -> tap_send -> write(TAP fd)
//
// Both directions go through the front end's frame path (frontend/frame_path.h), which records
// them (--capture) and keeps the activity counts of the window's squares.
//
// The front end's thread attaches the TAP before SIM_START (tap_attach, so that a wrong name
// ends the program before anything runs), installs the backend's host hooks, and detaches it at
// the end. The Ethernet driver starts the read thread through the host adapter opener while it
// configures the controller, inside a tick with the simulation lock held; the read thread never
// needs that lock to end, so tap_stop may be called with it held. The LM3S1968 program reads
// and discards every frame and never sends one.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* TAP_CLONE_DEVICE = "/dev/net/tun";
inline constexpr uint16_t TAP_MAX_FRAME = 1536;  // longer frames never reach the simulation

// Attaches this process to the existing TAP interface `name`. Nothing is created: a name that
// does not exist, is no TAP, belongs to another user or is held by another program fails, and
// `error` then holds a message for the user that names the command which makes the TAP right.
// Calling it while a TAP is attached detaches that one first.
bool tap_attach(const std::string& name, std::string& error);
bool tap_attached();
std::string tap_name();  // empty while none is attached
// A warning about the attached TAP that does not stop the run (the interface is down), or empty.
std::string tap_attach_warning();

// Starts the read thread on the attached TAP (nothing without one, or when it runs already).
// Called by the Ethernet driver through the host adapter opener.
void tap_open();
// Stops the read thread; the TAP stays attached and frames wait in the kernel's queue.
void tap_stop();
// tap_stop, then closes the TAP (the end of the run).
void tap_detach();
bool tap_reading();
// The text of the read error that stopped the read thread, or empty.
std::string tap_last_error();

// The frame path's sender: writes the frame to the TAP (nothing when none is attached). Called
// under the simulation lock, on the front end's thread or on the read thread. Returns 1 when
// the kernel took the frame, else 0.
int tap_send(const uint8_t* frame, uint16_t length);

// Installs the frame path as the host transmit sink with tap_send as its sender, and tap_open
// as the host adapter opener.
void tap_install_host_hooks();
