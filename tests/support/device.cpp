/*
 * Drives the firmware through simulation_entry: each call packs pointers to local or member
 * storage into a SimArgs and reads the outcome from it or from the return value. Starting comes
 * first, since it installs the process-wide frame recorder that sent() reads. Each tick is parsed
 * into a report and appended to the history, by a free function that needs only a buffer and a
 * result.
 */
#include "tests/support/device.h"

#include <cstring>

#include "chip/host_interface.h"
#include "kernel/helpers.h"
#include "tests/support/frames.h"

namespace test {

std::string Device::start() {
    SimLocalTime time{2026, 12, 2, 22, 12, 0, 0};
    char title[BOARD_TITLE_SIZE] = {};
    SimArgs args{&time, title, 0};
    // Must precede SIM_START, so that frames transmitted during the start call are recorded too.
    install_frame_recorder();
    // No time server unless a test chooses one: the time client stays quiet.
    if (!keep_time_servers_) {
        static constexpr uint8_t no_server[1][4] = {{0, 0, 0, 0}};
        set_host_time_servers(no_server, 1);
    }
    simulation_entry(SIM_START, args);
    return title;
}

int32_t Device::inject(const std::vector<uint8_t>& frame) {
    uint16_t length = static_cast<uint16_t>(frame.size());
    SimArgs args{&length, const_cast<uint8_t*>(frame.data()), 0};
    simulation_entry(SIM_ETHERNET_RX, args);
    return args.result;
}

const std::vector<std::vector<uint8_t>>& Device::sent() const { return recorded_frames(); }

void Device::clear_sent() { clear_recorded_frames(); }

TickReport Device::tick() {
    // A zero type byte ends parsing, so clearing keeps an earlier tick's records from being read
    // again.
    buffer_.fill(0);
    SimArgs args{buffer_.data(), nullptr, 0};
    int32_t result = simulation_entry(SIM_TICK, args);
    history_.push_back(parse_front_end_buffer(buffer_.data(), result));
    return history_.back();
}

TickReport Device::run(int n) {
    TickReport last;
    for (int i = 0; i < n; ++i) last = tick();
    return last;
}

TickReport parse_front_end_buffer(const uint8_t* buffer, int32_t result) {
    TickReport report;
    report.result = result;
    std::size_t at = 0;
    while (at + 2 <= FRONT_END_BUFFER_SIZE && buffer[at] != 0) {
        uint8_t type = buffer[at];
        uint8_t length = buffer[at + 1];
        // A record claiming more bytes than the buffer holds ends parsing and stays out of raw.
        if (at + 2 + length > FRONT_END_BUFFER_SIZE) break;
        const uint8_t* payload = buffer + at + 2;
        if (type == REPORT_PORT_STATES) {
            report.has_ports = true;
            // Twelve bytes per port: a length of 30 gives two ports and ignores the last 6 bytes.
            for (int p = 0; p + 12 <= length; p += 12)
                report.ports.push_back({get_be32(payload + p), get_be32(payload + p + 4), get_be32(payload + p + 8)});
        } else if (type == REPORT_ADDRESS_TEXT) {
            report.has_address = true;
            report.address.assign(reinterpret_cast<const char*>(payload), strnlen(reinterpret_cast<const char*>(payload), length));
        }
        at += 2 + length;
    }
    report.raw.assign(buffer, buffer + at);
    return report;
}

}  // namespace test
