// The front end's simulation side, shared by the window and the headless program: start the
// firmware, one tick with its record reading, pin toggles and the final save. Runs on the front
// end's main thread; the 50 ms pacing and window events belong to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chip/report.h"
#include "frontend/display/display_state.h"
#include "frontend/display/report_reader.h"
#include "frontend/host/host_backend.h"

// Exit status of a run whose end could not save the flash or complete its capture file or pin
// log (EX_IOERR): the session's last changes are not all on disk.
inline constexpr int FRONT_END_SAVE_FAILED_STATUS = 74;

struct TickOutcome {
    int32_t result = 0;         // SIM_TICK's result
    ReportChanges changes;      // what the records changed in the display
    bool ended = false;         // SIM_RESET or SIM_WATCHDOG_RESET: the loop must end
};

class FrontEndLoop {
  public:
    // Chooses the host backend of the choice for the run (frontend/host/host_backend.h) and
    // installs it as the firmware's host side, SIM_START with the host's local time (fills the
    // board title), then the window's creation step: NIC.ini is read and the backend begins (the
    // capture bridge chooses NIC.ini's adapter, or the one the choice names, or none with
    // choice.none; NIC.ini is then kept as it is). The backend opens later, when the Ethernet
    // driver configures the controller (not while a capture file plays back; the end of a
    // playback resumes it).
    void start(const HostChoice& choice = {});
    // SIM_TICK; answers SIM_RESTART_REQUESTED with SIM_RESTART, reads the records into the
    // display state, hands them to the pin log and zeroes the buffer. Reset results end the loop
    // without reading. The frame recorder's simulated clock shows this tick from its start.
    TickOutcome tick();
    // SIM_PORT_INPUT for the clicked pin.
    void request_pin_toggle(int port, int column);
    // The end of the run: closes the host backend, completes the capture file and the pin log,
    // SIM_SAVE_FLASH, then writes NIC.ini (not after a start that named its attachment: that run
    // leaves NIC.ini alone). False when the flash could
    // not be saved or the capture file or pin log stopped for a failed write (each said so on
    // stderr): the run must not end as a success.
    bool save();
    // Menu operations without display effect (UART hello 0..2, USB enumeration). Operations
    // that take buffers in their argument block are refused.
    void send_operation(uint32_t op);

    DisplayState& display() { return display_; }
    uint32_t ticks() const { return ticks_; }

  private:
    DisplayState display_;
    std::array<uint8_t, FRONT_END_BUFFER_SIZE> buffer_{};
    uint32_t ticks_ = 0;
    bool keep_nic_file_ = false;  // the adapter was named for this run only
};

// The record-and-replay files of a run.
struct ReplayFiles {
    std::string playback;  // --playback: played from the start through libpcap's reader
    std::string capture;   // --capture: every frame received and sent
    std::string pin_log;   // --pin-log: the pins' changes as a VCD file
};
// Checks the playback file and requests it for the next playback start, opens the capture file
// (simulated time stamps for fast runs, else host time) and the pin log. False, with the reason
// in error, when one of them cannot be read or written; the files opened so far are closed.
bool open_replay_files(const ReplayFiles& files, bool fast, std::string& error);

// Texts of the reset dialogs (dialog 143 and 144), one paragraph per line; empty for any other
// result.
const char* reset_dialog_text(int32_t result);
