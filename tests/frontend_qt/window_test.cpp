// The desktop window, rendered offscreen with the firmware running in this process: caption,
// size and menus; what is painted where (title, picture, activity squares, port lines, hover
// description); the status LED following the firmware on the real 50 ms timer; a click on a pin
// reaching the simulation in the next pass; the reset dialog before the save; the save when the
// window closes; the dialogs; and the program choosing the window when a display is there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "chip/flash.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/serial_port.h"
#include "frontend/replay/frame_recorder.h"
#include "frontend/replay/playback.h"
#include "frontend/display/layout.h"
#include "frontend/qt/board_view.h"
#include "frontend/qt/main_window.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"
#include "tests/frontend_qt/offscreen_program.h"
#include "tests/support/trace_files.h"

namespace {

int app_argc = 1;
char app_name[] = "window_test";
char* app_argv[] = {app_name, nullptr};

// The fake capture bridge's activity counts.
int receive_count = 0;
int transmit_count = 0;
int count_down(int& count) {
    const int value = count;
    if (count > 0) --count;
    return value;
}

bool is_colour(QRgb pixel, int r, int g, int b) { return qRed(pixel) == r && qGreen(pixel) == g && qBlue(pixel) == b; }

template <typename Test>
int count_pixels(const QImage& image, const QRect& area, Test test) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (test(image.pixel(x, y))) ++n;
    return n;
}
int count_colour(const QImage& image, const QRect& area, int r, int g, int b) {
    return count_pixels(image, area, [=](QRgb p) { return is_colour(p, r, g, b); });
}
// Text pixels, antialiased against the light background: red (0xFF0000), dark red (0x7F0000)
// and blue (0x0000FF) text give pixels whose own channel stands out by far.
bool red_text(QRgb p) { return qRed(p) >= 0xF0 && qRed(p) - qGreen(p) >= 60 && qGreen(p) == qBlue(p); }
bool dark_red_text(QRgb p) { return qRed(p) < 0xC8 && qRed(p) - qGreen(p) >= 40 && qGreen(p) == qBlue(p); }
bool blue_text(QRgb p) { return qBlue(p) >= 0xF0 && qBlue(p) - qRed(p) >= 60 && qRed(p) == qGreen(p); }

// What a modal dialog showed before a button closed it.
struct SeenDialog {
    QString title;
    QStringList texts;  // its labels, in order
    QStringList items;  // its list's items
    int selected = -2;  // its list's selected row
    bool saved_while_shown = false;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::filesystem::copy_file(KESTREL_BOARD_PICTURE, "lm3sxxxx.bmp");
        app_ = std::make_unique<QApplication>(app_argc, app_argv);
        loop_ = std::make_unique<FrontEndLoop>();
        loop_->start();
    }

    // The window, shown and exposed; the timer is not started unless a test starts it.
    MainWindow& open(ActivitySource activity = {}) {
        window_ = std::make_unique<MainWindow>(*loop_, WindowOptions{}, activity);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }

    void passes(int n) {
        for (int i = 0; i < n; ++i) window_->run_pass();
    }

    BoardView& view() { return *window_->view(); }

    // The menu item of a command; null when no menu has it.
    QAction* menu_item(int command) {
        for (QAction* menu : window_->menuBar()->actions())
            for (QAction* action : menu->menu()->actions())
                if (action->data().toInt() == command) return action;
        return nullptr;
    }

    // The view as painted now (also written to name.png in the test's working folder).
    QImage grab(const char* name) {
        QApplication::processEvents();
        QImage image = view().grab().toImage().convertToFormat(QImage::Format_RGB32);
        image.save(QString::fromLatin1(name) + ".png");
        return image;
    }

    // The centre of a pin's character (column 0 = bit 7).
    QPoint pin_point(int port, int column) {
        const int w = view().char_width();
        return {layout::PORT_LINE_LEFT + (8 + column) * w + w / 2,
                layout::PORT_AREA_TOP + port * layout::PORT_LINE_HEIGHT + layout::PORT_LINE_HEIGHT / 2};
    }
    QRect pin_cell(int port, int column) {
        const int w = view().char_width();
        return {layout::PORT_LINE_LEFT + (8 + column) * w, layout::PORT_AREA_TOP + port * layout::PORT_LINE_HEIGHT, w,
                layout::PORT_LINE_HEIGHT};
    }
    char pin(int port, int column) { return port_line(loop_->display(), port)[static_cast<std::size_t>(8 + column)]; }

    // Watches for the next modal dialog, records what it shows and presses the button.
    void answer_next_dialog(QDialogButtonBox::StandardButton button, SeenDialog& seen) {
        auto* poll = new QTimer(app_.get());
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, button, &seen] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (dialog == nullptr) return;
            poll->stop();
            poll->deleteLater();
            seen.title = dialog->windowTitle();
            for (QLabel* label : dialog->findChildren<QLabel*>()) seen.texts << label->text();
            if (auto* list = dialog->findChild<QListWidget*>()) {
                for (int i = 0; i < list->count(); ++i) seen.items << list->item(i)->text();
                seen.selected = list->currentRow();
            }
            seen.saved_while_shown = window_->saved();
            QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(button), Qt::LeftButton);
        });
        poll->start();
    }

    void TearDown() override {
        window_.reset();
        app_.reset();
    }

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<FrontEndLoop> loop_;
    std::unique_ptr<MainWindow> window_;
};

