// The main window: caption, menus, the board view and the loop. A precise single-shot timer asks
// the run control (frontend/run/run_control.h) what to do, runs one loop pass
// (frontend/loop_pass.h) when it answers tick, and sets itself to the time it answers wait (the
// control socket's wake-ups ask at once); Qt handles the window's events between passes. The
// window hands menu commands to the front-end core and shows what the core reports; the
// simulation's behaviour, its pace and its end are the core's.
//
// Ends: a reset result stops the timer, shows dialog 143 or 144 modally, saves the flash and
// closes the window; closing the window (menu Exit, the close box, the end of --ticks, SIGINT or
// SIGTERM) saves the flash without a dialog. Either way the flash is saved exactly once.
#pragma once

#include <cstdint>

#include <QMainWindow>
#include <QTimer>

#include "frontend/run/front_end_loop.h"
#include "frontend/run/loop_pass.h"
#include "frontend/control/network_status.h"
#include "frontend/display/serial_lines.h"
#include "frontend/qt/network_status_view.h"
#include "frontend/qt/serial_console_view.h"
#include "frontend/run/network_note.h"
#include "frontend/run/run_control.h"
#include "frontend/qt/window_front_end.h"

class BoardView;
class QAction;
class QSocketNotifier;
class QDialog;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // The loop must be started (SIM_START) already: the caption carries the board title.
    MainWindow(FrontEndLoop& loop, const WindowOptions& options, ActivitySource activity = {});
    ~MainWindow() override;

    // Starts the passes, the first at once (and the port script for --port-script, the playback
    // for --playback).
    void start();
    // One loop pass now, as the run control allows it apart from its pace (nothing once the run
    // is over; a close or restart it answers is carried out).
    void run_pass();
    // A command number of the menu or the window.
    void command(int number);

    BoardView* view() const { return view_; }
    LoopPass& pass() { return pass_; }
    QTimer& timer() { return timer_; }
    // SIM_RESET or SIM_WATCHDOG_RESET when a reset ended the loop, else 0.
    int32_t reset_result() const { return reset_result_; }
    bool saved() const { return saved_; }
    // The adapter of the start could not be opened: the window closed, the run failed.
    bool network_failed() const { return network_failed_; }
    // The end's save wrote the flash (and completed the capture file and pin log).
    bool save_succeeded() const { return save_succeeded_; }
    // The ticks run since the program started, by this copy and the ones before a restart.
    uint64_t ticks_run() const { return run_.ticks_run(); }
    // A reset call of the control socket ended the window: the program starts again.
    bool restart_requested() const { return restart_requested_; }
    // The run control ended the run to start the program again (a reset call, or a reset of the
    // device with --restart).
    bool restarting() const { return run_.restarting(); }
    NetworkStatusView* network_status() const { return status_view_; }
    SerialConsoleView* serial_console() const { return serial_view_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void create_actions_and_menus();
    // The timer's step: asks the run control, runs the pass it grants, and obeys its next answer.
    void step();
    // Carries out an answer of the run control other than tick: the timer for a wait, the
    // window's end for a close or restart.
    void obey(const RunDecision& decision);
    void end_by_reset(int32_t result);
    // Command 32806: starts the recording into the capture file, or ends it.
    void toggle_recording();
    void show_recording_state();
    void save_once();
    // After a pass: the status text, and the end of the run when the start's adapter failed.
    void watch_network();
    // Command 32807: shows or hides the network status view; refresh_network_status fills it.
    void toggle_network_status();
    void refresh_network_status();
    // Command 32808: shows or hides the serial console view.
    void toggle_serial_console();
    // The serial hub's listener: UART 0's bytes into the log (simulation lock held).
    static void log_serial(void* context, uint8_t port, const uint8_t* bytes, uint16_t count);

    FrontEndLoop& loop_;
    WindowOptions options_;
    LoopPass pass_;
    RunControl run_;
    BoardView* view_;
    QTimer timer_;
    QAction* record_action_ = nullptr;
    int32_t reset_result_ = 0;
    bool saved_ = false;
    NetworkOpenWatch open_watch_;
    bool network_failed_ = false;
    bool save_succeeded_ = false;
    bool restart_requested_ = false;
    NetworkStatusModel status_model_;
    NetworkStatusView* status_view_;
    QAction* status_action_ = nullptr;
    SerialLog serial_log_;  // UART 0's last lines, from the window's creation on
    SerialConsoleView* serial_view_;
    QAction* serial_action_ = nullptr;
    QSocketNotifier* control_notifier_ = nullptr;  // the control socket's wake-ups; null without one
};
