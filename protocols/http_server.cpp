// HTTP server: the connections and the parsing of requests. See http_server.h; the server's
// parts share http_server_internal.h.
//
//   http_listener -> on_data -> parse_request -> (authorization scan) -> answer_get
//                                             -> start_upload -> upload (http_upload.cpp)
//                 -> on_acked / partial ack / resend / probe (http_sending.cpp)
//   answer_get -> walk_parameters -> handler -> answer_result / answer_file (http_sending.cpp)
#include "protocols/http_server.h"

#include "filesystem/file_system.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "protocols/http_server_internal.h"
#include "tcpip/tcp.h"
#include "chip/device_context.h"

namespace http {

const DeviceRecord<HttpServer> server_record;

namespace {

constexpr uint16_t TX_GUARD = 4;

bool uploading(const HttpConnection& c) { return c.conn_state >= HTTP_UPLOAD_BOUNDARY && c.conn_state <= HTTP_UPLOAD_DISCARD; }

// An unfinished upload is dropped, never made visible: the file it was to replace stays.
void drop_upload(HttpConnection& c) {
    if (c.conn_state == HTTP_UPLOAD_STORE && c.content > c.file_start + FS_HEADER_SIZE &&
        fs_open_file() == c.file_start)
        fs_abandon_file();
}

// The record goes back to its zero state; an unfinished upload is dropped.
void clear_record(HttpConnection& c) {
    drop_upload(c);
    release_hold(c);
    const uint8_t socket = c.socket;
    mem_fill(&c, 0, sizeof(c));
    c.socket = socket;
}

void listen_again(HttpConnection& c) {
    clear_record(c);
    if (c.socket != HTTP_NO_SOCKET) tcp_listen(c.socket, HTTP_PORT, 0);
}

// ---- Request line -------------------------------------------------------------------------

// Copies the request line from the name on (up to a space, CR or LF, or the end of the
// received data) as a zero-terminated text. When the line does not fit into the room, the
// parameter that runs into the room's end is left out rather than handed over cut. Returns
// true when the line has parameters.
bool copy_line(char* out, uint16_t room, const uint8_t* name, uint16_t available) {
    uint16_t n = 0;
    uint16_t last_separator = 0xFFFF;
    bool ended = false;
    while (n < available && n + 1 < room) {
        const char ch = static_cast<char>(name[n]);
        if (ch == ' ' || ch == CR || ch == LF) {
            ended = true;
            break;
        }
        if (ch == '?' || ch == '&') last_separator = n;
        out[n++] = ch;
    }
    if (n == available) ended = true;  // the data ends the line: its last parameter is whole as received
    if (!ended && last_separator != 0xFFFF) n = last_separator;
    out[n] = '\0';
    for (uint16_t i = 0; i < n; ++i)
        if (out[i] == '?' || out[i] == '&') return true;
    return false;
}

bool line_has_parameters(const uint8_t* name, uint16_t available) {
    for (uint16_t i = 0; i < available && name[i] != ' ' && name[i] != CR && name[i] != LF; ++i)
        if (name[i] == '?' || name[i] == '&') return true;
    return false;
}

// Calls the handler for the named page and for every parameter of the line; the first
// non-zero result ends the walk.
int walk_parameters(HttpConnection& c, const char* line) {
    server.handler(HTTP_CODE_NAMED_PAGE, line, c);
    for (const char* at = line; *at != '\0'; ++at) {
        if (*at != '?' && *at != '&') continue;
        const uint8_t code = static_cast<uint8_t>(at[1]);
        if (code == 0) break;
        const int result = server.handler(code, at + 2, c);
        if (result != 0 || !still_served(c)) return result;
        ++at;  // go on after the code
    }
    return 0;
}

// Answers a GET whose name starts at `name` (the character after '/'); `line` is the request
// line as a zero-terminated copy, or nullptr to take it from the data.
uint8_t answer_get(HttpConnection& c, char first, const char* line, const uint8_t* name, uint16_t available) {
    c.conn_state = HTTP_CONNECTED;
    if (first == ' ') return answer_file(c, '0');  // the root
    if ((server.flags & HTTP_FLAG_PARAMETERS) && server.handler != nullptr) {
        if (line == nullptr) {
            // The transmit buffer is free between frames: frames are rebuilt from flash.
            char* copy = reinterpret_cast<char*>(server.tx);
            copy_line(copy, HTTP_TX_BUFFER, name, available);
            line = copy;
        }
        const int result = walk_parameters(c, line);
        if (!still_served(c)) return TCP_CB_STATE_CHANGED;
        if (result != 0) return answer_result(c, result, first);
    }
    return answer_file(c, first);
}

// ---- Requests -----------------------------------------------------------------------------

enum class LineStart { more, no_request, get, post };

// The start of a request line over the bytes held from earlier segments and this data: the
// method ("GET" or "POST", case-sensitive), then anything up to the first '/', then at least
// one byte of the name, which always lies in this data (*name_at). Until that byte has come the
// data is held (and acknowledged, so that the client sends the rest); data that cannot begin a
// request, or that has no '/' within HTTP_LINE_START bytes, is no request.
LineStart read_line_start(HttpConnection& c, const uint8_t* data, uint16_t length, uint16_t* name_at) {
    static constexpr char GET[] = "GET";
    static constexpr char POST[] = "POST";
    const uint16_t total = static_cast<uint16_t>(c.line_held + length);
    auto byte_at = [&](uint16_t i) { return i < c.line_held ? c.line_start[i] : data[i - c.line_held]; };
    const bool get = byte_at(0) == 'G';
    const char* method = get ? GET : POST;
    const uint16_t method_length = get ? 3 : 4;
    for (uint16_t i = 0; i < method_length && i < total; ++i)
        if (byte_at(i) != static_cast<uint8_t>(method[i])) return LineStart::no_request;
    for (uint16_t i = method_length; i < total; ++i) {
        if (byte_at(i) != '/') continue;
        if (i + 1 == total) break;  // the name has not come yet
        *name_at = static_cast<uint16_t>(i + 1 - c.line_held);
        c.line_held = 0;
        return get ? LineStart::get : LineStart::post;
    }
    if (total > HTTP_LINE_START) return LineStart::no_request;
    mem_copy(c.line_start + c.line_held, data, length);
    c.line_held = static_cast<uint8_t>(total);
    return LineStart::more;
}

uint8_t parse_request(HttpConnection& c, const uint8_t* data, uint16_t length) {
    uint16_t at = 0;
    const LineStart start = read_line_start(c, data, length, &at);
    if (start == LineStart::more) return 0;
    if (start == LineStart::no_request) {
        // Nothing this client sends can become a request: the connection ends instead of
        // holding one of the four sockets until its idle time-out.
        c.line_held = 0;
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    }
    const bool post = start == LineStart::post;
    const uint8_t* name = data + at;
    const uint16_t available = static_cast<uint16_t>(length - at);
    const char first = static_cast<char>(name[0]);

    const bool authenticate = (server.flags & HTTP_FLAG_AUTHENTICATE) != 0;
    c.auth_scan = SCAN_IN_LINE;
    c.auth_progress = 0;
    if (post) return start_upload(c, name, available);
    if (!authenticate) return answer_get(c, first, nullptr, name, available);

    c.conn_state = HTTP_AUTH_SCAN;
    uint16_t used = 0;
    switch (scan_authorization(c, name, available, &used)) {
    case Scan::pass:
        return answer_get(c, first, nullptr, name, available);
    case Scan::fail:
        return send_auth_request(c);
    case Scan::more:
        break;
    }
    // The credentials come in a later segment: keep what the answer needs.
    c.request_name = first;
    if ((server.flags & HTTP_FLAG_PARAMETERS) && first != ' ' && line_has_parameters(name, available)) {
        if (server.hold_owner != NO_HOLDER && server.hold_owner != index_of(c)) {
            // The hold is taken: the peer sends this request again later.
            c.conn_state = HTTP_CONNECTED;
            c.auth_scan = SCAN_IN_LINE;
            return TCP_CB_REJECT_DATA;
        }
        server.hold_owner = index_of(c);
        copy_line(server.hold, HTTP_HOLD_SIZE, name, available);
    }
    return 0;
}

// More header bytes of a GET held for its credentials.
uint8_t continue_scan(HttpConnection& c, const uint8_t* data, uint16_t length) {
    uint16_t used = 0;
    const Scan result = scan_authorization(c, data, length, &used);
    if (result == Scan::more) return 0;
    const bool held = server.hold_owner == index_of(c);
    if (result == Scan::fail) {
        release_hold(c);
        return send_auth_request(c);
    }
    uint8_t answer;
    if (held) {
        answer = answer_get(c, c.request_name, server.hold, nullptr, 0);
    } else {
        // No parameters were held: the name alone decides.
        const char line[2] = {c.request_name, '\0'};
        answer = answer_get(c, c.request_name, line, nullptr, 0);
    }
    release_hold(c);
    return answer;
}

uint8_t on_data(HttpConnection& c, const uint8_t* data, uint16_t length) {
    if (uploading(c)) return upload(c, data, length);
    if (c.content != 0 || c.conn_state == HTTP_AUTH_SENT) return 0;
    if ((server.flags & HTTP_FLAG_AUTHENTICATE) != 0) {  // a client with failed logins waits
        const LoginWait wait = login_delay(c);
        if (wait == LoginWait::wait) return TCP_CB_REJECT_DATA;
        if (wait == LoginWait::refuse) return send_auth_request(c);
    }
    if (c.conn_state == HTTP_AUTH_SCAN) return continue_scan(c, data, length);
    return parse_request(c, data, length);
}

// ---- Connections --------------------------------------------------------------------------

uint8_t on_connect_request(HttpConnection& c, const uint8_t* address) {
    if (c.conn_state != HTTP_IDLE) return 0;
    if ((server.flags & HTTP_FLAG_CHECK_CLIENT) && server.query != nullptr) {
        char text[6] = {'a', 0, 0, 0, 0, 0};
        if (address != nullptr) mem_copy(text + 1, address, 4);
        if (server.query(text) != 1) return TCP_CB_REFUSE;
    }
    c.conn_state = HTTP_ACCEPTED;
    return 0;
}

// The request and upload deadlines ride on the connection's idle timer. While the request is
// awaited the idle limit is what is left of HTTP_REQUEST_SECONDS, and while an upload runs what
// is left of HTTP_UPLOAD_SECONDS (start_upload sets it), so that the segments of a slow
// client, each of which reloads the timer from the limit, do not extend it; once the answer is
// under way, the limit is HTTP_IDLE_TIMEOUT again.
void keep_request_deadline(const HttpConnection& c) {
    const TcpControlBlock* block = tcp_block(c.socket);
    if (block == nullptr) return;
    const bool awaiting =
        (c.conn_state == HTTP_CONNECTED && c.content == 0) || c.conn_state == HTTP_AUTH_SCAN || uploading(c);
    tcp_set_idle_timeout(c.socket, awaiting ? block->idle_counter : HTTP_IDLE_TIMEOUT);
}

void start_request_deadline(const HttpConnection& c) {
    tcp_set_idle_timeout(c.socket, HTTP_REQUEST_SECONDS);
    tcp_reset_idle_timer(c.socket);
}

void obtain_socket(HttpConnection& c) {
    const int8_t socket = tcp_get_socket(HTTP_TOS, HTTP_IDLE_TIMEOUT, http_listener);
    if (socket < 0) {
        c.socket = HTTP_NO_SOCKET;
        return;
    }
    c.socket = static_cast<uint8_t>(socket);
    tcp_listen(c.socket, HTTP_PORT, 0);
}

}  // namespace
}  // namespace http

