// The program entry of simulator_lm3s6965, simulator_lm3s8962 and simulator_lm3s1968: options,
// then the front end: the desktop window when a display is there (QT_QPA_PLATFORM set, or
// DISPLAY or WAYLAND_DISPLAY not empty) and --headless is not given, the headless front end
// otherwise (a build without Qt is always headless).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <arpa/inet.h>

#include "boards/board.h"
#include "frontend/front_end_loop.h"
#include "chip/host_interface.h"
#include "frontend/headless.h"
#include "frontend/tap_backend.h"
#include "frontend/restart.h"
#if KESTREL_WINDOW
#include "frontend/qt/window_front_end.h"
#endif

namespace {

constexpr int kUsageExitStatus = 64;  // EX_USAGE
constexpr const char* kPortScriptKey = "Ctrl+P";
#if KESTREL_WINDOW
constexpr const char* kFrontEndChoice =
    "The window opens when a display is there (QT_QPA_PLATFORM set, or DISPLAY or\n"
    "WAYLAND_DISPLAY not empty) and --headless is not given; otherwise the program\n"
    "runs headless.\n";
#else
constexpr const char* kFrontEndChoice =
    "This build has no window (Qt 6 was not found when it was built), so the program\n"
    "always runs headless.\n";
#endif

#if KESTREL_WINDOW
bool not_empty(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// A display to open the window on: an explicit Qt platform, or an X or Wayland display.
bool display_available() {
    return not_empty("QT_QPA_PLATFORM") || not_empty("DISPLAY") || not_empty("WAYLAND_DISPLAY");
}
#endif

const char* program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return "simulator";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void print_usage(std::FILE* out, const char* name) {
    std::fprintf(out,
                 "Usage: %s [--headless] [--ticks N] [--fast] [--port-script] [--interface NAME | --tap NAME]\n"
                 "          [--playback FILE] [--capture FILE] [--pin-log FILE] [--restart]\n"
                 "          [--time-server ADDR]... [--help]\n"
                 "Runs the Kestrel firmware on the simulated %s, one 50 ms tick at a time.\n"
                 "\n"
                 "Options:\n"
                 "  --headless     run without a window: print the board title, then each change\n"
                 "                 of the address text and of the port lines (tick count, text),\n"
                 "                 and the reset text if the device is reset\n"
                 "  --ticks N      end normally after N ticks (N from 0); the window closes then\n"
                 "  --fast         run the ticks one after another, without the 50 ms pacing\n"
                 "  --port-script  start the port simulation script port.sim at the start, as\n"
                 "                 the window's key %s (command 32805) does\n"
                 "  --interface NAME\n"
                 "                 run headless with the host network adapter NAME (its name\n"
                 "                 as 'ip link' shows it) for this run; NIC.ini stays as it is.\n"
                 "                 Without it the adapter stored in NIC.ini is used, if any\n"
                 "  --tap NAME     attach the device to the TAP interface NAME instead (no root\n"
                 "                 needed for a TAP made for you once by an administrator:\n"
                 "                 sudo ip tuntap add NAME mode tap user $USER; sudo ip link set\n"
                 "                 NAME up); with the window too. A TAP that does not exist or\n"
                 "                 cannot be attached ends the program with status 64\n"
                 "  --playback FILE\n"
                 "                 play the frames of the capture file FILE (pcap or pcapng,\n"
                 "                 Ethernet) to the device from the start, paced by its time\n"
                 "                 stamps, as the menu command plays ethernet.eth\n"
                 "  --capture FILE\n"
                 "                 write every frame the device receives and sends to the\n"
                 "                 capture file FILE (pcap; with --fast the time stamps are\n"
                 "                 simulated time from 2000-01-01 00:00:00 UTC, 50 ms a tick)\n"
                 "  --pin-log FILE\n"
                 "                 write every change of a port pin's level and direction to\n"
                 "                 FILE as a VCD file (simulated time in milliseconds)\n"
                 "  --restart      after a reset of the simulated device (watchdog, software or\n"
                 "                 scheduled reset) start the firmware again as at power-on, in\n"
                 "                 the same process, with the same adapter and the flash as\n"
                 "                 saved, instead of ending with status 2\n"
                 "  --time-server ADDR\n"
                 "                 the IPv4 address of a TIME server (TCP port 37) for the\n"
                 "                 device's time of day; up to three, tried in this order, in\n"
                 "                 place of the built-in public servers for this run\n"
                 "  --help         print this text and end\n"
                 "\n"
                 "%s"
                 "Without --ticks the program runs until its window is closed, or headless until\n"
                 "SIGINT or SIGTERM (which close the window too). Every end saves the simulated\n"
                 "flash to FLASH_LM3SXXXX.ini in the working directory; the window shows the board\n"
                 "picture lm3sxxxx.bmp from there. Exit status: 0 normal end, 2 after a reset of\n"
                 "the simulated device (without --restart), 64 for a bad command line, a TAP that\n"
                 "cannot be attached, a --playback file that is no Ethernet capture, or a --capture\n"
                 "or --pin-log file that cannot be written.\n",
                 name, board::kBoardName, kPortScriptKey, kFrontEndChoice);
}

bool parse_ticks(const char* text, int64_t& ticks) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    if (value > std::numeric_limits<uint32_t>::max()) return false;  // the loop counts ticks in 32 bits
    ticks = static_cast<int64_t>(value);
    return true;
}

int usage_error(const char* name, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", name, message.c_str());
    print_usage(stderr, name);
    return kUsageExitStatus;
}

// The value of "--option VALUE" or "--option=VALUE" when argv[i] is that option (i then
// points at the last word taken); nullopt when argv[i] is another option. An empty value, or
// none after the last word, is returned as an empty text.
std::optional<std::string> option_value(const char* option, int& i, int argc, char** argv) {
    const std::string arg = argv[i];
    const std::string prefix = std::string(option) + "=";
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    if (arg != option) return std::nullopt;
    return i + 1 < argc ? std::string(argv[++i]) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered before any output, so that a reader of a pipe or file sees every line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* name = program_name(argc > 0 ? argv[0] : nullptr);
    restart_remember_command(argc, argv);
    HeadlessOptions options;
    uint8_t time_servers[HOST_TIME_SERVER_MAX][4];
    uint8_t time_server_count = 0;
    bool headless = false;
    bool port_script = false;
    std::string tap_name;
    ReplayFiles files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout, name);
            return 0;
        } else if (arg == "--headless") {
            headless = true;
        } else if (arg == "--port-script") {
            port_script = true;
        } else if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--restart") {
            options.restart = true;
        } else if (arg == "--time-server") {
            if (i + 1 >= argc) return usage_error(name, "--time-server needs an IPv4 address");
            const std::string address = argv[++i];
            if (time_server_count == HOST_TIME_SERVER_MAX) return usage_error(name, "at most three --time-server");
            if (inet_pton(AF_INET, address.c_str(), time_servers[time_server_count]) != 1)
                return usage_error(name, "bad time server address '" + address + "'");
            ++time_server_count;
        } else if (const auto adapter = option_value("--interface", i, argc, argv)) {
            if (adapter->empty()) return usage_error(name, "--interface needs an adapter name");
            options.interface_name = *adapter;
            headless = true;  // an adapter for this run only: a headless option
        } else if (const auto tap = option_value("--tap", i, argc, argv)) {
            if (tap->empty()) return usage_error(name, "--tap needs a TAP interface name");
            tap_name = *tap;
        } else if (const auto trace = option_value("--playback", i, argc, argv)) {
            if (trace->empty()) return usage_error(name, "--playback needs a capture file");
            files.playback = *trace;
        } else if (const auto capture = option_value("--capture", i, argc, argv)) {
            if (capture->empty()) return usage_error(name, "--capture needs a file name");
            files.capture = *capture;
        } else if (const auto pin_log = option_value("--pin-log", i, argc, argv)) {
            if (pin_log->empty()) return usage_error(name, "--pin-log needs a file name");
            files.pin_log = *pin_log;
        } else if (arg == "--ticks" || arg.rfind("--ticks=", 0) == 0) {
            const char* value = nullptr;
            if (arg == "--ticks") {
                if (i + 1 >= argc) return usage_error(name, "--ticks needs a number");
                value = argv[++i];
            } else {
                value = argv[i] + std::strlen("--ticks=");
            }
            if (!parse_ticks(value, options.ticks))
                return usage_error(name, std::string("bad tick count '") + value + "'");
        } else {
            return usage_error(name, "unknown option '" + arg + "'");
        }
    }
    if (!tap_name.empty()) {
        if (!options.interface_name.empty()) return usage_error(name, "--tap and --interface exclude each other");
        std::string error;
        if (!tap_attach(tap_name, error)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            return kUsageExitStatus;
        }
        if (const std::string warning = tap_attach_warning(); !warning.empty())
            std::fprintf(stderr, "%s: %s\n", name, warning.c_str());
        options.backend = HostBackend::tap;
    }
    std::string error;
    if (!open_replay_files(files, options.fast, error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return kUsageExitStatus;
    }
    options.port_script = port_script;
    options.playback = !files.playback.empty();
    if (time_server_count != 0) set_host_time_servers(time_servers, time_server_count);
#if KESTREL_WINDOW
    if (!headless && display_available()) {
        WindowOptions window;
        window.backend = options.backend;
        window.restart = options.restart;
        window.ticks = options.ticks;
        window.fast = options.fast;
        window.port_script = port_script;
        window.playback = options.playback;
        window.capture_file = files.capture;
        return run_window(argc, argv, window);
    }
#endif
    (void)headless;
    return run_headless(options);
}
