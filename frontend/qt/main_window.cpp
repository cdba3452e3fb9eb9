#include "frontend/qt/main_window.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSocketNotifier>

#include "frontend/control/control_socket.h"
#include "frontend/replay/frame_recorder.h"
#include "frontend/display/layout.h"
#include "frontend/host/serial_port.h"
#include "frontend/qt/board_view.h"
#include "frontend/qt/dialogs.h"
#include "frontend/qt/resources.h"
#include "kernel/sim_entry.h"

namespace {

RunPolicy run_policy(const WindowOptions& options, uint64_t loop_ticks) {
    RunPolicy policy;
    policy.ticks = options.ticks;
    policy.fast = options.fast;
    policy.restart = options.restart;
    policy.ticks_before = options.ticks_before + loop_ticks;
    return policy;
}

}  // namespace

MainWindow::MainWindow(FrontEndLoop& loop, const WindowOptions& options, ActivitySource activity)
    : loop_(loop), options_(options), pass_(loop, activity),
      run_(run_policy(options, loop.ticks()), std::chrono::steady_clock::now()),
      view_(new BoardView(loop.display(), pass_.squares(), this)), open_watch_(),
      status_view_(new NetworkStatusView(this)), serial_view_(new SerialConsoleView(serial_log_, this)) {
    {
        // The control thread may already serve calls: the listener table changes under the lock.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        serial_listen(log_serial, &serial_log_);
    }
    setWindowTitle(QString::fromLatin1(res::CAPTION_BASE) + QString::fromLatin1(res::CAPTION_SEPARATOR) +
                   QString::fromLatin1(loop.display().board_title));
    setCentralWidget(view_);
    addDockWidget(Qt::RightDockWidgetArea, status_view_);
    status_view_->setFloating(true);
    status_view_->hide();
    addDockWidget(Qt::BottomDockWidgetArea, serial_view_);
    serial_view_->setFloating(true);
    serial_view_->hide();
    create_actions_and_menus();
    connect(serial_view_, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (serial_action_ != nullptr) serial_action_->setChecked(visible);
        if (visible) serial_view_->refresh();
    });
    connect(status_view_, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (status_action_ != nullptr) status_action_->setChecked(visible);
        if (visible) refresh_network_status();
    });
    if (control_wake_fd() >= 0) {
        control_notifier_ = new QSocketNotifier(control_wake_fd(), QSocketNotifier::Read, this);
        connect(control_notifier_, &QSocketNotifier::activated, this, [this] {
            control_wake_drain();
            step();
        });
    }
    watch_network();
    resize(layout::WINDOW_WIDTH, layout::WINDOW_HEIGHT);

    connect(view_, &BoardView::clicked, this, [this](int request) { pass_.set_pending_request(request); });

    // The run control names the time of each pass; a precise timer keeps to it.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &MainWindow::step);
}

MainWindow::~MainWindow() {
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    serial_unlisten(log_serial, &serial_log_);
}

void MainWindow::log_serial(void* context, uint8_t port, const uint8_t* bytes, uint16_t count) {
    if (port == 0) static_cast<SerialLog*>(context)->append(bytes, count);
}

void MainWindow::create_actions_and_menus() {
    QMenu* menu = nullptr;
    const char* menu_title = nullptr;
    for (const res::MenuItem& item : res::MENU) {
        if (menu == nullptr || std::string_view(menu_title) != item.menu) {
            menu_title = item.menu;
            menu = menuBar()->addMenu(QString::fromLatin1(item.menu));
        }
        QAction* action = menu->addAction(QString::fromLatin1(item.item));
        action->setData(item.command);
        if (item.command == res::CMD_RECORD_TRAFFIC) {
            action->setCheckable(true);
            record_action_ = action;
        }
        if (item.command == res::CMD_NETWORK_STATUS) {
            action->setCheckable(true);
            status_action_ = action;
        }
        if (item.command == res::CMD_SERIAL_CONSOLE) {
            action->setCheckable(true);
            serial_action_ = action;
        }
        const int number = item.command;
        connect(action, &QAction::triggered, this, [this, number] { command(number); });
    }

    // Command 32805 has no menu item: a key of the window gives it.
    auto* script = new QAction(this);
    script->setShortcut(QKeySequence(QString::fromLatin1(res::PORT_SCRIPT_KEY)));
    script->setData(res::CMD_PORT_SCRIPT);
    connect(script, &QAction::triggered, this, [this] { command(res::CMD_PORT_SCRIPT); });
    addAction(script);
}

void MainWindow::start() {
    if (options_.port_script) command(res::CMD_PORT_SCRIPT);
    if (options_.playback) pass_.start_playback_after_next_tick();
    show_recording_state();
    if (options_.network_status) status_view_->show();
    timer_.start(0);
}

