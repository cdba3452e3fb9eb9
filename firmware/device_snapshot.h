// A copy of what the device's network stack and flash hold, for the front end's views of a
// running device (the control socket, the window's network status). The front end sees the
// firmware only through this header: plain records filled from the layers' read-only accessors,
// nothing that points into firmware state.
//
// Called by the front end with simulation_lock() held (between ticks), so the copy is one
// consistent state; it never changes the device. On a board without Ethernet only the kernel's
// figures and the flash files are filled in.
#pragma once

#include <cstdint>

inline constexpr int SNAPSHOT_ARP_ENTRIES = 8;
inline constexpr int SNAPSHOT_TCP_BLOCKS = 9;
inline constexpr int SNAPSHOT_UDP_SOCKETS = 4;
inline constexpr int SNAPSHOT_COUNTERS = 18;
inline constexpr int SNAPSHOT_FILES = 39;
inline constexpr uint32_t SNAPSHOT_NO_TIME = 0xFFFFFFFF;
inline constexpr int SNAPSHOT_MAIL_TEXT = 96;  // the e-mail page's result line, cut to fit

struct ArpRow {
    uint8_t number;  // table entry 0..7 (0: the fixed broadcast entry)
    uint8_t ip[4];
    uint8_t mac[6];  // valid when resolved
    bool resolved, resolving, gateway;
    uint8_t lifetime;  // aging periods left
    uint8_t retries;   // requests still allowed
    bool operator==(const ArpRow&) const = default;
};

struct TcpRow {
    uint8_t socket;  // 0..7, 8 the stack's own reset block
    uint8_t state;   // the stack's state value; tcp_state_name gives its name
    uint8_t remote_address[4];
    uint16_t local_port, remote_port;
    uint32_t send_next, send_unacked, receive_next;
    uint16_t receive_window, peer_window, peer_mss;
    uint8_t retries;
    uint16_t state_timer;   // poll periods (1 s) to the next retransmission or state timeout
    uint16_t idle_counter;  // poll periods before an idle close
    uint8_t probe_timer;    // poll periods to the next window probe; 0: none
    bool operator==(const TcpRow&) const = default;
};

struct UdpRow {
    uint8_t socket;
    uint8_t state;  // 1 allocated, 2 bound
    uint16_t local_port;
    bool operator==(const UdpRow&) const = default;
};

struct FileRow {
    char name[8];  // "I.HTM": the slot character, '.', the type's extension
    uint8_t slot;  // 0..38
    uint32_t address;
    uint32_t length;
    bool operator==(const FileRow&) const = default;
};

struct DeviceSnapshot {
    bool has_network = false;
    uint32_t kernel_ticks = 0;   // ticks since the firmware started (50 ms each)
    bool time_received = false;  // a TIME server has answered
    uint32_t time_of_day = 0;    // seconds since midnight
    uint8_t mac[6] = {}, ip[4] = {}, mask[4] = {}, gateway[4] = {}, dns[4] = {};
    uint8_t dhcp_state = 0;
    uint8_t dhcp_server[4] = {};
    uint32_t dhcp_lease_seconds = 0;  // the lease as taken; 0 without one, SNAPSHOT_NO_TIME forever
    // Seconds to T1, T2 and the lease's end (0 once passed); SNAPSHOT_NO_TIME without a lease or
    // for a mark that never comes.
    uint32_t dhcp_t1_left = SNAPSHOT_NO_TIME, dhcp_t2_left = SNAPSHOT_NO_TIME, dhcp_lease_left = SNAPSHOT_NO_TIME;
    int arp_count = 0;
    ArpRow arp[SNAPSHOT_ARP_ENTRIES] = {};
    int tcp_count = 0;  // blocks in a state other than free
    TcpRow tcp[SNAPSHOT_TCP_BLOCKS] = {};
    int udp_count = 0;  // sockets in use
    UdpRow udp[SNAPSHOT_UDP_SOCKETS] = {};
    uint32_t counters[SNAPSHOT_COUNTERS] = {};
    int file_count = 0;
    FileRow files[SNAPSHOT_FILES] = {};
    uint32_t flash_saves = 0;  // writes of the flash's host file so far (grows only)
    // The last test e-mail's result as the e-mail page shows it ("none yet", "sent", what
    // failed), zero-terminated; empty on a board without Ethernet.
    char mail_result[SNAPSHOT_MAIL_TEXT] = {};
    bool operator==(const DeviceSnapshot&) const = default;
};

// Fills the copy (the caller holds simulation_lock()).
void take_device_snapshot(DeviceSnapshot& out);

// The MAC address the device's interface will open with, from its flash as loaded at SIM_START
// (the current parameter block's, or the default's when there is none), before any tick has
// run; the caller holds simulation_lock().
void start_mac_address(uint8_t out[6]);

// "LISTEN", "SYN_RECEIVED", ... for a TCP state value; "UNKNOWN" for others.
const char* tcp_state_name(uint8_t state);
// "OFF", "INIT", "SELECTING", "BOUND", ... for a DHCP state value; "UNKNOWN" for others.
const char* dhcp_state_name(uint8_t state);
// The counters' names, in the web interface's order ("rx_total", "rx_overrun", ...).
const char* counter_name(int index);
