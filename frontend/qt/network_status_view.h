// The "Network status" view: a dock of the main window (floating, so the board's window keeps
// its size) that shows the text of the toolkit-free NetworkStatusModel in the fixed-pitch font.
// It only shows what the model gives; the window refreshes the model after every pass while
// the view is visible.
#pragma once

#include <string>

#include <QDockWidget>

class QPlainTextEdit;

class NetworkStatusView : public QDockWidget {
    Q_OBJECT

  public:
    explicit NetworkStatusView(QWidget* parent);
    void show_text(const std::string& text);
    QString text() const;

  private:
    QPlainTextEdit* text_;
};
