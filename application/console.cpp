// The serial console (contract in console.h).
#include "application/console.h"

#include <cstdio>
#include <cstring>

#include "application/app_task.h"
#include "chip/report.h"
#include "drivers/serial_driver.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "chip/device_context.h"

namespace {

constexpr uint32_t kTicksPerSecond = 20;

struct ConsoleRecord {
    const ConsoleNetwork* network;  // registered by the wiring of a board with the network; null: none
};
const DeviceRecord<ConsoleRecord> console_record;
#define console (*console_record)

void write_line(const char* text) {
    char line[CONSOLE_ANSWER_MAX + 2];
    const int length = std::snprintf(line, sizeof(line) - 2, "%s", text);
    if (length < 0) return;
    uint16_t n = static_cast<uint16_t>(length < CONSOLE_ANSWER_MAX ? length : CONSOLE_ANSWER_MAX);
    line[n++] = '\r';
    line[n++] = '\n';
    serial_write(line, n);
}

void command_help();

void command_status() {
    const uint32_t seconds = tick_count() / kTicksPerSecond;
    char line[CONSOLE_ANSWER_MAX];
    std::snprintf(line, sizeof(line), "uptime %lu s", static_cast<unsigned long>(seconds));
    write_line(line);
    if (console.network != nullptr)
        console.network->status(write_line);
    else
        write_line("no network on this board");
}

void command_ip() {
    if (console.network != nullptr)
        console.network->ip(write_line);
    else
        write_line("no network on this board");
}

struct Command {
    const char* name;
    void (*run)();
    const char* help;
};
constexpr Command kCommands[] = {
    {"help", command_help, "help    this list"},
    {"status", command_status, "status  uptime, address and DHCP state"},
    {"ip", command_ip, "ip      address, mask, gateway, DNS and MAC"},
};
static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 3);

void command_help() {
    for (const Command& command : kCommands) write_line(command.help);
}

// Leading and trailing spaces are not part of the command.
bool same_command(const char* line, const char* name) {
    while (*line == ' ') ++line;
    const std::size_t n = std::strlen(name);
    if (std::strncmp(line, name, n) != 0) return false;
    for (const char* rest = line + n; *rest != '\0'; ++rest)
        if (*rest != ' ') return false;
    return true;
}

}  // namespace

void console_register_network(const ConsoleNetwork* network) { console.network = network; }

void console_run(const char* line) {
    if (line == nullptr) return;
    for (const Command& command : kCommands) {
        if (same_command(line, command.name)) {
            command.run();
            return;
        }
    }
    write_line("error: unknown command (try help)");
}

void console_poll() {
    char line[SERIAL_LINE_MAX + 1];
    if (serial_take_line(line, sizeof(line)) < 0) return;
    if (serial_line_cut()) {
        write_line("error: line too long");
        return;
    }
    console_run(line);
}

void console_banner() {
    char title[BOARD_TITLE_SIZE];
    board_title(title);
    char line[BOARD_TITLE_SIZE + 32];
    std::snprintf(line, sizeof(line), "%s firmware %s", title, FIRMWARE_VERSION_TEXT);
    debug_line(line);
}
