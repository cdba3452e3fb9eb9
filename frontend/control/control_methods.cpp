// The control socket's methods and the records of the device's state (contract in
// control_methods.h).
#include "frontend/control/control_methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "boards/board.h"
#include "firmware/device_access.h"
#include "frontend/control/hex_text.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/serial_port.h"
#include "frontend/replay/frame_recorder.h"
#include "kernel/sim_entry.h"

namespace {

// One tick is 50 ms. status_json divides the kernel's tick count by this in whole numbers, so 59
// ticks show as an uptime of 2 seconds.
constexpr uint32_t kTicksPerSecond = 20;
constexpr std::size_t kMinFrame = 14;    // an Ethernet header
constexpr std::size_t kMaxFrame = 1514;  // without the frame check sequence
// The largest 32-bit value. It bounds both 'ticks' and 'max_ticks' in the METHODS table, and
// call_run applies it to 'ticks' once more.
constexpr uint64_t kMaxRunTicks = 0xFFFFFFFFu;

// Since this never returns, functions with a result such as port_parameter and hex_encoding may
// end in a call to it without a return statement.
[[noreturn]] void bad_params(const std::string& message) { throw ControlError{RPC_INVALID_PARAMS, message}; }

// The named parameter, or null when it is missing (params must be an object or absent).
const Json* parameter(const Json& params, const char* name) {
    // A call without params is treated like one with an empty object: each lookup says "missing",
    // and the caller decides whether that is an error.
    if (params.is_null()) return nullptr;
    if (!params.is_object()) bad_params("params must be an object");
    const auto found = params.find(name);
    // The pointer leads into params itself, so it holds only as long as params lives unchanged. A
    // parameter given as JSON null is not "missing": it yields a pointer to a null value, which
    // then fails the type checks.
    return found == params.end() ? nullptr : &*found;
}

// Reads a required whole number from 0 to high, both included, and throws otherwise.
uint64_t unsigned_parameter(const Json& params, const char* name, uint64_t high) {
    const Json* value = parameter(params, name);
    if (value == nullptr) bad_params(std::string("missing parameter '") + name + "'");
    // The type test has to come first, as the value is read as unsigned only once it is known to
    // be so. A parsed -1 is stored as signed and 5.0 as floating point, so both are refused here.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > high)
        bad_params(std::string("'") + name + "' must be a whole number from 0 to " + std::to_string(high));
    return value->get<uint64_t>();
}

std::string string_parameter(const Json& params, const char* name) {
    const Json* value = parameter(params, name);
    // Missing, of another type and empty all give the same error, so a caller can rely on at least
    // one character.
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        bad_params(std::string("'") + name + "' must be a text");
    return value->get<std::string>();
}

// A port by letter ("F") or number (0 = A).
int port_parameter(const Json& params) {
    const Json* value = parameter(params, "port");
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>().size() == 1) {
        // Clearing bit 0x20 turns a small ASCII letter into its capital: 'f' (0x66) becomes 'F'
        // (0x46), and 'F' - 'A' gives port 5. No character other than a letter lands in the range
        // tested next.
        const char letter = static_cast<char>(value->get_ref<const std::string&>()[0] & ~0x20);
        // A letter past the board's last port falls through to the error at the end, as does a
        // longer string, which is refused by the size test above.
        if (letter >= 'A' && letter < 'A' + board::kPortCount) return letter - 'A';
    } else if (value != nullptr && value->is_number_unsigned() && value->get<uint64_t>() < board::kPortCount) {
        // The cast cannot lose anything, since the value was just found to be below kPortCount.
        return static_cast<int>(value->get<uint64_t>());
    }
    bad_params(std::string("'port' must be a port letter from A to ") + static_cast<char>('A' + board::kPortCount - 1));
}

// Turns the marker for "no time" into JSON null, so that a client cannot mistake it for a real
// number of seconds.
Json seconds_or_null(uint32_t seconds) { return seconds == SNAPSHOT_NO_TIME ? Json(nullptr) : Json(seconds); }

// Formats a time of day. Whole days are dropped by the % 24: 90061 seconds is 25 h 1 min 1 s and
// gives "01:01:01".
std::string time_text(uint32_t seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return text;
}

// Takes a new snapshot at each call. A method that needs several values should take one and read
// them all from it, as call_files does, so that they belong together.
DeviceSnapshot snapshot() {
    DeviceSnapshot out;
    take_device_snapshot(out);
    return out;
}

// Every method: its name and body. Bodies run under the simulation lock.
using Method = Json (*)(const Json& params, CallContext& context);

// The answer joins two sources: the snapshot for the device's own state, and the caller's view for
// the tick, the pause flag and the display texts. Of the four methods below, ports needs the view
// alone and the others the snapshot alone.
Json call_status(const Json&, CallContext& context) { return status_json(snapshot(), context.view); }
Json call_ports(const Json&, CallContext& context) { return ports_json(context.view.display); }
Json call_arp(const Json&, CallContext&) { return arp_json(snapshot()); }
Json call_sockets(const Json&, CallContext&) { return sockets_json(snapshot()); }
Json call_counters(const Json&, CallContext&) { return counters_json(snapshot()); }

Json call_files(const Json&, CallContext&) {
    const DeviceSnapshot state = snapshot();
    Json files = Json::array();
    for (int i = 0; i < state.file_count; ++i) {
        const FileRow& row = state.files[i];
        files.push_back({{"name", row.name}, {"slot", row.slot}, {"address", row.address}, {"length", row.length}});
    }
    return files;
}

// ---- Flash files -------------------------------------------------------------------------