const char* const kThanks = "Thank you for using the Kestrel environment.";
const char* const kVersion = "Kestrel Environment V1.3";

}  // namespace

TEST_F(WindowTest, CaptionSizeAndMenusCarryEveryItemWithItsCommand) {
    MainWindow& window = open();
    EXPECT_EQ(window.windowTitle().toStdString(),
              std::string("Kestrel Environment - Kestrel Demo project [") + board::kBoardName + " : 50.0MHz]");
    EXPECT_EQ(window.size(), QSize(500, 580));

    using Item = std::tuple<std::string, std::string, int>;  // menu, item, command
    const std::vector<Item> expected = {
        {"&File", "&Exit", 105},
        {"&UARTs", "Simulate a receive message on UART&0", 32772},
        {"&UARTs", "Simulate a receive message on UART&1", 32802},
        {"&UARTs", "Simulate a receive message on UART&2", 32803},
        {"&UARTs", "&Serial console", 32808},
        {"&Ethereal", "&Load Ethereal file to play back", 32800},
        {"&Ethereal", "&Record traffic to a capture file", 32806},
        {"&LAN", "Select working NIC", 32801},
        {"&LAN", "&Network status", 32807},
        {"USB", "Enumeration", 32804},
        {"&Help", "&Info...", 104},
    };
    std::vector<Item> shown;
    std::vector<std::string> titles;
    for (QAction* menu : window.menuBar()->actions()) {
        titles.push_back(menu->text().toStdString());
        for (QAction* action : menu->menu()->actions())
            shown.emplace_back(menu->text().toStdString(), action->text().toStdString(), action->data().toInt());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&UARTs", "&Ethereal", "&LAN", "USB", "&Help"}));
    EXPECT_EQ(shown, expected);
    // Command 32805 has a key but no menu item.
    bool script_key = false;
    for (QAction* action : window.actions())
        if (action->data().toInt() == 32805 && !action->shortcut().isEmpty()) script_key = true;
    EXPECT_TRUE(script_key);
}

TEST_F(WindowTest, TheEtherealMenuPlaysEthernetEthAndTheReceiveSquareLights) {
    // The example trace's ARP request, then its echo request a second later.
    test::write_file(PLAYBACK_HOST_FILE, test::trace_bytes(test::example_trace_records()));
    MainWindow& window = open({frame_count_down_receive, frame_count_down_transmit});
    passes(3);  // the Ethernet task opens the interface
    EXPECT_FALSE(window.pass().squares().receive_lit);
    QAction* item = menu_item(32800);
    ASSERT_NE(item, nullptr);
    item->trigger();
    EXPECT_TRUE(playback_running());
    passes(1);
    EXPECT_TRUE(window.pass().squares().receive_lit) << "the played ARP request reached the controller";
    for (int i = 0; i < 30 && playback_running(); ++i) passes(1);
    EXPECT_FALSE(playback_running()) << "both records played within 30 passes";
}

TEST_F(WindowTest, TheRecordingItemStartsAndEndsTheCaptureFileAndShowsItsState) {
    open();
    QAction* item = menu_item(32806);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked());

    item->trigger();
    EXPECT_TRUE(frame_recorder_is_open());
    EXPECT_TRUE(item->isChecked());
    passes(3);
    item->trigger();
    EXPECT_FALSE(frame_recorder_is_open());
    EXPECT_FALSE(item->isChecked());
    // A complete capture file: at least its 24-byte header, in the working directory.
    std::error_code error;
    EXPECT_GE(std::filesystem::file_size(WINDOW_CAPTURE_FILE, error), 24u) << error.message();
}

