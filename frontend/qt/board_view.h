// The board display widget: paints the window's client area from the display state it is given
// (it owns none of it): string 106, the address text, the board title, the board picture, the
// activity squares and the port lines with the description of the hovered pin, or the status
// text (where the device is reached, or that it is on no network) while no pin is hovered. Mouse positions
// go through hit_test_pin; a click is reported as the pending front-end request. Runs on the
// front end's thread; it never calls the simulation.
#pragma once

#include <QFont>
#include <QHash>
#include <QImage>
#include <QStaticText>
#include <QWidget>

#include "frontend/qt/board_picture.h"
#include "frontend/display/display_state.h"
#include "frontend/run/loop_pass.h"
#include "frontend/display/report_reader.h"

class BoardView : public QWidget {
    Q_OBJECT

  public:
    BoardView(DisplayState& display, const ActivitySquares& squares, QWidget* parent = nullptr);

    // After a pass: repaint what the records and the activity counts changed.
    void show_changes(const ReportChanges& changes, bool squares_changed);
    // The fixed-pitch font's average character width, as the hit test uses it.
    int char_width() const { return char_width_; }
    // The port area: the client rectangle with its top moved down to the first port line.
    QRect port_area() const;
    const QImage& picture() const { return picture_; }
    // The text of the bottom line while no pin is hovered; repaints it when it changes.
    void set_status_text(const QString& text);
    const QString& status_text() const { return status_text_; }

  signals:
    // A left click: the result of hit_test_pin for a click (2 on a pin, else 0).
    void clicked(int request);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void draw_activity_leds(QPainter& painter, const QRect& update);
    void draw_port_lines(QPainter& painter);
    void hover(int x, int y);
    // Draws a text with its top left corner at the point. The texts are laid out once and kept
    // (the window shows a few dozen different ones), so that a repaint costs little.
    void draw_text(QPainter& painter, QHash<QString, QStaticText>& cache, const QPoint& at, const QString& text);

    DisplayState& display_;
    const ActivitySquares& squares_;
    QFont fixed_font_;
    int char_width_ = 8;
    bool picture_tried_ = false;
    QImage picture_;  // null when there is no picture
    QHash<QString, QStaticText> window_font_texts_;
    QHash<QString, QStaticText> fixed_font_texts_;
    QString status_text_;
};