constexpr std::size_t kMaxFileName = 12;
constexpr uint32_t kMaxFileBytes = 0x40000;  // more than the file area holds
// A character's position is its 6-bit value. base64_text indexes the string and base64_bytes
// searches it, so the order must stay as it is.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A file name as the servers take it: 1 to 12 printable characters, no blank or slash.
std::string file_name_parameter(const Json& params) {
    const std::string name = string_parameter(params, "name");
    if (name.size() > kMaxFileName) bad_params("'name' is at most " + std::to_string(kMaxFileName) + " characters");
    // This test works whether char is signed or not: a byte above 0x7F is either negative, and so
    // below the blank, or larger than '~'. Both are refused.
    for (const char c : name)
        if (c <= ' ' || c > '~' || c == '/') bad_params("'name' holds a blank, a slash or a character that is not printable");
    return name;
}

// True for hexadecimal, false for base64, which is also the default. A value that is not a string
// equals neither name and ends in the error.
bool hex_encoding(const Json& params) {
    const Json* encoding = parameter(params, "encoding");
    if (encoding == nullptr || *encoding == "base64") return false;
    if (*encoding == "hex") return true;
    bad_params("'encoding' is \"base64\" or \"hex\"");
}

// Packs three bytes at a time into 24 bits and writes them as four 6-bit characters. The two bytes
// 48 69 give n = 0x486900, hence the values 18, 6 and 36, and the text "SGk=".
std::string base64_text(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero bits here; the '=' signs written below tell the reader
        // that they are not data.
        const uint32_t n = static_cast<uint32_t>(bytes[i]) << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kBase64[n >> 18 & 63];
        out += kBase64[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kBase64[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
    }
    return out;
}

// The reverse of base64_text: collects 6 bits per character and writes out three bytes after each
// fourth one. It is strict: line breaks and blanks are refused, and so is a last group without its
// '=' signs.
std::vector<uint8_t> base64_bytes(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // strchr also finds the terminating zero of the string it searches, so a zero byte in the
        // text would count as value 64 without this test.
        const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
        // A nonzero padding count at this point means that a character follows an '=', which may
        // stand only at the end.
        if (at == nullptr || padding != 0) bad_params("'content' is not base64 text");
        bits = bits << 6 | static_cast<uint32_t>(at - kBase64);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // The last group must come to four characters with its padding: "SGk=" passes (3 + 1), while
    // "SGk" and "SGk==" fail. A single left-over character holds just 6 bits, too few for a byte,
    // and padding after a complete group is refused too.
    if (count == 1 || padding > 2 || (count != 0 && count + padding != 4) || (count == 0 && padding != 0))
        bad_params("'content' is not base64 text");
    // Two characters carry 12 bits, one byte and 4 spare bits: "SA==" leaves 0x480, and shifting
    // by 4 gives 0x48.
    if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    // Three characters carry 18 bits, two bytes and 2 spare bits: "SGk=" leaves 0x121A4, from
    // which the shifts by 10 and 2 take 0x48 and 0x69.
    if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return out;
}

// The bytes of a hexadecimal parameter (blanks and colons between them skipped).
std::vector<uint8_t> hex_bytes(const std::string& hex, const char* name = "hex") {
    std::vector<uint8_t> bytes;
    // The decoder returns null on success or the text of what is wrong. The name given by the
    // caller goes in front, so the message points to the right parameter ('hex' or 'content').
    if (const char* fault = hex_text_bytes(hex, bytes)) bad_params(std::string("'") + name + "' " + fault);
    return bytes;
}

// Name and encoding are both checked before the device is asked for anything, so a bad parameter
// is reported as such even when the file does not exist.
Json call_read_file(const Json& params, CallContext&) {
    const std::string name = file_name_parameter(params);
    const bool hex = hex_encoding(params);
    const uint32_t length = device_file_length(name.c_str());
    // Length 0 is how a file that does not exist shows here, so the buffer below always has at
    // least one byte.
    if (length == 0) throw ControlError{RPC_DEVICE_ERROR, "no file " + name};
    // The cap limits what is allocated, whatever length the device reports.
    std::vector<uint8_t> bytes(std::min(length, kMaxFileBytes));
    // Shrinks the buffer to the count the read returned, so 'length' in the answer and the encoded
    // text agree with the bytes really read.
    bytes.resize(device_read_file(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())));
    Json result = {{"name", name}, {"length", bytes.size()}};
    if (hex) {
        result["hex"] = hex_text(bytes.data(), bytes.size());
    } else {
        result["base64"] = base64_text(bytes);
    }
    return result;
}