TEST_F(WindowTest, PaintsTitlePictureActivitySquaresAndPortLinesWherePlaced) {
    open({[] { return count_down(receive_count); }, [] { return count_down(transmit_count); }});
    passes(5);
    const QImage image = grab("window");

    // The board title in red on the third line.
    EXPECT_GT(count_pixels(image, QRect(30, 36, 400, 18), red_text), 50);
    EXPECT_EQ(count_pixels(image, QRect(30, 0, 400, 36), red_text), 0) << "string 106 and the address are not red";
    // The picture at x = 250 - width / 2, y = 60; its corners hold the board's edge, its middle
    // left the PCB green.
    const QImage& picture = view().picture();
    ASSERT_FALSE(picture.isNull()) << "lm3sxxxx.bmp was not loaded";
    const int left = 250 - picture.width() / 2;
    const QRgb board_pixel = image.pixel(left + 100, 60 + picture.height() / 2);
    EXPECT_EQ(board_pixel, picture.pixel(100, picture.height() / 2) | 0xFF000000u);
    EXPECT_GT(qGreen(board_pixel), qRed(board_pixel) + 40);
    // Each port's line in dark red, in its 20-pixel row from y = 295.
    for (int port = 0; port < board::kPortCount; ++port)
        EXPECT_GT(count_pixels(image, QRect(187, 295 + port * 20, 16 * view().char_width(), 20), dark_red_text), 40)
            << "port " << port;
    // The activity squares: grey outlines from (230, 232) and (262, 232), 10 x 8, not filled.
    for (int x0 : {230, 262}) {
        EXPECT_TRUE(is_colour(image.pixel(x0, 232), 0xB4, 0xB4, 0xB4)) << x0;
        EXPECT_TRUE(is_colour(image.pixel(x0 + 9, 239), 0xB4, 0xB4, 0xB4)) << x0;
        EXPECT_FALSE(is_colour(image.pixel(x0 + 5, 236), 0xB4, 0xB4, 0xB4)) << x0;
    }

    // A received frame (count 2) lights the green square for two passes, a sent one the red.
    receive_count = 2;
    transmit_count = 2;
    passes(1);
    QImage lit = grab("lit");
    EXPECT_EQ(count_colour(lit, QRect(231, 233, 8, 6), 0, 255, 0), 48);
    EXPECT_EQ(count_colour(lit, QRect(263, 233, 8, 6), 255, 0, 0), 48);
    passes(2);  // the counts reach 0: dark again
    QImage dark = grab("dark");
    EXPECT_EQ(count_colour(dark, QRect(231, 233, 8, 6), 0, 255, 0), 0);
    EXPECT_EQ(count_colour(dark, QRect(263, 233, 8, 6), 255, 0, 0), 0);
}

