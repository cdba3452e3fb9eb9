// The DHCP client. See dhcp.h.
//
//   app_task -> dhcp_start / dhcp_stop
//   dhcp_task (timer events, ARP messages) -> run_state_machine -> send_message
//   ethernet_task -> ip_receive -> udp_receive -> dhcp_listener -> receive_reply -> run_state_machine
//
// Every message sent is 300 bytes of UDP payload from port 68 to port 67 with a new transaction
// ID. Lease timers count whole seconds in pieces of at most 1310 s (26200 ticks, within the
// kernel's 16-bit timer delay); every other timer gets a jitter of -19..+60 ticks.
#include "netconfig/dhcp.h"

#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tcpip/ip.h"
#include "tcpip/network_parameters.h"
#include "tcpip/udp.h"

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

constexpr uint16_t FIRST_INTERVAL = 80;   // ticks
constexpr uint16_t LAST_INTERVAL = 1280;  // ticks; the doubling after it starts a new round
constexpr uint16_t RESTART_DELAY = 220;   // ticks
constexpr uint32_t LEASE_PIECE = 1310;    // seconds per lease timer piece
constexpr uint32_t TICKS_PER_SECOND = 20;
constexpr uint32_t LEAST_LEASE_LEFT = 60;  // seconds; less than this ends renewing or the lease
constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint8_t PROBE_REFERENCE = 0xFF;  // arp_resolve reference of the probe of the own address
// The probe's four requests end 40 ticks after the first; its outcome comes before this.
constexpr uint16_t PROBE_DEADLINE = 50;

struct DhcpClient {
    int8_t socket = -1;            // the UDP socket; negative until obtained
    uint8_t pending_message;       // type to send again when ARP resolves the server; 0: none
    uint8_t notify_task;           // letter that gets the interrupt events
    uint8_t held_address[4];       // the address being requested (the previous one, or the offer)
    uint8_t transaction_id[4];     // of the last message sent
    uint8_t server[4];             // server identifier of the server in use
    uint16_t backoff;              // retransmission interval in ticks, 80..1280
    // Seconds. From the ACK: the lease (option 51), T2 (59), T1 (58). Once bound, lease_time is
    // the time from T2 to the lease's end and rebind_time the time from T1 to T2, each halved as
    // renewing and rebinding go on; renew_time counts down what the current lease timer still
    // has to run after its running piece (INFINITE: no timer).
    uint32_t lease_time;
    uint32_t rebind_time;
    uint32_t renew_time;
};
DhcpClient dhcp;

uint8_t* own_address() { return network_parameters.ip_address; }

void set_own_address(const uint8_t address[4]) {
    mem_copy(network_parameters.ip_address, address, 4);
    dhcp_show_address();
}

// Every state change is shown: the address text carries the state (dhcp_set_state).
void enter_state(uint8_t state) {
    if (dhcp_state() == state) return;
    dhcp_set_state(state);
}

void notify(uint8_t event) { send_interrupt_event(static_cast<char>(dhcp.notify_task), event); }

// A DHCP timer other than the lease timers, with jitter: q in 0..100 (random_next stays below
// 0x8000); q <= 20 adds q, a larger q adds q - 40.
void start_timer(uint16_t delay, uint8_t event) {
    const auto q = static_cast<uint16_t>(random_next() / 327u);
    const auto jittered = static_cast<uint16_t>(q <= 20 ? delay + q : delay + q - 40);
    task_timer_start(DHCP_TASK_LETTER, jittered, event);
}

// Starts the next piece of a lease timer from renew_time (seconds still to run): nothing for an
// infinite value, else at most 1310 s.
// A used-up value fires on the next tick, where it counts as run out: a lease step of 0 s must
// still lead to the next step.
void start_lease_piece(uint8_t event) {
    if (dhcp.renew_time == INFINITE) return;
    if (dhcp.renew_time == 0) {
        task_timer_start(DHCP_TASK_LETTER, 1, event);
        return;
    }
    const uint32_t piece = dhcp.renew_time >= LEASE_PIECE ? LEASE_PIECE : dhcp.renew_time;
    dhcp.renew_time -= piece;
    task_timer_start(DHCP_TASK_LETTER, static_cast<uint16_t>(piece * TICKS_PER_SECOND), event);
}

void start_lease_timer(uint32_t seconds, uint8_t event) {
    dhcp.renew_time = seconds;
    start_lease_piece(event);
}

// A lease timer event: true when the timer has run out, otherwise its next piece is started.
bool lease_timer_ran_out(uint8_t event) {
    if (dhcp.renew_time == 0) return true;
    start_lease_piece(event);
    return false;
}

bool unicast_state() { return dhcp_state() == DHCP_BOUND || dhcp_state() == DHCP_RENEWING; }

