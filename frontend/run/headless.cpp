// The headless front end: the window's loop pass (frontend/loop_pass.h) without the window. It prints the board title once,
// then after each tick one line per change of what the window would show: the address text and
// every port line whose characters changed, each as
//     "%6u %s": the tick count right-aligned in six columns, a blank, the text as drawn.
// A reset prints the dialog's text and ends with status 2 (with --restart the firmware starts
// again and the output goes on, the tick count too); --ticks N and SIGINT/SIGTERM end
// normally. Every way out saves the flash and NIC.ini (not with --interface, which leaves
// NIC.ini alone). With --serial stdout the lines UART 0 sends are printed among them, as
//     "%6u SERIAL %s": the tick, the word SERIAL, the line without its CR LF.
// A capture or TAP failure is printed once on stderr. Each line is flushed as it is
// printed, so that a reader sees it at once.
#include "frontend/run/headless.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "frontend/display/serial_lines.h"
#include "frontend/host/host_backend.h"
#include "frontend/host/serial_port.h"
#include "frontend/control/control_socket.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/loop_pass.h"
#include "frontend/run/network_note.h"
#include "frontend/run/restart.h"
#include "frontend/run/run_control.h"
#include "kernel/sim_entry.h"

namespace {

constexpr int kResetExitStatus = 2;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// Installs the stop handlers for the run and puts the previous ones back afterwards.
class StopSignals {
  public:
    StopSignals() {
        stop_requested = 0;
        struct sigaction action {};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

void print_line(uint32_t tick, const char* text) {
    std::printf("%6u %s\n", static_cast<unsigned>(tick), text);
    std::fflush(stdout);
}

// A failure of the host side (the adapter cannot be opened, or a read error closed it or
// stopped the TAP's reading) goes to stderr once; the simulation goes on without a network.
void report_host_error(std::string& printed) {
    const HostBackendInfo& backend = host_backend();
    std::string error = backend.last_error();
    if (error.empty() || error == printed) return;
    printed = std::move(error);
    std::fprintf(stderr, "kestrel: %s: %s\n", backend.name, printed.c_str());
}

// UART 0's lines as the headless output prints them: collected by the serial sink during a tick,
// printed by the loop after it.
struct SerialLines {
    std::mutex mutex;
    SerialLineSplitter splitter;
    std::vector<SerialLine> done;

    static void collect(void* context, uint8_t port, const uint8_t* bytes, uint16_t count) {
        auto* self = static_cast<SerialLines*>(context);
        if (port != 0) return;
        std::lock_guard<std::mutex> hold(self->mutex);
        self->splitter.feed(bytes, count, self->done);
    }

    void print(uint32_t tick, bool end_of_run = false) {
        std::vector<SerialLine> lines;
        {
            std::lock_guard<std::mutex> hold(mutex);
            lines.swap(done);
            if (SerialLine rest; end_of_run && splitter.flush(rest)) lines.push_back(std::move(rest));
        }
        for (const SerialLine& line : lines) std::printf("%6u SERIAL %s\n", static_cast<unsigned>(tick), line.text.c_str());
        if (!lines.empty()) std::fflush(stdout);
    }
};

// Listens to UART 0 for the run (before the start: no simulation-entry call runs yet) and stops
// listening at its end, under the lock.
class SerialLinesListening {
  public:
    explicit SerialLinesListening(SerialLines* lines) : lines_(lines) {
        if (lines_ != nullptr) serial_listen(SerialLines::collect, lines_);
    }
    ~SerialLinesListening() {
        if (lines_ == nullptr) return;
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        serial_unlisten(SerialLines::collect, lines_);
    }
    SerialLinesListening(const SerialLinesListening&) = delete;
    SerialLinesListening& operator=(const SerialLinesListening&) = delete;

  private:
    SerialLines* lines_;
};

}  // namespace

int run_headless(const HeadlessOptions& options) {
    StopSignals signals;

    auto serial = std::make_unique<SerialLines>();
    SerialLinesListening listening(options.serial_lines ? serial.get() : nullptr);
    auto loop = std::make_unique<FrontEndLoop>();
    loop->start(options.host);
    if (options.after_start != nullptr) options.after_start();
    // A restarted copy goes on with the output of the one before it.
    const uint32_t ticks_before = restart_ticks_done();
    if (ticks_before == 0) {
        std::printf("%s\n", loop->display().board_title);
        std::fflush(stdout);
        if (board::kHasEthernet && !network_attached()) std::fputs(no_network_message().c_str(), stderr);
        else if (board::kHasEthernet) std::fputs(start_mac_warning().c_str(), stderr);
    }
    NetworkOpenWatch open_watch;
    control_tick_done(0, loop->display());
    LoopPass pass(*loop);
    if (options.port_script) pass.start_port_script();
    if (options.playback) pass.start_playback_after_next_tick();

    // What was printed last per port; empty until the port's first report, so the first
    // report of every port is printed.
    std::array<std::string, board::kPortCount> printed_ports{};
    std::string printed_address = loop->display().address_text;
    std::string printed_error;

    RunPolicy policy;
    policy.ticks = options.ticks;
    policy.fast = options.fast;
    policy.restart = options.restart;
    policy.ticks_before = ticks_before;
    RunRequests requests;
    requests.stop_signal = [] { return stop_requested != 0; };
    RunControl run(policy, std::chrono::steady_clock::now(), requests);
    const auto ticks_run = [&] { return run.ticks_run(); };
    RunDecision decision;
    for (;;) {
        decision = run.next(std::chrono::steady_clock::now());
        if (decision.step == RunStep::wait) {
            // A control call (a run, resume, quit or reset) or a signal ends the wait early.
            control_wait(decision.until);
            continue;
        }
        if (decision.step != RunStep::tick) break;

        const TickOutcome outcome = pass.run().tick;
        if (const std::string failure = open_watch.check(); !failure.empty()) {
            std::fprintf(stderr, "kestrel: %s\n", failure.c_str());
            loop->save();
            control_program_end(NETWORK_OPEN_FAILED_STATUS, false);
            control_close();
            return NETWORK_OPEN_FAILED_STATUS;
        }
        report_host_error(printed_error);
        if (outcome.ended) {
            std::printf("%s\n", reset_dialog_text(outcome.result));
            std::fflush(stdout);
        }
        run.ticked(outcome);  // a reset ends the run (or restarts it) at the next question
        if (options.serial_lines) serial->print(static_cast<uint32_t>(ticks_run()));
        if (outcome.ended || outcome.result == 0) continue;

        const DisplayState& display = loop->display();
        if (printed_address != display.address_text) {
            printed_address = display.address_text;
            print_line(static_cast<uint32_t>(ticks_run()), display.address_text);
        }
        for (int port = 0; port < board::kPortCount; ++port) {
            std::string line = port_line(display, port);
            std::string& printed = printed_ports[static_cast<std::size_t>(port)];
            if (line != printed) {
                printed = std::move(line);
                print_line(static_cast<uint32_t>(ticks_run()), printed.c_str());
            }
        }
    }

    if (options.serial_lines) serial->print(static_cast<uint32_t>(ticks_run()), true);
    if (decision.step == RunStep::restart && decision.reset_result == 0) {
        // A reset call: the firmware starts again.
        loop->save();
        control_program_end(0, true);
        control_close(true);
        restart_program(static_cast<uint32_t>(ticks_run()), 0);
        return kResetExitStatus;  // the program could not start again
    }
    const bool saved = loop->save();
    if (decision.reset_result != 0) {
        const bool again = decision.step == RunStep::restart;
        control_program_end(saved ? kResetExitStatus : FRONT_END_SAVE_FAILED_STATUS, again);
        control_close(again);
        if (again) restart_program(static_cast<uint32_t>(ticks_run()), decision.reset_result);
        return saved ? kResetExitStatus : FRONT_END_SAVE_FAILED_STATUS;
    }
    control_program_end(saved ? 0 : FRONT_END_SAVE_FAILED_STATUS, false);
    control_close();
    return saved ? 0 : FRONT_END_SAVE_FAILED_STATUS;
}