TEST_F(WindowTest, StatusLedCharacterFollowsTheFirmwareOnTheFiftyMillisecondTimer) {
    MainWindow& window = open();
    const int port = board::kStatusLedPort;
    const int column = 7 - board::kStatusLedBit;
    const auto started = std::chrono::steady_clock::now();
    window.start();
    // The LED becomes an output, then changes twice: each change shows in its character cell.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pin(port, column) == '0' || pin(port, column) == '1'; }, 3000));
    const char first = pin(port, column);
    const QImage first_image = grab("led_first");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pin(port, column) != first; }, 3000));
    const QImage second_image = grab("led_second");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pin(port, column) == first; }, 3000));
    const QRect cell = pin_cell(port, column);
    EXPECT_NE(first_image.copy(cell), second_image.copy(cell)) << "the LED's character was not repainted";
    EXPECT_EQ(first_image.copy(cell), grab("led_third").copy(cell));

    // The ticks come every 50 ms, not faster.
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(loop_->ticks(), elapsed_ms / 50 + 1);
    EXPECT_GE(loop_->ticks(), 8u);
}

TEST_F(WindowTest, ClickOnAnInputPinTogglesItInTheNextPassAndAnOutputPinStays) {
    open();
    passes(10);
    const int port = board::kUserPort;
    int input = -1, output = -1;
    for (int c = 0; c < 8; ++c) {
        const char p = pin(port, c);
        if (input < 0 && (p == '^' || p == 'v')) input = c;
        const bool led = port == board::kStatusLedPort && c == 7 - board::kStatusLedBit;
        if (output < 0 && !led && (p == '0' || p == '1')) output = c;
    }
    ASSERT_GE(input, 0) << port_line(loop_->display(), port);
    ASSERT_GE(output, 0) << port_line(loop_->display(), port);

    const uint32_t input_mask = 1u << (7 - input);
    const uint32_t before = loop_->display().ports[static_cast<std::size_t>(port)].states;
    const QImage image_before = grab("before_click");
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, pin_point(port, input));
    EXPECT_EQ(window_->pass().pending_request(), 2);
    passes(1);
    EXPECT_EQ(loop_->display().ports[static_cast<std::size_t>(port)].states & input_mask, ~before & input_mask);
    EXPECT_EQ(pin(port, input), (before & input_mask) != 0 ? 'v' : '^');
    EXPECT_NE(grab("after_click").copy(pin_cell(port, input)), image_before.copy(pin_cell(port, input)));

    const uint32_t output_mask = 1u << (7 - output);
    const char output_pin = pin(port, output);
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, pin_point(port, output));
    passes(1);
    EXPECT_EQ(pin(port, output), output_pin);
    EXPECT_EQ(loop_->display().ports[static_cast<std::size_t>(port)].states & output_mask,
              (output_pin == '1' ? output_mask : 0u));

    // A click beside the pins asks nothing.
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 300));
    EXPECT_EQ(window_->pass().pending_request(), 0);
}

TEST_F(WindowTest, HoverOverTheFirstColumnOfPortGDescribesItsAbsentPin) {
    open();
    passes(3);
    QTest::mouseMove(&view(), pin_point(6, 0));
    EXPECT_EQ(loop_->display().hovered_port, 6);
    EXPECT_EQ(loop_->display().hovered_column, 0);
    EXPECT_EQ(description_line(loop_->display()).rfind("Port G Bit 7 Pin: NA", 0), 0u)
        << description_line(loop_->display());
    const QRect bottom_line(15, view().height() - 20, 300, 20);
    EXPECT_GT(count_pixels(grab("hover"), bottom_line, blue_text), 40);

    QTest::mouseMove(&view(), QPoint(100, 100));
    EXPECT_EQ(loop_->display().hovered_port, -1);
    const QImage no_hover = grab("no_hover");
    EXPECT_EQ(count_pixels(no_hover, bottom_line, blue_text), 0);
    // With no pin hovered the line carries the status text: here, that the device is on no
    // network and what gives it one.
    EXPECT_TRUE(view().status_text().startsWith("No network: scripts/run.sh, --tap NAME, --interface NAME"))
        << view().status_text().toStdString();
    EXPECT_GT(count_pixels(no_hover, bottom_line, [](QRgb p) { return qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90; }), 40);
}

