// ARP: reception, the cache, resolution with retries, aging and the gateway refresh (contract in
// arp.h).
#include "tcpip/arp.h"

#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "tcpip/ethernet_header.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/network_parameters.h"
#include "tcpip/task_bodies.h"
#include "chip/device_context.h"

namespace {

constexpr uint8_t KIND_GATEWAY = ArpEntry::ARP_KIND_GATEWAY;
constexpr uint8_t KIND_DYNAMIC = ArpEntry::ARP_KIND_DYNAMIC;
constexpr uint8_t RESOLVING = ArpEntry::ARP_RESOLVING;
constexpr uint8_t RESOLVED = ArpEntry::ARP_RESOLVED;
constexpr uint8_t FIRST_CACHE_ENTRY = 1;

constexpr uint16_t OPCODE_REQUEST = 1;
constexpr uint16_t OPCODE_REPLY = 2;

// Byte offsets in an ARP frame (from the start of the Ethernet frame).
constexpr uint16_t AT_HARDWARE_TYPE = 14;
constexpr uint16_t AT_PROTOCOL_TYPE = 16;
constexpr uint16_t AT_HARDWARE_LENGTH = 18;
constexpr uint16_t AT_PROTOCOL_LENGTH = 19;
constexpr uint16_t AT_OPCODE = 20;
constexpr uint16_t AT_SENDER_MAC = 22;
constexpr uint16_t AT_SENDER_IP = 28;
constexpr uint16_t AT_TARGET_MAC = 32;
constexpr uint16_t AT_TARGET_IP = 38;
static_assert(AT_TARGET_IP + 4 == ARP_FRAME_SIZE);

constexpr uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t BROADCAST_IP[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t ZERO_ADDRESS[6] = {0, 0, 0, 0, 0, 0};

constexpr uint8_t EVENT_MESSAGE_SIZE = MESSAGE_HEADER_SIZE + 2;

struct ArpRecord {
    ArpEntry* table;  // ARP_TABLE_SIZE entries from the heap; null before first use
    bool started;     // the ARP task's first run (the aging timer) is done
    ArpConflictHandler conflict_handler;  // told of another host using the own address; may be null
};
const DeviceRecord<ArpRecord> arp_record;
#define arp (*arp_record)

bool same_ip(const uint8_t* a, const uint8_t* b) { return mem_differs(a, b, 4) == 0; }
bool is_zero_ip(const uint8_t* ip) { return same_ip(ip, ZERO_ADDRESS); }
bool is_own_ip(const uint8_t* ip) { return same_ip(ip, network_parameters.ip_address); }
bool is_gateway(const uint8_t* ip) {
    return !is_zero_ip(network_parameters.default_gateway) && same_ip(ip, network_parameters.default_gateway);
}

// The table is made on the ARP task's first run; every entry point makes it too, so that no
// order of first runs can reach a missing table.
ArpEntry* table() {
    if (arp.table == nullptr) {
        arp.table = heap_alloc_record<ArpEntry>(ARP_TABLE_SIZE);
        ArpEntry& broadcast = arp.table[0];
        broadcast.flags = RESOLVED | KIND_GATEWAY;
        mem_copy(broadcast.mac, BROADCAST_MAC, 6);
        mem_copy(broadcast.ip, BROADCAST_IP, 4);
    }
    return arp.table;
}

// The first entry in use with this address, searched from `first` on; null when none.
ArpEntry* find_entry(const uint8_t* ip, uint8_t first) {
    ArpEntry* entries = table();
    for (uint8_t i = first; i < ARP_TABLE_SIZE; ++i) {
        if (entries[i].flags != 0 && same_ip(entries[i].ip, ip)) return &entries[i];
    }
    return nullptr;
}

// The first free cache entry, else the non-gateway entry with the smallest lifetime (the first on
// equal values), with its flags set to `kind`. Null when every cache entry is a gateway's: then
// nothing is created.
ArpEntry* new_entry(uint8_t kind) {
    ArpEntry* entries = table();
    ArpEntry* chosen = nullptr;
    for (uint8_t i = FIRST_CACHE_ENTRY; i < ARP_TABLE_SIZE; ++i) {
        if (entries[i].flags == 0) {
            chosen = &entries[i];
            break;
        }
        if ((entries[i].flags & KIND_GATEWAY) == 0 && (chosen == nullptr || entries[i].lifetime < chosen->lifetime))
            chosen = &entries[i];
    }
    if (chosen != nullptr) chosen->flags = kind;
    return chosen;
}

void free_entry(ArpEntry& entry) {
    entry.flags = 0;
    entry.owner_task = 0;
}

// What the sender IP of a request for the own address says.
enum class OwnRequest : uint8_t { PROBE, ANNOUNCEMENT };

// Writes a 42-byte ARP frame and sends it. STAT_TX_ARP counts every frame built, sent or not.
void send_arp(uint16_t opcode, const uint8_t* destination_mac, const uint8_t* target_mac, const uint8_t* target_ip,
              OwnRequest own_request = OwnRequest::PROBE) {
    uint8_t frame[ARP_FRAME_SIZE];
    mem_copy(frame + FRAME_AT_DESTINATION, destination_mac, 6);
    mem_copy(frame + FRAME_AT_SOURCE, network_parameters.mac_address, 6);
    put_be16(frame + FRAME_AT_TYPE, ETHERTYPE_ARP);
    put_be16(frame + AT_HARDWARE_TYPE, 0x0001);
    put_be16(frame + AT_PROTOCOL_TYPE, ETHERTYPE_IPV4);
    frame[AT_HARDWARE_LENGTH] = 6;
    frame[AT_PROTOCOL_LENGTH] = 4;
    put_be16(frame + AT_OPCODE, opcode);
    mem_copy(frame + AT_SENDER_MAC, network_parameters.mac_address, 6);
    // A request for the own address probes whether another host holds it: it goes out with the
    // sender address 0.0.0.0, so it announces nothing before the address is known to be free
    // (hosts answer such a probe; one claiming the address itself is not answered). An
    // announcement defends the address in use: it names it as the sender's.
    const bool probe = opcode == OPCODE_REQUEST && is_own_ip(target_ip) && own_request == OwnRequest::PROBE;
    mem_copy(frame + AT_SENDER_IP, probe ? ZERO_ADDRESS : network_parameters.ip_address, 4);
    mem_copy(frame + AT_TARGET_MAC, target_mac, 6);
    mem_copy(frame + AT_TARGET_IP, target_ip, 4);
    eth_stat_count(STAT_TX_ARP);
    const uint8_t handle = ethernet_handle();
    if (handle == 0) return;  // the interface is not open: never write handle 0
    if (drv_write(handle, frame, ARP_FRAME_SIZE) != 0) drv_write(handle, nullptr, 0);
}

void send_request(const uint8_t* ip) { send_arp(OPCODE_REQUEST, BROADCAST_MAC, ZERO_ADDRESS, ip); }

void notify_owner(uint8_t owner, uint8_t event, uint8_t reference) {
    const uint8_t message[EVENT_MESSAGE_SIZE] = {0, 0, owner, static_cast<uint8_t>(ARP_TASK_LETTER), 2, event, reference};
    drv_write(TASK_MESSAGE_HANDLE, message, EVENT_MESSAGE_SIZE);
}

// The entry has been confirmed: new address, full life and retries; the kind bit stays.
void confirm(ArpEntry& entry, const uint8_t* mac) {
    mem_copy(entry.mac, mac, 6);
    entry.lifetime = ARP_LIFETIME;
    entry.retries = ARP_RETRIES;
    entry.flags = static_cast<uint8_t>((entry.flags & ~RESOLVING) | RESOLVED);
}

// Starts a resolution in a new entry of that kind; nothing when no entry can be had.
void start_resolution(const uint8_t* ip, uint8_t kind, uint8_t owner, uint8_t reference) {
    ArpEntry* entry = new_entry(kind);
    if (entry == nullptr) return;
    mem_copy(entry->ip, ip, 4);
    mem_copy(entry->mac, BROADCAST_MAC, 6);
    entry->lifetime = ARP_RESOLVING_LIFETIME;
    entry->retries = ARP_RETRIES;
    send_request(ip);
    entry->owner_task = owner;
    entry->reference = reference;
    entry->flags |= RESOLVING;
    task_timer_start(ARP_TASK_LETTER, ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
}

void aging_pass() {
    ArpEntry* entries = table();
    for (uint8_t i = FIRST_CACHE_ENTRY; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry& entry = entries[i];
        if ((entry.flags & RESOLVED) == 0 || entry.lifetime == 0) continue;
        if (--entry.lifetime != 0) continue;
        if ((entry.flags & KIND_GATEWAY) == 0) {  // a dynamic entry not confirmed: dropped
            free_entry(entry);
            continue;
        }
        // The gateway's entry: asked again instead of dropped, while retries are left.
        if (entry.retries != 0) --entry.retries;
        if (entry.retries == 0) {
            free_entry(entry);
            continue;
        }
        send_request(entry.ip);
        entry.flags = RESOLVING | KIND_GATEWAY;
        task_timer_start(ARP_TASK_LETTER, ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
        return;  // the later entries wait for the next aging pass
    }
    task_timer_start(ARP_TASK_LETTER, ARP_AGING_PERIOD, ARP_EVENT_AGING);
}

// True while a resolution still runs.
bool retry_pass() {
    ArpEntry* entries = table();
    bool running = false;
    for (uint8_t i = FIRST_CACHE_ENTRY; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry& entry = entries[i];
        if ((entry.flags & RESOLVING) == 0) continue;
        if (entry.retries != 0) --entry.retries;
        if (entry.retries != 0) {
            send_request(entry.ip);
            running = true;
            continue;
        }
        const uint8_t owner = entry.owner_task;
        const uint8_t reference = entry.reference;
        free_entry(entry);
        if (owner != 0) notify_owner(owner, ARP_RESOLUTION_FAILED, reference);
    }
    return running;
}

void receive_request(const uint8_t* frame) {
    const uint8_t* sender_mac = frame + AT_SENDER_MAC;
    const uint8_t* sender_ip = frame + AT_SENDER_IP;
    if (is_own_ip(sender_ip)) return;  // another host probing or claiming the own address
    if (is_own_ip(frame + AT_TARGET_IP)) {
        send_arp(OPCODE_REPLY, sender_mac, sender_mac, sender_ip);
        eth_stat_count(STAT_RX_ARP);
    } else {
        eth_stat_count(STAT_RX_ARP_OTHER);
    }
    arp_learn(sender_ip, sender_mac);
}

void receive_reply(const uint8_t* frame) {
    const uint8_t* sender_mac = frame + AT_SENDER_MAC;
    const uint8_t* sender_ip = frame + AT_SENDER_IP;
    // The answer to a probe of the own address goes back to the prober's 0.0.0.0 and MAC.
    const bool to_probe = is_zero_ip(frame + AT_TARGET_IP) &&
                          mem_differs(frame + AT_TARGET_MAC, network_parameters.mac_address, 6) == 0;
    if (!is_own_ip(frame + AT_TARGET_IP) && !to_probe) {
        if (!same_ip(sender_ip, BROADCAST_IP)) arp_learn(sender_ip, sender_mac);
        eth_stat_count(STAT_RX_ARP_OTHER);
        return;
    }
    // A reply to this device updates an existing entry only.
    if (ArpEntry* entry = find_entry(sender_ip, FIRST_CACHE_ENTRY)) {
        const bool was_resolving = (entry->flags & RESOLVING) != 0;
        confirm(*entry, sender_mac);
        if (was_resolving && entry->owner_task != 0) {
            notify_owner(entry->owner_task, ARP_RESOLVED, entry->reference);
            entry->owner_task = 0;
        }
    }
    eth_stat_count(STAT_RX_ARP);
}

}  // namespace

void arp_task(TaskDescriptor& self) {
    if (!arp.started) {
        arp.started = true;
        table();
        task_timer_start(ARP_TASK_LETTER, ARP_AGING_PERIOD, ARP_EVENT_AGING);
    }
    TaskEvent event{};
    while (next_event(self, event)) {
        if (event.source != TIMER_EVENT) continue;  // not meant for this task
        switch (event.code) {
        case ARP_EVENT_AGING:
            aging_pass();
            break;
        case ARP_EVENT_RETRY:
            if (retry_pass())
                task_timer_start(ARP_TASK_LETTER, ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
            else
                task_timer_start(ARP_TASK_LETTER, ARP_AGING_PERIOD, ARP_EVENT_AGING);
            break;
        default:
            break;
        }
    }
}

bool arp_outcome_of(const TaskEvent& message, uint8_t& event, uint8_t& reference) {
    // An outcome is the ARP task's message (event, reference).
    if (message.source != ARP_TASK_LETTER || message.kept != 2) return false;
    event = message.content[0];
    reference = message.content[1];
    return true;
}

int arp_receive(const ReceivedFrame& frame) {
    // The last field read ends at byte 42: a shorter frame is no ARP packet for this device.
    if (frame.frame == nullptr || frame.length < ARP_FRAME_SIZE) return 0;
    const uint8_t* bytes = frame.frame;
    if (bytes[FRAME_AT_TYPE] != 0x08) return 0;
    switch (get_be16(bytes + AT_OPCODE)) {
    case OPCODE_REQUEST:
        receive_request(bytes);
        break;
    case OPCODE_REPLY:
        receive_reply(bytes);
        break;
    default:  // offered to IP, which rejects it
        return 0;
    }
    // Another host names the own address as its sender: it uses or claims it. The packet has
    // been handled first, so a probe of the own address (DHCP's) still hears its answer.
    const uint8_t* sender_mac = bytes + AT_SENDER_MAC;
    if (arp.conflict_handler != nullptr && !is_zero_ip(network_parameters.ip_address) && is_own_ip(bytes + AT_SENDER_IP) &&
        mem_differs(sender_mac, network_parameters.mac_address, 6) != 0)
        arp.conflict_handler(sender_mac);
    return 1;
}

const uint8_t* arp_resolve(const uint8_t ip[4], uint8_t owner_task, uint8_t reference) {
    // Entry 0 answers the limited broadcast at once.
    if (const ArpEntry* entry = find_entry(ip, 0)) return (entry->flags & RESOLVED) != 0 ? entry->mac : nullptr;
    if (is_local_subnet(ip)) {
        start_resolution(ip, is_gateway(ip) ? KIND_GATEWAY : KIND_DYNAMIC, owner_task, reference);
        return nullptr;
    }
    // Off the subnet: the gateway is the next hop, if there is one.
    const uint8_t* gateway = network_parameters.default_gateway;
    if (is_zero_ip(gateway)) return nullptr;
    if (const ArpEntry* entry = find_entry(gateway, FIRST_CACHE_ENTRY))
        return (entry->flags & RESOLVED) != 0 ? entry->mac : nullptr;
    start_resolution(gateway, KIND_GATEWAY, owner_task, reference);
    return nullptr;
}

void arp_learn(const uint8_t ip[4], const uint8_t mac[6]) {
    if (ArpEntry* entry = find_entry(ip, FIRST_CACHE_ENTRY)) {
        confirm(*entry, mac);  // no event, even if a resolution was running
        return;
    }
    if (!is_local_subnet(ip) || is_own_ip(ip)) return;
    // The gateway's address gets a gateway entry; 0.0.0.0 as gateway means there is none, and
    // its address is then never learned.
    const bool gateway_address = same_ip(ip, network_parameters.default_gateway);
    if (gateway_address && is_zero_ip(ip)) return;
    ArpEntry* entry = new_entry(gateway_address ? KIND_GATEWAY : KIND_DYNAMIC);
    if (entry == nullptr) return;
    mem_copy(entry->ip, ip, 4);
    entry->owner_task = 0;
    confirm(*entry, mac);
}

void arp_refresh(const uint8_t ip[4], const uint8_t mac[6]) {
    ArpEntry* entry = find_entry(ip, FIRST_CACHE_ENTRY);
    if (entry == nullptr || (entry->flags & RESOLVED) == 0 || mem_differs(entry->mac, mac, 6) != 0) return;
    entry->lifetime = ARP_LIFETIME;
    entry->retries = ARP_RETRIES;
}

void arp_flush() {
    ArpEntry* entries = table();
    for (uint8_t i = FIRST_CACHE_ENTRY; i < ARP_TABLE_SIZE; ++i) free_entry(entries[i]);
}

const uint8_t* arp_get_entry(uint8_t n, uint8_t which) {
    const ArpEntry* entries = table();
    uint8_t seen = 0;
    for (uint8_t i = FIRST_CACHE_ENTRY; i < ARP_TABLE_SIZE; ++i) {
        if ((entries[i].flags & RESOLVED) == 0) continue;
        if (++seen == n) return which != 0 ? entries[i].ip : entries[i].mac;
    }
    return ZERO_ADDRESS;
}

bool is_local_subnet(const uint8_t ip[4]) {
    const uint8_t* mask = network_parameters.subnet_mask;
    const uint8_t* own = network_parameters.ip_address;
    for (int i = 0; i < 4; ++i) {
        if ((((ip[i] & mask[i]) ^ own[i]) & mask[i]) != 0) return false;
    }
    return true;
}

const uint8_t* arp_cached(const uint8_t ip[4]) {
    const uint8_t* next_hop = is_local_subnet(ip) ? ip : network_parameters.default_gateway;
    if (!is_local_subnet(ip) && is_zero_ip(next_hop)) return nullptr;
    const ArpEntry* entry = find_entry(next_hop, 0);
    return entry != nullptr && (entry->flags & RESOLVED) != 0 ? entry->mac : nullptr;
}

void register_arp_conflict_handler(ArpConflictHandler handler) { arp.conflict_handler = handler; }

void arp_announce() {
    if (is_zero_ip(network_parameters.ip_address)) return;
    send_arp(OPCODE_REQUEST, BROADCAST_MAC, ZERO_ADDRESS, network_parameters.ip_address, OwnRequest::ANNOUNCEMENT);
}

const ArpEntry* arp_entry(uint8_t number) { return number < ARP_TABLE_SIZE ? &table()[number] : nullptr; }

bool arp_table_snapshot(uint8_t number, ArpEntry& out) {
    if (arp.table == nullptr || number >= ARP_TABLE_SIZE) return false;
    out = arp.table[number];
    return true;
}
