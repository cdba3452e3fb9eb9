// The copy of the device's state for the front end's views (contract in device_snapshot.h).
#include "firmware/device_snapshot.h"

#include <cstring>

#include "chip/flash.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "kernel/timers.h"
#include "netconfig/dhcp.h"
#include "tcpip/network_parameters.h"
#if KESTREL_HAS_ETHERNET
#include "application/time_client.h"
#include "application/web_interface.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/tcp.h"
#include "tcpip/udp.h"
#endif

namespace {

// Pairs a state value with its display text. The state values are sparse, so the tables are
// searched by value rather than indexed.
struct Name {
    uint8_t value;
    const char* text;
};

// Values must match whole, not bit by bit: 144 (CLOSE_WAIT) is 128 + 16, yet it means neither
// CLOSING nor SYN_SENT.
constexpr Name TCP_STATES[] = {
    {0, "FREE"}, {1, "ALLOCATED"}, {2, "CLOSED"}, {3, "LISTEN"}, {4, "TIME_WAIT"}, {8, "SYN_RECEIVED"},
    {16, "SYN_SENT"}, {32, "FIN_WAIT_1"}, {64, "FIN_WAIT_2"}, {128, "CLOSING"}, {144, "CLOSE_WAIT"},
    {160, "LAST_ACK"}, {176, "ESTABLISHED"},
};

constexpr Name DHCP_STATES[] = {
    {0, "OFF"}, {1, "INIT_REBOOT"}, {2, "INIT"}, {4, "REBOOTING"}, {8, "SELECTING"}, {16, "REQUESTING"},
    {32, "BOUND"}, {64, "RENEWING"}, {128, "REBINDING"},
};

constexpr const char* COUNTER_NAMES[] = {
    "rx_total", "rx_overrun", "rx_arp", "rx_icmp", "rx_udp", "rx_tcp", "unused", "rx_other_protocol",
    "rx_arp_other", "rx_icmp_other", "rx_udp_other", "rx_tcp_other", "tx_total", "tx_arp", "tx_icmp", "tx_udp",
    "tx_tcp", "rx_error",
};
static_assert(sizeof COUNTER_NAMES / sizeof COUNTER_NAMES[0] == SNAPSHOT_COUNTERS);
// The snapshot's rows hold every record of the tables they copy, no fewer and no more.
static_assert(SNAPSHOT_FILES == FS_SLOTS, "a row per file slot");
#if KESTREL_HAS_ETHERNET
static_assert(SNAPSHOT_ARP_ENTRIES == ARP_TABLE_SIZE, "a row per ARP entry");
static_assert(SNAPSHOT_TCP_BLOCKS == TCP_BLOCK_COUNT, "a row per TCP block, the reset block too");
static_assert(SNAPSHOT_UDP_SOCKETS == UDP_SOCKET_COUNT, "a row per UDP socket");
static_assert(SNAPSHOT_COUNTERS == ETH_STAT_COUNT, "a row per Ethernet counter");
static_assert(DHCP_FOREVER == SNAPSHOT_NO_TIME, "a mark that never comes reads the same in both");
#endif

// Linear search for an exact match; the table size is deduced from the array. The result points to
// a string literal, so it stays valid after the call.
template <std::size_t N>
const char* name_of(const Name (&table)[N], uint8_t value) {
    for (const Name& name : table)
        if (name.value == value) return name.text;
    return "UNKNOWN";
}

void take_files(DeviceSnapshot& out) {
    uint32_t file = 0, length = 0;
    uint8_t type = 0;
    while (out.file_count < SNAPSHOT_FILES && (file = fs_find_next_file(file, &length, &type)) != 0) {
        FileRow& row = out.files[out.file_count++];
        row.name[0] = fs_slot_char(file);
        row.name[1] = '.';
        std::strncpy(row.name + 2, fs_type_extensions[type < FILE_OTHER ? type : static_cast<uint8_t>(FILE_OTHER)],
                     sizeof row.name - 3);
        row.slot = static_cast<uint8_t>((file - FS_START) / FS_SLOT);
        row.address = file;
        row.length = length;
    }
}

#if KESTREL_HAS_ETHERNET
void take_stack(DeviceSnapshot& out) {
    out.has_network = true;
    out.time_received = time_received();
    out.time_of_day = time_of_day();
    const DhcpLease lease = dhcp_lease();
    std::memcpy(out.dhcp_server, lease.server, 4);
    out.dhcp_lease_seconds = lease.lease_seconds;
    const bool held = lease.lease_seconds != 0;
    out.dhcp_t1_left = held ? lease.t1_left : SNAPSHOT_NO_TIME;
    out.dhcp_t2_left = held ? lease.t2_left : SNAPSHOT_NO_TIME;
    out.dhcp_lease_left = held ? lease.lease_left : SNAPSHOT_NO_TIME;

    for (uint8_t n = 0; n < ARP_TABLE_SIZE && out.arp_count < SNAPSHOT_ARP_ENTRIES; ++n) {
        ArpEntry copy{};
        if (!arp_table_snapshot(n, copy) || copy.flags == 0) continue;
        const ArpEntry* entry = &copy;
        ArpRow& row = out.arp[out.arp_count++];
        row.number = n;
        std::memcpy(row.ip, entry->ip, 4);
        std::memcpy(row.mac, entry->mac, 6);
        row.resolved = (entry->flags & ArpEntry::ARP_RESOLVED) != 0;
        row.resolving = (entry->flags & ArpEntry::ARP_RESOLVING) != 0;
        row.gateway = (entry->flags & ArpEntry::ARP_KIND_GATEWAY) != 0;
        row.lifetime = entry->lifetime;
        row.retries = entry->retries;
    }
    for (uint8_t s = 0; s < TCP_BLOCK_COUNT && out.tcp_count < SNAPSHOT_TCP_BLOCKS; ++s) {
        const TcpControlBlock* block = tcp_block(s);
        if (block == nullptr || block->state == TCP_FREE) continue;
        TcpRow& row = out.tcp[out.tcp_count++];
        row.socket = s;
        row.state = block->state;
        std::memcpy(row.remote_address, block->remote_address, 4);
        row.local_port = block->local_port;
        row.remote_port = block->remote_port;
        row.send_next = block->send_next;
        row.send_unacked = block->send_unacked;
        row.receive_next = block->receive_next;
        row.receive_window = block->receive_window;
        row.peer_window = block->peer_window;
        row.peer_mss = block->peer_mss;
        row.retries = block->retries;
        row.state_timer = block->state_timer;
        row.idle_counter = block->idle_counter;
        row.probe_timer = block->probe_timer;
    }
    for (uint8_t s = 0; s < UDP_SOCKET_COUNT && out.udp_count < SNAPSHOT_UDP_SOCKETS; ++s) {
        UdpSocket socket{};
        if (!udp_socket_snapshot(s, socket) || socket.state == UDP_FREE) continue;
        out.udp[out.udp_count++] = UdpRow{s, socket.state, socket.local_port};
    }
    for (uint8_t i = 0; i < ETH_STAT_COUNT && i < SNAPSHOT_COUNTERS; ++i) out.counters[i] = eth_stat_get(i);
    // The e-mail page's own text of the result (its value marker L).
    uint16_t length = 0;
    if (const char* text = web_value_inserter("L", 0, &length); text != nullptr) {
        const std::size_t kept = length < SNAPSHOT_MAIL_TEXT - 1 ? length : SNAPSHOT_MAIL_TEXT - 1;
        std::memcpy(out.mail_result, text, kept);
        out.mail_result[kept] = '\0';
    }
}
#endif

}  // namespace

