// Run conditions and frame filters (contract in run_conditions.h).
#include "frontend/control/run_conditions.h"

#include <cstring>

#include "boards/board.h"
#include "firmware/device_snapshot.h"
#include "frontend/control/hex_text.h"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kEthernetHeader = 14;
constexpr uint16_t kEthertypeIpv4 = 0x0800;

// Throws a ConditionError, which does not derive from std::exception, so a caller must catch that
// type itself. [[noreturn]] lets the checks below end in a refusal without a return after it.
[[noreturn]] void refuse(const std::string& message) { throw ConditionError{message}; }

// Takes only numbers the JSON library holds as unsigned, so -1, 1.5 and "1" are refused. The bound
// lets callers narrow the result without loss: 65536 for a port is refused instead of wrapping to
// 0.
uint64_t whole(const Json& value, const char* name, uint64_t high) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > high)
        refuse(std::string("'") + name + "' must be a whole number from 0 to " + std::to_string(high));
    return value.get<uint64_t>();
}

// The returned reference points into value, so it holds only while that JSON value lives
// unchanged.
const std::string& text(const Json& value, const char* name) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
        value.get_ref<const std::string&>().size() > kMaxConditionText)
        refuse(std::string("'") + name + "' must be a text of 1 to " + std::to_string(kMaxConditionText) + " characters");
    return value.get_ref<const std::string&>();
}

uint32_t ip_value(const Json& value, const char* name) {
    const std::string& dotted = text(value, name);
    uint32_t ip = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        uint32_t part = 0;
        // At most three digits are taken, so part stays at 999 or less. A fourth digit then stands
        // where a dot or the end is expected, and the address is refused.
        while (at < dotted.size() && dotted[at] >= '0' && dotted[at] <= '9' && digits < 3) {
            part = part * 10 + static_cast<uint32_t>(dotted[at++] - '0');
            ++digits;
        }
        if (digits == 0 || part > 255) break;
        ip = ip << 8 | part;
        if (++parts < 4 && (at >= dotted.size() || dotted[at++] != '.')) break;
    }
    // Each early break leaves parts below 4. Text left over after a fourth part, as in 1.2.3.4.5,
    // shows as at short of the end.
    if (parts != 4 || at != dotted.size()) refuse(std::string("'") + name + "' must be an address of four numbers (192.168.0.3)");
    return ip;
}

std::vector<uint8_t> hex_bytes(const Json& value) {
    std::vector<uint8_t> bytes;
    if (const char* fault = hex_text_bytes(text(value, "hex"), bytes)) refuse(std::string("'hex' ") + fault);
    // An empty result must not get through: parse_frame_filter and frame_matches take empty bytes
    // to mean that no 'hex' was given.
    if (bytes.empty()) refuse("'hex' must hold whole bytes");
    if (bytes.size() > kMaxMatchBytes) refuse("'hex' compares at most " + std::to_string(kMaxMatchBytes) + " bytes");
    return bytes;
}

// Both readers go byte by byte, so neither alignment nor the host's byte order matters. The caller
// must have checked that the bytes lie inside the frame.
uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t be32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// "F0", "PF0", "pf0": port and bit of a pin the board has.
void parse_pin(const Json& value, RunCondition& out) {
    const std::string& name = text(value, "pin");
    // A leading P is skipped only in a three-character name; a two-character name is read as port
    // letter and bit.
    std::size_t at = name.size() == 3 && (name[0] == 'P' || name[0] == 'p') ? 1 : 0;
    const auto bad = [] {
        refuse(std::string("'pin' must name a pin as \"F0\" (a port letter from A to ") +
               static_cast<char>('A' + board::kPortCount - 1) + " and a bit from 0 to 7)");
    };
    if (name.size() != at + 2) bad();
    // Clearing bit 0x20 turns a lower-case letter into its capital: 'f' (0x66) becomes 'F' (0x46),
    // which is port 5.
    const int port = (name[at] & ~0x20) - 'A';
    const int bit = name[at + 1] - '0';
    if (port < 0 || port >= board::kPortCount || bit < 0 || bit > 7) bad();
    // Port indexes the mask table here, so the range check above has to come first.
    if ((board::kAbsentPinMasks[static_cast<std::size_t>(port)] & (1u << bit)) != 0)
        refuse(pin_name(port, bit) + " is not a pin of this board");
    out.port = port;
    out.bit = bit;
}

}  // namespace

