// The network services of the application. See network_services.h.
#include "application/network_services.h"

#include <cstdio>

#include "application/console.h"
#include "application/email.h"
#include "application/time_client.h"
#include "application/web_interface.h"
#include "chip/ethernet.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "tcpip/network_parameters.h"
#include "netconfig/dhcp.h"
#include "protocols/ftp_server.h"
#include "protocols/netbios.h"

namespace {

// The NetBIOS responder answers to the live device name from the first run on.
void live_changed(const uint8_t* live_app) {
    netbios_start(reinterpret_cast<const char*>(live_app + app_field::device_name));
}

void start(const uint8_t* work_app, const uint8_t* live_app) {
    // 5. DHCP when the working copy asks for it, for a new address.
    if ((work_app[app_field::app_flags] & APP_FLAG_DHCP) != 0) dhcp_start('a' | DHCP_KEEP_NO_ADDRESS);
    // 6. The HTTP server, started or stopped from the working flags.
    web_start();
    // 7. The FTP server, with a 60 s control idle time-out, or stopped.
    app_follow_ftp_flag(work_app[app_field::app_flags]);
    // 8. The network is configured: tell the Ethernet controller that the link is up.
    eth_link_up();
    // 9. The NetBIOS name responder, with the live device name.
    live_changed(live_app);
}

void log_dhcp_event(uint8_t code) {
    char line[DEBUG_LINE_MAX];
    const uint8_t* ip = network_parameters.ip_address;
    switch (code) {
    case DHCP_EVENT_BOUND: {
        const DhcpLease lease = dhcp_lease();
        if (lease.lease_seconds == DHCP_FOREVER)
            std::snprintf(line, sizeof(line), "DHCP: bound %u.%u.%u.%u, lease infinite", ip[0], ip[1], ip[2], ip[3]);
        else
            std::snprintf(line, sizeof(line), "DHCP: bound %u.%u.%u.%u, lease %lu s", ip[0], ip[1], ip[2], ip[3],
                          static_cast<unsigned long>(lease.lease_seconds));
        debug_line(line);
        break;
    }
    case DHCP_EVENT_LEASE_LOST: debug_line("DHCP: lease lost"); break;
    case DHCP_EVENT_ADDRESS_IN_USE: debug_line("DHCP: offered address in use, declined"); break;
    case DHCP_EVENT_NO_ANSWER: debug_line("DHCP: no answer from a server"); break;
    default: break;
    }
}

const char* dhcp_state_name(uint8_t state) {
    switch (state) {
    case DHCP_OFF: return "off";
    case DHCP_INIT_REBOOT: return "init-reboot";
    case DHCP_INIT: return "init";
    case DHCP_REBOOTING: return "rebooting";
    case DHCP_SELECTING: return "selecting";
    case DHCP_REQUESTING: return "requesting";
    case DHCP_BOUND: return "bound";
    case DHCP_RENEWING: return "renewing";
    case DHCP_REBINDING: return "rebinding";
    default: return "unknown";
    }
}

void write_address(ConsoleLineWriter write, const char* name, const uint8_t* a) {
    char line[CONSOLE_ANSWER_MAX];
    std::snprintf(line, sizeof(line), "%s %u.%u.%u.%u", name, a[0], a[1], a[2], a[3]);
    write(line);
}

void console_status(ConsoleLineWriter write) {
    write_address(write, "address", network_parameters.ip_address);
    const DhcpLease lease = dhcp_lease();
    char line[CONSOLE_ANSWER_MAX];
    if (lease.lease_seconds != 0 && lease.lease_left != DHCP_FOREVER)
        std::snprintf(line, sizeof(line), "DHCP %s, lease ends in %lu s", dhcp_state_name(lease.state),
                      static_cast<unsigned long>(lease.lease_left));
    else
        std::snprintf(line, sizeof(line), "DHCP %s", dhcp_state_name(lease.state));
    write(line);
}

void console_ip(ConsoleLineWriter write) {
    const NetworkParameters& p = network_parameters;
    write_address(write, "address", p.ip_address);
    write_address(write, "mask", p.subnet_mask);
    write_address(write, "gateway", p.default_gateway);
    write_address(write, "dns", p.dns_server);
    const uint8_t* m = p.mac_address;
    char line[CONSOLE_ANSWER_MAX];
    std::snprintf(line, sizeof(line), "mac %02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    write(line);
}

void event(uint8_t source, uint8_t code) {
    if (source == TIMER_EVENT && code == APP_EVENT_TIME_SECOND) {  // one second of the time of day
        if (time_received()) {
            time_of_day_second();
            task_timer_start('a', TIME_SECOND_TICKS, APP_EVENT_TIME_SECOND);
        }
    }
    // The DHCP client's interrupt events need nothing but a line in the log: it goes on by
    // itself when no server answers, and an ended lease takes its address along.
    if (source == INTERRUPT_EVENT) log_dhcp_event(code);
}

}  // namespace

void app_follow_ftp_flag(uint8_t flags) {
    if ((flags & APP_FLAG_FTP) != 0) ftp_start(FTP_CONTROL_IDLE_SECONDS, flags & APP_FLAG_FTP_OPTION);
    else ftp_stop();
}

const AppServices network_services = {start, time_client_start, event, email_request, live_changed};

const ConsoleNetwork network_console = {console_status, console_ip};