void MainWindow::toggle_recording() {
    if (frame_recorder_is_open()) {
        frame_recorder_close();
    } else {
        const std::string path = options_.capture_file.empty() ? WINDOW_CAPTURE_FILE : options_.capture_file;
        std::string error;
        // Passes of a fast run do not keep pace with the host's clock, so the recorder is then
        // opened with the simulated one.
        if (!frame_recorder_open(path, options_.fast ? RecordClock::simulated : RecordClock::host, error))
            QMessageBox::warning(this, QString::fromLatin1(res::RECORD_ERROR_CAPTION), QString::fromStdString(error));
    }
    // Qt has already flipped the check mark when the command arrives; this sets it to the
    // recorder's real state, so a failed open leaves it unchecked.
    show_recording_state();
}

void MainWindow::show_recording_state() {
    if (record_action_ != nullptr) record_action_->setChecked(frame_recorder_is_open());
}

void MainWindow::command(int number) {
    switch (number) {
        case res::CMD_EXIT: close(); break;
        case res::CMD_NETWORK_STATUS: toggle_network_status(); break;
        case res::CMD_SERIAL_CONSOLE: toggle_serial_console(); break;
        case res::CMD_INFO: {
            TextDialog* dialog = make_info_dialog(this);
            dialog->exec();
            delete dialog;
            break;
        }
        case res::CMD_UART0_HELLO: loop_.send_operation(SIM_UART0_HELLO); break;
        case res::CMD_UART1_HELLO: loop_.send_operation(SIM_UART1_HELLO); break;
        case res::CMD_UART2_HELLO: loop_.send_operation(SIM_UART2_HELLO); break;
        case res::CMD_USB_ENUMERATION: loop_.send_operation(res::SIM_USB_ENUMERATION); break;
        case res::CMD_PORT_SCRIPT: pass_.start_port_script(); break;
        case res::CMD_PLAYBACK: pass_.start_playback(); break;
        case res::CMD_RECORD_TRAFFIC: toggle_recording(); break;
        case res::CMD_SELECT_NIC: {
            auto* dialog = new AdapterDialog(this);
            dialog->exec();
            delete dialog;
            break;
        }
        default: break;
    }
}

void MainWindow::run_pass() {
    if (saved_) return;  // the loop is over
    const RunDecision decision = run_.next_unpaced(std::chrono::steady_clock::now());
    if (decision.step != RunStep::tick) {
        if (decision.step != RunStep::wait) obey(decision);
        return;
    }
    const PassOutcome outcome = pass_.run();
    run_.ticked(outcome.tick);
    if (outcome.tick.ended) {
        end_by_reset(outcome.tick.result);
        return;
    }
    view_->show_changes(outcome.tick.changes, outcome.squares_changed);
    watch_network();
    refresh_network_status();
    if (serial_view_->isVisible()) serial_view_->refresh();
}

void MainWindow::step() {
    if (saved_) return;
    if (run_.next(std::chrono::steady_clock::now()).step == RunStep::tick) run_pass();
    if (saved_) return;
    obey(run_.next(std::chrono::steady_clock::now()));
}

void MainWindow::obey(const RunDecision& decision) {
    switch (decision.step) {
        case RunStep::tick:
            timer_.start(0);
            break;
        case RunStep::wait: {
            const auto left = decision.until - std::chrono::steady_clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timer_.start(static_cast<int>(ms > 0 ? ms : 0));
            break;
        }
        case RunStep::restart:
            if (decision.reset_result != 0) break;  // a reset of the device: end_by_reset ends the window
            restart_requested_ = true;
            close();
            break;
        case RunStep::close:
            if (decision.reset_result == 0) close();
            break;
    }
}

void MainWindow::toggle_network_status() { status_view_->setVisible(!status_view_->isVisible()); }

void MainWindow::toggle_serial_console() { serial_view_->setVisible(!serial_view_->isVisible()); }

void MainWindow::refresh_network_status() {
    if (!status_view_->isVisible()) return;
    if (status_model_.refresh(loop_.display(), ticks_run())) status_view_->show_text(status_model_.text());
}

void MainWindow::watch_network() {
    if (const std::string failure = open_watch_.check(); !failure.empty()) {
        std::fprintf(stderr, "kestrel: %s\n", failure.c_str());
        network_failed_ = true;
        close();
        return;
    }
    view_->set_status_text(QString::fromStdString(network_status_text(loop_.display().address_text)));
}

void MainWindow::end_by_reset(int32_t result) {
    timer_.stop();
    reset_result_ = result;
    if (!run_.restarting()) {  // with --restart the next start shows the text, without waiting
        TextDialog* dialog = make_reset_dialog(result, this);
        dialog->exec();
        delete dialog;
    }
    save_once();
    close();
}

void MainWindow::save_once() {
    if (saved_) return;
    // Set before the work, so that a second call on the way out cannot save twice.
    saved_ = true;
    timer_.stop();
    // The control socket closes after the window's loop; its wake-up descriptor goes with it.
    delete control_notifier_;
    control_notifier_ = nullptr;
    save_succeeded_ = loop_.save();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    save_once();
    // The window closes even when the save failed; save_succeeded() keeps the result for the
    // caller.
    event->accept();
}
