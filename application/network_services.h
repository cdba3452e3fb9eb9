// The network services of the application: what the application task starts on a board with
// Ethernet, as steps 5-9 of its first run (DHCP when the settings ask for it, the HTTP server,
// the FTP server, the link-up notice, the NetBIOS responder), the time client once the settings
// are in force, the time of day's seconds, the DHCP client's "no answer", the test e-mail, and
// the responder's name whenever the live settings change.
// The wiring of the network boards registers network_services with app_register_services at
// start-up; the boards without Ethernet build neither this module nor the services.
#pragma once

#include "application/app_task.h"
#include "application/console.h"

extern const AppServices network_services;
// The console's network lines (status: address and DHCP state; ip: the addresses and the MAC),
// registered by the same wiring with console_register_network. The DHCP client's events also
// reach the device's log from here, one line each.
extern const ConsoleNetwork network_console;