// Checks no range: port and bit must already be valid, as they are after parse_pin's own check.
std::string pin_name(int port, int bit) {
    return std::string("P") + static_cast<char>('A' + port) + static_cast<char>('0' + bit);
}

// Fields left out stay unset, so an empty object gives a filter that accepts any frame long enough
// for an Ethernet header.
FrameFilter parse_frame_filter(const Json& object) {
    if (!object.is_object()) refuse("a frame filter is an object of fields (direction, ethertype, ...)");
    FrameFilter filter;
    bool offset_given = false;
    for (const auto& [name, value] : object.items()) {
        if (name == "direction") {
            const std::string& way = text(value, "direction");
            if (way != "in" && way != "out") refuse("'direction' is \"in\" or \"out\"");
            filter.direction = way == "in" ? FrameDirection::received : FrameDirection::sent;
        } else if (name == "ethertype") {
            filter.ethertype = static_cast<uint16_t>(whole(value, "ethertype", 0xFFFF));
        } else if (name == "ip_protocol") {
            if (value.is_string()) {
                const std::string& protocol = value.get_ref<const std::string&>();
                // The names are compared exactly, so "TCP" is refused; they stand for the IP
                // header's protocol numbers.
                if (protocol == "icmp") filter.ip_protocol = 1;
                else if (protocol == "tcp") filter.ip_protocol = 6;
                else if (protocol == "udp") filter.ip_protocol = 17;
                else refuse("'ip_protocol' is a number from 0 to 255 or \"icmp\", \"tcp\", \"udp\"");
            } else {
                filter.ip_protocol = static_cast<uint8_t>(whole(value, "ip_protocol", 255));
            }
        } else if (name == "src_ip") {
            filter.src_ip = ip_value(value, "src_ip");
        } else if (name == "dst_ip") {
            filter.dst_ip = ip_value(value, "dst_ip");
        } else if (name == "src_port") {
            filter.src_port = static_cast<uint16_t>(whole(value, "src_port", 0xFFFF));
        } else if (name == "dst_port") {
            filter.dst_port = static_cast<uint16_t>(whole(value, "dst_port", 0xFFFF));
        } else if (name == "offset") {
            filter.offset = static_cast<uint16_t>(whole(value, "offset", kMaxMatchOffset));
            offset_given = true;
        } else if (name == "hex") {
            filter.bytes = hex_bytes(value);
        } else {
            refuse("unknown frame field '" + name +
                   "' (direction, ethertype, ip_protocol, src_ip, dst_ip, src_port, dst_port, offset with hex)");
        }
    }
    // Checked after the loop because the two fields can come in either order. The flag is needed
    // since an offset of 0 looks like the default; 'hex' alone compares from the first byte.
    if (offset_given && filter.bytes.empty()) refuse("'offset' goes with 'hex', the bytes expected there");
    return filter;
}

