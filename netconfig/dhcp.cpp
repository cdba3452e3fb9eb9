// The DHCP client. See dhcp.h.
//
//   app_task -> dhcp_start / dhcp_stop
//   dhcp_task (timer events, ARP messages) -> run_state_machine -> send_message
//   ethernet_task -> ip_receive -> udp_receive -> dhcp_listener -> receive_reply -> run_state_machine
//
// Every message sent is 300 bytes of UDP payload from port 68 to port 67. Its transaction ID is
// that of its exchange: a discovery (the DISCOVERs, the REQUEST for the offer and their
// retransmissions), a reboot's REQUESTs, the renewal's REQUESTs, the rebinding's REQUESTs; each
// exchange draws a new one from the kernel's random generator. A reply counts only with that ID and the device's own
// MAC in chaddr, and while requesting with the offer's server identifier (option 54); its IP
// source is not looked at (a relay agent forwards from its own address). The lease is timed from the REQUEST that won it, in ticks, by timer pieces of at
// most 1310 s (26200 ticks, within the kernel's 16-bit timer delay): T1, T2 and the lease's end
// fall where the server put them. Every other timer gets a jitter of -19..+60 ticks.
#include "netconfig/dhcp.h"

#include "chip/report.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tcpip/ip.h"
#include "tcpip/network_parameters.h"
#include "tcpip/udp.h"
#include "chip/device_context.h"

