// The window's modal dialogs: 103 (Info), 104 (the adapter selection), 143 (RESET) and 144
// (WATCHDOG RESET). Each closes on OK or Cancel. The adapter dialog shows the list that
// frontend/adapter_list.h gives and hands a changed choice back to it; it decides nothing else.
#pragma once

#include <cstdint>

#include <QDialog>

class QListWidget;

// A dialog of texts, one label per paragraph.
class TextDialog : public QDialog {
    Q_OBJECT

  public:
    // paragraphs: the texts, one per line.
    TextDialog(const char* caption, const char* paragraphs, QWidget* parent);
};

// Dialog 103.
TextDialog* make_info_dialog(QWidget* parent);
// Dialog 143 for SIM_RESET or 144 for SIM_WATCHDOG_RESET.
TextDialog* make_reset_dialog(int32_t result, QWidget* parent);

// Dialog 104: item 0 "No Device used for simulation", then one item per adapter.
class AdapterDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AdapterDialog(QWidget* parent);
    QListWidget* list() const { return list_; }

  private:
    void accept_choice();

    QListWidget* list_;  // list control 1000
    int old_choice_;
    int new_choice_;
};