// Each length check stands before the reads that depend on it, so keep this order when adding a
// field.
bool frame_matches(const FrameFilter& filter, FrameDirection direction, const uint8_t* frame, uint16_t length) {
    if (filter.direction && *filter.direction != direction) return false;
    // The length test must come before memcmp to keep it inside the frame: two bytes at offset 12
    // need a length of at least 14.
    if (!filter.bytes.empty() &&
        (filter.offset + filter.bytes.size() > length ||
         std::memcmp(frame + filter.offset, filter.bytes.data(), filter.bytes.size()) != 0))
        return false;
    if (length < kEthernetHeader) return false;
    // The type is read where an untagged frame has it. A VLAN-tagged frame shows 0x8100 here, so
    // the IP and port fields do not match it.
    const uint16_t ethertype = be16(frame + 12);
    if (filter.ethertype && *filter.ethertype != ethertype) return false;
    const bool ip_fields = filter.ip_protocol || filter.src_ip || filter.dst_ip || filter.src_port || filter.dst_port;
    if (!ip_fields) return true;
    // IPv4: a header of at least 20 bytes within the frame.
    if (ethertype != kEthertypeIpv4 || length < kEthernetHeader + 20 || (frame[kEthernetHeader] >> 4) != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 20 bytes and puts the ports
    // at byte 34, while 0x46 gives 24 and puts them at 38.
    const std::size_t header = static_cast<std::size_t>(frame[kEthernetHeader] & 0x0F) * 4;
    if (header < 20 || kEthernetHeader + header > length) return false;
    const uint8_t protocol = frame[kEthernetHeader + 9];
    if (filter.ip_protocol && *filter.ip_protocol != protocol) return false;
    if (filter.src_ip && *filter.src_ip != be32(frame + kEthernetHeader + 12)) return false;
    if (filter.dst_ip && *filter.dst_ip != be32(frame + kEthernetHeader + 16)) return false;
    if (!filter.src_port && !filter.dst_port) return true;
    const std::size_t ports = kEthernetHeader + header;
    // TCP and UDP both begin with the source and destination ports, so one check of four bytes
    // covers both reads below.
    if ((protocol != 6 && protocol != 17) || ports + 4 > length) return false;
    if (filter.src_port && *filter.src_port != be16(frame + ports)) return false;
    if (filter.dst_port && *filter.dst_port != be16(frame + ports + 2)) return false;
    return true;
}

// The first key found in the order below picks the kind, and only() then refuses keys of another
// condition: a 'frame' together with an 'event' fails on 'event'.
RunCondition parse_run_condition(const Json& until) {
    if (!until.is_object() || until.empty())
        refuse("'until' is an object: {\"pin\": ..., \"level\"/\"edge\": ...}, {\"frame\": {...}}, {\"dhcp_state\": ...}, "
               "{\"address_text\": ...} or {\"event\": \"reset\"}");
    RunCondition condition;
    const auto only = [&](std::initializer_list<const char*> names) {
        for (const auto& [name, value] : until.items()) {
            bool known = false;
            for (const char* allowed : names) known = known || name == allowed;
            if (!known) refuse("'until' does not take '" + name + "' here");
        }
    };
    // The contains tests also guard the lookups: operator[] on a const JSON object requires that
    // the key exists.
    if (until.contains("pin")) {
        parse_pin(until["pin"], condition);
        // The two results are equal when both keys are given or neither is, and both cases are
        // refused.
        if (until.contains("level") == until.contains("edge")) refuse("a pin condition takes 'level' or 'edge' (one of them)");
        if (until.contains("level")) {
            only({"pin", "level"});
            condition.kind = RunCondition::Kind::pin_level;
            condition.level = static_cast<int>(whole(until["level"], "level", 1));
        } else {
            only({"pin", "edge"});
            condition.kind = RunCondition::Kind::pin_edge;
            const std::string& edge = text(until["edge"], "edge");
            if (edge == "rising") condition.edge = RunCondition::Edge::rising;
            else if (edge == "falling") condition.edge = RunCondition::Edge::falling;
            else if (edge == "any") condition.edge = RunCondition::Edge::any;
            else refuse("'edge' is \"rising\", \"falling\" or \"any\"");
        }
    } else if (until.contains("frame")) {
        only({"frame"});
        condition.kind = RunCondition::Kind::frame;
        condition.frame = parse_frame_filter(until["frame"]);
    } else if (until.contains("dhcp_state")) {
        only({"dhcp_state"});
        condition.kind = RunCondition::Kind::dhcp_state;
        const std::string& state = text(until["dhcp_state"], "dhcp_state");
        bool known = false;
        // Tries each possible byte against dhcp_state_name, so the accepted names follow that
        // function without a second table here. The lowest matching value wins.
        for (int value = 0; value < 256 && !known; ++value) {
            if (state == dhcp_state_name(static_cast<uint8_t>(value))) {
                condition.dhcp_state = static_cast<uint8_t>(value);
                known = true;
            }
        }
        // "UNKNOWN" is refused even if the search found a value with that name, since it would not
        // single out one state.
        if (!known || state == "UNKNOWN") refuse("'dhcp_state' is a DHCP state: OFF, INIT, SELECTING, REQUESTING, BOUND, ...");
    } else if (until.contains("address_text")) {
        only({"address_text"});
        condition.kind = RunCondition::Kind::address_text;
        condition.text = text(until["address_text"], "address_text");
    } else if (until.contains("event")) {
        only({"event"});
        if (text(until["event"], "event") != "reset") refuse("'event' waits for \"reset\"");
        condition.kind = RunCondition::Kind::reset;
    } else if (until.contains("serial")) {
        // A 'serial' key gets its own message here, but no condition is built from it.
        refuse("'serial' conditions come with the serial console");
    } else {
        refuse("'until' names no condition ('pin', 'frame', 'dhcp_state', 'address_text' or 'event')");
    }
    return condition;
}

// 'direction' uses the words parse_frame_filter accepts. 'hex' covers the whole frame, so it can
// be longer than the kMaxMatchBytes a filter takes.
Json frame_json(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    return {{"direction", direction == FrameDirection::received ? "in" : "out"},
            {"length", length},
            {"hex", hex_text(frame, length)}};
}
