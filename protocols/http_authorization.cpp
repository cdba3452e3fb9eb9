// HTTP server: the scan of a request header for its Basic credentials, the check of the
// credentials it carries, and the cost of failed logins. See http_server_internal.h.
//
//   parse_request / continue_scan / upload -> scan_authorization -> check_collected
//                                                                  -> base64_decode, check_login
//   on_data -> login_delay (before a request of a client with failed logins is read)
//
// The header is found as RFC 9110 writes it: the field name "Authorization" in any case, the
// colon, optional spaces or tabs, the scheme "Basic" in any case, one or more spaces, the
// credentials (trailing spaces and tabs are not part of them). The scan keeps its position in
// the record, so a header split between segments is read on where it stopped. At most
// HTTP_AUTH_MAX - 1 value bytes are collected; a longer value fails.
//
// Failed logins cost time: a client address with more than LOGIN_FREE_FAILURES failures has its
// next request read only LOGIN_DELAY_BASE << (failures beyond them) after its last failure, up to
// LOGIN_DELAY_MAX. Until then its request data is not acknowledged (the client sends it again,
// as after a lost segment), so the answer - 401 or the page - comes only after the delay, and an
// impatient client learns nothing. One connection per such address waits that way, and at most
// LOGIN_WAITING_MAX in all, so the other records stay for other clients; a further request of a
// waiting address is answered 401 at once, without its credentials being looked at. A login
// that succeeds forgets the address's failures; failures are forgotten LOGIN_FORGET_TICKS after
// the last one.
#include <array>

#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "protocols/http_server_internal.h"
#include "protocols/text_utils.h"
#include "chip/device_context.h"

