// The window front end's glue: the firmware start, the application object, the window's icon,
// SIGINT and SIGTERM as a normal close, and the event loop.
#include "frontend/qt/window_front_end.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>

#include "boards/board.h"
#include "frontend/control/control_socket.h"
#include "frontend/host/frame_path.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/network_note.h"
#include "frontend/run/restart.h"
#include "frontend/qt/dialogs.h"
#include "frontend/qt/main_window.h"
#include "frontend/qt/resources.h"

namespace {

constexpr int kResetExitStatus = 2;

// Icons 107 (large) and 108 (small): a chip on a green board, drawn here.
QIcon board_icon() {
    QIcon icon;
    for (int size : {32, 16}) {
        QPixmap pixmap(size, size);
        pixmap.fill(QColor(28, 110, 56));
        QPainter painter(&pixmap);
        const int inset = size / 4;
        painter.fillRect(inset, inset, size - 2 * inset, size - 2 * inset, QColor(34, 34, 38));
        painter.setPen(QColor(176, 180, 186));
        for (int i = inset + 1; i < size - inset; i += 2) {
            painter.drawPoint(i, inset - 1);
            painter.drawPoint(i, size - inset);
            painter.drawPoint(inset - 1, i);
            painter.drawPoint(size - inset, i);
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// SIGINT and SIGTERM close the window like its close box: the handler only writes a byte that
// the event loop reads.
int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(signal_pipe[1], &byte, 1);
}

}  // namespace

int run_window(int& argc, char** argv, const WindowOptions& options) {
    auto loop = std::make_unique<FrontEndLoop>();
    loop->start(options.host);
    if (board::kHasEthernet && !network_attached() && restart_ticks_done() == 0)
        std::fputs(no_network_message().c_str(), stderr);
    else if (board::kHasEthernet && restart_ticks_done() == 0)
        std::fputs(start_mac_warning().c_str(), stderr);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(res::CLASS_NAME));
    QApplication::setWindowIcon(board_icon());

    control_tick_done(0, loop->display());
    WindowOptions window_options = options;
    window_options.ticks_before = restart_ticks_done();  // a restarted copy counts on
    MainWindow window(*loop, window_options, ActivitySource{frame_count_down_receive, frame_count_down_transmit});
    window.show();

    std::unique_ptr<QSocketNotifier> stop_notifier;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        stop_notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, &window, [&window] {
            char byte;
            while (read(signal_pipe[0], &byte, 1) > 0) {
            }
            window.close();
        });
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    if (const int32_t before = restart_reset_result(); before != 0) {
        // Started again after a reset: its text, while the simulation goes on.
        TextDialog* dialog = make_reset_dialog(before, &window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(false);
        dialog->show();
    }

    window.start();
    application.exec();
    const int status = window.network_failed()         ? NETWORK_OPEN_FAILED_STATUS
                       : !window.save_succeeded()      ? FRONT_END_SAVE_FAILED_STATUS
                       : window.reset_result() != 0    ? kResetExitStatus
                                                       : 0;
    control_program_end(status, window.restarting());
    control_close(window.restarting());
    if (window.restarting()) restart_program(static_cast<uint32_t>(window.ticks_run()), window.reset_result());
    return status;
}
