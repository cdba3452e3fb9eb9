// The network services of the application. See network_services.h.
#include "application/network_services.h"

#include "application/email.h"
#include "application/time_client.h"
#include "application/web_interface.h"
#include "chip/ethernet.h"
#include "kernel/timers.h"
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

void event(uint8_t source, uint8_t code) {
    if (source == TIMER_EVENT && code == APP_EVENT_TIME_SECOND) {  // one second of the time of day
        if (time_received()) {
            time_of_day_second();
            task_timer_start('a', TIME_SECOND_TICKS, APP_EVENT_TIME_SECOND);
        }
    }
    // The DHCP client's interrupt events need nothing: it goes on by itself when no server
    // answers, and an ended lease takes its address along.
}

}  // namespace

void app_follow_ftp_flag(uint8_t flags) {
    if ((flags & APP_FLAG_FTP) != 0) ftp_start(FTP_CONTROL_IDLE_SECONDS, flags & APP_FLAG_FTP_OPTION);
    else ftp_stop();
}

const AppServices network_services = {start, time_client_start, event, email_request, live_changed};
