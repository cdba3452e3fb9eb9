/*
 * Turns argv into one CommandLine record and picks the seed for the run. The parser walks the
 * words once from left to right; the small helpers above it match an option's name, fetch its
 * value and convert numbers, and a value given as its own word moves the walk's index along. A
 * malformed or unknown option ends the walk at once with an error, while rules that join several
 * options wait until every word is read, so these may come in any order. run_seed works on the
 * finished record and needs no other state.
 */
#include "frontend/run/command_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>

#include "frontend/host/host_backend.h"

namespace {

// A decimal number from 0 to `most`, digits only.
bool parse_number(const char* text, unsigned long long most, unsigned long long& value) {
    // strtoull itself would accept leading blanks and a sign, and turns "-1" into a huge value, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    // Overflow shows in errno, trailing characters in *end: "12x" stops at the x and is refused.
    // value may already be overwritten when the result is false.
    return errno == 0 && end != text && *end == '\0' && value <= most;
}

// Leaves ticks as it was on failure, since the number is first read into a local.
bool parse_ticks(const char* text, int64_t& ticks) {
    unsigned long long value = 0;
    // The loop counts ticks in 32 bits.
    if (!parse_number(text, std::numeric_limits<uint32_t>::max(), value)) return false;
    ticks = static_cast<int64_t>(value);
    return true;
}

// The refusal text of --busy-poll repeats this limit as a literal, so the two change together. The
// limit also keeps the later cast to 32 bits lossless.
constexpr unsigned long long kBusyPollMostUs = 1000000;  // one second

bool parse_seed(const char* text, uint64_t& seed) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "10" gives 10.
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return false;
    seed = value;
    return true;
}

