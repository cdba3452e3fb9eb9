// The DHCP client's state and what the address text shows of it (contract in dhcp.h).
#include "netconfig/dhcp.h"

#include "chip/report.h"
#include "tcpip/network_parameters.h"
#include "chip/device_context.h"

namespace {
struct DhcpRecordRecord {
    uint8_t state = DHCP_OFF;
};
const DeviceRecord<DhcpRecordRecord> dhcp_record_record;
#define dhcp_record (*dhcp_record_record)
}  // namespace

uint8_t dhcp_state() { return dhcp_record.state; }

void dhcp_set_state(uint8_t state) {
    dhcp_record.state = state;
    network_set_address_suffix(dhcp_suffix(state));
    signal_address_change();
}

void dhcp_show_address() {
    network_address_changed();
    signal_address_change();
}

const char* dhcp_suffix(uint8_t state) {
    switch (state) {
    case DHCP_INIT_REBOOT:
    case DHCP_INIT:
    case DHCP_REBOOTING:
    case DHCP_SELECTING:
    case DHCP_REQUESTING:
        return " (Resolving)";
    case DHCP_BOUND:
        return " (Resolved)";
    case DHCP_RENEWING:
    case DHCP_REBINDING:
        return " (Rebinding)";
    default:  // DHCP_OFF and anything unknown
        return "";
    }
}
