// The front end's side of the simulation entry: one start, ticks with their record reading,
// pin toggles, the menu operations and the final save. The message buffer is zero whenever
// SIM_TICK is called: it is zeroed after every tick that may have written into it.
#include "frontend/run/front_end_loop.h"

#include <chrono>
#include <ctime>

#include "chip/host_interface.h"
#include "firmware/embedded_device.h"
#include "frontend/host/capture_bridge.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/host_backend.h"
#include "frontend/replay/frame_recorder.h"
#include "frontend/replay/pin_log.h"
#include "frontend/replay/playback.h"
#include "kernel/sim_entry.h"

namespace {

SimLocalTime host_local_time() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    SimLocalTime time{};
    if (localtime_r(&now, &local) == nullptr) return time;
    time.year = static_cast<uint16_t>(local.tm_year + 1900);
    time.month = static_cast<uint16_t>(local.tm_mon + 1);
    time.day_of_week = static_cast<uint16_t>(local.tm_wday);  // 0 = Sunday
    time.day = static_cast<uint16_t>(local.tm_mday);
    time.hour = static_cast<uint16_t>(local.tm_hour);
    time.minute = static_cast<uint16_t>(local.tm_min);
    time.second = static_cast<uint16_t>(local.tm_sec);
    return time;
}

// The Ethernet driver asks for the host side when it configures the controller; while a capture
// file plays, the recorded frames stand in for the live ones, so it stays closed until the
// playback's end resumes it.
void open_unless_playing() {
    if (!playback_running()) host_backend().open();
}
void resume_after_playback() { host_backend().resume(); }

constexpr const char* kResetDialogText =
    "Kestrel Environment V1.3\n"
    "The simulated processor has just been reset. Please restart the simulator if required.\n"
    "Thank you for using the Kestrel environment.";

constexpr const char* kWatchdogResetDialogText =
    "Kestrel Environment V1.3\n"
    "The simulated device has just experienced a Watchdog timeout which lead to a reset. If this was "
    "not intentional there is probably a coding error!!\n"
    "Thank you for using the Kestrel environment.\n"
    "Please restart the simulator if the device should restart.";

}  // namespace

void FrontEndLoop::start(const HostChoice& choice) {
    static_assert(sizeof display_.board_title >= BOARD_TITLE_SIZE, "the start operation fills 100 characters");
    const HostBackendInfo& backend = host_backend_of(choice);
    host_backend_use(backend);
    install_frame_path();
    set_host_frame_sender(backend.send);
    set_host_adapter_opener(open_unless_playing);
    set_playback_end_action(resume_after_playback);
    SimLocalTime time = host_local_time();
    SimArgs args{&time, display_.board_title, 0};
    kestrel::process_device().entry(SIM_START, args);
    display_.board_title[DISPLAY_TEXT_SIZE - 1] = '\0';

    keep_nic_file_ = backend.begin(choice, nic_setting_load());
}

TickOutcome FrontEndLoop::tick() {
    TickOutcome outcome;
    SimArgs args{buffer_.data(), nullptr, 0};
    frame_recorder_set_tick(ticks_ + 1);  // frames of this tick and of the rest of its pass
    outcome.result = kestrel::process_device().entry(SIM_TICK, args);
    ++ticks_;
    if (outcome.result == 0) return outcome;  // nothing was written
    if (outcome.result == SIM_RESET || outcome.result == SIM_WATCHDOG_RESET) {
        outcome.ended = true;  // the firmware has stopped; its buffer is not read
        return outcome;
    }
    if (outcome.result == SIM_RESTART_REQUESTED) kestrel::process_device().entry(SIM_RESTART, args);
    outcome.changes = read_front_end_records(buffer_.data(), static_cast<uint32_t>(buffer_.size()), display_);
    buffer_.fill(0);
    pin_log_record(ticks_, display_);
    return outcome;
}

void FrontEndLoop::request_pin_toggle(int port, int column) {
    if (port < 0 || port >= board::kPortCount || column < 0 || column > 7) return;
    uint8_t port_byte = static_cast<uint8_t>(port);
    uint8_t column_byte = static_cast<uint8_t>(column);
    SimArgs args{&port_byte, &column_byte, 0};
    kestrel::process_device().entry(SIM_PORT_INPUT, args);
}

bool FrontEndLoop::save() {
    host_backend().close();
    frame_recorder_close();
    pin_log_close();
    SimArgs args{};
    const bool saved = kestrel::process_device().entry(SIM_SAVE_FLASH, args) == 0;
    if (!keep_nic_file_) nic_setting_save();
    return saved && !frame_recorder_failed() && !pin_log_failed();
}

void FrontEndLoop::send_operation(uint32_t op) {
    // Operations that read or write through their argument block are not menu operations;
    // an empty block would hand them null buffers.
    switch (op) {
        case SIM_START: case SIM_TICK: case SIM_UART0_RX: case SIM_UART1_RX: case SIM_UART2_RX:
        case SIM_ETHERNET_RX: case SIM_PORT_INPUT:
            return;
        default:
            break;
    }
    SimArgs args{};
    kestrel::process_device().entry(op, args);
}

bool open_replay_files(const ReplayFiles& files, bool fast, std::string& error) {
    if (!files.playback.empty() && !playback_request_file(files.playback, error)) return false;
    if (!files.capture.empty() &&
        !frame_recorder_open(files.capture, fast ? RecordClock::simulated : RecordClock::host, error))
        return false;
    if (!files.pin_log.empty() && !pin_log_open(files.pin_log, error)) {
        frame_recorder_close();
        return false;
    }
    return true;
}

const char* reset_dialog_text(int32_t result) {
    if (result == SIM_WATCHDOG_RESET) return kWatchdogResetDialogText;
    if (result == SIM_RESET) return kResetDialogText;
    return "";
}
