/*
 * Mirrors a serial log held by reference: each refresh compares version numbers and, on a
 * difference, replaces the whole text.
 */
#include "frontend/qt/serial_console_view.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "frontend/qt/resources.h"

SerialConsoleView::SerialConsoleView(const SerialLog& log, QWidget* parent)
    : QDockWidget(QString::fromLatin1(res::SERIAL_CONSOLE_CAPTION), parent), log_(log), text_(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("serial_console"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWidget(text_);
    setFloating(true);
    resize(res::SERIAL_CONSOLE_WIDTH, res::SERIAL_CONSOLE_HEIGHT);
}

void SerialConsoleView::refresh() {
    const uint64_t version = log_.version();
    // The shown version starts at all ones, so a log still at version 0 is drawn once.
    if (version == shown_version_) return;
    shown_version_ = version;
    // Conversion stops at the first zero byte.
    text_->setPlainText(QString::fromUtf8(log_.text().c_str()));
    // Must follow the replacement, which resets the scroll position and changes the maximum.
    text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

QString SerialConsoleView::text() const { return text_->toPlainText(); }
