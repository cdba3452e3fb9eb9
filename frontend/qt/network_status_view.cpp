/*
 * Wraps a read-only text box in a floating dock and passes plain text in and out.
 */
#include "frontend/qt/network_status_view.h"

#include <QFontDatabase>
#include <QPlainTextEdit>

#include "frontend/qt/resources.h"

NetworkStatusView::NetworkStatusView(QWidget* parent)
    : QDockWidget(QString::fromLatin1(res::NETWORK_STATUS_CAPTION), parent), text_(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("network_status"));
    text_->setReadOnly(true);
    // Unwrapped lines keep columns aligned in the fixed-pitch font.
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWidget(text_);
    setFloating(true);
    resize(res::NETWORK_STATUS_WIDTH, res::NETWORK_STATUS_HEIGHT);
}

// Replaces the whole text, which also resets the cursor, so the window calls it only after a
// refresh reports true.
void NetworkStatusView::show_text(const std::string& text) { text_->setPlainText(QString::fromStdString(text)); }

QString NetworkStatusView::text() const { return text_->toPlainText(); }
