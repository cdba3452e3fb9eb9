// The "Serial console" view: a dock of the main window (floating, so the board's window keeps
// its size) that shows UART 0's last lines from the toolkit-free SerialLog, read-only, in the
// fixed-pitch font, scrolled to the newest line. It only shows what the log gives; the window
// asks it to refresh after every pass while it is visible, and it redraws only when the log's
// version has moved.
#pragma once

#include <cstdint>

#include <QDockWidget>

#include "frontend/display/serial_lines.h"

class QPlainTextEdit;

class SerialConsoleView : public QDockWidget {
    Q_OBJECT

  public:
    SerialConsoleView(const SerialLog& log, QWidget* parent);
    void refresh();
    QString text() const;

  private:
    const SerialLog& log_;
    QPlainTextEdit* text_;
    uint64_t shown_version_ = ~uint64_t{0};
};
