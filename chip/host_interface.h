// The chip model's link to the host side: the few calls through which the firmware reaches the
// front end. Everything set here belongs to the current device (chip/device_context.h). The front end installs its functions before SIM_START; the firmware calls them
// only inside simulation-entry calls, under the entry's lock.
//
// - host_transmit_busy: set by the packet-capture bridge while it hands a frame to the host
//   adapter; the pass loop skips a pass then.
// - The transmit sink: eth_transmit_to_host hands each transmitted frame (the driver's transmit
//   buffer, valid only during the call) to it, with the context pointer given when it was set
//   (a program with several devices tells them apart by it). The front end installs its frame
//   path; the device tests install a recorder. Without a sink a frame goes nowhere and the
//   result is 0. Set it while no simulation-entry call of the device runs.
// - The adapter opener: the Ethernet driver asks for the chosen host adapter to be opened when
//   it configures the controller. The front end installs capture_open; without one nothing is
//   opened.
// - The serial sink: the UART model hands the bytes each UART sends to it (port number, bytes
//   valid only during the call, the context pointer given when it was set). The front end
//   prints them, puts them on a pty or sends them on the control socket; the device tests
//   install a recorder. Without a sink the bytes go nowhere. Set it while no simulation-entry
//   call runs (before SIM_START, or holding the entry's lock). Bytes to a UART come in through
//   SIM_UART0_RX.
#pragma once

#include <cstdint>

bool host_transmit_busy();
void set_host_transmit_busy(bool busy);

using HostTransmitSink = int (*)(void* context, const uint8_t* frame, uint16_t length);
// Null removes the sink.
void set_host_transmit_sink(HostTransmitSink sink, void* context = nullptr);
// The sink's result, or 0 without a sink.
int host_transmit(const uint8_t* frame, uint16_t length);

using HostSerialSink = void (*)(void* context, uint8_t port, const uint8_t* bytes, uint16_t count);
// Null removes the sink.
void set_host_serial_sink(HostSerialSink sink, void* context);
void host_serial_transmit(uint8_t port, const uint8_t* bytes, uint16_t count);

using HostAdapterOpener = void (*)();
void set_host_adapter_opener(HostAdapterOpener opener);
void host_open_adapter();

// Time servers chosen by the host program for one run (--time-server): up to
// HOST_TIME_SERVER_MAX IPv4 addresses that replace the firmware's own table. Set before
// SIM_START; host_time_servers copies them out and returns their count (0: none chosen).
inline constexpr uint8_t HOST_TIME_SERVER_MAX = 3;
void set_host_time_servers(const uint8_t (*servers)[4], uint8_t count);
uint8_t host_time_servers(uint8_t (*out)[4]);

// The random-seed word of the simulated RAM (chip/chip.h random_seed_location), which the
// firmware's generator starts from: set before SIM_START (0: the firmware's default seed).
void set_random_seed_word(uint64_t seed);