void put_address_option(uint8_t*& at, uint8_t code, const uint8_t address[4]) {
    at[0] = code;
    at[1] = 4;
    mem_copy(at + 2, address, 4);
    at += 6;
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
    for (uint8_t& byte : dhcp.transaction_id) byte = static_cast<uint8_t>(random_next());
    mem_copy(m + AT_XID, dhcp.transaction_id, 4);
    put_be16(m + AT_FLAGS, FLAG_BROADCAST);
    if (state == DHCP_BOUND || state == DHCP_RENEWING || state == DHCP_REBINDING)
        mem_copy(m + AT_CIADDR, own_address(), 4);
    mem_copy(m + AT_CHADDR, network_parameters.mac_address, 6);
    mem_copy(m + AT_COOKIE, MAGIC_COOKIE, 4);

    uint8_t* at = m + AT_OPTIONS;
    *at++ = OPTION_MESSAGE_TYPE;
    *at++ = 1;
    *at++ = type;
    if (type != DHCPDISCOVER) {
        const bool lease_held = state == DHCP_RENEWING || state == DHCP_REBINDING;
        if (!lease_held) put_address_option(at, OPTION_REQUESTED_ADDRESS, dhcp.held_address);
        if (!lease_held && state != DHCP_INIT_REBOOT && state != DHCP_REBOOTING)
            put_address_option(at, OPTION_SERVER_ID, dhcp.server);
    }
    if (type != DHCPDECLINE) {
        *at++ = OPTION_PARAMETER_LIST;
        *at++ = sizeof PARAMETER_LIST;
        mem_copy(at, PARAMETER_LIST, sizeof PARAMETER_LIST);
        at += sizeof PARAMETER_LIST;
    }
    *at = OPTION_END;

    static constexpr uint8_t everyone[4] = {255, 255, 255, 255};
    const bool unicast = unicast_state();
    const uint16_t result = udp_send(static_cast<uint8_t>(dhcp.socket), unicast ? dhcp.server : everyone,
                                     SERVER_PORT, buffer, MESSAGE_SIZE, DHCP_TASK_LETTER);
    if (unicast && result == IP_SEND_WAIT_FOR_ARP) dhcp.pending_message = type;
}

// Sends the message again after the interval; the interval doubles, and after the last one a
// new round starts with the first and the notified task hears that nobody answered.
void send_with_backoff(uint8_t type, uint8_t timer_event) {
    send_message(type);
    start_timer(dhcp.backoff, timer_event);
    dhcp.backoff = static_cast<uint16_t>(dhcp.backoff * 2);
    if (dhcp.backoff > LAST_INTERVAL) {
        dhcp.backoff = FIRST_INTERVAL;
        notify(DHCP_EVENT_NO_ANSWER);
    }
}

// After a decline, a NAK or the lease's end: drop the address and discover again after 220
// ticks.
void restart() {
    enter_state(DHCP_INIT);
    set_own_address(NO_ADDRESS);
    start_timer(RESTART_DELAY, EVENT_START);
}