using namespace http;

void http_start(HttpParameterHandler handler, HttpStateQuery query, HttpValueInserter inserter, HttpFlags flags) {
    server.flags = flags;
    server.handler = handler;
    server.query = query;
    server.inserter = inserter;
    if (server.connections == nullptr) {
        server.connections = heap_alloc_record<HttpConnection>(HTTP_CONNECTIONS);
        // A few zero bytes past the payload area: a callback reading a marker's operands at
        // the frame's end stays inside the buffer.
        server.tx = static_cast<uint8_t*>(heap_alloc(HTTP_TX_BUFFER + TX_GUARD));
        server.hold = static_cast<char*>(heap_alloc(HTTP_HOLD_SIZE));
        server.hold_owner = NO_HOLDER;
        for (uint8_t i = 0; i < HTTP_CONNECTIONS; ++i) obtain_socket(server.connections[i]);
        return;
    }
    for (uint8_t i = 0; i < HTTP_CONNECTIONS; ++i) {
        HttpConnection& c = server.connections[i];
        if (c.socket == HTTP_NO_SOCKET) obtain_socket(c);
    }
}

void http_stop() {
    if (server.connections == nullptr) return;
    for (uint8_t i = 0; i < HTTP_CONNECTIONS; ++i) {
        HttpConnection& c = server.connections[i];
        clear_record(c);
        if (c.socket != HTTP_NO_SOCKET) tcp_release_socket(c.socket);
        c.socket = HTTP_NO_SOCKET;
    }
}

