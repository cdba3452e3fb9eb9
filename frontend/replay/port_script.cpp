// The port simulation script (contract in port_script.h).
#include "frontend/replay/port_script.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "frontend/replay/playback.h"
#include "kernel/helpers.h"
#include "kernel/sim_entry.h"

namespace {

constexpr uint32_t kMillisecondsPerTick = 50;
constexpr int kMaxNumberDigits = 21;
constexpr std::size_t kCollectorSize = 30;
constexpr int kHexDigitsPerValue = 8;
constexpr int kLowerCaseOffset = 32;

enum Keyword : uint8_t { KEY_NONE, KEY_UART, KEY_SPI, KEY_ETH, KEY_PORT, KEY_CAN, KEY_USB, KEY_CTS, KEY_BREAK };
// In list order: the first keyword the collected text matches wins.
constexpr std::array<const char*, 8> kKeywords = {"UART", "SPI", "ETH", "PORT", "CAN", "USB", "CTS", "BREAK"};
static_assert(kKeywords.size() == KEY_BREAK, "one text per keyword");

struct {
    std::FILE* file = nullptr;  // null when idle
    bool running = false;       // the step state
    uint32_t countdown = 0;     // advance calls until the pending command runs
    uint32_t time = 0;          // milliseconds of the last event since the start
    std::array<uint8_t, SCRIPT_MAX_BYTES> bytes{};
} script;

bool is_line_end(int c) { return c == '\n' || c == EOF; }

void skip_rest_of_line() {
    int c = 0;
    do {
        c = std::getc(script.file);
    } while (!is_line_end(c));
}

// The collected text matches a keyword when each of its characters is the keyword's character
// at that place, or that character in lower case.
bool matches(const char* text, std::size_t length, const char* keyword) {
    if (length > std::strlen(keyword)) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != keyword[i] && text[i] != keyword[i] + kLowerCaseOffset) return false;
    }
    return true;
}

// Reads up to the keyword and its "-"; KEY_NONE when the line (or the file) ends first.
Keyword read_keyword() {
    std::array<char, kCollectorSize> collector{};
    std::size_t length = 0;
    for (;;) {
        const int c = std::getc(script.file);
        if (is_line_end(c)) return KEY_NONE;
        if (c < '0' && c != '-') continue;
        if (length == kCollectorSize) {  // full: this character empties it and is dropped
            length = 0;
            continue;
        }
        if (c == '-') {
            for (std::size_t k = 0; k < kKeywords.size(); ++k) {
                if (matches(collector.data(), length, kKeywords[k])) return static_cast<Keyword>(k + 1);
            }
            continue;  // no keyword: collecting goes on, the "-" is not kept
        }
        collector[length++] = static_cast<char>(c);
    }
}

// Reads byte values into script.bytes; sets line_ended when the line's end (or the file's) was
// read. Returns the number of bytes.
uint16_t read_values(bool& line_ended) {
    uint16_t count = 0;
    uint32_t value = 0;
    int digits = 0;
    line_ended = false;
    while (count < SCRIPT_MAX_BYTES) {
        const int c = std::getc(script.file);
        const int digit = hex_digit(c);
        if (digit >= 0) {
            value = value << 4 | static_cast<uint32_t>(digit);
            if (++digits == kHexDigitsPerValue) {
                script.bytes[count++] = static_cast<uint8_t>(value);
                value = 0;
                digits = 0;
            }
            continue;
        }
        // A value ends at any other character, and at the end of the file too: a last line
        // without a newline keeps its last value.
        if (digits > 0) {
            script.bytes[count++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        }
        if (is_line_end(c)) {
            line_ended = true;
            break;
        }
        if (c == '/') break;  // the rest of the line is a comment
    }
    return count;
}

void execute_line() {
    const Keyword keyword = read_keyword();
    if (keyword == KEY_NONE) return;
    const int channel_character = std::getc(script.file);
    if (is_line_end(channel_character)) return;  // a command cut off after its "-"
    const int channel = channel_character - '0';

    bool line_ended = false;
    uint16_t count = 0;
    if (keyword != KEY_PORT) count = read_values(line_ended);
    switch (keyword) {
        case KEY_ETH:
            inject_frame(script.bytes.data(), count);
            break;
        case KEY_UART:
            if (count > 0 && channel == 0) {
                SimArgs args{&count, script.bytes.data(), 0};
                simulation_entry(SIM_UART0_RX, args);
            }
            break;
        case KEY_SPI:
            if (count > 0 && (channel == 0 || channel == 1)) {
                SimArgs args{&count, script.bytes.data(), 0};
                simulation_entry(channel == 0 ? SIM_SPI0_RX : SIM_SPI1_RX, args);
            }
            break;
        default:  // PORT: nothing more in these builds; CAN, USB, CTS, BREAK: bytes ignored
            break;
    }
    if (!line_ended) skip_rest_of_line();
}

// The next time marker outside a comment as a number of advance calls; 0 ends the script.
uint32_t next_marker() {
    int c = 0;
    bool in_comment = false;
    for (;;) {
        c = std::getc(script.file);
        if (c == EOF) return 0;
        if (in_comment) {
            in_comment = c != '\n';
        } else if (c == '/') {
            in_comment = true;
        } else if (c == '+' || c == ':') {
            break;
        }
    }
    const bool absolute = c == ':';

    uint32_t value = 0;
    int digits = 0;
    for (;;) {
        c = std::getc(script.file);
        if (c == EOF) return 0;
        if (c < '0') {
            if (digits == 0) continue;
            // The end of the line ends the event too: it has no command.
            if (c == '\n') std::ungetc(c, script.file);
            break;
        }
        if (c > '9' || ++digits > kMaxNumberDigits) return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }

    uint32_t delta = 0;
    if (absolute) {
        if (value >= script.time) {  // an earlier time is overdue: it runs at once
            delta = value - script.time;
            script.time = value;
        }
    } else {
        script.time += value;
        delta = value;
    }
    return static_cast<uint32_t>((static_cast<uint64_t>(delta) + kMillisecondsPerTick) / kMillisecondsPerTick);
}

// One advance call: true while the script runs.
bool advance() {
    if (script.file == nullptr) {
        script.file = std::fopen(SCRIPT_HOST_FILE, "rb");
        if (script.file == nullptr) return false;
    }
    if (script.countdown != 0) {
        if (--script.countdown != 0) return true;
        execute_line();
    }
    while (script.countdown == 0) {
        const uint32_t calls = next_marker();
        if (calls == 0) break;
        script.countdown = calls - 1;
        if (script.countdown != 0) return true;
        execute_line();
    }
    std::fclose(script.file);
    script.file = nullptr;
    script.countdown = 0;
    script.time = 0;
    return false;
}

}  // namespace

void script_step(bool start) {
    if ((script.running || start) && (!start || !script.running)) script.running = advance();
}

bool script_running() { return script.running; }
uint32_t script_time() { return script.time; }