// The ACK is in: use the address and probe it. An answer means another host holds it. ARP
// tells nobody when it learns the holder's MAC from other traffic instead of an answer, so the
// probe has a deadline too.
void take_address() {
    task_timer_stop(DHCP_TASK_LETTER);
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

// The lease values of the last ACK become the times between its marks, and the renewal timer
// runs until T1.
void start_lease() {
    task_timer_stop(DHCP_TASK_LETTER);
    enter_state(DHCP_BOUND);
    dhcp.lease_time -= dhcp.rebind_time;
    dhcp.rebind_time -= dhcp.renew_time;
    start_lease_timer(dhcp.renew_time, EVENT_RENEWAL_TIMER);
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

void run_state_machine(uint8_t event) {
    switch (dhcp_state()) {
    case DHCP_INIT_REBOOT:  // started with an address: ask for it again
        enter_state(DHCP_REBOOTING);
        dhcp.backoff = FIRST_INTERVAL;
        [[fallthrough]];
    case DHCP_REBOOTING:  // waiting for the server's answer about the previous address
    case DHCP_REQUESTING:  // waiting for the ACK of the offered address, or probing it
        if (event == EVENT_PROBE_DEADLINE) event = address_held_elsewhere() ? EVENT_PROBE_ANSWERED : EVENT_PROBE_UNANSWERED;
        if (event == EVENT_ACK && dhcp_state() == DHCP_REBOOTING) {
            take_address();
        } else if (event == EVENT_PROBE_ANSWERED) {
            decline();
        } else if (event == EVENT_NAK) {
            restart();
        } else if (event == EVENT_PROBE_UNANSWERED) {
            bound();
        } else {
            send_with_backoff(DHCPREQUEST, EVENT_REQUEST_INTERVAL);
        }
        break;
    case DHCP_INIT:  // start a discovery
        enter_state(DHCP_SELECTING);
        dhcp.backoff = FIRST_INTERVAL;
        [[fallthrough]];
    case DHCP_SELECTING:  // no offer yet: discover again
        send_with_backoff(DHCPDISCOVER, EVENT_DISCOVER_INTERVAL);
        break;
    case DHCP_BOUND:  // T1 reached: ask the server to extend the lease
        if (event == EVENT_RENEWAL_TIMER && lease_timer_ran_out(event)) {
            enter_state(DHCP_RENEWING);
            send_message(DHCPREQUEST);
            dhcp.rebind_time /= 2;
            start_lease_timer(dhcp.rebind_time, EVENT_RENEWAL_TIMER);
            dhcp_show_address();
        }
        break;
    case DHCP_RENEWING:  // the server has not answered: ask again, then ask everyone
        if (event == EVENT_RENEWAL_TIMER && lease_timer_ran_out(event)) {
            dhcp.rebind_time /= 2;
            if (dhcp.rebind_time < LEAST_LEASE_LEFT) {
                enter_state(DHCP_REBINDING);
                dhcp.lease_time /= 2;
                start_lease_timer(dhcp.lease_time, EVENT_REBINDING_TIMER);
            } else {
                start_lease_timer(dhcp.rebind_time, EVENT_RENEWAL_TIMER);
            }
            send_message(DHCPREQUEST);
            dhcp_show_address();
        } else if (event == EVENT_ACK) {  // extended: no event to the notified task
            start_lease();
        }
        break;  // a NAK is ignored: the lease still runs
    case DHCP_REBINDING:  // no server has answered: ask again until the lease is almost over
        if (event == EVENT_REBINDING_TIMER && lease_timer_ran_out(event)) {
            dhcp.lease_time /= 2;
            if (dhcp.lease_time < LEAST_LEASE_LEFT) {
                restart();
                notify(DHCP_EVENT_LEASE_LOST);
            } else {
                start_lease_timer(dhcp.lease_time, EVENT_REBINDING_TIMER);
                send_message(DHCPREQUEST);
            }
        } else if (event == EVENT_ACK) {  // another server took the lease over: probe again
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

// The last four bytes of an address option's value; false when it has fewer.
bool address_value(const uint8_t* value, uint8_t length, uint8_t out[4]) {
    if (length < 4) return false;
    mem_copy(out, value + length - 4, 4);
    return true;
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

// What one walk over the options found.
struct Walk {
    uint8_t type = 0;         // message type, 0: none seen
    bool server_seen = false;
    bool lease_seen = false;
    bool renew_seen = false;
    bool rebind_seen = false;
};

// A lease without a lease time is unlimited; one without T1 or T2 gets the usual ones: T1 at
// half the lease, T2 at seven eighths. T1 never lies after T2, nor T2 after the lease's end, so
// the differences taken when the lease starts never wrap.
void complete_lease_times(const Walk& walk) {
    if (!walk.lease_seen) dhcp.lease_time = INFINITE;
    const uint32_t lease = dhcp.lease_time;
    if (!walk.rebind_seen) dhcp.rebind_time = lease == INFINITE ? INFINITE : lease - lease / 8;
    if (!walk.renew_seen) dhcp.renew_time = lease == INFINITE ? INFINITE : lease / 2;
    if (dhcp.rebind_time > lease) dhcp.rebind_time = lease;
    if (dhcp.renew_time > dhcp.rebind_time) dhcp.renew_time = dhcp.rebind_time;
}

// Walks the checked options of a reply for the state; the result decides what the message does.
void receive_reply(const uint8_t* data, uint16_t length, uint8_t state) {
    Walk walk;
    // Offers and the ACK of a new lease bring the server's settings; the answers about a lease
    // the device already has bring only its times.
    const bool new_lease = state == DHCP_SELECTING || state == DHCP_REQUESTING;
    uint16_t at = AT_OPTIONS;
    while (at < length && data[at] != OPTION_END) {
        const uint8_t code = data[at];
        if (code == OPTION_PAD) {
            ++at;
            continue;
        }
        const uint8_t size = data[at + 1];
        const uint8_t* value = data + at + 2;
        at = static_cast<uint16_t>(at + 2u + size);
        switch (code) {
        case OPTION_SUBNET_MASK:
            if (new_lease) address_value(value, size, network_parameters.subnet_mask);
            break;
        case OPTION_ROUTER:
            if (new_lease) address_value(value, size, network_parameters.default_gateway);
            break;
        case OPTION_DNS_SERVER:
            if (new_lease) address_value(value, size, network_parameters.dns_server);
            break;
        case OPTION_SERVER_ID:
            // The answer about the previous address after a start names the server that the
            // renewal at T1 asks too: without it the REQUEST would go to the server of an
            // earlier lease, or to 0.0.0.0. (A NAK leads to a new discovery, which names it anew.)
            if ((new_lease || state == DHCP_REBOOTING) && address_value(value, size, dhcp.server))
                walk.server_seen = true;
            break;
        case OPTION_OVERLOAD:  // the options would go on in the file and name fields: not used
            if (new_lease) return;
            break;
        case OPTION_LEASE_TIME:
            dhcp.lease_time = number_value(value, size);
            walk.lease_seen = true;
            break;
        case OPTION_RENEWAL_TIME:
            if (state == DHCP_SELECTING) break;
            dhcp.renew_time = number_value(value, size);
            walk.renew_seen = true;
            break;
        case OPTION_REBINDING_TIME:
            if (state == DHCP_SELECTING) break;
            dhcp.rebind_time = number_value(value, size);
            walk.rebind_seen = true;
            break;
        case OPTION_MESSAGE_TYPE:
            if (size < 1) break;
            walk.type = value[0];
            if (state == DHCP_REQUESTING) {
                if (walk.type == DHCPNAK) {  // the offer was withdrawn
                    run_state_machine(EVENT_NAK);
                    return;
                }
                if (walk.type != DHCPACK) return;
            } else if (state != DHCP_SELECTING && walk.type == DHCPNAK) {
                run_state_machine(EVENT_NAK);
                return;
            }
            break;
        default:
            break;
        }
    }

    switch (state) {
    case DHCP_SELECTING:  // an offer from a server that names itself: ask for it
        if (walk.type != DHCPOFFER || !walk.server_seen) return;
        enter_state(DHCP_REQUESTING);
        mem_copy(dhcp.held_address, data + AT_YIADDR, 4);
        send_message(DHCPREQUEST);
        dhcp.backoff = FIRST_INTERVAL;
        start_timer(FIRST_INTERVAL, EVENT_REQUEST_INTERVAL);
        break;
    case DHCP_REQUESTING:  // the ACK: probe the address
        if (walk.type != DHCPACK) return;
        complete_lease_times(walk);
        take_address();
        break;
    default:  // rebooting, renewing, rebinding
        if (walk.type != DHCPACK) return;
        complete_lease_times(walk);
        run_state_machine(EVENT_ACK);
        break;
    }
}

int dhcp_listener(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                  uint16_t length) {
    (void)port;
    if (event != UDP_EVENT_DATA || dhcp.socket < 0 || socket != static_cast<uint8_t>(dhcp.socket)) return 0;
    // The fixed part and the cookie must be there before anything is read.
    if (data == nullptr || length < AT_OPTIONS || data[AT_OP] != OP_REPLY) return 0;
    if (mem_differs(data + AT_XID, dhcp.transaction_id, 4) != 0) return 0;
    if (mem_differs(data + AT_COOKIE, MAGIC_COOKIE, 4) != 0) return 0;
    const uint8_t state = dhcp_state();
    if (state == DHCP_REQUESTING &&
        (mem_differs(address, dhcp.server, 4) != 0 || mem_differs(data + AT_YIADDR, dhcp.held_address, 4) != 0))
        return 0;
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

}  // namespace

int8_t dhcp_start(uint8_t task_and_flags) {
    if (dhcp.socket < 0) {
        const int8_t socket = udp_get_socket(SOCKET_TOS, dhcp_listener, UDP_TX_CHECKSUM | UDP_RX_CHECKSUM);
        if (socket < 0) return DHCP_ERR_NO_SOCKET;
        dhcp.socket = socket;
    }
    udp_bind(static_cast<uint8_t>(dhcp.socket), CLIENT_PORT);
    dhcp.notify_task = task_and_flags & 0x7F;
    if ((task_and_flags & DHCP_KEEP_NO_ADDRESS) == 0 && mem_differs(own_address(), NO_ADDRESS, 4) != 0) {
        mem_copy(dhcp.held_address, own_address(), 4);
        set_own_address(NO_ADDRESS);
        enter_state(DHCP_INIT_REBOOT);
    } else {
        enter_state(DHCP_INIT);
    }
    start_timer(FIRST_INTERVAL, EVENT_START);
    return 0;
}

void dhcp_stop() {
    task_timer_stop(DHCP_TASK_LETTER);
    dhcp_set_state(DHCP_OFF);
    mem_copy(network_parameters.ip_address, dhcp.held_address, 4);
    dhcp_show_address();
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
        // Any outcome ends the wait of a held message (a send below may hold it anew).
        const uint8_t held = dhcp.pending_message;
        dhcp.pending_message = 0;
        if (outcome == ARP_RESOLVED) {
            if (held != 0)
                send_message(held);  // the server is resolved: send what was held
            else
                run_state_machine(EVENT_PROBE_ANSWERED);
        } else if (outcome == ARP_RESOLUTION_FAILED) {
            run_state_machine(EVENT_PROBE_UNANSWERED);
        }
    }
}
