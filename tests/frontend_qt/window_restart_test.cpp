// The window program after a reset of the simulated device. With --restart the program starts
// again in the same process and its window goes on; the restarted window shows the reset's text
// in a dialog that does not stop the simulation. Without --restart the reset's dialog is modal
// and the program ends with status 2.
//
// The window runs offscreen. The in-process tests run the window front end's own entry
// (run_window) and watch it through a timer that a start-up function of the application object
// installs; the restart itself is watched from outside, on the program, since it replaces the
// process image.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "application/app_task.h"
#include "application/web_interface.h"
#include "frontend/qt/window_front_end.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"
#include "tests/frontend_qt/offscreen_program.h"
#include "tests/support/device.h"

namespace {

// What the watching timer does every 10 ms while the window runs; set before run_window.
std::function<void()> watch;

void install_watch() {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (watch) watch();
    });
    timer->start();
}
Q_COREAPP_STARTUP_FUNCTION(install_watch)

int app_argc = 1;
char app_name[] = "window_restart_test";
char* app_argv[] = {app_name, nullptr};

QDialog* shown_dialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) return dialog;
    return nullptr;
}
QStringList texts_of(const QDialog* dialog) {
    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// The copy of the program that --restart started after a scheduled reset: its window shows the
// reset's text while the ticks go on, and nothing waits for the dialog's OK.
TEST(WindowRestart, TheRestartedWindowShowsTheResetsTextWithoutStoppingTheSimulation) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("KESTREL_RESTART_RESULT", std::to_string(static_cast<uint32_t>(SIM_RESET)).c_str(), 1);
    struct Seen {
        QString title;
        QStringList texts;
        bool modal = true;
        bool other_modal = true;
        uint32_t first_tick = 0;
        uint32_t last_tick = 0;  // the last tick at which the dialog was still shown
    } seen;
    bool first = true;
    watch = [&] {
        QDialog* dialog = shown_dialog();
        if (dialog == nullptr) return;
        if (first) {
            first = false;
            seen.title = dialog->windowTitle();
            seen.texts = texts_of(dialog);
            seen.modal = dialog->isModal();
            seen.other_modal = QApplication::activeModalWidget() != nullptr;
            seen.first_tick = tick_count();
        }
        seen.last_tick = tick_count();
    };
    WindowOptions options;
    options.ticks = 40;  // 2 s on the window's own 50 ms timer, then the window closes normally
    EXPECT_EQ(run_window(app_argc, app_argv, options), 0) << "ended by --ticks";
    watch = nullptr;

    EXPECT_EQ(seen.title.toStdString(), "RESET");
    EXPECT_EQ(seen.texts, (QStringList{"Kestrel Environment V1.3",
                                       "The simulated processor has just been reset. Please restart the simulator "
                                       "if required.",
                                       "Thank you for using the Kestrel environment."}));
    EXPECT_FALSE(seen.modal) << "the dialog is not modal";
    EXPECT_FALSE(seen.other_modal) << "nothing modal waits";
    EXPECT_LE(seen.first_tick, 2u) << "shown as the window comes up";
    EXPECT_GE(seen.last_tick, seen.first_tick + 30) << "the device ticked on while the dialog was shown";
}

// A restarted copy goes on counting the ticks of the copies before it: --ticks bounds the whole
// run, not each copy.
TEST(WindowRestart, TheRestartedWindowCountsOnFromTheTicksBefore) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("KESTREL_RESTART_RESULT", std::to_string(static_cast<uint32_t>(SIM_RESET)).c_str(), 1);
    setenv("KESTREL_RESTART_TICKS", "990", 1);
    WindowOptions options;
    options.fast = true;
    options.ticks = 1000;
    EXPECT_EQ(run_window(app_argc, app_argv, options), 0) << "ended by --ticks";
    unsetenv("KESTREL_RESTART_TICKS");
    EXPECT_GE(tick_count(), 5u) << "the device ran";
    EXPECT_LE(tick_count(), 12u) << "this copy ran only the ticks left of the 1000";
}

// Without --restart a reset stops the window with the modal dialog, and after its OK the
// program ends with status 2.
TEST(WindowRestart, WithoutRestartAResetShowsTheModalDialogAndEndsWithStatusTwo) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    unsetenv("KESTREL_RESTART_RESULT");
    QString title;
    bool watchdog_stopped = false;
    watch = [&] {
        if (!watchdog_stopped && tick_count() > 5) {
            task_timer_stop('W');  // "Wdog" no longer clears the watchdog
            watchdog_stopped = true;
        }
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || !title.isEmpty()) return;
        title = dialog->windowTitle();
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    };
    WindowOptions options;
    options.fast = true;
    options.ticks = 5000;  // a bound: the watchdog resets the device long before
    EXPECT_EQ(run_window(app_argc, app_argv, options), 2);
    watch = nullptr;
    EXPECT_EQ(title.toStdString(), "WATCHDOG RESET");
}

// A flash file whose device comes up on trial with new settings: after the trial's 2400 ticks
// it falls back with a reset.
void save_flash_with_a_trial() {
    test::Device device;
    device.start();
    for (int i = 0; i < 10 && app_state() == APP_NOT_STARTED; ++i) device.tick();
    ASSERT_EQ(app_state(), APP_NORMAL);
    HttpConnection connection{};
    web_parameter_handler('I', "i=10.0.0.9", connection);
    web_parameter_handler('e', "s=1", connection);
    int ticks = 0;
    while (ticks < 60 && device.tick().result != SIM_WATCHDOG_RESET) ++ticks;
    ASSERT_LT(ticks, 60) << "the device reset for its trial";
    SimArgs none{};
    simulation_entry(SIM_SAVE_FLASH, none);
}

// The program itself with --restart: the trial's reset starts it again in the same process
// (its environment then carries the reset's result), the new window runs on, and --ticks ends
// it normally. Nothing waits for a dialog on the way.
TEST(WindowRestart, TheProgramStartsAgainInTheSameProcessAfterAResetAndGoesOn) {
    ASSERT_NO_FATAL_FAILURE(save_flash_with_a_trial());
    const pid_t pid = test::start_offscreen_program({"--fast", "--restart", "--ticks", "2500"}, "out.txt", "errors.txt");
    ASSERT_GT(pid, 0);
    const std::string environment_file = "/proc/" + std::to_string(pid) + "/environ";
    const std::string restarted_by = "KESTREL_RESTART_RESULT=" + std::to_string(static_cast<uint32_t>(SIM_WATCHDOG_RESET));
    bool restarted = false;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the program did not end: restarted " << restarted;
        }
        if (!restarted) {
            std::ifstream in(environment_file, std::ios::binary);
            std::string variables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t at = variables.find(restarted_by + '\0');
            restarted = at != std::string::npos && (at == 0 || variables[at - 1] == '\0');
        }
        usleep(5000);
    }
    auto text_of = [](const char* name) {
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string errors = text_of("errors.txt");
    EXPECT_TRUE(restarted) << "started again with the watchdog reset's result\n" << errors;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by --ticks, not by the reset: " << status;
    EXPECT_EQ(text_of("out.txt"), "") << "the window prints nothing";
    EXPECT_EQ(errors.find("kestrel:"), std::string::npos) << "the new start did not fail\n" << errors;
}

}  // namespace
