// DHCP client: obtains the device's address, subnet mask, default gateway and DNS server from a
// DHCP server, probes the offered address with ARP before using it, and keeps the lease by
// renewing (unicast to the server) from T1 and rebinding (broadcast) from T2 until the lease's
// end, where the address goes. What it learns goes straight into network_parameters; the
// outcome reaches the notified task as interrupt events. It never gives up: without a server
// it goes on discovering, the interval doubling from 4 s up to 64 s (each jittered). After a NAK
// the next discovery waits 10 to 14 s, whatever else comes meanwhile.
//
// Who calls what, and from which task:
//   - the application task calls dhcp_start when its settings ask for DHCP;
//   - dhcp_task (task 'D') runs the state machine for its timer events and for the ARP task's
//     messages (the probe's outcome, the server's address resolved for a held unicast);
//   - the UDP callback of the client's socket runs in the Eth task on a received datagram (in the
//     driver's receive buffer, valid only during the call) and drives the same state machine;
//   - every change of the state or the address is handed down to the front-end report as the
//     address text (dhcp_set_state, dhcp_show_address; built into every board, DHCP_OFF on a
//     board without the network tasks).
// The tasks are cooperative, so the client's record and network_parameters take no lock.
#pragma once

#include <cstdint>

inline constexpr uint8_t DHCP_OFF = 0;
inline constexpr uint8_t DHCP_INIT_REBOOT = 1;
inline constexpr uint8_t DHCP_INIT = 2;
inline constexpr uint8_t DHCP_REBOOTING = 4;
inline constexpr uint8_t DHCP_SELECTING = 8;
inline constexpr uint8_t DHCP_REQUESTING = 16;
inline constexpr uint8_t DHCP_BOUND = 32;
inline constexpr uint8_t DHCP_RENEWING = 64;
inline constexpr uint8_t DHCP_REBINDING = 128;

// Interrupt events sent to the task named in dhcp_start.
inline constexpr uint8_t DHCP_EVENT_ADDRESS_CONFLICT = 0xDA; // another host uses the leased address:
                                                            // released, address 0.0.0.0, discovering anew
inline constexpr uint8_t DHCP_EVENT_NO_ANSWER = 0xDB;       // no server answered a whole back-off round (the
                                                            // client goes on: discovering, or anew)
inline constexpr uint8_t DHCP_EVENT_LEASE_LOST = 0xDC;      // renewal and rebinding failed; address 0.0.0.0
inline constexpr uint8_t DHCP_EVENT_ADDRESS_IN_USE = 0xDD;  // another host answered the probe; declined
inline constexpr uint8_t DHCP_EVENT_BOUND = 0xDE;           // the address is taken and in use

inline constexpr char DHCP_TASK_LETTER = 'D';
inline constexpr uint8_t DHCP_KEEP_NO_ADDRESS = 0x80;  // dhcp_start: do not request the current address again
inline constexpr int8_t DHCP_ERR_NO_SOCKET = -2;

// The state as the front end shows it.
uint8_t dhcp_state();
// The one way the client's state changes: stores it and shows it, i.e. gives the address text
// the state's suffix (" (Resolving)", " (Resolved)", " (Rebinding)"; none for DHCP_OFF and
// unknown values), hands the text down to the report and signals the address change, so that
// the front end gets the new text at the end of the tick.
void dhcp_set_state(uint8_t state);
// Shows the address in use: hands the address text down to the report and signals the change.
// The client calls it whenever it has changed the address in network_parameters.
void dhcp_show_address();
// The address-text suffix of a state.
const char* dhcp_suffix(uint8_t state);

// The client itself: built only for the boards with Ethernet.
struct TaskDescriptor;

// task_and_flags: the letter of the task to notify (low 7 bits); DHCP_KEEP_NO_ADDRESS set means
// that a discovery starts even when the device has an address (otherwise that address is asked
// for again first). 0, or DHCP_ERR_NO_SOCKET when no UDP socket could be obtained.
int8_t dhcp_start(uint8_t task_and_flags);
// Stops the client in any state: DHCP_OFF, and the address held last (0.0.0.0 when none was ever
// held, or when its lease has ended) becomes the device's address.
void dhcp_stop();

inline constexpr uint32_t DHCP_FOREVER = 0xFFFFFFFF;  // a lease or a mark that never comes

// What the client holds, for readers beside the address text (pages, a control connection).
struct DhcpLease {
    uint8_t state;          // as dhcp_state()
    uint8_t address[4];     // the leased address in use; 0.0.0.0 unless bound, renewing or rebinding
    uint8_t server[4];      // the server identifier of the server in use (the last one named)
    uint32_t lease_seconds; // the lease as taken (at least 60 s), DHCP_FOREVER; 0 without a lease
    // Seconds from now to T1, T2 and the lease's end (0 once passed or without a lease,
    // DHCP_FOREVER for never).
    uint32_t t1_left;
    uint32_t t2_left;
    uint32_t lease_left;
};
DhcpLease dhcp_lease();
// True while a lease is held (bound, renewing, rebinding): the address in use is the lease's.
bool dhcp_lease_held();
// Another host goes on using the leased address: the lease is given back (DHCPRELEASE with a
// transaction ID of its own, to the server when its MAC is known, else broadcast, so that it
// never waits for ARP), the address becomes 0.0.0.0 and a new discovery starts after the
// usual wait (220 ticks, jittered), as after a decline; the address text shows the conflict
// until then, and the notified task gets DHCP_EVENT_ADDRESS_CONFLICT. Nothing unless a lease
// is held. Runs in the task that saw the conflict (the Eth task).
void dhcp_give_up_address();
void dhcp_task(TaskDescriptor& self);