TEST_F(WindowTest, WatchdogResetShowsDialog144ThenSavesTheFlashAndEnds) {
    MainWindow& window = open();
    passes(5);
    std::filesystem::remove(FLASH_HOST_FILE);
    SeenDialog seen;
    answer_next_dialog(QDialogButtonBox::Ok, seen);
    task_timer_stop('W');  // "Wdog" no longer clears the watchdog
    for (int i = 0; i < 1000 && !window.saved(); ++i) window.run_pass();

    EXPECT_EQ(window.reset_result(), SIM_WATCHDOG_RESET);
    EXPECT_EQ(seen.title.toStdString(), "WATCHDOG RESET");
    EXPECT_EQ(seen.texts,
              (QStringList{kVersion,
                           "The simulated device has just experienced a Watchdog timeout which lead to a reset. If "
                           "this was not intentional there is probably a coding error!!",
                           kThanks, "Please restart the simulator if the device should restart."}));
    EXPECT_FALSE(seen.saved_while_shown) << "the flash is saved after the dialog, not before";
    EXPECT_TRUE(window.saved());
    EXPECT_FALSE(window.isVisible());
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(FLASH_HOST_FILE, error), FLASH_WINDOW_SIZE) << error.message();
    const uint32_t ticks = loop_->ticks();
    window.run_pass();
    EXPECT_EQ(loop_->ticks(), ticks) << "no tick after the loop ended";
}

TEST_F(WindowTest, ClosingTheWindowSavesTheFlashWithoutADialog) {
    MainWindow& window = open();
    passes(5);
    std::filesystem::remove(FLASH_HOST_FILE);
    window.command(105);  // File / Exit
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.reset_result(), 0);
    EXPECT_TRUE(window.findChildren<QDialog*>().isEmpty());
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(FLASH_HOST_FILE, error), FLASH_WINDOW_SIZE) << error.message();
}

TEST_F(WindowTest, InfoAndAdapterDialogsShowTheirTextsAndCloseOnCancelOrOk) {
    MainWindow& window = open();
    SeenDialog info;
    answer_next_dialog(QDialogButtonBox::Cancel, info);
    window.command(104);
    EXPECT_EQ(info.title.toStdString(), "Info");
    ASSERT_EQ(info.texts.size(), 3);
    EXPECT_EQ(info.texts.front().toStdString(), kVersion);
    EXPECT_EQ(info.texts.back().toStdString(), kThanks);

    SeenDialog adapters;
    answer_next_dialog(QDialogButtonBox::Ok, adapters);
    window.command(32801);
    EXPECT_EQ(adapters.title.toStdString(), "Info");
    EXPECT_EQ(adapters.texts,
              (QStringList{"Please select one of the following NICs for use with the simulator",
                           "When selecting a NIC for the first time it will immediately be activated. Changes are "
                           "otherwise valid the next time the simualtion is started (terminate the simulation "
                           "normally to save the setting)",
                           "A TAP interface made for you (ip tuntap add NAME mode tap user USER) works without root: "
                           "start the simulator with --tap NAME."}));
    ASSERT_FALSE(adapters.items.isEmpty());
    EXPECT_EQ(adapters.items.front().toStdString(), "No Device used for simulation");
    EXPECT_EQ(adapters.selected, 0) << "no adapter chosen: item 0 is selected";
    EXPECT_TRUE(window.isVisible()) << "a dialog's OK closes only the dialog";
}

