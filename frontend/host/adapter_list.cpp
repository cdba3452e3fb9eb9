// The adapter dialog's content and its OK (contract in adapter_list.h), on top of the capture
// bridge. Every adapter the library lists is shown, by its description where it has one and by
// its name otherwise (most Linux adapters have none), so a list position always names the
// adapter of that number and stored NIC.ini files keep their meaning. TAP interfaces are among
// them (opened through the capture library, which needs root); the hint under the list names the
// way without root, --tap.
#include "frontend/host/adapter_list.h"

#include "frontend/host/capture_bridge.h"
#include "frontend/host/host_backend.h"

AdapterList adapter_list() {
    AdapterList list;
    for (const CaptureAdapter& adapter : capture_adapters())
        list.labels.push_back(adapter.description.empty() ? adapter.name : adapter.description);
    list.chosen = capture_chosen_adapter();
    const HostBackendInfo& backend = host_backend();
    const std::string option = backend.option != nullptr ? backend.option : backend.name;
    list.tap_hint = backend.adapter_choice_applies
                        ? "A TAP interface made for you (ip tuntap add NAME mode tap user USER) works without "
                          "root: start the simulator with --tap NAME."
                        : "This run uses " + backend.attached_to() + " (" + option +
                              "); a choice here is stored for a start without " + option + ".";
    return list;
}

void adapter_dialog_accept(int new_choice) {
    if (new_choice < -1) new_choice = -1;
    if (new_choice == capture_chosen_adapter()) return;
    // The first choice of a simulator started without an adapter works at once; any later
    // change is only stored and takes effect at the next start.
    if (nic_setting() < 0 && host_backend().adapter_choice_applies) {
        capture_stop();
        capture_select_adapter(new_choice);
        capture_open();
    }
    set_nic_setting(new_choice);
}
