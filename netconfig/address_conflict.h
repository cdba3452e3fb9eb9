// Address defence: what the device does when another host uses its address after the address
// has been taken (ARP reports it: register_arp_conflict_handler in tcpip/arp.h). One
// conflicting packet is answered by one ARP announcement and the address is kept; a second
// within 10 s of that defence means the other host holds on, and the address is given up:
//   - with a DHCP lease, the lease is released and a new discovery starts (dhcp_give_up_address);
//   - with a static address, the stack goes to 0.0.0.0 until the next start or new settings.
// Either way the address text says " (Address conflict)" and the debug output (DEBUG_HANDLE)
// gets a line. At most one defence per 10 s: a conflict more than 10 s after the last defence
// is defended again. While DHCP runs without a lease (its probe of an offered address, which
// settles conflicts itself) nothing is done.
//
// address_conflict is the handler firmware/ registers with ARP: it runs in the Eth task on the
// received frame; sender_mac is valid during the call only. The record is the device's; the
// tasks are cooperative, so it takes no lock.
#pragma once

#include <cstdint>

inline constexpr uint32_t ADDRESS_DEFEND_INTERVAL = 200;  // ticks (10 s)

void address_conflict(const uint8_t sender_mac[6]);
