// Address defence (contract in address_conflict.h).
#include "netconfig/address_conflict.h"

#include <cstdio>

#include "chip/report.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "netconfig/dhcp.h"
#include "tcpip/arp.h"
#include "tcpip/network_parameters.h"
#include "chip/device_context.h"

namespace {

struct DefenceRecord {
    bool defended;        // an announcement has gone out for a conflict ...
    uint32_t defended_at; // ... at this tick count
};
const DeviceRecord<DefenceRecord> defence_record;
#define defence (*defence_record)

// One line of the debug output: the address, the other host's MAC and what was done.
void debug_line(const uint8_t* ip, const uint8_t* mac, const char* outcome) {
    char line[120];
    const int length = std::snprintf(line, sizeof line,
                                     "Address conflict: %u.%u.%u.%u is used by %02x-%02x-%02x-%02x-%02x-%02x: %s\r\n",
                                     ip[0], ip[1], ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], outcome);
    if (length > 0)
        drv_write(DEBUG_HANDLE, line, static_cast<uint16_t>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1));
}

}  // namespace

void address_conflict(const uint8_t sender_mac[6]) {
    const bool dhcp_on = dhcp_state() != DHCP_OFF;
    if (dhcp_on && !dhcp_lease_held()) return;  // DHCP's probe of the address answers for itself

    uint8_t address[4];
    for (int i = 0; i < 4; ++i) address[i] = network_parameters.ip_address[i];
    const uint32_t now = tick_count();
    if (!defence.defended || now - defence.defended_at >= ADDRESS_DEFEND_INTERVAL) {
        // The first conflict for a while: defend the address once and keep it.
        defence.defended = true;
        defence.defended_at = now;
        arp_announce();
        debug_line(address, sender_mac, "defended");
        return;
    }
    // The other host goes on within the interval: the address is theirs.
    defence.defended = false;
    if (dhcp_on) {
        dhcp_give_up_address();
        debug_line(address, sender_mac, "given up, lease released, discovering again");
        return;
    }
    static constexpr uint8_t no_address[4] = {0, 0, 0, 0};
    network_set_addresses(no_address, nullptr, nullptr, nullptr);
    network_show_address_conflict();
    signal_address_change();
    debug_line(address, sender_mac, "given up, static address no longer used");
}
