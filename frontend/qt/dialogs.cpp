#include "frontend/qt/dialogs.h"

#include <string>

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "frontend/host/adapter_list.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/qt/resources.h"
#include "kernel/sim_entry.h"

namespace {

constexpr int kDialogWidth = 420;

QLabel* paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// Both signals go straight to the dialog's own slots; AdapterDialog takes the accepted one off
// again to put its own step first.
QDialogButtonBox* ok_cancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

}  // namespace

TextDialog::TextDialog(const char* caption, const char* paragraphs, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromLatin1(caption));
    setModal(true);
    setMinimumWidth(kDialogWidth);
    auto* column = new QVBoxLayout(this);
    for (const QString& text : QString::fromLatin1(paragraphs).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        column->addWidget(paragraph(text, this));
    column->addWidget(ok_cancel(this));
}

TextDialog* make_info_dialog(QWidget* parent) {
    // Joined with line ends because the constructor splits there; it copies the text, so the local
    // string may go afterwards.
    const std::string texts = std::string(res::VERSION_TEXT) + "\n" + res::INFO_HELP_TEXT + "\n" + res::THANKS_TEXT;
    return new TextDialog(res::INFO_CAPTION, texts.c_str(), parent);
}

TextDialog* make_reset_dialog(int32_t result, QWidget* parent) {
    const char* caption = result == SIM_WATCHDOG_RESET ? res::WATCHDOG_RESET_CAPTION : res::RESET_CAPTION;
    return new TextDialog(caption, reset_dialog_text(result), parent);
}

AdapterDialog::AdapterDialog(QWidget* parent) : QDialog(parent), list_(new QListWidget(this)) {
    setWindowTitle(QString::fromLatin1(res::ADAPTER_CAPTION));
    setModal(true);
    setMinimumWidth(kDialogWidth);
    auto* column = new QVBoxLayout(this);
    column->addWidget(paragraph(QString::fromLatin1(res::ADAPTER_PROMPT), this));
    column->addWidget(list_);
    column->addWidget(paragraph(QString::fromLatin1(res::ADAPTER_NOTE), this));
    const AdapterList adapters = adapter_list();
    column->addWidget(paragraph(QString::fromStdString(adapters.tap_hint), this));
    QDialogButtonBox* buttons = ok_cancel(this);
    column->addWidget(buttons);

    list_->addItem(QString::fromLatin1(res::NO_ADAPTER_ITEM));
    for (const std::string& label : adapters.labels) list_->addItem(QString::fromStdString(label));
    old_choice_ = new_choice_ = adapters.chosen;
    // A chosen adapter that the list does not show selects nothing; OK then changes nothing.
    const int item = adapters.chosen < 0 ? 0 : adapters.chosen + 1;
    // Row 0 is the no-device item, so adapter 2 is row 3.
    if (item < list_->count()) list_->setCurrentRow(item);
    list_->setFocus();

    // Connected after the preselection, so that filling the list leaves new_choice_ equal to
    // old_choice_. Row 3 gives adapter 2 and row 0 gives -1; row -1 means no current row and keeps
    // the last choice.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) new_choice_ = row - 1;
    });
    // Left connected, QDialog::accept would run before accept_choice, which calls accept itself
    // once the choice is handed over.
    disconnect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &AdapterDialog::accept_choice);
}

void AdapterDialog::accept_choice() {
    if (new_choice_ != old_choice_) adapter_dialog_accept(new_choice_);
    accept();
}