// The program itself: with a display (here Qt's offscreen one) and without --headless it runs
// the window, which prints nothing; --ticks closes it normally and the flash is saved.
TEST(WindowProgram, OpensTheWindowWhenADisplayIsThereAndHeadlessOtherwise) {
    struct Run {
        std::vector<std::string> args;
        bool window;
    };
    for (const Run& run : {Run{{"--ticks", "10"}, true}, Run{{"--headless", "--ticks", "10"}, false}}) {
        std::filesystem::remove(FLASH_HOST_FILE);
        const pid_t pid = test::start_offscreen_program(run.args, "out.txt");
        ASSERT_GT(pid, 0);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "the program did not end after 10 ticks";
            }
            usleep(10000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in("out.txt");
        std::stringstream text;
        text << in.rdbuf();
        if (run.window)
            EXPECT_EQ(text.str(), "") << "the window prints nothing";
        else
            EXPECT_EQ(text.str().rfind("Kestrel Demo project [", 0), 0u) << text.str();
        std::error_code error;
        EXPECT_EQ(std::filesystem::file_size(FLASH_HOST_FILE, error), FLASH_WINDOW_SIZE) << error.message();
    }
}

TEST_F(WindowTest, TheSerialConsoleShowsUartZerosLinesAndTheUartZeroItemTypesOnIt) {
    MainWindow& window = open();
    QAction* item = menu_item(32808);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(window.serial_console()->isVisible());
    passes(3);  // the banner and the address line, logged while the view is hidden
    item->trigger();
    QApplication::processEvents();
    ASSERT_TRUE(window.serial_console()->isVisible());
    EXPECT_TRUE(item->isChecked());
    const std::string banner = window.serial_console()->text().toStdString();
    EXPECT_EQ(banner.rfind(std::string("Kestrel Demo project [") + board::kBoardName + " : 50.0MHz] firmware V1.3.005\n", 0),
              0u) << banner;
    EXPECT_EQ(banner.find('\r'), std::string::npos) << "a line's CR LF is its end, not its text";

    // UART 0's item types "Hello, World!!" on the console; a CR then ends that line, and the
    // console's answer shows in the view after the next passes. UART 1 and 2 reach no console.
    menu_item(32802)->trigger();
    menu_item(32803)->trigger();
    passes(2);
    EXPECT_EQ(window.serial_console()->text().toStdString(), banner) << "UART 1 or 2 reached the console";
    menu_item(32772)->trigger();
    {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        const uint8_t cr = '\r';
        serial_type_locked(&cr, 1);
    }
    passes(3);
    const std::string answered = window.serial_console()->text().toStdString();
    EXPECT_NE(answered.find("\nerror: unknown command (try help)"), std::string::npos) << answered;
    window.serial_console()->grab().save(QStringLiteral("serial_console.png"));

    item->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(window.serial_console()->isVisible());
    EXPECT_FALSE(item->isChecked());
}

TEST_F(WindowTest, TheNetworkStatusViewShowsTheArpEntryOfAPeerThatAsked) {
    MainWindow& window = open();
    passes(3);  // the Ethernet task opens the interface
    const test::Bytes request = test::example_trace_records()[0].frame;  // 192.168.0.10 asks for .3
    ASSERT_NE(deliver_received_frame(request.data(), static_cast<uint16_t>(request.size())), 0);
    passes(1);
    EXPECT_FALSE(window.network_status()->isVisible());
    QAction* item = menu_item(32807);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isCheckable());
    item->trigger();
    QApplication::processEvents();
    ASSERT_TRUE(window.network_status()->isVisible());
    EXPECT_TRUE(item->isChecked());
    const std::string text = window.network_status()->text().toStdString();
    window.network_status()->grab().save(QStringLiteral("network_status.png"));
    EXPECT_NE(text.find("192.168.0.10    02:00:00:00:00:10 resolved   dynamic"), std::string::npos) << text;
    EXPECT_NE(text.find("LISTEN"), std::string::npos) << text;
    EXPECT_NE(text.find("DHCP OFF"), std::string::npos) << text;
    EXPECT_EQ(window.size(), QSize(500, 580)) << "the view floats beside the board's window";
    item->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(window.network_status()->isVisible());
}