namespace http {
namespace {

constexpr char FIELD_NAME[] = "authorization:";  // compared in lower case
constexpr uint8_t FIELD_NAME_LENGTH = sizeof(FIELD_NAME) - 1;
constexpr char SCHEME[] = "basic";
constexpr uint8_t SCHEME_LENGTH = sizeof(SCHEME) - 1;
static_assert(FIELD_NAME_LENGTH == 14 && SCHEME_LENGTH == 5);

constexpr uint8_t LOGIN_CLIENTS = 8;           // addresses whose failures are counted
constexpr uint8_t LOGIN_FREE_FAILURES = 3;     // failures without a delay
constexpr uint32_t LOGIN_DELAY_BASE = 20;      // ticks (1 s) after the first costly failure
constexpr uint32_t LOGIN_DELAY_MAX = 80;       // ticks (4 s): within the request deadline
constexpr uint8_t LOGIN_WAITING_MAX = HTTP_CONNECTIONS / 2;
constexpr uint32_t LOGIN_FORGET_TICKS = 20u * 600;  // 10 minutes
constexpr uint8_t NO_SOCKET = 0xFF;

// Failed logins of one client address. Invariant: failures == 0 means the entry is free.
struct LoginClient {
    uint8_t address[4];
    uint8_t failures;        // since the last success, saturating at 255
    uint8_t waiting_socket;  // the connection of this address held for the delay, or NO_SOCKET
    uint32_t last_failure;   // tick count
};
const DeviceRecord<std::array<LoginClient, LOGIN_CLIENTS>> login_clients_record;
#define login_clients (*login_clients_record)


const uint8_t* peer_of(const HttpConnection& c) {
    const TcpControlBlock* block = tcp_block(c.socket);
    return block != nullptr ? block->remote_address : nullptr;
}

// The entry of an address, forgetting failures that have aged; null when it has none.
LoginClient* entry_of(const uint8_t* address) {
    for (LoginClient& e : login_clients) {
        if (e.failures == 0) continue;
        if (tick_count() - e.last_failure >= LOGIN_FORGET_TICKS) {
            e.failures = 0;
            continue;
        }
        if (mem_differs(e.address, address, 4) == 0) return &e;
    }
    return nullptr;
}

uint32_t delay_after(uint8_t failures) {
    if (failures < LOGIN_FREE_FAILURES) return 0;
    const uint8_t shift = static_cast<uint8_t>(failures - LOGIN_FREE_FAILURES);
    return shift >= 2 ? LOGIN_DELAY_MAX : LOGIN_DELAY_BASE << shift;
}

void record_failure(const uint8_t* address) {
    if (address == nullptr) return;
    LoginClient* e = entry_of(address);
    if (e == nullptr) {  // a free entry, or the one whose last failure is oldest
        e = &login_clients[0];
        for (LoginClient& candidate : login_clients) {
            if (candidate.failures == 0) {
                e = &candidate;
                break;
            }
            if (tick_count() - candidate.last_failure > tick_count() - e->last_failure) e = &candidate;
        }
        mem_copy(e->address, address, 4);
        e->failures = 0;
        e->waiting_socket = NO_SOCKET;
    }
    if (e->failures < 0xFF) ++e->failures;
    e->last_failure = tick_count();
}

void record_success(const uint8_t* address) {
    if (address == nullptr) return;
    if (LoginClient* e = entry_of(address)) e->failures = 0;
}

// Whether the socket still carries a connection from the address (a held one may have gone).
bool still_waiting(uint8_t socket, const uint8_t* address) {
    const TcpControlBlock* block = tcp_block(socket);
    return block != nullptr && block->state == TCP_ESTABLISHED && mem_differs(block->remote_address, address, 4) == 0;
}

Scan check_collected(HttpConnection& c) {
    char* text = reinterpret_cast<char*>(c.auth_text);
    // Trailing spaces and tabs before the line end are no part of the credentials.
    uint8_t end = c.auth_progress;
    while (end > 0 && white(text[end - 1])) --end;
    text[end] = CR;
    base64_decode(text, text);
    const bool accepted = check_login(text, CRED_HTTP) == 0;
    mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
    c.auth_progress = 0;
    if (!accepted) {
        record_failure(peer_of(c));
        return Scan::fail;
    }
    record_success(peer_of(c));
    c.auth_scan = SCAN_PASSED;
    return Scan::pass;
}

}  // namespace

LoginWait login_delay(const HttpConnection& c) {
    const uint8_t* address = peer_of(c);
    if (address == nullptr) return LoginWait::go;
    LoginClient* e = entry_of(address);
    if (e == nullptr || tick_count() - e->last_failure >= delay_after(e->failures)) {
        if (e != nullptr && e->waiting_socket == c.socket) e->waiting_socket = NO_SOCKET;
        return LoginWait::go;
    }
    if (e->waiting_socket == c.socket) return LoginWait::wait;
    if (e->waiting_socket != NO_SOCKET && still_waiting(e->waiting_socket, address)) return LoginWait::refuse;
    uint8_t waiting = 0;
    for (const LoginClient& other : login_clients)
        if (other.failures != 0 && other.waiting_socket != NO_SOCKET && still_waiting(other.waiting_socket, other.address))
            ++waiting;
    if (waiting >= LOGIN_WAITING_MAX) return LoginWait::refuse;
    e->waiting_socket = c.socket;
    return LoginWait::wait;
}

Scan scan_authorization(HttpConnection& c, const uint8_t* data, uint16_t length, uint16_t* used) {
    for (uint16_t i = 0; i < length; ++i) {
        const char b = static_cast<char>(data[i]);
        *used = static_cast<uint16_t>(i + 1);
        // Outside the value, a CR ends whatever the line was.
        if (b == CR && c.auth_scan != SCAN_COLLECTING && c.auth_scan != SCAN_LINE_START &&
            c.auth_scan != SCAN_PASSED) {
            c.auth_scan = SCAN_AFTER_CR;
            continue;
        }
        switch (c.auth_scan) {
        case SCAN_IN_LINE:  // inside a line: wait for its end
            break;
        case SCAN_AFTER_CR:  // CR inside a line: a line feed starts the next line
            c.auth_scan = b == LF ? SCAN_LINE_START : SCAN_IN_LINE;
            break;
        case SCAN_LINE_START:  // the first character of a header line
            if (b == CR) {
                c.auth_scan = SCAN_START_CR;
            } else if (lower(b) == FIELD_NAME[0]) {
                c.auth_scan = SCAN_MATCHING;
                c.auth_progress = 1;
            } else {
                c.auth_scan = SCAN_IN_LINE;
            }
            break;
        case SCAN_START_CR:  // CR at a line start: CR LF is the empty line, the header ends
            if (b == LF) return Scan::fail;
            c.auth_scan = SCAN_IN_LINE;
            break;
        case SCAN_MATCHING:  // the line may be the Authorization field
            if (lower(b) != FIELD_NAME[c.auth_progress]) {
                c.auth_scan = SCAN_IN_LINE;
            } else if (++c.auth_progress == FIELD_NAME_LENGTH) {
                c.auth_scan = SCAN_FIELD_SPACE;
                c.auth_progress = 0;
            }
            break;
        case SCAN_FIELD_SPACE:  // optional white space, then the scheme
            if (white(b)) break;
            if (lower(b) == SCHEME[0]) {
                c.auth_scan = SCAN_SCHEME;
                c.auth_progress = 1;
            } else {
                c.auth_scan = SCAN_IN_LINE;  // another scheme: no Basic credentials here
            }
            break;
        case SCAN_SCHEME:  // "basic" in any case
            if (c.auth_progress == SCHEME_LENGTH) {  // the scheme ends with at least one space
                c.auth_scan = white(b) ? SCAN_SCHEME_SPACE : SCAN_IN_LINE;
                c.auth_progress = 0;
            } else if (lower(b) == SCHEME[c.auth_progress]) {
                ++c.auth_progress;
            } else {
                c.auth_scan = SCAN_IN_LINE;
            }
            break;
        case SCAN_SCHEME_SPACE:  // more spaces, then the credentials
            if (white(b)) break;
            c.auth_scan = SCAN_COLLECTING;
            c.auth_progress = 0;
            [[fallthrough]];
        case SCAN_COLLECTING:  // the Base64 value up to the next CR
            if (b == CR) return check_collected(c);
            if (c.auth_progress >= HTTP_AUTH_MAX - 1) {
                mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
                record_failure(peer_of(c));
                return Scan::fail;
            }
            c.auth_text[c.auth_progress++] = static_cast<uint8_t>(b);
            break;
        case SCAN_PASSED:
        default:
            return Scan::pass;
        }
    }
    return Scan::more;
}

}  // namespace http
