// ARP: maps IPv4 addresses of the local subnet to Ethernet addresses.
//
// Who calls what, and from which task:
//   - arp_task ('A') owns the cache's timing: the aging pass (timer event 1, every 60 s) and the
//     retry pass (timer event 2, every 0.5 s while a resolution runs). The task has one timer;
//     starting the retry timer replaces the aging timer and the reverse.
//   - arp_receive and arp_learn run in the Eth task, on a received frame in the driver's buffer.
//     Addresses are learned and changed only from ARP packets: an IP datagram's source MAC is
//     whatever its sender wrote, so IP reception only refreshes (arp_refresh) an entry whose MAC
//     it matches, as Linux confirms a neighbour.
//   - arp_resolve runs in whatever task sends an IP datagram (ip_send). When it starts a
//     resolution, the owner task later gets a message {owner, 'A', 2 bytes: event, reference}
//     with ARP_RESOLVED or ARP_RESOLUTION_FAILED (not when the owner is 0, when learning confirms
//     the entry first, or when the cache is flushed meanwhile).
//   - arp_flush and arp_get_entry serve the web interface (and DHCP).
//   - A packet (request or reply) whose sender IP is the own address (not 0.0.0.0) and whose
//     sender MAC is another host's is a conflict: the handler registered with
//     register_arp_conflict_handler gets it, in the Eth task, after the packet has been handled
//     as before. firmware/ registers the address defence (netconfig) at start-up; without a
//     handler conflicts change nothing. arp_announce is that defence's gratuitous ARP.
// All callers run cooperatively, so the table takes no lock and each operation completes before
// another task runs. The table comes from the heap on first use and lives until the end; entry 0
// is the fixed broadcast entry, entries 1..7 are the cache.
#pragma once

#include <cstdint>

#include "drivers/ethernet_driver.h"
#include "kernel/queues.h"

// One cache entry. An entry in use has exactly one kind bit; mac is valid while ARP_RESOLVED is
// set (FF:FF:FF:FF:FF:FF while resolving). The bits of flags live in the record's scope, because
// the name ARP_RESOLVED also names the event sent to owner tasks (below).
struct ArpEntry {
    static constexpr uint8_t ARP_KIND_GATEWAY = 0x01;  // refreshed instead of dropped
    static constexpr uint8_t ARP_KIND_DYNAMIC = 0x02;  // any other entry
    static constexpr uint8_t ARP_RESOLVING = 0x40;     // requests outstanding
    static constexpr uint8_t ARP_RESOLVED = 0x80;      // mac valid

    uint8_t flags;       // 0: free; kind and state bits above
    uint8_t owner_task;  // task told when a resolution it started ends; 0: nobody
    uint8_t reference;   // handed back in that message (the sender's socket number)
    uint8_t retries;     // requests still allowed
    uint8_t lifetime;    // remaining life in aging periods
    uint8_t mac[6];
    uint8_t ip[4];       // network order
};

inline constexpr uint8_t ARP_TABLE_SIZE = 8;  // entry 0 fixed, 1..7 cache
inline constexpr uint16_t ARP_AGING_PERIOD = 1200;  // ticks (60 s)
inline constexpr uint16_t ARP_RETRY_PERIOD = 10;    // ticks (0.5 s)
inline constexpr uint8_t ARP_LIFETIME = 20;         // aging periods
inline constexpr uint8_t ARP_RETRIES = 4;
inline constexpr uint8_t ARP_RESOLVING_LIFETIME = 2;

// Timer events of the ARP task.
inline constexpr uint8_t ARP_EVENT_AGING = 1;
inline constexpr uint8_t ARP_EVENT_RETRY = 2;
// Events sent to owner tasks (content byte 0; byte 1 is the reference).
inline constexpr uint8_t ARP_RESOLUTION_FAILED = 3;
inline constexpr uint8_t ARP_RESOLVED = 4;
inline constexpr char ARP_TASK_LETTER = 'A';
inline constexpr uint16_t ARP_FRAME_SIZE = 42;  // as sent; the driver pads it to 60

// True when an entry that the owner task took from its queue (next_event) is an ARP outcome
// {event, reference} from the ARP task; false for any other message and for timer and
// interrupt events, which carry no content.
bool arp_outcome_of(const TaskEvent& message, uint8_t& event, uint8_t& reference);

// 1 when the frame was an ARP request or reply and has been handled, else 0 (the frame is then
// offered to IP). Frames shorter than the 42 bytes an ARP packet ends at are not handled.
int arp_receive(const ReceivedFrame& frame);
// The resolved MAC address (6 bytes, valid until the cache changes) of ip, or of the gateway when
// ip is off the subnet; null when not resolved yet or unreachable (see the contract above).
const uint8_t* arp_resolve(const uint8_t ip[4], uint8_t owner_task, uint8_t reference);
// Called by ARP reception (and by tests that fill the cache): the entry of ip takes mac, or a
// new entry is made for an address of the subnet.
void arp_learn(const uint8_t ip[4], const uint8_t mac[6]);
// Called by IP reception for the source of an accepted datagram: a resolved entry of ip whose
// MAC is this mac gets its full life and retries again; nothing else changes (no entry is made
// and no MAC replaced, whatever the datagram claims).
void arp_refresh(const uint8_t ip[4], const uint8_t mac[6]);
void arp_flush();
// The ip (which != 0) or mac (which == 0) of the n-th resolved entry among 1..7 (n from 1), or
// an all-zero value when there is none.
const uint8_t* arp_get_entry(uint8_t n, uint8_t which);
bool is_local_subnet(const uint8_t ip[4]);
// The resolved MAC of the next hop towards ip (ip itself on the subnet, else the gateway), from
// the cache alone: null when it is not resolved; never starts a resolution.
const uint8_t* arp_cached(const uint8_t ip[4]);

// Another host's ARP packet named the own address as its sender: sender_mac (6 bytes, in the
// driver's receive buffer, valid during the call) is that host's MAC.
using ArpConflictHandler = void (*)(const uint8_t sender_mac[6]);
// Installs the handler (null: none); the composition root calls it at start-up.
void register_arp_conflict_handler(ArpConflictHandler handler);
// Broadcasts an ARP announcement of the own address: a request with the own MAC and IP as
// sender, the own IP as target and a zero target MAC. Nothing without an own address.
void arp_announce();

// The cache entry with this number (0..7), for the web interface's listing and for tests; null
// beyond the table.
const ArpEntry* arp_entry(uint8_t number);
// A copy of the entry (0..7) for the front end's view of the stack, without making the table:
// false beyond the table and before its first use.
bool arp_table_snapshot(uint8_t number, ArpEntry& out);
