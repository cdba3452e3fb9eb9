// DNS client. See dns.h.
//
//   dns_resolve -> encode_query -> send_query -> udp_send            (requester's task, dNS)
//   dns_task -> repeat (timer event, ARP outcome) -> send_query      (dNS)
//   dns_receive -> reply checks -> match_question -> record walk     (Eth, UDP callback)
//               -> finish (DNS_RESOLVED) / report / the next transmission to a name server
//
// Each lookup asks with an ID and from a local port of its own, both from the kernel's random
// generator (RFC 5452): an answer counts only from the server asked, to that port, with that ID
// and with the question asked (name, type A, class IN); anything else is ignored unseen.
//
// Every read of a reply is checked against the datagram's length first: the counts and data
// lengths a reply announces are believed only as far as its bytes go, and the walk stops at
// the end of the datagram.
#include "netconfig/dns.h"

#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tcpip/network_parameters.h"
#include "tcpip/udp.h"
#include "chip/device_context.h"

namespace {

// Header fields (offsets in the DNS message).
constexpr uint16_t AT_ID = 0;
constexpr uint16_t AT_FLAGS = 2;       // two bytes: QR, opcode, AA, TC, RD | RA, Z, RCODE
constexpr uint16_t AT_QDCOUNT = 4;
constexpr uint16_t AT_ANCOUNT = 6;
constexpr uint16_t AT_NSCOUNT = 8;
constexpr uint16_t HEADER_SIZE = 12;
constexpr uint8_t FLAG_RECURSION_DESIRED = 0x01;  // in the first flag byte
constexpr uint8_t FLAG_RESPONSE = 0x80;
constexpr uint8_t FLAGS_OPCODE_OR_TRUNCATED = 0x7A;
constexpr uint8_t FLAG_RECURSION_AVAILABLE = 0x80;  // in the second flag byte
constexpr uint8_t MASK_RESPONSE_CODE = 0x7F;

// After the labels: the root label, QTYPE A, QCLASS IN.
constexpr uint8_t QUESTION_TAIL[] = {0x00, 0x00, 0x01, 0x00, 0x01};
constexpr uint16_t QUESTION_TAIL_SIZE = sizeof(QUESTION_TAIL);
// The query carries one zero byte after the question.
constexpr uint16_t QUERY_OVERHEAD = HEADER_SIZE + QUESTION_TAIL_SIZE + 1;
static_assert(QUERY_OVERHEAD == 18, "the UDP data length is N + 18");

// Resource record: type, class, time to live, data length after the owner name.
constexpr uint16_t RECORD_FIXED = 10;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t A_LENGTH = 4;
constexpr uint8_t POINTER_MARK = 0xC0;

constexpr uint8_t UDP_TOS = 0x10;
// Local ports of the lookups: 1024..65535 (RFC 6056), none of the well-known ones.
constexpr uint16_t FIRST_LOCAL_PORT = 1024;
constexpr uint32_t LOCAL_PORTS = 65536 - FIRST_LOCAL_PORT;

struct DnsClient {
    int8_t socket;          // UDP socket, bound to local_port; negative when none could be had
    uint8_t state;          // DNS_UNINITIALISED, DNS_IDLE, DNS_QUERYING, DNS_RETRYING
    uint8_t retries;        // transmissions still allowed after the current one
    bool recounted;         // the server's ARP answer has restarted the count once in this lookup
    uint16_t local_port;    // the lookup's own port, where the socket is bound while it runs
    const char* name;       // the requester's text; compared by identity only, never read later
    DnsCallback callback;   // the requester's; set while the state is QUERYING or RETRYING
    uint8_t address[4];     // where the query goes: the DNS server, or a name server named by a reply
    uint16_t name_length;   // N: bytes of encoded labels in query[8 + 12 ..), without the root label
    uint32_t sent_tick;     // tick count of the last transmission (the timer runs from there)
    // UDP's 8 header bytes, then the query as sent (header, labels, question tail, zero byte).
    // Kept between transmissions: udp_send writes only the first 8 bytes.
    uint8_t query[UDP_HEADER_SIZE + DNS_QUERY_BUFFER];
};
const DnsClient DNS_FIRST_STATE = {-1, DNS_UNINITIALISED, 0, false, 0, nullptr, nullptr, {}, 0, 0, {}};
const DeviceRecord<DnsClient> dns_record{DNS_FIRST_STATE};
#define dns (*dns_record)

uint8_t* message() { return dns.query + UDP_HEADER_SIZE; }

// Encodes the dotted name as length-prefixed labels behind a fresh header with a random ID, with
// the rules of dns_resolve's results. DNS_STARTED when the whole query is in place.
int16_t encode_query(const char* name) {
    uint8_t* out = message();
    mem_fill(out, 0, DNS_QUERY_BUFFER);
    put_be16(out + AT_ID, static_cast<uint16_t>(random_next32()));
    out[AT_FLAGS] = FLAG_RECURSION_DESIRED;
    put_be16(out + AT_QDCOUNT, 1);

    uint16_t encoded = 0;  // bytes of labels so far (each label's characters and its length byte)
    const char* text = name;
    for (;;) {
        uint16_t count = 0;
        uint8_t* label = out + HEADER_SIZE + encoded;
        while (text[count] != '\0' && text[count] != '.') {
            // The label's characters must stay inside the buffer behind the labels before it.
            if (count >= DNS_QUERY_BUFFER - (HEADER_SIZE + 1) - encoded) return DNS_ERR_NO_ROOM;
            label[1 + count] = static_cast<uint8_t>(text[count]);
            ++count;
        }
        // An empty label also covers an empty name, two dots in a row and a trailing dot.
        if (count == 0 || count > DNS_MAX_LABEL) return DNS_ERR_LABEL;
        label[0] = static_cast<uint8_t>(count);
        encoded = static_cast<uint16_t>(encoded + count + 1);
        if (encoded >= DNS_NAME_LIMIT) return DNS_ERR_NAME_LENGTH;
        text += count;
        if (*text == '\0') break;
        ++text;  // the dot
    }
    // The question tail and the trailing zero byte must fit as well.
    if (HEADER_SIZE + encoded + QUESTION_TAIL_SIZE + 1 > DNS_QUERY_BUFFER) return DNS_ERR_NO_ROOM;
    mem_copy(out + HEADER_SIZE + encoded, QUESTION_TAIL, QUESTION_TAIL_SIZE);
    dns.name_length = encoded;
    return DNS_STARTED;
}

// One transmission of the kept query, with the 2-second timer for the next one. The send's
// result does not matter: waiting for ARP ends in an ARP outcome for the dNS task, a lost
// datagram in the timer.
void send_query() {
    dns.sent_tick = tick_count();
    task_timer_start(DNS_TASK_LETTER, DNS_RETRY_TICKS, DNS_TIMER_EVENT);
    if (dns.socket < 0) return;
    udp_send(static_cast<uint8_t>(dns.socket), dns.address, DNS_PORT, dns.query,
             static_cast<uint16_t>(dns.name_length + QUERY_OVERHEAD), DNS_TASK_LETTER);
}

// Ends the query: idle, no timer, then the requester hears the result (it may start the next
// lookup from within its callback).
void finish(uint8_t result, const uint8_t* address) {
    const DnsCallback callback = dns.callback;
    dns.state = DNS_IDLE;
    dns.callback = nullptr;
    dns.name = nullptr;
    task_timer_stop(DNS_TASK_LETTER);
    if (callback != nullptr) callback(result, address);
}

// A result that does not end the query (bad reply, server failure).
void report(uint8_t result) {
    if (dns.callback != nullptr) dns.callback(result, nullptr);
}

// Sends the query again while repeats are left; false when none is left (the caller reports).
bool repeat() {
    if (dns.retries == 0) return false;
    dns.state = DNS_RETRYING;
    --dns.retries;
    send_query();
    return true;
}

bool busy() { return dns.state == DNS_QUERYING || dns.state == DNS_RETRYING; }

enum class Question { matches, other_name, malformed };

// The reply's question at `at` must spell the kept query's labels byte for byte (letter case
// included); a reply for another name, or one that ends inside the labels, is not ours. After
// the labels come the root label, type A and class IN. On a match `at` is moved past them.
Question match_question(const uint8_t* data, uint16_t length, uint16_t& at) {
    const uint8_t* labels = message() + HEADER_SIZE;
    if (length - at < dns.name_length) return Question::other_name;
    if (mem_differs(data + at, labels, dns.name_length) != 0) return Question::other_name;
    at = static_cast<uint16_t>(at + dns.name_length);
    if (length - at < QUESTION_TAIL_SIZE || mem_differs(data + at, QUESTION_TAIL, QUESTION_TAIL_SIZE) != 0)
        return Question::malformed;
    at = static_cast<uint16_t>(at + QUESTION_TAIL_SIZE);
    return Question::matches;
}

// Moves `at` past a record's owner name: labels by their length bytes up to the root label, or
// up to a compression pointer (two bytes). False when the name runs past the datagram or holds
// a length byte that is neither a label length nor a pointer.
bool skip_name(const uint8_t* data, uint16_t length, uint16_t& at) {
    while (at < length) {
        const uint8_t byte = data[at];
        if (byte == 0) {
            ++at;
            return true;
        }
        if (byte >= POINTER_MARK) {
            if (length - at < 2) return false;
            at = static_cast<uint16_t>(at + 2);
            return true;
        }
        if (byte > DNS_MAX_LABEL) return false;
        if (length - at - 1 < byte) return false;
        at = static_cast<uint16_t>(at + 1 + byte);
    }
    return false;
}

int dns_receive(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                uint16_t length) {
    // Only a response to the query in work, from where it went (the socket is bound to the
    // lookup's port), with its ID and its one question.
    if (event != UDP_EVENT_DATA || static_cast<int8_t>(socket) != dns.socket || !busy()) return 0;
    if (mem_differs(address, dns.address, 4) != 0 || port != DNS_PORT) return 0;
    if (length < HEADER_SIZE || mem_differs(data + AT_ID, message() + AT_ID, 2) != 0 ||
        (data[AT_FLAGS] & FLAG_RESPONSE) == 0 || get_be16(data + AT_QDCOUNT) != 1)
        return 0;
    uint16_t at = HEADER_SIZE;
    if (match_question(data, length, at) != Question::matches) return 0;

    if ((data[AT_FLAGS] & FLAGS_OPCODE_OR_TRUNCATED) != 0) {
        report(DNS_ERROR_BAD_REPLY);
        return 0;
    }
    const uint8_t second = data[AT_FLAGS + 1];
    if ((second & FLAG_RECURSION_AVAILABLE) != 0 && (second & MASK_RESPONSE_CODE) != 0) {
        report(DNS_ERROR_SERVER);
        return 0;
    }
    const uint16_t answers = get_be16(data + AT_ANCOUNT);
    const uint16_t authority = get_be16(data + AT_NSCOUNT);

    // Answers first, then authority records; an A record of the class IN ends the walk.
    const uint32_t records = static_cast<uint32_t>(answers) + authority;
    for (uint32_t r = 0; r < records; ++r) {
        if (!skip_name(data, length, at) || length - at < RECORD_FIXED) return 0;
        const uint16_t type = get_be16(data + at);
        const uint16_t record_class = get_be16(data + at + 2);
        const uint16_t data_length = get_be16(data + at + 8);
        at = static_cast<uint16_t>(at + RECORD_FIXED);
        if (length - at < data_length) return 0;
        if (type == TYPE_A && record_class == CLASS_IN && data_length == A_LENGTH) {
            mem_copy(dns.address, data + at, A_LENGTH);
            if (r < answers) {
                uint8_t resolved[4];
                mem_copy(resolved, dns.address, A_LENGTH);
                finish(DNS_RESOLVED, resolved);
            }
            // Otherwise a name server's address: the next transmission goes there, when the
            // timer says, within the lookup's count (a server that names itself, answering at
            // once, must not make the client ask at the rate of its answers).
            return 0;
            return 0;
        }
        at = static_cast<uint16_t>(at + data_length);  // CNAME and every other record
    }
    return 0;  // nothing usable: the timer repeats the query
}

// An ARP outcome for the query in work.
void on_arp_outcome(uint8_t outcome) {
    if (outcome == ARP_RESOLVED) {
        // The server's MAC is known now: send at once. The first resolution of a lookup
        // restarts the count, as the transmissions before it never went out.
        if (!dns.recounted) dns.retries = DNS_REPEATS_AFTER_ARP;
        dns.recounted = true;
        repeat();
    } else if (outcome == ARP_RESOLUTION_FAILED && !repeat()) {
        finish(DNS_ERROR_ARP, nullptr);
    }
}

// A fresh random local port for the next lookup, where the socket listens from now on.
void bind_new_port() {
    dns.local_port = static_cast<uint16_t>(FIRST_LOCAL_PORT + random_next32() % LOCAL_PORTS);
    if (dns.socket >= 0 && udp_bind(static_cast<uint8_t>(dns.socket), dns.local_port) < 0) dns.socket = -1;
}

void start_client() {
    dns.state = DNS_IDLE;
    dns.socket = udp_get_socket(UDP_TOS, dns_receive, UDP_TX_CHECKSUM | UDP_RX_CHECKSUM);
    bind_new_port();
}

}  // namespace

