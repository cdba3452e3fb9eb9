// The packet-capture bridge: connects the simulated Ethernet controller to a host network
// adapter through libpcap (the only file that includes pcap.h is capture_bridge.cpp).
//
//   host adapter -> the host link's read thread (frontend/host_link.h): wait on the capture's
//                   descriptor -> pcap_dispatch -> HostLink::deliver -> SIM_ETHERNET_RX
//   firmware     -> eth_transmit_to_host -> send_frame_to_host -> capture_send -> pcap_sendpacket
//
// Both directions go through the front end's frame path (frontend/frame_path.h), which records
// them and keeps the activity counts.
//
// The front end's thread selects the adapter (from NIC.ini, the dialog or --interface), stops
// and restarts the capture; the Ethernet driver opens it through the host adapter opener while
// it configures the controller, that is inside a tick with the simulation lock held. The read
// thread never needs that lock to end, so capture_stop may be called with it held. The LM3S1968
// program has the same adapter selection and read thread, but discards every received frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* NIC_HOST_FILE = "NIC.ini";
inline constexpr uint16_t CAPTURE_MAX_FRAME = 1536;  // longer frames never reach the simulation

struct CaptureAdapter {
    std::string name;         // the library's name, used to open it
    std::string description;  // empty when the library has none
};

// The adapter setting kept in NIC.ini: one byte, '0' + adapter number, or 0 (or no file, or
// an empty one) for none. nic_setting_load reads it into the bridge and returns it (-1: none);
// nic_setting_save writes the bridge's setting through a temporary file and a rename (a failure
// loses the setting silently).
int nic_setting_load();
void nic_setting_save();
int nic_setting();
void set_nic_setting(int setting);

// Every adapter the library lists, in its order: the index is the adapter number.
std::vector<CaptureAdapter> capture_adapters();
// The number of the adapter with that name, or -1.
int capture_adapter_number(const std::string& name);

// Takes adapter n's name for this run (n < 0, or no such adapter: nothing is chosen).
void capture_select_adapter(int n);
// The adapter number chosen for this run, -1 for none; and its name (empty for none).
int capture_chosen_adapter();
std::string capture_adapter_name();

// Opens the chosen adapter and starts the read thread; without a chosen adapter, or when the
// library cannot open it, nothing happens (capture_last_error says why). Called by the
// Ethernet driver through the host adapter opener, by the dialog and by capture_restart.
void capture_open();
// Stops the read thread and closes the capture.
void capture_stop();
// capture_select_adapter(nic_setting()), then capture_open (the end of a playback).
void capture_restart();
bool capture_is_open();
// The text of the last failure to open the adapter, or of the read error that closed it.
std::string capture_last_error();

// The frame path's sender: sends the frame on the open capture (nothing when none is open). Called
// under the simulation lock, on the front end's thread or on the read thread. Returns 1 when
// the library took the frame, else 0.
int capture_send(const uint8_t* frame, uint16_t length);

// Installs the frame path as the host transmit sink with capture_send as its sender, and
// capture_open as the host adapter opener.
void capture_install_host_hooks();
