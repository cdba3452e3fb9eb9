// The front end's loop pass against the real firmware in this process: start, ticks with their
// records, a clicked pin reaching the port model, the restart answer and the watchdog end; and
// the headless run's two ends (a reset, the tick limit).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "chip/flash.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/headless.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"

namespace {

constexpr int kCharWidth = 8;

// The window position of a pin's character for a font kCharWidth pixels wide.
int pin_x(int column) { return 187 + 8 * kCharWidth + column * kCharWidth + kCharWidth / 2; }
int pin_y(int port) { return 295 + port * 20 + 10; }

char user_port_pin(FrontEndLoop& loop, int column) {
    return port_line(loop.display(), board::kUserPort)[8 + column];
}

}  // namespace

TEST(FrontEndLoop, StartFillsTheTitleAndTheFirstTickReportsEveryPort) {
    FrontEndLoop loop;
    loop.start();
    EXPECT_EQ(std::string(loop.display().board_title),
              std::string("Kestrel Demo project [") + board::kBoardName + " : 50.0MHz]");
    TickOutcome first = loop.tick();
    EXPECT_EQ(first.result, 1);
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(loop.ticks(), 1u);
    // Ports power on with every input high, so every port differs from the zero start values.
    EXPECT_EQ(first.changes.ports_changed, (1u << board::kPortCount) - 1);
}

TEST(FrontEndLoop, AClickedInputPinIsToggledByTheNextTick) {
    FrontEndLoop loop;
    loop.start();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(loop.tick().ended);

    // The first input pin of the user port, found the way a user finds it: on the screen.
    int column = -1;
    for (int c = 0; c < 8 && column < 0; ++c)
        if (user_port_pin(loop, c) == '^' || user_port_pin(loop, c) == 'v') column = c;
    ASSERT_GE(column, 0) << port_line(loop.display(), board::kUserPort);
    const char before = user_port_pin(loop, column);

    ASSERT_EQ(hit_test_pin(loop.display(), pin_x(column), pin_y(board::kUserPort), HIT_CLICK, kCharWidth), 2);
    ASSERT_EQ(loop.display().clicked_port, board::kUserPort);
    ASSERT_EQ(loop.display().clicked_column, column);
    loop.request_pin_toggle(loop.display().clicked_port, loop.display().clicked_column);
    TickOutcome outcome = loop.tick();
    EXPECT_NE(outcome.changes.ports_changed & (1u << board::kUserPort), 0u);
    EXPECT_EQ(user_port_pin(loop, column), before == '^' ? 'v' : '^');

    // Requests outside the board are dropped before they reach the simulation.
    loop.request_pin_toggle(board::kPortCount, 0);
    loop.request_pin_toggle(board::kUserPort, 8);
    loop.request_pin_toggle(-1, -1);
    loop.tick();
    EXPECT_EQ(user_port_pin(loop, column), before == '^' ? 'v' : '^');
}

TEST(FrontEndLoop, RestartRequestIsAnsweredAndTheFirmwareGoesOn) {
    FrontEndLoop loop;
    loop.start();
    for (int i = 0; i < 3; ++i) loop.tick();
    pending_restart = &default_start_configuration;
    TickOutcome outcome = loop.tick();
    EXPECT_EQ(outcome.result, SIM_RESTART_REQUESTED);
    EXPECT_FALSE(outcome.ended);
    EXPECT_EQ(pending_restart, nullptr) << "SIM_RESTART rebuilt the tasks";

    // The rebuilt tasks run: the status LED goes on blinking.
    const std::string before = port_line(loop.display(), board::kStatusLedPort);
    bool led_changed = false;
    for (int i = 0; i < 12; ++i) {
        TickOutcome next = loop.tick();
        ASSERT_FALSE(next.ended);
        led_changed |= port_line(loop.display(), board::kStatusLedPort)[15 - board::kStatusLedBit] !=
                       before[15 - board::kStatusLedBit];
    }
    EXPECT_TRUE(led_changed) << before;
}

TEST(FrontEndLoop, WatchdogResetEndsTheLoopWithoutReadingAndTheFlashIsSaved) {
    FrontEndLoop loop;
    loop.start();
    for (int i = 0; i < 3; ++i) loop.tick();
    // With interrupts masked no system tick reaches the task timers, so "Wdog" never runs
    // again and the watchdog expires twice.
    interrupt_lock();
    TickOutcome outcome;
    int ticks = 0;
    while (!outcome.ended && ticks < 100) {
        outcome = loop.tick();
        ++ticks;
    }
    ASSERT_TRUE(outcome.ended) << "no watchdog reset after 100 ticks";
    EXPECT_EQ(outcome.result, SIM_WATCHDOG_RESET);
    EXPECT_EQ(outcome.changes.ports_changed, 0u);
    EXPECT_FALSE(outcome.changes.address_changed);

    EXPECT_NE(std::string(reset_dialog_text(outcome.result)).find("Watchdog timeout"), std::string::npos);
    loop.save();
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(FLASH_HOST_FILE, error), FLASH_WINDOW_SIZE) << error.message();
}

TEST(HeadlessRun, WatchdogResetPrintsTheDialogSavesTheFlashAndEndsWithStatus2) {
    HeadlessOptions options;
    options.fast = true;
    options.ticks = 200;
    // Masked interrupts keep "Wdog" from ever running again, so the watchdog resets the device.
    options.after_start = [] { interrupt_lock(); };
    ::testing::internal::CaptureStdout();
    const int status = run_headless(options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    const std::string dialog =
        "Kestrel Environment V1.3\n"
        "The simulated device has just experienced a Watchdog timeout which lead to a reset. If this was not "
        "intentional there is probably a coding error!!\n"
        "Thank you for using the Kestrel environment.\n"
        "Please restart the simulator if the device should restart.\n";
    ASSERT_GE(out.size(), dialog.size()) << out;
    EXPECT_EQ(out.substr(out.size() - dialog.size()), dialog) << out;
    EXPECT_EQ(out.rfind(std::string("Kestrel Demo project [") + board::kBoardName, 0), 0u) << out;
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(FLASH_HOST_FILE, error), FLASH_WINDOW_SIZE) << error.message();
}

TEST(HeadlessRun, TickLimitEndsNormallyAfterExactlyThatManyTicks) {
    HeadlessOptions options;
    options.fast = true;
    options.ticks = 9;
    ::testing::internal::CaptureStdout();
    const int status = run_headless(options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    // The status LED's line changes at tick 8, and no tick after the ninth is printed.
    EXPECT_NE(out.find("\n     8 PORT " + std::string(1, static_cast<char>('A' + board::kStatusLedPort))), std::string::npos)
        << out;
    EXPECT_EQ(out.find("\n    10 "), std::string::npos) << out;
    EXPECT_EQ(tick_count(), 9u);
}

// The first tick ran one full period after the start, so a device answered its first frame
// 50 ms late: a paced run of N ticks takes N - 1 periods, not N.
TEST(HeadlessRun, APacedRunTicksAtOnceAfterTheStartAndThenEveryPeriod) {
    HeadlessOptions options;
    options.ticks = 2;
    ::testing::internal::CaptureStdout();
    const auto before = std::chrono::steady_clock::now();
    const int status = run_headless(options);
    const auto took = std::chrono::steady_clock::now() - before;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, std::chrono::milliseconds(50)) << "the second tick keeps the pace";
    EXPECT_LT(took, std::chrono::milliseconds(95)) << "the first tick runs at once";
}