uint8_t http_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    HttpConnection* found = http_connection(socket);
    if (found == nullptr) return TCP_CB_REFUSE;
    HttpConnection& c = *found;
    switch (event) {
    case TCP_EVENT_ABORTED:  // any state back to listening
    case TCP_EVENT_CLOSED:
        listen_again(c);
        return 0;
    case TCP_EVENT_CONNECT_REQUEST:
        return on_connect_request(c, pointer);
    case TCP_EVENT_CONNECTED:
        c.conn_state = HTTP_CONNECTED;
        start_request_deadline(c);
        return 0;
    case TCP_EVENT_DATA: {
        if (pointer == nullptr || value == 0) return 0;
        const uint8_t result = on_data(c, pointer, value);
        if (still_served(c)) keep_request_deadline(c);
        return result;
    }
    case TCP_EVENT_ACKED:
        return on_acked(c);
    case TCP_EVENT_SENT:
        return on_partial_ack(c, value);
    case TCP_EVENT_IDLE_ACK:
        // Nothing of ours in flight: the answer to a probe without data, or a window update
        // after a window too small for the next frame. A response under way goes on.
        keep_request_deadline(c);
        if (c.content == 0 || c.conn_state != HTTP_CONNECTED || c.acked >= c.total) return 0;
        return on_acked(c);
    case TCP_EVENT_RESEND:
        return on_resend(c);
    case TCP_EVENT_PROBE_WINDOW:
        return on_probe(c);
    case TCP_EVENT_PEER_CLOSING:
        // The client has stopped sending in the middle of an upload: it cannot complete, and
        // the write context is freed at once instead of when the close has run its course.
        if (uploading(c)) {
            drop_upload(c);
            c.conn_state = HTTP_CONNECTED;
            c.content = 0;
            return 0;
        }
        // The client has half-closed (some send their FIN right after the request): a response
        // under way is finished first, and the server closes after its last byte. Otherwise
        // the connection closes at once.
        return c.content != 0 && c.conn_state == HTTP_CONNECTED && c.acked < c.total ? 1 : 0;
    default:
        return 0;
    }
}

HttpConnection* http_connection(uint8_t socket) {
    if (server.connections == nullptr || socket == HTTP_NO_SOCKET) return nullptr;
    for (uint8_t i = 0; i < HTTP_CONNECTIONS; ++i)
        if (server.connections[i].socket == socket) return &server.connections[i];
    return nullptr;
}

HttpFlags http_flags() { return server.flags; }
