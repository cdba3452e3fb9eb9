// The host backends behind one record: what carries the simulated Ethernet controller's frames
// to a host network (the packet-capture bridge, a TAP interface, a test's socket pair, ...). Each
// backend fills one HostBackendInfo with its operations, in its own file (as QEMU's network
// back ends fill a NetClientInfo); a run chooses one row once, before SIM_START, and the rest of
// the front end reaches the backend only through host_backend(). A backend whose read thread
// also runs timers and descriptors of its own (a user-mode network stack) starts its host link
// with a HostLink::Source (host_link.h): the read thread's wait asks it for its descriptors and
// its timeout each time round.
//
//   command line (--interface NAME, --tap NAME, --user-net [--forward RULE]..., --no-network)
//     -> host_backend_for_option: a row, host_backend_for_setting: the row of a setting
//   main: attach (before anything starts) -> FrontEndLoop::start: host_backend_use, begin
//   Ethernet driver -> host adapter opener -> open          firmware -> send_frame_to_host -> send
//   playback start -> stop; playback end -> resume          end of the run -> close
//
// Threads: every operation but send runs on the front end's thread (open also inside a tick, under
// the simulation lock; stop must then not need that lock); send runs under the simulation lock on
// the front end's thread or on the read thread (a reply inside a delivered frame).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HostBackendInfo;

// What the command line asks of the host side.
struct HostChoice {
    HostChoice() = default;
    // The default backend on the host interface `attach_name` (a capture adapter's name).
    HostChoice(std::string attach_name) : name(std::move(attach_name)) {}  // NOLINT: a name is a choice
    HostChoice(const HostBackendInfo* row, std::string attach_name) : backend(row), name(std::move(attach_name)) {}

    const HostBackendInfo* backend = nullptr;  // null: the default row (the capture bridge)
    std::string name;   // what to attach to (the option's value); empty: the backend's own default
    bool none = false;  // --no-network: the default backend with nothing attached for this run
    // The row's settings in the order given ({"--forward", "tcp:8080:80"}); each option is one of
    // the row's setting_options.
    std::vector<std::pair<std::string, std::string>> settings;
};

struct HostBackendInfo {
    const char* name;        // in messages: "kestrel: NAME: error"
    const char* option;      // the option choosing it, "--tap"; null: no option (a test's backend)
    // What the option's value is, for "--tap needs a TAP interface name"; null: the option takes
    // no value (--user-net), and the choice's name stays empty.
    const char* value_text;
    // Before anything starts: takes hold of (or checks) what the choice names (its name and
    // settings). False with a message for the user in error; warning: a note that does not stop
    // the run (may stay empty).
    bool (*attach)(const HostChoice& choice, std::string& error, std::string& warning);
    // After SIM_START, with the adapter setting of NIC.ini (-1: none): picks what this run reads.
    // True when the run was told where to attach for itself only, so NIC.ini stays as it is.
    bool (*begin)(const HostChoice& choice, int nic_setting);
    void (*open)();    // starts reading (the Ethernet driver's opener; nothing when it reads already)
    void (*stop)();    // stops reading (a playback starts)
    void (*resume)();  // reads again (a playback ended)
    void (*close)();   // the end of the run: stops reading and lets go of the host side
    // Sends one frame; 1 when the host side took it, else 0 (none attached, a failed write).
    int (*send)(const uint8_t* frame, uint16_t length);
    bool (*reading)();
    // Where the device is attached, for the user ("the TAP interface tap0"); empty: nowhere.
    std::string (*attached_to)();
    // The text of the last failure (to open, or the read error that stopped the reading).
    std::string (*last_error)();
    // The message ending a run whose start's attachment could not be opened; null: the backend's
    // attach step catches those (frontend/run/network_note.h).
    std::string (*open_failure)(const std::string& error);
    // True when the adapter dialog's choice carries this run (the capture bridge); otherwise a
    // choice is only stored in NIC.ini for a later start.
    bool adapter_choice_applies;
    // The options that set something of this backend, each with a value, repeatable and only
    // with the row's own option ("--forward"); a null-ended list, or null for none.
    const char* const* setting_options;
};

// The rows the command line chooses from, by option; the first is the default backend.
extern const HostBackendInfo CAPTURE_HOST_BACKEND;
extern const HostBackendInfo TAP_HOST_BACKEND;
extern const HostBackendInfo USER_NET_HOST_BACKEND;
// The row of a backend option ("--tap"), or null.
const HostBackendInfo* host_backend_for_option(const std::string& option);
// The row one of whose setting_options is `option` ("--forward"), or null.
const HostBackendInfo* host_backend_for_setting(const std::string& option);
// Every row with an option, in the table's order (for the command line's checks); count rows.
const HostBackendInfo* const* host_backend_rows(int& count);

// The row of a choice (its own, or the default).
const HostBackendInfo& host_backend_of(const HostChoice& choice);
// The backend of this run: chosen once by FrontEndLoop::start (the default until then).
void host_backend_use(const HostBackendInfo& backend);
const HostBackendInfo& host_backend();