Json call_write_file(const Json& params, CallContext&) {
    const std::string name = file_name_parameter(params);
    const Json* content = parameter(params, "content");
    if (content == nullptr || !content->is_string()) bad_params("'content' must be a text");
    // The content is decoded completely before the device is called, so a fault in the text is
    // thrown while the flash is still untouched.
    const std::vector<uint8_t> bytes =
        hex_encoding(params) ? hex_bytes(content->get_ref<const std::string&>(), "content") : base64_bytes(content->get_ref<const std::string&>());
    // A returned text is the reason for a refusal, null means written. It is reported as a device
    // error, apart from the invalid-parameter errors, because the call itself was well formed.
    if (const char* refusal = device_write_file(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        throw ControlError{RPC_DEVICE_ERROR, name + " not written: " + refusal};
    return {{"name", name}, {"length", bytes.size()}, {"written", true}};
}

Json call_delete_file(const Json& params, CallContext&) {
    const std::string name = file_name_parameter(params);
    // Same convention as for writing: null means done, a text gives the reason for the refusal.
    if (const char* refusal = device_delete_file(name.c_str()))
        throw ControlError{RPC_DEVICE_ERROR, name + " not deleted: " + refusal};
    return {{"name", name}, {"deleted", true}};
}

// The stored settings by name; with "set", those named change first, all or none (checked as
// the web forms check them), and the working copy is saved. Secrets are never read back.
Json settings_json() {
    Json values = Json::object();
    Json secret = Json::array();
    Json network = Json::array();
    char text[64];
    for (int i = 0; i < device_setting_count(); ++i) {
        const DeviceSettingInfo* info = device_setting_info(i);
        if (info->secret) secret.push_back(info->name);
        if (info->network) network.push_back(info->name);
        // The name lists are filled before this test, so a setting whose text is not given out is
        // absent from "settings" but still appears under "secret" or "network" if it belongs
        // there.
        if (!device_setting_text(i, text, sizeof text)) continue;
        // Settings arrive as text; those of kind number are turned into JSON numbers, always read
        // as decimal, so "010" would give 10 and not 8.
        if (info->kind == DeviceSettingKind::number)
            values[info->name] = std::strtoul(text, nullptr, 10);
        else
            values[info->name] = Json(std::string(text));
    }
    return {{"settings", values}, {"secret", secret}, {"network", network}};
}

// Without 'set' this only reads. With it, the values are turned into texts, handed to the device
// in one call, and the settings are read again for the answer.
Json call_settings(const Json& params, CallContext&) {
    const Json* set = parameter(params, "set");
    if (set == nullptr) return settings_json();
    if (!set->is_object() || set->empty()) bad_params("'set' must be an object of setting names and values");
    // The two lists run in parallel: the same index gives a setting's name and its value, and the
    // index in 'refused' below counts in the same way.
    std::vector<std::string> names, values;
    for (const auto& [name, value] : set->items()) {
        names.push_back(name);
        if (value.is_number_unsigned())
            values.push_back(std::to_string(value.get<uint64_t>()));
        else if (value.is_string())
            values.push_back(value.get<std::string>());
        else
            bad_params("setting '" + name + "' must be a text or a whole number");
    }
    // The pointers are collected in a second pass, after names and values have stopped growing. A
    // push_back may move the strings and leave pointers taken earlier dangling. Neither list may
    // change until device_settings_set has returned.
    std::vector<const char*> name_texts, value_texts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        name_texts.push_back(names[i].c_str());
        value_texts.push_back(values[i].c_str());
    }
    // Stays -1 unless the device names the setting at fault; the message then gives the reason
    // without a name.
    int refused = -1;
    bool network_changed = false;
    if (const char* reason = device_settings_set(name_texts.data(), value_texts.data(), static_cast<int>(names.size()),
                                                 refused, network_changed)) {
        const std::string which = refused >= 0 ? "'" + names[static_cast<std::size_t>(refused)] + "' " : "";
        throw ControlError{RPC_DEVICE_ERROR, "nothing saved: " + which + reason};
    }
    // Read back from the device rather than repeated from the request, so the client sees the
    // values as the device now gives them.
    Json result = settings_json();
    result["saved"] = true;
    // Set by device_settings_set when a network field changed, as such a field takes effect at the
    // next start.
    result["restart_needed"] = network_changed;
    return result;
}

// As a click does: SIM_PORT_INPUT toggles the input; with "level" only when it differs.
Json call_set_pin(const Json& params, CallContext& context) {
    const int port = port_parameter(params);
    const int bit = static_cast<int>(unsigned_parameter(params, "bit", 7));
    const PortView& view = context.view.display.ports[static_cast<std::size_t>(port)];
    // The character stands for the pin's role and level: '^' is an input that is high, 'v' an
    // input that is low. Anything else is refused below.
    const char pin = pin_character(view, board::kAbsentPinMasks[static_cast<std::size_t>(port)], bit);
    // Port 5 with bit 3 gives "PF3".
    const std::string name = std::string("P") + static_cast<char>('A' + port) + static_cast<char>('0' + bit);
    if (pin != '^' && pin != 'v') throw ControlError{RPC_DEVICE_ERROR, name + " is not an input pin"};
    const bool high = pin == '^';
    bool toggle = true;
    if (const Json* level = parameter(params, "level"); level != nullptr) {
        if (!level->is_number_unsigned() || level->get<uint64_t>() > 1) bad_params("'level' must be 0 or 1");
        // Toggles only if the wanted level differs from the present one: level 1 on a high pin
        // gives true != true, so nothing is done; on a low pin it gives true != false, so the pin
        // is toggled.
        toggle = (level->get<uint64_t>() == 1) != high;
    }
    if (toggle) {
        uint8_t port_byte = static_cast<uint8_t>(port);
        // The entry takes a column, which counts the other way from the bit: bit 7 is column 0 and
        // bit 0 is column 7.
        uint8_t column_byte = static_cast<uint8_t>(7 - bit);
        // The arguments are passed as pointers to these two local bytes, which must stay in scope
        // until the call below has returned.
        SimArgs args{&port_byte, &column_byte, 0};
        simulation_entry_locked(SIM_PORT_INPUT, args);
    }
    // The port's report shows the new level at the end of the next tick.
    return {{"pin", name}, {"toggled", toggle}, {"level", (toggle ? !high : high) ? 1 : 0}};
}

Json call_inject(const Json& params, CallContext&) {
    const std::vector<uint8_t> frame = hex_bytes(string_parameter(params, "hex"));
    // This has to come before the cast to 16 bits below, which would cut a longer length short
    // without notice.
    if (frame.size() < kMinFrame || frame.size() > kMaxFrame)
        bad_params("a frame is 14 to 1514 bytes (without the frame check sequence)");
    const int accepted = deliver_received_frame_locked(frame.data(), static_cast<uint16_t>(frame.size()));
    return {{"length", frame.size()}, {"accepted", accepted != 0}};
}

// Types the bytes on UART 0 as a terminal would, all at once: the device's driver takes them as
// they come (one command line at a time).
Json call_serial_write(const Json& params, CallContext& context) {
    // check_parameters has already made sure that each of the two, if given, is a string that is
    // not empty; the get_ref below depends on that.
    const Json* text = parameter(params, "text");
    const Json* hex = parameter(params, "hex");
    // True when both are missing or both are given. The declaration in METHODS cannot express
    // "exactly one", so it marks both as optional and the rule is kept here.
    if ((text == nullptr) == (hex == nullptr)) bad_params("serial_write takes either 'text' or 'hex'");
    // The length is checked before the hex is decoded: a line is at most CONTROL_MAX_LINE bytes
    // anyway, but the bound is the method's own.
    const std::string& given = (text != nullptr ? text : hex)->get_ref<const std::string&>();
    if (text != nullptr && given.size() > SERIAL_WRITE_MAX)
        bad_params("'text' is at most " + std::to_string(SERIAL_WRITE_MAX) + " bytes");
    // Three characters per byte leave room for two digits and a separator, as in "0d 0a ".
    if (hex != nullptr && given.size() > 3 * SERIAL_WRITE_MAX)
        bad_params("'hex' is at most " + std::to_string(SERIAL_WRITE_MAX) + " bytes");
    std::vector<uint8_t> bytes = text != nullptr ? std::vector<uint8_t>(given.begin(), given.end()) : hex_bytes(given);
    // Needed again after decoding: digits without separators pack tighter, so with a limit of 1024
    // bytes a text of 3072 digits passes the test above yet holds 1536 bytes. A text of separators
    // alone holds none.
    if (bytes.empty() || bytes.size() > SERIAL_WRITE_MAX)
        bad_params("serial_write types 1 to " + std::to_string(SERIAL_WRITE_MAX) + " bytes");
    serial_type_locked(bytes.data(), bytes.size());
    return {{"bytes", bytes.size()}, {"tick", context.view.ticks}};
}

Json call_capture_start(const Json& params, CallContext& context) {
    const std::string file = string_parameter(params, "file");
    std::string error;
    // The recorder's clock follows the one the device runs by, simulated or host. On failure
    // 'error' holds the text for the client.
    if (!frame_recorder_open(file, context.view.simulated_clock ? RecordClock::simulated : RecordClock::host, error))
        throw ControlError{RPC_DEVICE_ERROR, error};
    return {{"file", file}, {"recording", true}};
}

Json call_capture_stop(const Json&, CallContext&) {
    // Must be read before closing. Stopping when nothing records is no error; 'was_recording' then
    // says false.
    const bool was = frame_recorder_is_open();
    frame_recorder_close();
    return {{"recording", false}, {"was_recording", was}};
}

// Runs nothing itself: it leaves the number of ticks and the condition in context.effects for the
// caller to act on.
Json call_run(const Json& params, CallContext& context) {
    context.effects.run = true;
    context.effects.run_ticks = unsigned_parameter(params, "ticks", kMaxRunTicks);
    const Json* until = parameter(params, "until");
    const Json* max_ticks = parameter(params, "max_ticks");
    if (max_ticks != nullptr && until == nullptr) bad_params("'max_ticks' bounds a run with 'until'; without it 'ticks' says how many");
    if (until != nullptr) {
        // Only ControlError carries an error code to the client, so the parser's own error is
        // turned into one, with the parameter's name in front.
        try {
            context.effects.until = parse_run_condition(*until);
        } catch (const ConditionError& error) {
            bad_params("'until': " + error.message);
        }
        // Replaces 'ticks' as the bound: ticks 100 with max_ticks 500 runs at most 500. The value
        // is read without a test here because check_parameters has already held it to its type and
        // range.
        if (max_ticks != nullptr) context.effects.run_ticks = max_ticks->get<uint64_t>();
    }
    return nullptr;  // answered by the socket once the ticks have run or the condition held
}

// Like the four methods below, this just raises a flag in context.effects. The answer is written
// as if the request were already carried out, while 'tick' comes from the view as it was given to
// this call.
Json call_pause(const Json&, CallContext& context) {
    context.effects.pause = true;
    return {{"paused", true}, {"tick", context.view.ticks}};
}

// Ending the runs does not change whether the device is paused, so the answer reports the view's
// flag instead of a fixed value as pause and resume do.
Json call_stop_run(const Json&, CallContext& context) {
    context.effects.stop_runs = true;
    return {{"paused", context.view.paused}, {"tick", context.view.ticks}};
}

Json call_resume(const Json&, CallContext& context) {
    context.effects.resume = true;
    return {{"paused", false}, {"tick", context.view.ticks}};
}

// The reset replaces the program, so doing it here would leave no way to return the answer; the
// flag lets this method finish first.
Json call_reset(const Json&, CallContext& context) {
    context.effects.reset = true;
    return {{"resetting", true}, {"tick", context.view.ticks}};
}

Json call_quit(const Json&, CallContext& context) {
    context.effects.quit = true;
    return {{"ending", true}, {"tick", context.view.ticks}};
}

struct EventName {
    const char* name;
    uint32_t bit;
};
// The one table that event_bits, subscriptions_json and param_schema share. Each bit must be
// nonzero, since event_bits takes 0 as "name not found". The description of 'events' under
// subscribe repeats the names by hand and has to be kept in step.
constexpr EventName EVENT_NAMES[] = {
    {"ports", EVENT_PORTS}, {"address", EVENT_ADDRESS}, {"reset", EVENT_RESET}, {"frames", EVENT_FRAMES},
    {"dhcp", EVENT_DHCP},   {"tcp", EVENT_TCP},         {"flash_save", EVENT_FLASH_SAVE}, {"mail", EVENT_MAIL},
    {"end", EVENT_END}, {"serial", EVENT_SERIAL}};

// Turns a list of names into a bit mask. One unknown name refuses the whole list; a name given
// twice changes nothing, and an empty list gives 0.
uint32_t event_bits(const Json& params) {
    const Json* events = parameter(params, "events");
    if (events == nullptr || !events->is_array()) bad_params("'events' must be a list of event names");
    uint32_t bits = 0;
    for (const Json& event : *events) {
        // Remains 0 if the entry is not a string or matches no name, so both cases lead to the
        // same error listing the valid names.
        uint32_t bit = 0;
        if (event.is_string())
            for (const EventName& known : EVENT_NAMES)
                if (event.get_ref<const std::string&>() == known.name) bit = known.bit;
        if (bit == 0) {
            std::string names;
            for (const EventName& known : EVENT_NAMES) names += std::string(names.empty() ? "" : ", ") + '"' + known.name + '"';
            bad_params("events are " + names);
        }
        bits |= bit;
    }
    return bits;
}

// The names come out in the order of EVENT_NAMES, not in the order the client gave: after
// subscribing to "mail" and "ports" the answer lists "ports" first.
Json subscriptions_json(uint32_t bits) {
    Json names = Json::array();
    for (const EventName& known : EVENT_NAMES)
        if ((bits & known.bit) != 0) names.push_back(known.name);
    return {{"events", names}};
}

Json call_subscribe(const Json& params, CallContext& context) {
    const uint32_t bits = event_bits(params);
    // Three cases: a filter replaces the former one, "frames" without a filter removes it, and a
    // call that does not name "frames" leaves it as it was.
    if (const Json* filter = parameter(params, "filter"); filter != nullptr) {
        // Looks at the events of this call alone, so a client already receiving frames must name
        // "frames" again to change its filter.
        if ((bits & EVENT_FRAMES) == 0) bad_params("'filter' chooses frame events: subscribe to \"frames\" with it");
        try {
            context.frame_filter = parse_frame_filter(*filter);
        } catch (const ConditionError& error) {
            bad_params("'filter': " + error.message);
        }
    } else if ((bits & EVENT_FRAMES) != 0) {
        context.frame_filter.reset();  // every frame again
    }
    // Adds to what the client already receives. It comes after the filter is parsed, so a call
    // refused for its filter leaves the subscriptions as they were.
    context.subscriptions |= bits;
    Json answer = subscriptions_json(context.subscriptions);
    answer["filtered"] = context.frame_filter.has_value();
    return answer;
}

Json call_unsubscribe(const Json& params, CallContext& context) {
    // Events that were not subscribed are ignored. The frame filter is left alone, but subscribing
    // to "frames" again without one clears it.
    context.subscriptions &= ~event_bits(params);
    return subscriptions_json(context.subscriptions);
}

// The declared protocol: every method with its parameters (type, range, whether optional), its
// answer and a line of documentation. Calls are checked against it before a method runs, and
// rpc.discover describes it; the docs and the Python client are held against that description.
enum class ParamType : uint8_t {
    whole_number,  // 0..max
    text,          // a non-empty string
    port,          // a port letter ("F") or number (5)
    event_list,    // a list of event names
    hex_frame,     // hexadecimal bytes (blanks and colons between them are skipped)
    object,        // a JSON object; the method checks its fields (run's until, subscribe's filter)
};

struct ParamDecl {
    const char* name;
    ParamType type;
    bool required;
    uint64_t max;  // whole_number: the largest value
    const char* doc;
};

struct MethodDecl {
    const char* name;
    Method body;
    // An initializer_list only refers to its elements. They live as long as METHODS because the
    // table is initialized in place; a MethodDecl built inside a function and returned from it
    // would be left with dangling parameters.
    std::initializer_list<ParamDecl> params;
    const char* result;
    const char* doc;
};

// Declared ahead because METHODS names this function and its body in turn walks METHODS.
Json call_discover(const Json&, CallContext&);

// The single list behind the dispatch in control_call, the checks in check_parameters and the
// description in call_discover. The names must be unique, since control_call takes the first
// match. A rule set here is enforced before the body runs, and several bodies rely on that.
const MethodDecl METHODS[] = {
    {"status", call_status, {}, "the device's state",
     "board, title, protocol, tick, paused, address text, uptime, time of day and, on a board with Ethernet, the addresses and the DHCP lease"},
    {"ports", call_ports, {}, "a list of ports", "every port with its line as the window shows it, its bits and each pin"},
    {"set_pin", call_set_pin,
     {{"port", ParamType::port, true, 0, "the port: a letter or its number (A = 0)"},
      {"bit", ParamType::whole_number, true, 7, "the pin's bit, 0 to 7"},
      {"level", ParamType::whole_number, false, 1, "the level to set (0 or 1); without it the pin is toggled"}},
     "pin, toggled, level", "toggles an input pin as a click does (with level: only when it differs); an output pin is refused"},
    {"inject", call_inject, {{"hex", ParamType::hex_frame, true, 0, "the frame in hexadecimal, 14 to 1514 bytes"}},
     "length, accepted", "hands a frame to the device as received from the network"},
    {"capture_start", call_capture_start, {{"file", ParamType::text, true, 0, "the capture file to write (pcap)"}},
     "file, recording", "records every frame received and sent into a capture file"},
    {"capture_stop", call_capture_stop, {}, "recording, was_recording", "stops the recording"},
    {"arp", call_arp, {}, "a list of ARP entries", "the ARP table: entry, ip, mac, state, kind, lifetime, retries"},
    {"sockets", call_sockets, {}, "tcp and udp lists", "the TCP blocks and UDP sockets with their states and sequence numbers"},
    {"counters", call_counters, {}, "counters by name", "the Ethernet and protocol counters"},
    {"files", call_files, {}, "a list of files", "the flash files: name, slot, address, length"},
    {"settings", call_settings,
     {{"set", ParamType::object, false, 0,
       "settings to change, by name (texts or whole numbers), all or none; without it the settings are read"}},
     "settings, secret, network (and saved, restart_needed after a change)",
     "the stored settings by name (the passwords are never read back); with set, changes and saves them as the web forms check them; a network field takes effect at the next start"},
    {"read_file", call_read_file,
     {{"name", ParamType::text, true, 0, "the file's name (\"I.HTM\"): its first character chooses the slot"},
      {"encoding", ParamType::text, false, 0, "\"base64\" (the default) or \"hex\""}},
     "name, length, base64 or hex", "a flash file's content"},
    {"write_file", call_write_file,
     {{"name", ParamType::text, true, 0, "the file's name: its first character chooses the slot, its extension the type"},
      {"content", ParamType::text, true, 0, "the content in base64 (or hex with encoding)"},
      {"encoding", ParamType::text, false, 0, "\"base64\" (the default) or \"hex\""}},
     "name, length, written",
     "stores a file as an FTP STOR does (the same checks: a file that would run over another file's room is refused, with the reason)"},
    {"delete_file", call_delete_file, {{"name", ParamType::text, true, 0, "the file's name"}}, "name, deleted",
     "deletes a flash file"},
    {"run", call_run,
     {{"ticks", ParamType::whole_number, true, kMaxRunTicks, "how many more ticks to run (with until: at most, unless max_ticks)"},
      {"until", ParamType::object, false, 0,
       "a condition checked after every tick: {pin, level | edge}, {frame: {fields}}, {dhcp_state}, {address_text}, {event: \"reset\"}"},
      {"max_ticks", ParamType::whole_number, false, kMaxRunTicks, "with until: the most ticks to run (instead of ticks)"}},
     "tick, ran; with until: match (what held) or timeout: true; stopped: true when a pause or stop_run ended it early",
     "answers once that many more ticks have run, or with until once the condition holds; a client's later calls wait for it, "
     "so runs sent back to back add up"},
    {"pause", call_pause, {}, "paused, tick",
     "stops the ticks of a running device; run calls still running end at once, answered with the ticks they ran"},
    {"stop_run", call_stop_run, {}, "paused, tick",
     "ends the run calls still running (answered with the ticks they ran and stopped: true); a running device goes on"},
    {"resume", call_resume, {}, "paused, tick", "runs the ticks again"},
    {"reset", call_reset, {}, "resetting, tick",
     "starts the firmware again as --restart does (the program replaces itself; clients connect again)"},
    {"quit", call_quit, {}, "ending, tick", "ends the program normally (the flash is saved)"},
    {"subscribe", call_subscribe,
     {{"events", ParamType::event_list, true, 0,
       "event names: \"ports\", \"address\", \"reset\", \"frames\", \"dhcp\", \"tcp\", \"flash_save\", \"mail\", \"end\", \"serial\""},
      {"filter", ParamType::object, false, 0, "with frames: only the frames with these fields (as run's until frame)"}},
     "events, filtered", "sends these events to this client as they happen, in tick order"},
    {"unsubscribe", call_unsubscribe, {{"events", ParamType::event_list, true, 0, "event names, as for subscribe"}},
     "events", "stops sending these events to this client"},
    {"serial_write", call_serial_write,
     {{"text", ParamType::text, false, 0, "the characters to type (UTF-8), 1 to 1024 bytes; \"help\\r\" runs a command"},
      {"hex", ParamType::hex_frame, false, 0, "or the bytes in hexadecimal, 1 to 1024 bytes"}},
     "bytes, tick",
     "types on UART 0, the device's serial console (either text or hex): the bytes arrive at once; the device answers in the next ticks, seen in serial events"},
    {"rpc.discover", call_discover, {}, "an OpenRPC document", "describes every method of this socket"},
};

const char* type_name(ParamType type) {
    switch (type) {
        case ParamType::whole_number: return "a whole number";
        case ParamType::text: return "a text";
        case ParamType::port: return "a port letter or number";
        case ParamType::event_list: return "a list of event names";
        case ParamType::hex_frame: return "a text of hexadecimal bytes";
        case ParamType::object: return "an object";
    }
    return "";
}

// Judges the form of a value, not its full meaning: port letters are left to port_parameter, event
// names to event_bits, hexadecimal digits to the decoder and an object's fields to the method.
bool has_type(const Json& value, const ParamDecl& declared) {
    switch (declared.type) {
        case ParamType::whole_number: return value.is_number_unsigned() && value.get<uint64_t>() <= declared.max;
        case ParamType::text:
        case ParamType::hex_frame: return value.is_string() && !value.get_ref<const std::string&>().empty();
        case ParamType::port: return value.is_string() || value.is_number_unsigned();
        case ParamType::event_list: return value.is_array();
        case ParamType::object: return value.is_object();
    }
    return false;
}

// Builds the hint for an unknown name, for example "set_pin takes port, bit, level (optional)".
std::string parameter_names(const MethodDecl& method) {
    if (method.params.size() == 0) return std::string(method.name) + " takes no parameters";
    std::string names = std::string(method.name) + " takes ";
    bool first = true;
    for (const ParamDecl& declared : method.params) {
        names += (first ? "" : ", ") + std::string(declared.name) + (declared.required ? "" : " (optional)");
        first = false;
    }
    return names;
}

// The call's parameters against the declaration: an object (or none), no name it does not
// declare, every required one there, each of its type and range. The method's own checks of
// values (a port past the board's, a frame's length) come after.
void check_parameters(const MethodDecl& method, const Json& params) {
    if (!params.is_null() && !params.is_object()) bad_params("params must be an object");
    if (params.is_object()) {
        // Refusing unknown names matters most for optional parameters: a misspelt 'level' in
        // set_pin would otherwise be ignored and the pin toggled regardless.
        for (const auto& [name, value] : params.items()) {
            bool known = false;
            for (const ParamDecl& declared : method.params) known = known || name == declared.name;
            if (!known) bad_params("unknown parameter '" + name + "' (" + parameter_names(method) + ")");
        }
    }
    for (const ParamDecl& declared : method.params) {
        const Json* value = parameter(params, declared.name);
        if (value == nullptr) {
            if (declared.required) bad_params(std::string("missing parameter '") + declared.name + "'");
            continue;
        }
        // A parameter given as null gets here rather than counting as missing, and is refused. For
        // set_pin with bit 9 the message reads "'bit' must be a whole number from 0 to 7".
        if (!has_type(*value, declared)) {
            std::string expected = type_name(declared.type);
            if (declared.type == ParamType::whole_number) expected += " from 0 to " + std::to_string(declared.max);
            bad_params(std::string("'") + declared.name + "' must be " + expected);
        }
    }
}

// Describes to clients what has_type and the methods accept, so a change to one calls for a change
// to the other. Limits that a method checks itself, such as a frame's length, appear only in the
// parameter's description.
Json param_schema(const ParamDecl& declared) {
    switch (declared.type) {
        case ParamType::whole_number: return {{"type", "integer"}, {"minimum", 0}, {"maximum", declared.max}};
        case ParamType::text: return {{"type", "string"}, {"minLength", 1}};
        case ParamType::hex_frame: return {{"type", "string"}, {"pattern", "^[0-9A-Fa-f :]+$"}};
        case ParamType::port:
            // On a board with 7 ports this gives the pattern "^[A-Ga-g]$" and the numbers 0 to 6,
            // matching port_parameter, which takes letters of either case.
            return {{"oneOf",
                     {{{"type", "string"}, {"pattern", std::string("^[A-") + static_cast<char>('A' + board::kPortCount - 1) +
                                                           "a-" + static_cast<char>('a' + board::kPortCount - 1) + "]$"}},
                      {{"type", "integer"}, {"minimum", 0}, {"maximum", board::kPortCount - 1}}}}};
        case ParamType::object: return {{"type", "object"}};
        case ParamType::event_list: {
            Json names = Json::array();
            for (const EventName& known : EVENT_NAMES) names.push_back(known.name);
            return {{"type", "array"}, {"items", {{"enum", names}}}};
        }
    }
    return Json::object();
}

// Built from METHODS at each call, so a new table row shows up without further work, and the
// method describes itself as well.
Json call_discover(const Json&, CallContext&) {
    Json methods = Json::array();
    for (const MethodDecl& method : METHODS) {
        Json params = Json::array();
        for (const ParamDecl& declared : method.params)
            params.push_back({{"name", declared.name}, {"required", declared.required}, {"description", declared.doc},
                              {"schema", param_schema(declared)}});
        // The answer is described in words only; the empty schema accepts any value.
        methods.push_back({{"name", method.name},
                           {"summary", method.doc},
                           {"paramStructure", "by-name"},
                           {"params", params},
                           {"result", {{"name", "result"}, {"description", method.result}, {"schema", Json::object()}}}});
    }
    return {{"openrpc", "1.2.6"},
            {"info", {{"title", "Kestrel control socket"}, {"version", CONTROL_PROTOCOL_VERSION}}},
            {"methods", methods}};
}

}  // namespace