// Works on a copy of the record, so the result still carries the options read before the error.
CommandLine failed(CommandLine line, std::string message) {
    line.action = CommandLine::Action::error;
    line.error = std::move(message);
    return line;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when it is missing.
const char* option_value(int argc, const char* const* argv, int& i, const char* name) {
    const std::size_t n = std::strlen(name);
    // Reading at n is within the word because callers have matched the name first. For "--ticks=5"
    // n is 7 and the value starts at index 8.
    if (argv[i][n] == '=') return argv[i] + n + 1;
    if (i + 1 >= argc) return nullptr;
    // Advances the caller's index so that the loop doesn't read the value as an option. The next
    // word is taken whatever it looks like: "--ticks --fast" yields "--fast", which then fails as
    // a number.
    return argv[++i];
}

// The host backends' options for a refusal, the newest row first: "--tap and --interface".
std::string backend_options() {
    int count = 0;
    const HostBackendInfo* const* rows = host_backend_rows(count);
    std::string text;
    for (int i = count - 1; i >= 0; --i) {
        // Rows without an option can't be chosen on the command line, so they are left out of the
        // text.
        if (rows[i]->option == nullptr) continue;
        if (!text.empty()) text += " and ";
        text += rows[i]->option;
    }
    return text;
}

bool is_option(const std::string& arg, const char* name) {
    // The character after the name must be "=", so "--ticks=5" matches "--ticks" but "--ticksx"
    // does not.
    return arg == name || (arg.rfind(name, 0) == 0 && arg.size() > std::strlen(name) && arg[std::strlen(name)] == '=');
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    // Only noted during the walk and refused after it, so a later --help still gets its answer.
    bool two_backends = false;  // options of two host backends
    const HostBackendInfo* setting_owner = nullptr;  // the row of the settings given, if any
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) break;
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::help;
            return line;
        } else if (arg == "--headless") {
            line.headless = true;
        } else if (arg == "--network-status") {
            line.network_status = true;
        } else if (arg == "--port-script") {
            line.port_script = true;
        } else if (arg == "--fast") {
            line.options.fast = true;
        } else if (arg == "--restart") {
            line.options.restart = true;
        } else if (is_option(arg, "--time-server")) {
            const char* value = option_value(argc, argv, i, "--time-server");
            if (value == nullptr || *value == '\0') return failed(line, "--time-server needs an IPv4 address");
            // Tested before inet_pton writes into the row at this index; a fourth address would
            // land beyond the array.
            if (line.time_server_count == sizeof(line.time_servers) / sizeof(line.time_servers[0]))
                return failed(line, "at most three --time-server");
            if (inet_pton(AF_INET, value, line.time_servers[line.time_server_count]) != 1)
                return failed(line, std::string("bad time server address '") + value + "'");
            ++line.time_server_count;
        } else if (is_option(arg, "--seed")) {
            const char* value = option_value(argc, argv, i, "--seed");
            if (value == nullptr) return failed(line, "--seed needs a number");
            if (!parse_seed(value, line.seed)) return failed(line, std::string("bad seed '") + value + "'");
            line.seed_given = true;
        } else if (const HostBackendInfo* row = host_backend_for_option(arg.substr(0, arg.find('=')))) {
            // Repeating the same backend's option is no conflict; the later name replaces the
            // earlier one.
            if (line.options.host.backend != nullptr && line.options.host.backend != row) two_backends = true;
            line.options.host.backend = row;
            if (row->value_text == nullptr) {  // a flag
                // The lookup cut the word at "=", so a flag given with "=value" arrives here and
                // differs from the bare option.
                if (arg != row->option) return failed(line, std::string(row->option) + " takes no value");
                continue;
            }
            const char* value = option_value(argc, argv, i, row->option);
            if (value == nullptr || *value == '\0') return failed(line, std::string(row->option) + " needs " + row->value_text);
            line.options.host.name = value;
        } else if (const HostBackendInfo* owner = host_backend_for_setting(arg.substr(0, arg.find('=')))) {
            const std::string option = arg.substr(0, arg.find('='));
            const char* value = option_value(argc, argv, i, option.c_str());
            if (value == nullptr || *value == '\0') return failed(line, option + " needs a value");
            if (setting_owner != nullptr && setting_owner != owner) two_backends = true;
            setting_owner = owner;
            // Appended in the order given, so a repeated setting keeps all its values.
            line.options.host.settings.emplace_back(option, value);
        } else if (arg == "--no-network") {
            line.options.host.none = true;
        } else if (arg == "--paused") {
            line.paused = true;
        } else if (is_option(arg, "--control")) {
            const char* value = option_value(argc, argv, i, "--control");
            if (value == nullptr || *value == '\0') return failed(line, "--control needs a socket path");
            line.control_path = value;
        } else if (is_option(arg, "--playback") || is_option(arg, "--capture") || is_option(arg, "--pin-log")) {
            const std::string option = arg.substr(0, arg.find('='));
            const char* value = option_value(argc, argv, i, option.c_str());
            if (value == nullptr || *value == '\0')
                return failed(line, option == "--playback" ? "--playback needs a capture file" : option + " needs a file name");
            (option == "--playback" ? line.files.playback : option == "--capture" ? line.files.capture : line.files.pin_log) =
                value;
        } else if (is_option(arg, "--serial")) {
            std::string error;
            // A missing value is not refused here: null goes on to serial_choice_parse, and the
            // refusal uses the text it puts in error.
            if (!serial_choice_parse(option_value(argc, argv, i, "--serial"), line.serial, error)) return failed(line, error);
        } else if (is_option(arg, "--busy-poll")) {
            const char* value = option_value(argc, argv, i, "--busy-poll");
            unsigned long long us = 0;
            if (value == nullptr) return failed(line, "--busy-poll needs a time in microseconds");
            if (!parse_number(value, kBusyPollMostUs, us))
                return failed(line, std::string("bad busy-poll time '") + value + "' (0 to 1000000 microseconds)");
            line.busy_poll_us = static_cast<uint32_t>(us);
        } else if (is_option(arg, "--ticks")) {
            const char* value = option_value(argc, argv, i, "--ticks");
            if (value == nullptr) return failed(line, "--ticks needs a number");
            if (!parse_ticks(value, line.options.ticks)) return failed(line, std::string("bad tick count '") + value + "'");
        } else {
            return failed(line, "unknown option '" + arg + "'");
        }
    }
    // Checked after the walk because a setting may stand before its backend's option. Without a
    // backend the refusal names the option needed; with a different one it becomes a conflict.
    // Settings of two owners have already set two_backends, so front() belongs to setting_owner
    // here.
    if (setting_owner != nullptr && line.options.host.backend != setting_owner && !two_backends) {
        if (line.options.host.backend != nullptr) two_backends = true;
        else return failed(line, line.options.host.settings.front().first + " needs " + setting_owner->option);
    }
    if (two_backends) return failed(line, backend_options() + " exclude each other");
    if (line.options.host.none && line.options.host.backend != nullptr)
        return failed(line, "--no-network excludes " + backend_options());
    // A paused run waits for a control call to ask for ticks, so without a socket nothing could
    // start them.
    if (line.paused && line.control_path.empty()) return failed(line, "--paused needs --control");
    return line;
}

uint64_t run_seed(const CommandLine& line) {
    // Comes before the --fast test, so "--fast --seed 5" runs with 5. The flag, not the value,
    // decides, which keeps "--seed 0" distinct from no seed.
    if (line.seed_given) return line.seed;
    if (line.options.fast) return 0;
    uint64_t seed = 0;
    // Only a full eight bytes count; an error (-1) or a shorter read falls through to the clock.
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
    // No random source (a kernel before 3.17): the clock and the process id still differ.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The product binds before the exclusive or and wraps modulo 2^64, which is defined for
    // unsigned values.
    return static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
}
