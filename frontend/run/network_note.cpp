/*
 * Builds the texts a user sees about the device's network from the host backend's state, the
 * device's MAC address and its address text. Most functions return strings and print nothing; an
 * empty string means there is nothing to say. Being on a network is judged by whether the
 * backend's attached_to() text is empty. NetworkOpenWatch keeps that text from its construction
 * and compares it at each check(), so it is made once the attachment is settled and then polled.
 */
#include "frontend/run/network_note.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "boards/board.h"
#include "chip/host_file.h"
#include "firmware/device_snapshot.h"
#include "kernel/sim_entry.h"
#include "frontend/host/host_backend.h"

namespace {

// The dotted address after "IP " at the start of the address text; empty when there is none.
std::string device_address(const std::string& address_text) {
    // With position 0, rfind can match only at the start, so this is a plain prefix test.
    if (address_text.rfind("IP ", 0) != 0) return {};
    const std::size_t end = address_text.find(' ', 3);
    std::string address = address_text.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    in_addr parsed{};
    // Only the verdict counts, parsed is not used: text that is no full dotted address gives an
    // empty result.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return {};
    return address;
}

}  // namespace

bool network_attached() { return !host_backend().attached_to().empty(); }

std::string no_network_message() {
    return "The device is on no network: this run has no adapter and no TAP.\n"
           "  scripts/run.sh             puts it on a host-only network (http://192.168.0.3/)\n"
           "  --tap NAME                 attaches it to the TAP interface NAME\n"
           "  --interface NAME           attaches it to the host adapter NAME (a real LAN)\n"
           "  the window's LAN menu      chooses an adapter for this and later runs\n";
}

std::string mac_warning(const uint8_t mac[6]) {
    const bool zero = (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
    // The lowest bit of the first byte marks a group address: 01 and ff have it, 02 does not.
    const bool group = (mac[0] & 0x01) != 0;
    if (!zero && !group) return {};
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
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
        // Held only while the address is read. The mutex is not recursive, so the caller must not
        // hold it already.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        start_mac_address(mac);
    }
    return mac_warning(mac);
}

std::string network_status_text(const std::string& address_text) {
    if (!board::kHasEthernet) return {};
    if (!network_attached()) return "No network: scripts/run.sh, --tap NAME, --interface NAME or the LAN menu";
    const std::string address = device_address(address_text);
    if (address.empty() || address == "0.0.0.0") return "Waiting for the device's address";
    return "http://" + address + "/   ping " + address + "   curl -u ADMIN ftp://" + address + "/";
}

// Without an open_failure function the attachment stays empty, and check() returns before it would
// call that function.
NetworkOpenWatch::NetworkOpenWatch()
    : start_attachment_(host_backend().open_failure != nullptr ? host_backend().attached_to() : std::string()) {}

std::string NetworkOpenWatch::check() {
    const HostBackendInfo& backend = host_backend();
    if (reported_ || start_attachment_.empty() || backend.attached_to() != start_attachment_) return {};
    if (backend.reading()) {
        // Remembered so that a later stop is not taken for a failed open.
        was_open_ = true;
        return {};
    }
    if (was_open_) return {};
    const std::string error = backend.last_error();
    if (error.empty()) return {};  // not opened yet (the driver opens it as it starts, or a playback runs)
    reported_ = true;
    return backend.open_failure(error);
}