void take_device_snapshot(DeviceSnapshot& out) {
    out = DeviceSnapshot{};
    out.kernel_ticks = tick_count();
    std::memcpy(out.mac, network_parameters.mac_address, 6);
    std::memcpy(out.ip, network_parameters.ip_address, 4);
    std::memcpy(out.mask, network_parameters.subnet_mask, 4);
    std::memcpy(out.gateway, network_parameters.default_gateway, 4);
    std::memcpy(out.dns, network_parameters.dns_server, 4);
    out.dhcp_state = dhcp_state();
#if KESTREL_HAS_ETHERNET
    take_stack(out);
#endif
    take_files(out);
    out.flash_saves = flash_save_count();
}

const char* tcp_state_name(uint8_t state) { return name_of(TCP_STATES, state); }
const char* dhcp_state_name(uint8_t state) { return name_of(DHCP_STATES, state); }
// An index out of range, negative included, gives an empty string instead of "UNKNOWN".
const char* counter_name(int index) { return index >= 0 && index < SNAPSHOT_COUNTERS ? COUNTER_NAMES[index] : ""; }

void start_mac_address(uint8_t out[6]) {
    uint8_t stored[NETWORK_PARAMETERS_SIZE];
    const NetworkParameters p = par_read_current(NETWORK_PARAMETERS_OFFSET, stored, NETWORK_PARAMETERS_SIZE) >= 0
                                    ? network_parameters_from_bytes(stored)
                                    : network_parameters_defaults();
    std::memcpy(out, p.mac_address, 6);
}
