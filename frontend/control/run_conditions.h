// What a `run` call with `until` waits for, and the frame filter of `until` and `subscribe`:
// parsed once from the client's JSON object at the edge (every name, length and offset bounded),
// then checked by the control socket between ticks (pins, address text, DHCP state) and in its
// frame watch hook (frames), both under the simulation lock.
//
//   {"pin": "F0", "level": 1}          the pin's level as a tick leaves it
//   {"pin": "PF0", "edge": "rising"}   the level changed from one tick's end to the next
//   {"frame": {fields}}                a frame the device sent or received (FrameFilter)
//   {"dhcp_state": "BOUND"}            the DHCP client's state after a tick
//   {"address_text": "192.168"}        a substring of the address text after a tick
//   {"event": "reset"}                 the device reset itself (software or watchdog)
//
// A serial line matching a regular expression joins these with the serial console: its kind
// takes the place marked in RunCondition::Kind, the line it is checked against is bounded by
// the console's line length and the expression by kMaxConditionText, matched with a bounded
// engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/host/frame_path.h"

// A condition or filter a client sent that cannot be used; the message names the field.
struct ConditionError {
    std::string message;
};

inline constexpr std::size_t kMaxConditionText = 256;  // address_text substrings, state names
inline constexpr std::size_t kMaxMatchBytes = 64;      // bytes compared at an offset
inline constexpr std::size_t kMaxMatchOffset = 1514;   // the last byte of the longest frame

// Fields a frame must have; a field left out matches any frame. IP fields match only IPv4
// frames, ports only TCP and UDP ones (the IP header's own length is honoured).
struct FrameFilter {
    std::optional<FrameDirection> direction;  // "in" (received) / "out" (sent)
    std::optional<uint16_t> ethertype;
    std::optional<uint8_t> ip_protocol;       // a number, or "icmp", "tcp", "udp"
    std::optional<uint32_t> src_ip, dst_ip;   // big-endian as in the frame
    std::optional<uint16_t> src_port, dst_port;
    uint16_t offset = 0;                      // bytes: these bytes from that offset on
    std::vector<uint8_t> bytes;               // at most kMaxMatchBytes
};

// From {"direction": "out", "ethertype": 2048, ..., "offset": 12, "hex": "0800"}. Throws
// ConditionError naming an unknown field or a bad value.
FrameFilter parse_frame_filter(const nlohmann::json& object);
bool frame_matches(const FrameFilter& filter, FrameDirection direction, const uint8_t* frame, uint16_t length);

struct RunCondition {
    enum class Kind : uint8_t {
        pin_level,
        pin_edge,
        frame,
        dhcp_state,
        address_text,
        reset,
        // serial_line: the serial console's line condition comes here.
    };
    enum class Edge : uint8_t { rising, falling, any };
    Kind kind = Kind::pin_level;
    int port = 0, bit = 0;  // pins
    int level = 0;          // pin_level
    Edge edge = Edge::any;  // pin_edge
    FrameFilter frame;
    uint8_t dhcp_state = 0;
    std::string text;       // address_text: the substring
};

// From the `until` object. Throws ConditionError naming the field.
RunCondition parse_run_condition(const nlohmann::json& until);
// "PF0".
std::string pin_name(int port, int bit);
// {"direction": "out", "length": 60, "hex": "..."}: the frame a match or an event reports.
nlohmann::json frame_json(FrameDirection direction, const uint8_t* frame, uint16_t length);