// Finds the method by name, checks the parameters and runs the body. The caller must hold the
// simulation lock, because the bodies use the _locked calls. Failures leave as a thrown
// ControlError, not as a return value.
Json control_call(const std::string& method, const Json& params, CallContext& context) {
    for (const MethodDecl& entry : METHODS) {
        if (method != entry.name) continue;
        // Must stay before the body: call_serial_write and call_run, for one, read values without
        // testing their type again.
        check_parameters(entry, params);
        return entry.body(params, context);
    }
    throw ControlError{RPC_METHOD_NOT_FOUND, "no method '" + method + "' (rpc.discover lists them)"};
}

std::string ip_text(const uint8_t ip[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string mac_text(const uint8_t mac[6]) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

Json status_json(const DeviceSnapshot& s, const FrontView& view) {
    Json status = {
        {"board", board::kBoardName},
        {"title", view.display.board_title},
        {"protocol", CONTROL_PROTOCOL_VERSION},
        {"tick", view.ticks},
        {"paused", view.paused},
        {"address_text", view.display.address_text},
        {"uptime", s.kernel_ticks / kTicksPerSecond},
        {"uptime_ticks", s.kernel_ticks},
        {"time_of_day", s.time_received ? Json(time_text(s.time_of_day)) : Json(nullptr)},
        {"network", s.has_network},
    };
    // Without a network these keys are left out altogether rather than set to null, so clients
    // should look at 'network' first.
    if (s.has_network) {
        status["ip"] = ip_text(s.ip);
        status["mac"] = mac_text(s.mac);
        status["mask"] = ip_text(s.mask);
        status["gateway"] = ip_text(s.gateway);
        status["dns"] = ip_text(s.dns);
        // A lease of 0 seconds becomes null just like "no time". For the three times left, 0 is
        // kept as a number, so a timer that has run out can be told from one that is not set.
        status["dhcp"] = {
            {"state", dhcp_state_name(s.dhcp_state)},
            {"address", ip_text(s.ip)},
            {"server", ip_text(s.dhcp_server)},
            {"lease", s.dhcp_lease_seconds == 0 ? Json(nullptr) : seconds_or_null(s.dhcp_lease_seconds)},
            {"t1_left", seconds_or_null(s.dhcp_t1_left)},
            {"t2_left", seconds_or_null(s.dhcp_t2_left)},
            {"lease_left", seconds_or_null(s.dhcp_lease_left)},
        };
    }
    return status;
}

Json arp_json(const DeviceSnapshot& s) {
    Json rows = Json::array();
    for (int i = 0; i < s.arp_count; ++i) {
        const ArpRow& row = s.arp[i];
        // The hardware address is null until the entry is resolved, so the bytes of an unfinished
        // entry are never shown as an address. If both flags are set, "resolved" wins over
        // "resolving".
        rows.push_back({{"entry", row.number},
                        {"ip", ip_text(row.ip)},
                        {"mac", row.resolved ? Json(mac_text(row.mac)) : Json(nullptr)},
                        {"state", row.resolved ? "resolved" : row.resolving ? "resolving" : "unresolved"},
                        {"kind", row.gateway ? "gateway" : "dynamic"},
                        {"lifetime", row.lifetime},
                        {"retries", row.retries}});
    }
    return rows;
}

Json sockets_json(const DeviceSnapshot& s) {
    Json tcp = Json::array();
    for (int i = 0; i < s.tcp_count; ++i) {
        const TcpRow& row = s.tcp[i];
        tcp.push_back({{"socket", row.socket},
                       {"state", tcp_state_name(row.state)},
                       {"local_port", row.local_port},
                       {"remote_address", ip_text(row.remote_address)},
                       {"remote_port", row.remote_port},
                       {"send_next", row.send_next},
                       {"send_unacked", row.send_unacked},
                       {"receive_next", row.receive_next},
                       {"receive_window", row.receive_window},
                       {"peer_window", row.peer_window},
                       {"peer_mss", row.peer_mss},
                       {"retries", row.retries},
                       {"state_timer", row.state_timer},
                       {"idle_counter", row.idle_counter},
                       {"probe_timer", row.probe_timer}});
    }
    Json udp = Json::array();
    for (int i = 0; i < s.udp_count; ++i) {
        const UdpRow& row = s.udp[i];
        // State 2 is shown as BOUND, and every other value as ALLOCATED.
        udp.push_back({{"socket", row.socket}, {"state", row.state == 2 ? "BOUND" : "ALLOCATED"}, {"local_port", row.local_port}});
    }
    return {{"tcp", tcp}, {"udp", udp}};
}

Json counters_json(const DeviceSnapshot& s) {
    // Keyed by name, so if two counters had the same name the later one would replace the earlier.
    // Slots named "unused" are left out.
    Json counters = Json::object();
    for (int i = 0; i < SNAPSHOT_COUNTERS; ++i)
        if (std::string_view(counter_name(i)) != "unused") counters[counter_name(i)] = s.counters[i];
    return counters;
}

Json port_json(const DisplayState& display, int port) {
    const auto index = static_cast<std::size_t>(port);
    const PortView& view = display.ports[index];
    Json pins = Json::array();
    for (int bit = 0; bit < 8; ++bit) {
        const uint32_t mask = 1u << bit;
        // A set bit in the mask marks a pin the board does not have. Such a pin is still listed,
        // with 'bit' and 'present' alone, so the list always has eight entries and the index
        // equals the bit.
        const bool present = (board::kAbsentPinMasks[index] & mask) == 0;
        Json pin = {{"bit", bit}, {"present", present}};
        if (present) {
            pin["level"] = (view.states & mask) != 0 ? 1 : 0;
            pin["direction"] = (view.outputs & mask) != 0 ? "out" : "in";
            pin["peripheral"] = (view.peripherals & mask) != 0;
            // The names lie in one flat table, eight to a port: port 5, bit 3 is entry 5 * 8 + 3 =
            // 43.
            pin["name"] = board::kPinNames[index * 8 + static_cast<std::size_t>(bit)];
        }
        pins.push_back(pin);
    }
    // The masks with 0xFF below keep the eight bits that belong to pins and drop whatever the view
    // holds above them.
    return {{"port", std::string(1, static_cast<char>('A' + port))},
            {"line", port_line(display, port)},
            {"states", view.states & 0xFF},
            {"outputs", view.outputs & 0xFF},
            {"peripherals", view.peripherals & 0xFF},
            {"pins", pins}};
}

Json ports_json(const DisplayState& display) {
    Json ports = Json::array();
    // Ports are added in rising order, so a port's place in the list is also the number that
    // set_pin takes for it.
    for (int port = 0; port < board::kPortCount; ++port) ports.push_back(port_json(display, port));
    return ports;
}
