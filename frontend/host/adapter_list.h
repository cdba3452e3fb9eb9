// The adapter selection behind the window's dialog 104 (toolkit-free). The dialog shows
// "No Device used for simulation" as its item 0 and the labels below as items 1, 2, ...; the
// window only shows this list and reports the user's choice, the capture bridge decides what a
// choice does (activate it at once the first time, otherwise store it for the next start).
// Called on the front end's thread while the dialog is open.
#pragma once

#include <string>
#include <vector>

struct AdapterList {
    // One label per adapter, in adapter-number order: labels[n] is adapter n (item n + 1).
    std::vector<std::string> labels;
    // The adapter number chosen for this run, -1 for none (item 0 is selected then).
    int chosen = -1;
    // A line under the list on the TAP backend: which TAP this run uses, or how to use one.
    std::string tap_hint;
};

// The adapters the dialog lists when it opens.
AdapterList adapter_list();
// OK with a choice that differs from AdapterList::chosen: new_choice is the selected item - 1
// (-1 for "No Device used for simulation"). Cancel, or OK without a change, calls nothing.
// While the run uses a TAP the choice is only stored, for a later start without --tap.
void adapter_dialog_accept(int new_choice);
