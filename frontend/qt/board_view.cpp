// Painting of the board display at the window's fixed coordinates (frontend/layout.h).
#include "frontend/qt/board_view.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "boards/board.h"
#include "frontend/display/layout.h"
#include "frontend/qt/resources.h"

namespace {

// Colours the board display fixes.
const QColor kTitleColour(0xFF, 0x00, 0x00);         // red
const QColor kPortLineColour(0x7F, 0x00, 0x00);      // dark red
const QColor kDescriptionColour(0x00, 0x00, 0xFF);   // blue
const QColor kSquareOutline(0xB4, 0xB4, 0xB4);       // grey
const QColor kReceiveFill(0x00, 0xFF, 0x00);         // green
const QColor kTransmitFill(0xFF, 0x00, 0x00);        // red

constexpr int kPortLineLength = 16;

// A rectangle given as left, top, right, bottom with the right and bottom edges outside it.
QRect rect_of(const layout::Rect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

BoardView::BoardView(DisplayState& display, const ActivitySquares& squares, QWidget* parent)
    : QWidget(parent), display_(display), squares_(squares),
      fixed_font_(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
    setMouseTracking(true);  // hover descriptions without a pressed button
    setAutoFillBackground(false);
    char_width_ = QFontMetrics(fixed_font_).averageCharWidth();
}

QRect BoardView::port_area() const {
    QRect area = rect();
    area.setTop(area.top() + layout::PORT_AREA_TOP);
    return area;
}

void BoardView::show_changes(const ReportChanges& changes, bool squares_changed) {
    if (changes.address_changed) {
        update();  // a new address text repaints the whole window
    } else if (changes.ports_changed != 0) {
        repaint(port_area());  // at once, so that every change of a pin is seen
    }
    if (squares_changed && board::kHasEthernet) update(rect_of(layout::ACTIVITY_AREA));
}

void BoardView::draw_text(QPainter& painter, QHash<QString, QStaticText>& cache, const QPoint& at,
                          const QString& text) {
    constexpr qsizetype kMostTexts = 512;  // a bound for texts that keep changing
    auto found = cache.find(text);
    if (found == cache.end()) {
        if (cache.size() >= kMostTexts) cache.clear();
        QStaticText laid_out(text);
        laid_out.setTextFormat(Qt::PlainText);
        laid_out.setPerformanceHint(QStaticText::AggressiveCaching);
        laid_out.prepare(QTransform(), painter.font());
        found = cache.insert(text, laid_out);
    }
    painter.drawStaticText(at, *found);
}

void BoardView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect update = event->rect();
    painter.fillRect(update, palette().color(QPalette::Window));

    const QRect client = rect();
    const int centre = (layout::WINDOW_WIDTH - client.left()) / 2;
    const QPoint text_at(client.left() + layout::TEXT_LEFT, client.top());

    // The three text lines above the picture: only when the update reaches them.
    if (update.top() < layout::PICTURE_TOP) {
        // String 106 and the address text in the window's own font and colour.
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        draw_text(painter, window_font_texts_, text_at, QString::fromLatin1(res::RUNNING_TEXT));
        draw_text(painter, window_font_texts_, text_at + QPoint(0, layout::LINE_STEP),
                  QString::fromLatin1(display_.address_text));
        // The board title, red, in the fixed-pitch font.
        painter.setPen(kTitleColour);
        painter.setFont(fixed_font_);
        draw_text(painter, fixed_font_texts_, text_at + QPoint(0, 2 * layout::LINE_STEP),
                  QString::fromLatin1(display_.board_title));
    }

    // The board picture, read at the first paint only.
    if (!picture_tried_) {
        picture_tried_ = true;
        picture_ = load_board_picture(QString::fromLatin1(BOARD_PICTURE_FILE));
    }
    if (!picture_.isNull()) painter.drawImage(QPoint(centre - picture_.width() / 2, layout::PICTURE_TOP), picture_);

    if (board::kHasEthernet) draw_activity_leds(painter, update);
    draw_port_lines(painter);
}

void BoardView::draw_activity_leds(QPainter& painter, const QRect& update) {
    painter.setPen(QPen(kSquareOutline, 0));
    // Right and bottom edges as the first column and row outside the update rectangle.
    if (update.x() + update.width() < layout::ACTIVITY_AREA.left ||
        update.y() + update.height() < layout::ACTIVITY_AREA.top)
        return;
    // One pixel less than the squares' rectangles: Qt outlines a rectangle w + 1 pixels wide.
    const auto square = [](const layout::Rect& s) { return rect_of(s).adjusted(0, 0, -1, -1); };
    painter.setBrush(squares_.receive_lit ? QBrush(kReceiveFill) : QBrush(Qt::NoBrush));
    painter.drawRect(square(layout::RX_SQUARE));
    painter.setBrush(squares_.transmit_lit ? QBrush(kTransmitFill) : QBrush(Qt::NoBrush));
    painter.drawRect(square(layout::TX_SQUARE));
    painter.setBrush(Qt::NoBrush);
}

void BoardView::draw_port_lines(QPainter& painter) {
    painter.setFont(fixed_font_);
    painter.setPen(kPortLineColour);
    char_width_ = QFontMetrics(fixed_font_).averageCharWidth();

    int top = port_area().top();
    for (int port = 0; port < board::kPortCount; ++port) {
        const std::string line = port_line(display_, port);
        // One character per cell of the average width, so that the hit test's columns are the
        // drawn characters whatever the font's exact advance.
        for (int i = 0; i < kPortLineLength && i < static_cast<int>(line.size()); ++i)
            draw_text(painter, fixed_font_texts_, QPoint(layout::PORT_LINE_LEFT + i * char_width_, top),
                      QString(QLatin1Char(line[static_cast<std::size_t>(i)])));
        top += layout::PORT_LINE_HEIGHT;
    }

    const int bottom_line = rect().bottom() + 1 - layout::PORT_LINE_HEIGHT;
    if (top < bottom_line) top = bottom_line;
    if (display_.hovered_port < 0 && !status_text_.isEmpty()) {
        // In the window's own font, which fits the status text into the window's width.
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        draw_text(painter, window_font_texts_, QPoint(layout::DESCRIPTION_LEFT, top), status_text_);
        return;
    }
    painter.setPen(kDescriptionColour);
    draw_text(painter, fixed_font_texts_, QPoint(layout::DESCRIPTION_LEFT, top),
              QString::fromLatin1(description_line(display_).c_str()));
}

void BoardView::set_status_text(const QString& text) {
    if (text == status_text_) return;
    status_text_ = text;
    update(port_area());
}

void BoardView::hover(int x, int y) {
    if (hit_test_pin(display_, x, y, HIT_INSIDE, char_width_) == 1) hit_test_pin(display_, x, y, HIT_HOVER, char_width_);
    if (display_.hovered_port != display_.drawn_port || display_.hovered_column != display_.drawn_column) {
        display_.drawn_port = display_.hovered_port;
        display_.drawn_column = display_.hovered_column;
        update(port_area());
    }
}

void BoardView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    hover(at.x(), at.y());
}

void BoardView::leaveEvent(QEvent* /*event*/) {
    hover(-1, -1);  // outside the pin area: no pin is described any more
}

void BoardView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    emit clicked(hit_test_pin(display_, at.x(), at.y(), HIT_CLICK, char_width_));
}
