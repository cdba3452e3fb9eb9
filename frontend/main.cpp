// The program entry of simulator_lm3s6965, simulator_lm3s8962 and simulator_lm3s1968: options,
// then the front end. The desktop window is not part of these builds yet, so every run uses
// the headless front end (without options it runs until SIGINT or SIGTERM).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "boards/board.h"
#include "frontend/headless.h"

namespace {

constexpr int kUsageExitStatus = 64;  // EX_USAGE

const char* program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return "simulator";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void print_usage(std::FILE* out, const char* name) {
    std::fprintf(out,
                 "Usage: %s [--headless] [--ticks N] [--fast] [--help]\n"
                 "Runs the Kestrel firmware on the simulated %s, one 50 ms tick at a time.\n"
                 "\n"
                 "Options:\n"
                 "  --headless   run without a window: print the board title, then each change of\n"
                 "               the address text and of the port lines (tick count, text), and\n"
                 "               the reset text if the device is reset\n"
                 "  --ticks N    end normally after N ticks (N from 0)\n"
                 "  --fast       run the ticks one after another, without the 50 ms pacing\n"
                 "  --help       print this text and end\n"
                 "\n"
                 "The window is not built yet, so the program always runs headless; without\n"
                 "--ticks it runs until SIGINT or SIGTERM. Every end saves the simulated flash to\n"
                 "FLASH_LM3SXXXX.ini in the working directory. Exit status: 0 normal end, 2 after\n"
                 "a reset of the simulated device, 64 for a bad command line.\n",
                 name, board::kBoardName);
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

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered before any output, so that a reader of a pipe or file sees every line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* name = program_name(argc > 0 ? argv[0] : nullptr);
    HeadlessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout, name);
            return 0;
        } else if (arg == "--headless") {
            // The only front end of these builds.
        } else if (arg == "--fast") {
            options.fast = true;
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
    return run_headless(options);
}
