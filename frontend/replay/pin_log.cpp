// The pin log (contract in pin_log.h).
#include "frontend/replay/pin_log.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "boards/board.h"
#include "frontend/replay/output_file.h"

namespace {

constexpr int kPins = 8;
constexpr uint32_t kMillisecondsPerTick = 50;
constexpr int kSignalsPerKind = board::kPortCount * kPins;
// VCD identifier codes are printable characters from '!' to '~'.
constexpr char kFirstCode = '!';
constexpr int kCodeCount = '~' - '!' + 1;

struct {
    std::FILE* file = nullptr;
    bool dumped = false;  // the first tick's full dump is written
    std::string path;     // as the user named it, for the message of a failed write
    bool failed = false;  // a write failed: the log stopped there (kept until the next open)
    std::array<PortView, board::kPortCount> logged{};
} pin_log;

// The code of signal n: level signals first, then the direction signals.
std::string code(int n) {
    std::string text(1, static_cast<char>(kFirstCode + n % kCodeCount));
    if (n >= kCodeCount) text += static_cast<char>(kFirstCode + n / kCodeCount - 1);
    return text;
}
std::string level_code(int port, int bit) { return code(port * kPins + bit); }
std::string direction_code(int port, int bit) { return code(kSignalsPerKind + port * kPins + bit); }

bool present(int port, int bit) { return (board::kAbsentPinMasks[static_cast<std::size_t>(port)] & (1u << bit)) == 0; }

// The pin's name from its pin-name entry ("47 {PF0/PWM0}" -> "PF0/PWM0").
std::string pin_name(int port, int bit) {
    const std::string entry = board::kPinNames[static_cast<std::size_t>(port * kPins + bit)];
    const std::size_t open = entry.find('{');
    const std::size_t close = entry.find('}', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos && close > open + 1)
        return entry.substr(open + 1, close - open - 1);
    return std::string("P") + static_cast<char>('A' + port) + static_cast<char>('0' + bit);
}

char level_value(const PortView& view, int bit) { return (view.states >> bit & 1u) != 0 ? '1' : '0'; }
char direction_value(const PortView& view, int bit) {
    if ((view.peripherals >> bit & 1u) != 0) return 'x';
    return (view.outputs >> bit & 1u) != 0 ? '1' : '0';
}

void write_header() {
    std::FILE* out = pin_log.file;
    std::fprintf(out, "$version Kestrel simulator: %s $end\n", board::kBoardName);
    std::fprintf(out, "$timescale 1 ms $end\n$scope module board $end\n");
    for (int port = 0; port < board::kPortCount; ++port) {
        std::fprintf(out, "$scope module PORT_%c $end\n", 'A' + port);
        for (int bit = 0; bit < kPins; ++bit)
            if (present(port, bit))
                std::fprintf(out, "$var wire 1 %s %s $end\n", level_code(port, bit).c_str(), pin_name(port, bit).c_str());
        std::fprintf(out, "$scope module direction $end\n");
        for (int bit = 0; bit < kPins; ++bit)
            if (present(port, bit))
                std::fprintf(out, "$var wire 1 %s %s $end\n", direction_code(port, bit).c_str(), pin_name(port, bit).c_str());
        std::fprintf(out, "$upscope $end\n$upscope $end\n");
    }
    std::fprintf(out, "$upscope $end\n$enddefinitions $end\n");
}

// The file takes no more (a full disk, /dev/full): the log stops here, once, with a message;
// the run goes on and its exit status tells (pin_log_failed).
void stop_after_failure(int error) {
    std::fclose(pin_log.file);
    pin_log.file = nullptr;
    pin_log.failed = true;
    std::fprintf(stderr, "kestrel: cannot write the pin log %s: %s; the pin log stops here\n", pin_log.path.c_str(),
                 std::strerror(error != 0 ? error : EIO));
}

// A value change dump opens with a keyword ("$version" as this log writes it, "$date", ...): the
// only existing file a new log may replace.
bool is_pin_log(const uint8_t* head, std::size_t length) { return length > 1 && head[0] == '$' && head[1] >= 'a' && head[1] <= 'z'; }

}  // namespace

bool pin_log_open(const std::string& path, std::string& error) {
    pin_log_close();
    const int fd = output_file_open(path, "pin log (VCD file)", is_pin_log, error);
    if (fd < 0) return false;
    pin_log.file = ::fdopen(fd, "wb");
    if (pin_log.file == nullptr) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    pin_log.dumped = false;
    pin_log.logged = {};
    write_header();
    // The header reaches the file at once: a file that takes nothing is refused at the start.
    errno = 0;
    if (std::fflush(pin_log.file) != 0 || std::ferror(pin_log.file) != 0) {
        error = path + ": " + std::strerror(errno != 0 ? errno : EIO);
        std::fclose(pin_log.file);
        pin_log.file = nullptr;
        return false;
    }
    pin_log.path = path;
    pin_log.failed = false;
    return true;
}

void pin_log_record(uint32_t tick, const DisplayState& display) {
    if (pin_log.file == nullptr) return;
    std::string changes;
    for (int port = 0; port < board::kPortCount; ++port) {
        const PortView& now = display.ports[static_cast<std::size_t>(port)];
        PortView& logged = pin_log.logged[static_cast<std::size_t>(port)];
        if (pin_log.dumped && now.states == logged.states && now.outputs == logged.outputs &&
            now.peripherals == logged.peripherals)
            continue;  // nothing of this port changed
        for (int bit = 0; bit < kPins; ++bit) {
            if (!present(port, bit)) continue;
            const char level = level_value(now, bit);
            const char direction = direction_value(now, bit);
            if (!pin_log.dumped || level != level_value(logged, bit))
                changes += level + level_code(port, bit) + '\n';
            if (!pin_log.dumped || direction != direction_value(logged, bit))
                changes += direction + direction_code(port, bit) + '\n';
        }
        logged = now;
    }
    if (changes.empty()) return;
    const unsigned long long milliseconds = static_cast<unsigned long long>(tick) * kMillisecondsPerTick;
    errno = 0;
    int written = 0;
    if (!pin_log.dumped) {
        written = std::fprintf(pin_log.file, "#%llu\n$dumpvars\n%s$end\n", milliseconds, changes.c_str());
        pin_log.dumped = true;
    } else {
        written = std::fprintf(pin_log.file, "#%llu\n%s", milliseconds, changes.c_str());
    }
    if (written < 0 || std::ferror(pin_log.file) != 0) stop_after_failure(errno);
}

void pin_log_close() {
    if (pin_log.file == nullptr) return;
    errno = 0;
    const bool flushed = std::fflush(pin_log.file) == 0 && std::ferror(pin_log.file) == 0;
    if (!flushed) {
        stop_after_failure(errno);
        return;
    }
    std::fclose(pin_log.file);
    pin_log.file = nullptr;
}

bool pin_log_failed() { return pin_log.failed; }

bool pin_log_is_open() { return pin_log.file != nullptr; }
