// The control socket's methods: one function per JSON-RPC method, declared with its parameters
// in one table that checks calls and answers rpc.discover, and the JSON records of the device's state that the window's network status shows too.
//
// Called by the control thread (frontend/control_socket.h) with simulation_lock() held, between
// ticks; the window's status model calls the record builders under the same lock. A method
// reports a bad call by throwing ControlError, which the socket turns into the JSON-RPC error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/device_snapshot.h"
#include "frontend/control/run_conditions.h"
#include "frontend/display/display_state.h"

using Json = nlohmann::json;

// The version of the methods' declaration: status and rpc.discover answer it. The minor number
// grows with every method or parameter added, the major one when a call changes its meaning.
inline constexpr const char* CONTROL_PROTOCOL_VERSION = "1.5";

// JSON-RPC 2.0 error codes.
inline constexpr int RPC_PARSE_ERROR = -32700;
inline constexpr int RPC_INVALID_REQUEST = -32600;
inline constexpr int RPC_METHOD_NOT_FOUND = -32601;
inline constexpr int RPC_INVALID_PARAMS = -32602;
inline constexpr int RPC_INTERNAL_ERROR = -32603;
inline constexpr int RPC_DEVICE_ERROR = -32000;  // the call is well-formed, the device refuses it

struct ControlError {
    int code;
    std::string message;
};

// Event subscriptions of a client (bits).
inline constexpr uint32_t EVENT_PORTS = 0x01;
inline constexpr uint32_t EVENT_ADDRESS = 0x02;
inline constexpr uint32_t EVENT_RESET = 0x04;
inline constexpr uint32_t EVENT_FRAMES = 0x08;
// Derived between ticks from the copy of the device's state (firmware/device_snapshot.h),
// taken only while a client subscribes to one of them.
inline constexpr uint32_t EVENT_DHCP = 0x10;        // the DHCP client's state changed
inline constexpr uint32_t EVENT_TCP = 0x20;         // a TCP block's state changed
inline constexpr uint32_t EVENT_FLASH_SAVE = 0x40;  // the flash's host file was written
inline constexpr uint32_t EVENT_MAIL = 0x80;        // the test e-mail's result changed
inline constexpr uint32_t EVENT_SNAPSHOT_EVENTS = EVENT_DHCP | EVENT_TCP | EVENT_FLASH_SAVE | EVENT_MAIL;
inline constexpr uint32_t EVENT_END = 0x100;        // the device stopped, or the program ends
inline constexpr uint32_t EVENT_SERIAL = 0x200;  // each complete line UART 0 sends

// The most bytes one serial_write call types on UART 0 (its text, or its hex once decoded).
inline constexpr std::size_t SERIAL_WRITE_MAX = 1024;

// What the front end knows beside the firmware's records, kept by the socket under the lock.
struct FrontView {
    uint64_t ticks = 0;     // ticks run since the program started (restarts included)
    bool paused = false;
    bool simulated_clock = false;  // capture files get simulated time stamps (fast runs)
    DisplayState display;   // as the last tick left it
};

// What a call asks of the socket or the loop beyond its answer.
struct CallEffects {
    uint64_t run_ticks = 0;   // run: answer once this many more ticks have run (with until: at most)
    bool run = false;
    std::optional<RunCondition> until;  // run: answer as soon as this holds after a tick
    bool pause = false, resume = false;
    bool stop_runs = false;   // stop_run (pause does it too): waiting run calls end now
    bool quit = false, reset = false;
};

struct CallContext {
    FrontView& view;
    uint32_t& subscriptions;  // the calling client's
    std::optional<FrameFilter>& frame_filter;  // the calling client's filter of frame events
    CallEffects effects;
};

// Runs the method after checking the parameters against its declaration. Throws ControlError
// for an unknown method (RPC_METHOD_NOT_FOUND), parameters that are unknown, missing or of the
// wrong type or range (RPC_INVALID_PARAMS, naming the parameter, before the method runs) or a
// refusal (RPC_DEVICE_ERROR).
Json control_call(const std::string& method, const Json& params, CallContext& context);

// The records of the device's state.
Json status_json(const DeviceSnapshot& snapshot, const FrontView& view);
Json arp_json(const DeviceSnapshot& snapshot);
Json sockets_json(const DeviceSnapshot& snapshot);
Json counters_json(const DeviceSnapshot& snapshot);
Json ports_json(const DisplayState& display);

// "192.168.0.3"; "02:00:00:00:00:03" (lower-case hexadecimal joined by colons, as ip link and
// tshark write it; the address text of the window writes dashes).
std::string ip_text(const uint8_t ip[4]);
std::string mac_text(const uint8_t mac[6]);
// The port letter of a port event or call ("A") and the record of one port.
Json port_json(const DisplayState& display, int port);
