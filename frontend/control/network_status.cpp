// The network status as text tables (contract in network_status.h).
#include "frontend/control/network_status.h"

#include <cstdio>
#include <mutex>

#include "frontend/control/control_methods.h"
#include "kernel/sim_entry.h"

namespace {

std::string text_of(const Json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// One row of columns, each left-aligned in its width.
template <std::size_t N>
void row(std::string& out, const int (&widths)[N], const std::string (&cells)[N]) {
    out += "  ";
    for (std::size_t i = 0; i < N; ++i) {
        std::string cell = cells[i];
        if (i + 1 < N && cell.size() < static_cast<std::size_t>(widths[i])) cell.resize(static_cast<std::size_t>(widths[i]), ' ');
        out += cell;
        if (i + 1 < N) out += ' ';
    }
    out += '\n';
}

void dhcp_lines(std::string& out, const Json& status) {
    if (!status.contains("dhcp")) {
        out += "DHCP: no network on this board\n";
        return;
    }
    const Json& dhcp = status["dhcp"];
    out += "DHCP " + text_of(dhcp["state"]) + "   address " + text_of(dhcp["address"]) + "   server " +
           text_of(dhcp["server"]) + "\n";
    out += "  lease " + text_of(dhcp["lease"]) + " s   T1 in " + text_of(dhcp["t1_left"]) + " s   T2 in " +
           text_of(dhcp["t2_left"]) + " s   ends in " + text_of(dhcp["lease_left"]) + " s\n";
}

void arp_lines(std::string& out, const Json& arp) {
    out += "\nARP table\n";
    static constexpr int widths[] = {2, 15, 17, 10, 7, 4};
    row(out, widths, {"#", "IP address", "MAC address", "state", "kind", "life"});
    for (const Json& e : arp)
        row(out, widths, {text_of(e["entry"]), text_of(e["ip"]), text_of(e["mac"]), text_of(e["state"]),
                          text_of(e["kind"]), text_of(e["lifetime"])});
}

void socket_lines(std::string& out, const Json& sockets) {
    out += "\nTCP sockets\n";
    static constexpr int tcp_widths[] = {2, 12, 5, 21, 10, 10, 10, 5, 3, 5};
    row(out, tcp_widths, {"#", "state", "local", "remote", "snd.nxt", "snd.una", "rcv.nxt", "wnd", "rtx", "timer"});
    for (const Json& s : sockets["tcp"])
        row(out, tcp_widths, {text_of(s["socket"]), text_of(s["state"]), text_of(s["local_port"]),
                              text_of(s["remote_address"]) + ":" + text_of(s["remote_port"]), text_of(s["send_next"]),
                              text_of(s["send_unacked"]), text_of(s["receive_next"]), text_of(s["peer_window"]),
                              text_of(s["retries"]), text_of(s["state_timer"])});
    out += "\nUDP sockets\n";
    static constexpr int udp_widths[] = {2, 10, 5};
    row(out, udp_widths, {"#", "state", "local"});
    for (const Json& s : sockets["udp"])
        row(out, udp_widths, {text_of(s["socket"]), text_of(s["state"]), text_of(s["local_port"])});
}

void counter_lines(std::string& out, const Json& counters) {
    out += "\nCounters\n";
    int column = 0;
    for (const auto& [name, value] : counters.items()) {
        char cell[40];
        std::snprintf(cell, sizeof cell, "%-18s%8s", name.c_str(), text_of(value).c_str());
        out += column == 0 ? "  " : "   ";
        out += cell;
        if (++column == 3) {
            out += '\n';
            column = 0;
        }
    }
    if (column != 0) out += '\n';
}

}  // namespace

bool NetworkStatusModel::refresh(const DisplayState& display, uint64_t ticks) {
    // ticks goes into the status record only (not shown)
    FrontView view;
    view.ticks = ticks;
    view.display = display;
    DeviceSnapshot snapshot;
    {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        take_device_snapshot(snapshot);
    }
    // An idle device's state stays the same from tick to tick: nothing to build then.
    snapshot.kernel_ticks = 0;
    if (shown_ && snapshot == last_ && last_address_ == display.address_text) return false;
    shown_ = true;
    last_ = snapshot;
    last_address_ = display.address_text;
    const Json status = status_json(snapshot, view);
    // The tick count is left out: an idle device's text stays the same, so the view repaints
    // only when the stack's state changes.
    std::string text = text_of(status["address_text"]) + "\n\n";
    dhcp_lines(text, status);
    if (snapshot.has_network) {
        arp_lines(text, arp_json(snapshot));
        socket_lines(text, sockets_json(snapshot));
        counter_lines(text, counters_json(snapshot));
    }
    if (text == text_) return false;
    text_ = std::move(text);
    return true;
}
