#include "frontend/run/network_note.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "boards/board.h"
#include "chip/host_file.h"
#include "firmware/device_snapshot.h"
#include "kernel/sim_entry.h"
#include "frontend/host/capture_bridge.h"
#include "frontend/host/tap_backend.h"

namespace {

// The dotted address after "IP " at the start of the address text; empty when there is none.
std::string device_address(const std::string& address_text) {
    if (address_text.rfind("IP ", 0) != 0) return {};
    const std::size_t end = address_text.find(' ', 3);
    std::string address = address_text.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return {};
    return address;
}

}  // namespace

bool network_attached(HostBackend backend) {
    if (backend == HostBackend::tap) return tap_attached();
    return capture_chosen_adapter() >= 0;
}

std::string no_network_message() {
    return "The device is on no network: this run has no adapter and no TAP.\n"
           "  scripts/run.sh             puts it on a host-only network (http://192.168.0.3/)\n"
           "  --tap NAME                 attaches it to the TAP interface NAME\n"
           "  --interface NAME           attaches it to the host adapter NAME (a real LAN)\n"
           "  the window's LAN menu      chooses an adapter for this and later runs\n";
}

std::string mac_warning(const uint8_t mac[6]) {
    const bool zero = (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
    const bool group = (mac[0] & 0x01) != 0;
    if (!zero && !group) return {};
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return std::string("Warning: the device's MAC address is ") + text +
           (zero ? " (none set: copies of the default image all have it)" : " (a group address, not a station's)") +
           ",\n  which a Linux bridge drops: the device stays unreachable on this network. Give each unit\n"
           "  an address of its own with: kestrel_flash " +
           FLASH_HOST_FILE + " set-network --mac random\n";
}

std::string start_mac_warning() {
    uint8_t mac[6];
    {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        start_mac_address(mac);
    }
    return mac_warning(mac);
}

std::string network_status_text(HostBackend backend, const std::string& address_text) {
    if (!board::kHasEthernet) return {};
    if (!network_attached(backend)) return "No network: scripts/run.sh, --tap NAME, --interface NAME or the LAN menu";
    const std::string address = device_address(address_text);
    if (address.empty() || address == "0.0.0.0") return "Waiting for the device's address";
    return "http://" + address + "/   ping " + address + "   curl -u ADMIN ftp://" + address + "/";
}

NetworkOpenWatch::NetworkOpenWatch(HostBackend backend)
    : start_adapter_(backend == HostBackend::capture ? capture_chosen_adapter() : -1) {}

std::string NetworkOpenWatch::check() {
    if (reported_ || start_adapter_ < 0 || capture_chosen_adapter() != start_adapter_) return {};
    if (capture_is_open()) {
        was_open_ = true;
        return {};
    }
    if (was_open_) return {};
    const std::string error = capture_last_error();
    if (error.empty()) return {};  // not opened yet (the driver opens it as it starts, or a playback runs)
    reported_ = true;
    std::string message = "cannot open the network adapter '" + capture_adapter_name() + "': " + error;
    if (error.find("ermission") != std::string::npos || error.find("not permitted") != std::string::npos)
        message += "\n(capturing needs root or the capabilities: sudo setcap cap_net_raw,cap_net_admin=eip PROGRAM;\n"
                   "--tap NAME or --no-network run without them, whatever NIC.ini names)";
    return message;
}