int16_t dns_resolve(const char* name, DnsCallback callback) {
    switch (dns.state) {
    case DNS_IDLE:
        break;
    case DNS_RETRYING:
        if (name == dns.name) {  // the same request once more: at once, the same query
            send_query();
            return DNS_STARTED;
        }
        return DNS_ERR_BUSY;
    default:  // DNS_QUERYING, DNS_UNINITIALISED
        return DNS_ERR_BUSY;
    }
    if (name == nullptr || callback == nullptr) return DNS_ERR_LABEL;
    const int16_t encoded = encode_query(name);
    if (encoded != DNS_STARTED) return encoded;  // nothing sent; the client stays idle
    dns.state = DNS_QUERYING;
    dns.name = name;
    dns.callback = callback;
    mem_copy(dns.address, network_parameters.dns_server, 4);
    dns.retries = DNS_REPEATS;
    dns.recounted = false;
    bind_new_port();
    send_query();
    return DNS_STARTED;
}

uint8_t dns_state() { return dns.state; }

void dns_task(TaskDescriptor& self) {
    if (dns.state == DNS_UNINITIALISED) {
        start_client();
        return;
    }
    TaskEvent message{};
    while (next_event(self, message)) {
        if (message.source == TIMER_EVENT) {
            // A timer event counts only 2 s after the last transmission: one queued before an
            // ARP outcome sent the query again in the same tick is stale, as is one that
            // outlives a finished query.
            if (busy() && tick_count() - dns.sent_tick >= DNS_RETRY_TICKS && !repeat())
                finish(DNS_ERROR_TIMEOUT, nullptr);
            continue;
        }
        uint8_t event = 0, reference = 0;
        if (arp_outcome_of(message, event, reference) && busy()) on_arp_outcome(event);
    }
}