namespace {

constexpr uint16_t CLIENT_PORT = 68;
constexpr uint16_t SERVER_PORT = 67;
constexpr uint8_t SOCKET_TOS = 0x10;

// Message layout (offsets in the UDP payload).
constexpr uint16_t MESSAGE_SIZE = 300;
constexpr uint16_t AT_OP = 0;
constexpr uint16_t AT_HTYPE = 1;
constexpr uint16_t AT_HLEN = 2;
constexpr uint16_t AT_XID = 4;
constexpr uint16_t AT_FLAGS = 10;
constexpr uint16_t AT_CIADDR = 12;
constexpr uint16_t AT_YIADDR = 16;
constexpr uint16_t AT_CHADDR = 28;
constexpr uint16_t AT_COOKIE = 236;
constexpr uint16_t AT_OPTIONS = 240;
constexpr uint8_t OP_REQUEST = 1;
constexpr uint8_t OP_REPLY = 2;
constexpr uint16_t FLAG_BROADCAST = 0x8000;
constexpr uint8_t MAGIC_COOKIE[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t NO_ADDRESS[4] = {0, 0, 0, 0};

// Option codes.
constexpr uint8_t OPTION_PAD = 0;
constexpr uint8_t OPTION_SUBNET_MASK = 1;
constexpr uint8_t OPTION_ROUTER = 3;
constexpr uint8_t OPTION_DNS_SERVER = 6;
constexpr uint8_t OPTION_REQUESTED_ADDRESS = 50;
constexpr uint8_t OPTION_LEASE_TIME = 51;
constexpr uint8_t OPTION_OVERLOAD = 52;
constexpr uint8_t OPTION_MESSAGE_TYPE = 53;
constexpr uint8_t OPTION_SERVER_ID = 54;
constexpr uint8_t OPTION_PARAMETER_LIST = 55;
constexpr uint8_t OPTION_RENEWAL_TIME = 58;
constexpr uint8_t OPTION_REBINDING_TIME = 59;
constexpr uint8_t OPTION_END = 0xFF;
// Mask, router, DNS server, host name, lease time, T1, T2.
constexpr uint8_t PARAMETER_LIST[] = {1, 3, 6, 12, 51, 58, 59};

// Message types (option 53).
constexpr uint8_t DHCPDISCOVER = 1;
constexpr uint8_t DHCPOFFER = 2;
constexpr uint8_t DHCPREQUEST = 3;
constexpr uint8_t DHCPDECLINE = 4;
constexpr uint8_t DHCPACK = 5;
constexpr uint8_t DHCPNAK = 6;
constexpr uint8_t DHCPRELEASE = 7;

// State-machine events: timer events (1, 2, 3, 8, 11) and the outcomes fed in by the task and
// the reception.
constexpr uint8_t EVENT_START = 1;
constexpr uint8_t EVENT_DISCOVER_INTERVAL = 2;
constexpr uint8_t EVENT_REQUEST_INTERVAL = 3;
constexpr uint8_t EVENT_PROBE_ANSWERED = 4;  // another host holds the address
constexpr uint8_t EVENT_PROBE_UNANSWERED = 5;
constexpr uint8_t EVENT_ACK = 6;  // while rebooting, renewing or rebinding
constexpr uint8_t EVENT_NAK = 7;
constexpr uint8_t EVENT_RENEWAL_TIMER = 8;
constexpr uint8_t EVENT_REBINDING_TIMER = 11;
constexpr uint8_t EVENT_PROBE_DEADLINE = 12;  // the probe's outcome should have come by now

constexpr uint16_t FIRST_INTERVAL = 80;      // ticks
// Retransmissions double from 4 s up to 64 s, each jittered (start_timer). After the fifth
// message of an exchange the notified task hears that nobody answers; a REQUEST is then given up.
constexpr uint8_t ROUND_MESSAGES = 5;
constexpr uint32_t LONGEST_INTERVAL = 1280;  // ticks (64 s): discovery never waits longer
constexpr uint16_t RESTART_DELAY = 220;      // ticks
constexpr uint32_t TICKS_PER_SECOND = 20;
constexpr uint16_t LEASE_PIECE = 1310 * TICKS_PER_SECOND;  // ticks per lease timer piece
constexpr uint32_t SHORTEST_LEASE = 60;      // seconds; a server's shorter lease counts as this long
// RFC 2131: while renewing and rebinding a REQUEST is sent again after half the time left to T2
// or to the lease's end, but not sooner than 60 s (ticks).
constexpr uint64_t SHORTEST_REPEAT = 60 * TICKS_PER_SECOND;
constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint64_t NEVER = ~uint64_t{0};
constexpr uint8_t PROBE_REFERENCE = 0xFF;  // arp_resolve reference of the probe of the own address
// The probe's four requests end 40 ticks after the first; its outcome comes before this.
constexpr uint16_t PROBE_DEADLINE = 50;

struct DhcpClient {
    int8_t socket = -1;            // the UDP socket; negative until obtained
    uint8_t pending_message;       // type to send again when ARP resolves the server; 0: none
    uint8_t notify_task;           // letter that gets the interrupt events
    uint8_t held_address[4];       // the address being requested (the previous one, or the offer);
                                   // 0.0.0.0 once a lease has ended, been declined or refused
    uint8_t transaction_id[4];     // of the running exchange (new_exchange)
    uint8_t server[4];             // server identifier of the server in use
    uint16_t backoff;              // next retransmission interval in ticks, 80..1280
    uint8_t round_sent;            // messages sent with back-off since the interval was reset
    // True from an ACK taken (the address probed) until bound or given up: a NAK of that
    // exchange no longer counts, and only then do the probe's outcomes count.
    bool probing;
    // Seconds from the lease's start, as the last ACK gave them (INFINITE: never): the lease's
    // end (option 51, at least 60 s), T2 (59) and T1 (58), with T1 <= T2 <= the end.
    uint32_t lease_time;
    uint32_t rebind_time;
    uint32_t renew_time;
    uint32_t request_tick;         // tick count when the last REQUEST went out: its lease starts there
    // While a lease is held: the ticks of the lease that have run until the running timer
    // piece started, and the ticks from the lease's start at which the next step falls (T1, a
    // repeated REQUEST, T2, the end; NEVER: none).
    uint64_t lease_clock;
    uint64_t wake_at;
    uint16_t piece;                // ticks of the running lease timer piece; 0: none runs
    uint32_t piece_due;            // tick count at which that piece ends
};
const DeviceRecord<DhcpClient> dhcp_record;
#define dhcp (*dhcp_record)

uint8_t* own_address() { return network_parameters.ip_address; }

void set_own_address(const uint8_t address[4]) {
    network_set_addresses(address, nullptr, nullptr, nullptr);
    signal_address_change();
}

// Every state change is shown: the address text carries the state (dhcp_set_state).
void enter_state(uint8_t state) {
    if (dhcp_state() == state) return;
    dhcp_set_state(state);
}

bool lease_held(uint8_t state) { return state == DHCP_BOUND || state == DHCP_RENEWING || state == DHCP_REBINDING; }

void notify(uint8_t event) { send_interrupt_event(static_cast<char>(dhcp.notify_task), event); }

// A DHCP timer other than the lease timers, with jitter: q in 0..100 (random_next stays below
// 0x8000); q <= 20 adds q, a larger q adds q - 40.
void start_timer(uint16_t delay, uint8_t event) {
    const auto q = static_cast<uint16_t>(random_next() / 327u);
    const auto jittered = static_cast<uint16_t>(q <= 20 ? delay + q : delay + q - 40);
    task_timer_start(DHCP_TASK_LETTER, jittered, event);
}

// --- Lease timers -------------------------------------------------------------------------------

uint64_t mark_ticks(uint32_t seconds) { return seconds == INFINITE ? NEVER : uint64_t{seconds} * TICKS_PER_SECOND; }

// Starts the next piece of the lease timer towards wake_at: at most 1310 s, at least one tick
// (a step that is due already comes on the next tick); none for NEVER.
void run_lease_piece(uint8_t event) {
    dhcp.piece = 0;
    if (dhcp.wake_at == NEVER) return;
    const uint64_t left = dhcp.wake_at > dhcp.lease_clock ? dhcp.wake_at - dhcp.lease_clock : 0;
    dhcp.piece = static_cast<uint16_t>(left == 0 ? 1 : left < LEASE_PIECE ? left : LEASE_PIECE);
    dhcp.piece_due = tick_count() + dhcp.piece;
    task_timer_start(DHCP_TASK_LETTER, dhcp.piece, event);
}

// A lease timer event: true when the lease has reached wake_at, otherwise the next piece is
// started. An event of no running piece, or one before its piece's end, is stale: false.
bool lease_timer_due(uint8_t event) {
    if (dhcp.piece == 0 || static_cast<int32_t>(tick_count() - dhcp.piece_due) < 0) return false;
    dhcp.lease_clock += dhcp.piece + (tick_count() - dhcp.piece_due);
    dhcp.piece = 0;
    if (dhcp.lease_clock >= dhcp.wake_at) return true;
    run_lease_piece(event);
    return false;
}

// When the next REQUEST goes out while renewing (towards T2) or rebinding (towards the end):
// after half the time left, at least 60 s later, and no later than that mark.
uint64_t next_request_mark(uint64_t now, uint64_t mark) {
    const uint64_t left = mark - now;
    const uint64_t wait = left / 2 > SHORTEST_REPEAT ? left / 2 : SHORTEST_REPEAT;
    return left <= wait ? mark : now + wait;
}

// --- Sending --------------------------------------------------------------------------------------

bool unicast_state() { return dhcp_state() == DHCP_BOUND || dhcp_state() == DHCP_RENEWING; }

void put_address_option(uint8_t*& at, uint8_t code, const uint8_t address[4]) {
    at[0] = code;
    at[1] = 4;
    mem_copy(at + 2, address, 4);
    at += 6;
}

// A new exchange: a new transaction ID, and the back-off from its first interval.
void new_exchange() {
    for (uint8_t& byte : dhcp.transaction_id) byte = static_cast<uint8_t>(random_next());
    dhcp.backoff = FIRST_INTERVAL;
    dhcp.round_sent = 0;
}

// Builds a message of the type for the current state and sends it: to the server while bound
// or renewing (held for ARP when the server is not resolved yet), else broadcast.
void send_message(uint8_t type) {
    uint8_t buffer[UDP_HEADER_SIZE + MESSAGE_SIZE];
    mem_fill(buffer, 0, sizeof buffer);
    uint8_t* m = buffer + UDP_HEADER_SIZE;
    const uint8_t state = dhcp_state();
    m[AT_OP] = OP_REQUEST;
    m[AT_HTYPE] = 1;
    m[AT_HLEN] = 6;
    mem_copy(m + AT_XID, dhcp.transaction_id, 4);
    put_be16(m + AT_FLAGS, FLAG_BROADCAST);
    if (lease_held(state)) mem_copy(m + AT_CIADDR, own_address(), 4);
    mem_copy(m + AT_CHADDR, network_parameters.mac_address, 6);
    mem_copy(m + AT_COOKIE, MAGIC_COOKIE, 4);

    uint8_t* at = m + AT_OPTIONS;
    *at++ = OPTION_MESSAGE_TYPE;
    *at++ = 1;
    *at++ = type;
    if (type == DHCPRELEASE) {  // the address in ciaddr, the server that gave it
        put_address_option(at, OPTION_SERVER_ID, dhcp.server);
    } else if (type != DHCPDISCOVER) {
        const bool extending = state == DHCP_RENEWING || state == DHCP_REBINDING;
        if (!extending) put_address_option(at, OPTION_REQUESTED_ADDRESS, dhcp.held_address);
        if (!extending && state != DHCP_INIT_REBOOT && state != DHCP_REBOOTING)
            put_address_option(at, OPTION_SERVER_ID, dhcp.server);
    }
    if (type != DHCPDECLINE && type != DHCPRELEASE) {
        *at++ = OPTION_PARAMETER_LIST;
        *at++ = sizeof PARAMETER_LIST;
        mem_copy(at, PARAMETER_LIST, sizeof PARAMETER_LIST);
        at += sizeof PARAMETER_LIST;
    }
    *at = OPTION_END;
    if (type == DHCPREQUEST) dhcp.request_tick = tick_count();

    static constexpr uint8_t everyone[4] = {255, 255, 255, 255};
    // A release goes to the server only when its MAC is known already: asking ARP for it would
    // name the address being given up, and the address goes before an answer could come.
    const bool unicast = type == DHCPRELEASE ? arp_cached(dhcp.server) != nullptr : unicast_state();
    const uint16_t result = udp_send(static_cast<uint8_t>(dhcp.socket), unicast ? dhcp.server : everyone,
                                     SERVER_PORT, buffer, MESSAGE_SIZE, DHCP_TASK_LETTER);
    if (unicast && result == IP_SEND_WAIT_FOR_ARP) dhcp.pending_message = type;
}

// Sends the message and starts the timer for the next one; the interval doubles up to 64 s.
// The notified task hears that nobody answers with the fifth message (the end of the first
// back-off round).
void send_with_backoff(uint8_t type, uint8_t timer_event) {
    send_message(type);
    start_timer(dhcp.backoff, timer_event);
    if (dhcp.round_sent < ROUND_MESSAGES && ++dhcp.round_sent == ROUND_MESSAGES) notify(DHCP_EVENT_NO_ANSWER);
    const uint32_t doubled = uint32_t{dhcp.backoff} * 2;
    dhcp.backoff = static_cast<uint16_t>(doubled < LONGEST_INTERVAL ? doubled : LONGEST_INTERVAL);
}

// After a decline, a NAK, an unanswered REQUEST or the lease's end: drop the address (nothing
// is held any more) and discover again after 220 ticks.
void restart() {
    enter_state(DHCP_INIT);
    mem_fill(dhcp.held_address, 0, 4);
    dhcp.piece = 0;
    dhcp.probing = false;
    set_own_address(NO_ADDRESS);
    start_timer(RESTART_DELAY, EVENT_START);
}

// The ACK is in: use the address and probe it. An answer means another host holds it. ARP
// tells nobody when it learns the holder's MAC from other traffic instead of an answer, so the
// probe has a deadline too.
void take_address() {
    task_timer_stop(DHCP_TASK_LETTER);
    dhcp.probing = true;
    set_own_address(dhcp.held_address);
    arp_flush();
    arp_resolve(own_address(), DHCP_TASK_LETTER, PROBE_REFERENCE);
    task_timer_start(DHCP_TASK_LETTER, PROBE_DEADLINE, EVENT_PROBE_DEADLINE);
}

// At the probe's deadline: has ARP learned a MAC for the own address (from the holder)?
bool address_held_elsewhere() {
    for (uint8_t n = 1; n < ARP_TABLE_SIZE; ++n) {
        const ArpEntry* entry = arp_entry(n);
        if (entry != nullptr && (entry->flags & ArpEntry::ARP_RESOLVED) != 0 &&
            mem_differs(entry->ip, own_address(), 4) == 0)
            return true;
    }
    return false;
}

// The lease of the last ACK runs from its REQUEST: bound, and the lease timer runs until T1.
void start_lease() {
    task_timer_stop(DHCP_TASK_LETTER);
    dhcp.probing = false;
    enter_state(DHCP_BOUND);
    dhcp.lease_clock = tick_count() - dhcp.request_tick;
    dhcp.wake_at = mark_ticks(dhcp.renew_time);
    run_lease_piece(EVENT_RENEWAL_TIMER);
}

// The lease timer has reached its mark: the lease ends, or a REQUEST asks to extend it, from
// T1 the server (renewing), from T2 every server (rebinding), until the next mark.
void lease_step() {
    const uint64_t now = dhcp.lease_clock;
    const uint64_t end = mark_ticks(dhcp.lease_time);
    if (now >= end) {
        restart();
        notify(DHCP_EVENT_LEASE_LOST);
        return;
    }
    const uint64_t rebind = mark_ticks(dhcp.rebind_time);
    const bool rebinding = now >= rebind;
    const uint8_t state = rebinding ? DHCP_REBINDING : DHCP_RENEWING;
    if (dhcp_state() != state) new_exchange();  // renewing asks the server, rebinding everyone
    enter_state(state);
    send_message(DHCPREQUEST);
    dhcp.wake_at = next_request_mark(now, rebinding ? end : rebind);
    run_lease_piece(rebinding ? EVENT_REBINDING_TIMER : EVENT_RENEWAL_TIMER);
    dhcp_show_address();
}

// The probe went unanswered: the address is ours.
void bound() {
    start_lease();
    notify(DHCP_EVENT_BOUND);
    dhcp_show_address();
}

// The probe was answered: decline the address (no longer using it) and discover again.
void decline() {
    set_own_address(NO_ADDRESS);
    send_message(DHCPDECLINE);
    notify(DHCP_EVENT_ADDRESS_IN_USE);
    restart();
}

bool lease_event(uint8_t event) { return event == EVENT_RENEWAL_TIMER || event == EVENT_REBINDING_TIMER; }

void run_state_machine(uint8_t event) {
    switch (dhcp_state()) {
    case DHCP_INIT_REBOOT:  // started with an address: ask for it again
        if (event != EVENT_START) break;
        enter_state(DHCP_REBOOTING);
        new_exchange();
        event = EVENT_REQUEST_INTERVAL;
        [[fallthrough]];
    case DHCP_REBOOTING:  // waiting for the server's answer about the previous address
    case DHCP_REQUESTING:  // waiting for the ACK of the offered address, or probing it
        if (dhcp.probing) {  // the ACK is taken: only the probe's outcome counts
            if (event == EVENT_PROBE_DEADLINE) event = address_held_elsewhere() ? EVENT_PROBE_ANSWERED : EVENT_PROBE_UNANSWERED;
            if (event == EVENT_PROBE_ANSWERED) decline();
            else if (event == EVENT_PROBE_UNANSWERED) bound();
        } else if (event == EVENT_ACK && dhcp_state() == DHCP_REBOOTING) {
            take_address();
        } else if (event == EVENT_NAK) {
            restart();  // the wait before the next discovery holds whatever comes meanwhile
        } else if (event != EVENT_REQUEST_INTERVAL) {
            break;  // nothing else moves a REQUEST on
        } else if (dhcp.round_sent >= ROUND_MESSAGES) {
            restart();  // a whole round without an answer: discover anew
        } else {
            send_with_backoff(DHCPREQUEST, EVENT_REQUEST_INTERVAL);
        }
        break;
    case DHCP_INIT:  // the wait is over: start a discovery
        if (event != EVENT_START) break;
        enter_state(DHCP_SELECTING);
        new_exchange();
        send_with_backoff(DHCPDISCOVER, EVENT_DISCOVER_INTERVAL);
        break;
    case DHCP_SELECTING:  // no offer yet: discover again, ever more slowly, in the same exchange
        if (event == EVENT_DISCOVER_INTERVAL) send_with_backoff(DHCPDISCOVER, EVENT_DISCOVER_INTERVAL);
        break;
    case DHCP_BOUND:  // T1 reached: ask the server to extend the lease
        if (lease_event(event) && lease_timer_due(event)) lease_step();
        break;
    case DHCP_RENEWING:  // the server has not answered: ask again, from T2 everyone
        if (lease_event(event) && lease_timer_due(event)) {
            lease_step();
        } else if (event == EVENT_ACK) {  // extended: no event to the notified task
            start_lease();
        }
        break;  // a NAK is ignored: the lease still runs
    case DHCP_REBINDING:  // no server has answered: ask again until the lease has ended
        if (lease_event(event) && lease_timer_due(event)) {
            lease_step();
        } else if (event == EVENT_ACK) {  // another server took the lease over: probe again
            dhcp.piece = 0;
            enter_state(DHCP_REQUESTING);
            take_address();
        }
        break;
    default:  // DHCP_OFF
        break;
    }
}

// --- Reception --------------------------------------------------------------------------------

// The option's value as a big-endian number over its length (the last four bytes count).
uint32_t number_value(const uint8_t* value, uint8_t length) {
    uint32_t n = 0;
    for (uint8_t i = 0; i < length; ++i) n = (n << 8) | value[i];
    return n;
}

// The options of a reply, checked before any is used: each option's length stays inside the
// datagram. The list ends at 0xFF or at the datagram's end.
bool options_fit(const uint8_t* data, uint16_t length) {
    uint16_t at = AT_OPTIONS;
    while (at < length && data[at] != OPTION_END) {
        if (data[at] == OPTION_PAD) {
            ++at;
            continue;
        }
        if (at + 1 >= length || at + 2u + data[at + 1] > length) return false;
        at = static_cast<uint16_t>(at + 2u + data[at + 1]);
    }
    return true;
}

struct OptionValue {
    const uint8_t* value = nullptr;  // nullptr: not in the reply
    uint8_t size = 0;
};

// The options of a reply that the client uses, each the last of its code; one walk over the
// checked options.
struct ReplyOptions {
    OptionValue type, mask, router, dns, server, lease, renew, rebind;
    bool overload = false;  // the options would go on in the file and name fields: not used
};

ReplyOptions read_options(const uint8_t* data, uint16_t length) {
    ReplyOptions o;
    uint16_t at = AT_OPTIONS;
    while (at < length && data[at] != OPTION_END) {
        const uint8_t code = data[at];
        if (code == OPTION_PAD) {
            ++at;
            continue;
        }
        const OptionValue value{data + at + 2, data[at + 1]};
        at = static_cast<uint16_t>(at + 2u + value.size);
        switch (code) {
        case OPTION_SUBNET_MASK: o.mask = value; break;
        case OPTION_ROUTER: o.router = value; break;
        case OPTION_DNS_SERVER: o.dns = value; break;
        case OPTION_SERVER_ID: o.server = value; break;
        case OPTION_OVERLOAD: o.overload = true; break;
        case OPTION_LEASE_TIME: o.lease = value; break;
        case OPTION_RENEWAL_TIME: o.renew = value; break;
        case OPTION_REBINDING_TIME: o.rebind = value; break;
        case OPTION_MESSAGE_TYPE: o.type = value; break;
        default: break;
        }
    }
    return o;
}

uint8_t message_type(const ReplyOptions& o) { return o.type.value != nullptr && o.type.size >= 1 ? o.type.value[0] : 0; }

// The last four bytes of an address option's value into out; false when it has fewer.
bool address_value(const OptionValue& option, uint8_t out[4]) {
    if (option.value == nullptr || option.size < 4) return false;
    mem_copy(out, option.value + option.size - 4, 4);
    return true;
}

// An address a host can use as its own: not 0.x.x.x (this network), not loopback 127.x.x.x, not
// multicast, reserved or broadcast (224.0.0.0 and above).
bool usable_own_address(const uint8_t address[4]) { return address[0] != 0 && address[0] != 127 && address[0] < 224; }

// The times of an ACK. A lease without a lease time is unlimited, a shorter one than 60 s
// (a lease time of 0, or an option without bytes) lasts 60 s. T1 and T2 count only when
// 0 < T1 < T2 < the lease's end (T2 may be unlimited with an unlimited lease); otherwise, and
// without them, the usual ones apply: T1 at half the lease, T2 at seven eighths. A T1 of 0
// would renew on every ACK at once, a T1 or T2 beyond the end never.
void take_lease_times(const ReplyOptions& o) {
    uint32_t lease = o.lease.value != nullptr ? number_value(o.lease.value, o.lease.size) : INFINITE;
    if (lease < SHORTEST_LEASE) lease = SHORTEST_LEASE;
    dhcp.lease_time = lease;
    const uint32_t usual_rebind = lease == INFINITE ? INFINITE : lease - lease / 8;
    const uint32_t usual_renew = lease == INFINITE ? INFINITE : lease / 2;
    const uint32_t renew = o.renew.value != nullptr ? number_value(o.renew.value, o.renew.size) : usual_renew;
    const uint32_t rebind = o.rebind.value != nullptr ? number_value(o.rebind.value, o.rebind.size) : usual_rebind;
    const bool consistent = renew != 0 && renew < rebind && (lease == INFINITE || rebind < lease);
    dhcp.renew_time = consistent ? renew : usual_renew;
    dhcp.rebind_time = consistent ? rebind : usual_rebind;
}

// Offers and the ACK of a new lease bring the server's settings, written at once.
void take_settings(const ReplyOptions& o) {
    uint8_t mask[4], router[4], dns[4];
    network_set_addresses(nullptr, address_value(o.mask, mask) ? mask : nullptr,
                          address_value(o.router, router) ? router : nullptr, address_value(o.dns, dns) ? dns : nullptr);
}

// An ACK must give the address asked for, and one a host can use.
bool acknowledges(const uint8_t* data, const uint8_t expected[4]) {
    const uint8_t* yiaddr = data + AT_YIADDR;
    return usable_own_address(yiaddr) && mem_differs(yiaddr, expected, 4) == 0;
}

// The reply names this server in option 54.
bool names_server(const ReplyOptions& o, const uint8_t server[4]) {
    uint8_t named[4];
    return address_value(o.server, named) && mem_differs(named, server, 4) == 0;
}

// A checked reply for the state (its xid, chaddr and cookie are ours).
void receive_reply(const uint8_t* data, uint16_t length, uint8_t state) {
    const ReplyOptions o = read_options(data, length);
    const uint8_t type = message_type(o);
    switch (state) {
    case DHCP_SELECTING:  // an offer of a usable address from a server that names itself: ask for it
        if (type != DHCPOFFER || o.overload || !usable_own_address(data + AT_YIADDR) || !address_value(o.server, dhcp.server))
            return;
        take_settings(o);
        enter_state(DHCP_REQUESTING);
        mem_copy(dhcp.held_address, data + AT_YIADDR, 4);
        send_message(DHCPREQUEST);  // with the offer's transaction ID
        dhcp.backoff = FIRST_INTERVAL;
        dhcp.round_sent = 0;
        start_timer(FIRST_INTERVAL, EVENT_REQUEST_INTERVAL);
        break;
    case DHCP_REQUESTING:  // the server's ACK: probe the address; its NAK (yiaddr 0): discover again
        if (dhcp.probing) return;  // the ACK is taken: neither a NAK nor another ACK of it counts
        if (!names_server(o, dhcp.server)) return;  // another server's answer to this broadcast
        if (type == DHCPNAK) {
            run_state_machine(EVENT_NAK);
        } else if (type == DHCPACK && !o.overload && acknowledges(data, dhcp.held_address)) {
            take_settings(o);
            address_value(o.server, dhcp.server);
            take_lease_times(o);
            take_address();
        }
        break;
    case DHCP_REBOOTING:  // about the previous address: the lease's times and server only
        if (dhcp.probing) return;  // the ACK is taken
        if (type == DHCPNAK) {
            run_state_machine(EVENT_NAK);
        } else if (type == DHCPACK && acknowledges(data, dhcp.held_address)) {
            // It names the server that the renewal at T1 asks: without it the REQUEST would go
            // to the server of an earlier lease, or to 0.0.0.0.
            address_value(o.server, dhcp.server);
            take_lease_times(o);
            run_state_machine(EVENT_ACK);
        }
        break;
    default:  // renewing, rebinding: the lease extended (a NAK is ignored: the lease still runs)
        if (type == DHCPACK && acknowledges(data, own_address())) {
            take_lease_times(o);
            run_state_machine(EVENT_ACK);
        }
        break;
    }
}

int dhcp_listener(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                  uint16_t length) {
    (void)port;
    if (event != UDP_EVENT_DATA || dhcp.socket < 0 || socket != static_cast<uint8_t>(dhcp.socket)) return 0;
    // The fixed part and the cookie must be there before anything is read; the reply must
    // answer the last message, of this device.
    if (data == nullptr || length < AT_OPTIONS || data[AT_OP] != OP_REPLY) return 0;
    if (mem_differs(data + AT_XID, dhcp.transaction_id, 4) != 0) return 0;
    if (mem_differs(data + AT_CHADDR, network_parameters.mac_address, 6) != 0) return 0;
    if (mem_differs(data + AT_COOKIE, MAGIC_COOKIE, 4) != 0) return 0;
    // The IP source says nothing about the server: a relay agent forwards its replies, a
    // multi-homed server may answer from another of its addresses. Option 54 names the server.
    (void)address;
    const uint8_t state = dhcp_state();
    switch (state) {
    case DHCP_SELECTING:
    case DHCP_REQUESTING:
    case DHCP_REBOOTING:
    case DHCP_RENEWING:
    case DHCP_REBINDING:
        if (options_fit(data, length)) receive_reply(data, length, state);
        break;
    default:  // nothing asked: ignored
        break;
    }
    return 0;
}

// Seconds from the lease clock's now to a mark of the lease (rounded up); DHCP_FOREVER for none.
uint32_t seconds_until(uint64_t now, uint32_t mark_seconds) {
    const uint64_t mark = mark_ticks(mark_seconds);
    if (mark == NEVER) return DHCP_FOREVER;
    return mark > now ? static_cast<uint32_t>((mark - now + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND) : 0;
}

}  // namespace

int8_t dhcp_start(uint8_t task_and_flags) {
    if (dhcp.socket < 0) {
        const int8_t socket = udp_get_socket(SOCKET_TOS, dhcp_listener, UDP_TX_CHECKSUM | UDP_RX_CHECKSUM);
        if (socket < 0) return DHCP_ERR_NO_SOCKET;
        dhcp.socket = socket;
    }
    udp_bind(static_cast<uint8_t>(dhcp.socket), CLIENT_PORT);
    dhcp.notify_task = task_and_flags & 0x7F;
    dhcp.piece = 0;
    dhcp.probing = false;
    if ((task_and_flags & DHCP_KEEP_NO_ADDRESS) == 0 && mem_differs(own_address(), NO_ADDRESS, 4) != 0) {
        mem_copy(dhcp.held_address, own_address(), 4);
        set_own_address(NO_ADDRESS);
        enter_state(DHCP_INIT_REBOOT);
    } else {
        // A new discovery: the stored address is nobody's lease, so nothing goes out from it
        // (messages leave from 0.0.0.0 until bound).
        mem_fill(dhcp.held_address, 0, 4);
        set_own_address(NO_ADDRESS);
        enter_state(DHCP_INIT);
    }
    start_timer(FIRST_INTERVAL, EVENT_START);
    return 0;
}

void dhcp_stop() {
    task_timer_stop(DHCP_TASK_LETTER);
    dhcp.piece = 0;
    dhcp.probing = false;
    dhcp_set_state(DHCP_OFF);
    set_own_address(dhcp.held_address);
}

DhcpLease dhcp_lease() {
    DhcpLease out{};
    out.state = dhcp_state();
    mem_copy(out.server, dhcp.server, 4);
    if (!lease_held(out.state)) return out;
    mem_copy(out.address, own_address(), 4);
    out.lease_seconds = dhcp.lease_time;
    uint64_t now = dhcp.lease_clock;
    if (dhcp.piece != 0) {
        const auto remaining = static_cast<int32_t>(dhcp.piece_due - tick_count());
        now += remaining <= 0 ? dhcp.piece : static_cast<uint32_t>(dhcp.piece - remaining);
    }
    out.t1_left = seconds_until(now, dhcp.renew_time);
    out.t2_left = seconds_until(now, dhcp.rebind_time);
    out.lease_left = seconds_until(now, dhcp.lease_time);
    return out;
}

bool dhcp_lease_held() { return lease_held(dhcp_state()); }

void dhcp_give_up_address() {
    if (!lease_held(dhcp_state())) return;
    new_exchange();
    send_message(DHCPRELEASE);
    dhcp.pending_message = 0;  // nothing held for ARP goes out for the lease any more
    restart();
    network_show_address_conflict();
    notify(DHCP_EVENT_ADDRESS_CONFLICT);
}

void dhcp_task(TaskDescriptor& self) {
    TaskEvent message{};
    while (next_event(self, message)) {
        if (message.source == TIMER_EVENT || message.source == INTERRUPT_EVENT) {
            run_state_machine(message.code);
            continue;
        }
        uint8_t outcome = 0, reference = 0;
        if (!arp_outcome_of(message, outcome, reference)) continue;
        if (reference == PROBE_REFERENCE) {
            // The probe's outcome; one that comes after the probe has ended (a NAK, a stop)
            // means nothing.
            if (!dhcp.probing) continue;
            if (outcome == ARP_RESOLVED) run_state_machine(EVENT_PROBE_ANSWERED);
            else if (outcome == ARP_RESOLUTION_FAILED) run_state_machine(EVENT_PROBE_UNANSWERED);
            continue;
        }
        // The server's address for a held unicast: any outcome ends the wait (a send below may
        // hold it anew).
        const uint8_t held = dhcp.pending_message;
        dhcp.pending_message = 0;
        if (outcome == ARP_RESOLVED && held != 0) send_message(held);
    }
}
