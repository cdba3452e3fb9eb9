// HTTP server. See http_server.h.
//
//   http_listener -> on_data -> parse_request -> (authorization scan) -> answer_get
//                                             -> upload -> fs_write_chunk / fs_close_file
//                 -> on_acked / partial ack / resend / probe -> send_next_frame -> send_frames
//   send_next_frame: flash_read into the transmit buffer -> insertion pass -> tcp_send
//
// The connection's own control block (tcp_block of its socket) is used for the peer's window
// and the second-segment offset: in callbacks raised by the poll, tcp_current_block may name
// another connection.
#include "protocols/http_server.h"

#include "drivers/flash_driver.h"
#include "filesystem/file_system.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "protocols/text_utils.h"
#include "tcpip/ip.h"
#include "tcpip/tcp.h"

const char http_auth_request[] = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Kestrel\r\n\r\n";
static_assert(sizeof(http_auth_request) - 1 == HTTP_AUTH_REQUEST_SIZE);

const char http_not_found_page[] =
    "<html><head><title>Kestrel No file</title></head><body bgcolor=#ff9000 text=#000000 topmargin=3 "
    "marginheight=3><center><td valign=top class=h><font color=#ff0000 style=font-size:30px><b "
    "style='mso-bidi-font-weight:normal'>Kestrel</font> - Error 404</i></b></td><br></td><td "
    "align=left><br><br>The requested file has not been found on the server. Please check that html "
    "files have been loaded correctly.<br></font></td></tr></body></html>";
static_assert(sizeof(http_not_found_page) == HTTP_NOT_FOUND_SIZE, "sent with its terminating zero byte");

namespace {

constexpr uint16_t HEADER_ROOM = TCP_HEADER_SIZE;
static_assert(HTTP_TX_BUFFER == HEADER_ROOM + HTTP_MAX_CHUNK);
constexpr uint8_t NO_HOLDER = 0xFF;
constexpr uint16_t TX_GUARD = 4;
constexpr char CR = '\r';
constexpr char LF = '\n';

// Authorization scan positions (auth_scan).
constexpr uint8_t SCAN_IN_LINE = 0;
constexpr uint8_t SCAN_AFTER_CR = 1;
constexpr uint8_t SCAN_LINE_START = 2;
constexpr uint8_t SCAN_MATCHING = 3;
constexpr uint8_t SCAN_START_CR = 4;
constexpr uint8_t SCAN_COLLECTING = 5;
constexpr uint8_t SCAN_PASSED = 6;
constexpr char AUTH_KEYWORD[] = "Authorization: Basic ";
constexpr uint8_t AUTH_KEYWORD_LENGTH = sizeof(AUTH_KEYWORD) - 1;
static_assert(AUTH_KEYWORD_LENGTH == 21);

enum class Scan { more, pass, fail };

// Upload tokens.
constexpr char TOKEN_BOUNDARY[] = "boundary=";
constexpr char TOKEN_LENGTH[] = "Content-Length:";
constexpr char TOKEN_HEADER_END[] = "\r\n\r\n";
constexpr char TOKEN_PART_TYPE[] = "Content-Type: ";
constexpr uint8_t PART_TYPE_TOKEN_LENGTH = sizeof(TOKEN_PART_TYPE) - 1;
static_assert(PART_TYPE_TOKEN_LENGTH == 14);
// The part content types that are stored, with what is taken off `total` once one has matched
// (its bytes were counted off one by one already; the extra 2 and boundary_tail leave exactly
// the file data, the closing delimiter being boundary + 8 bytes).
struct StoredPartType {
    const char* text;
    uint8_t length;
};
constexpr StoredPartType STORED_TYPES[] = {
    {"application/octet-stream\r\n\r\n", 28},  // 30 off total in all
    {"image/gif\r\n\r\n", 13},                 // 15 off total in all
};
constexpr uint8_t PART_TYPE_EXTRA = 2;
constexpr uint8_t BOUNDARY_TAIL_BASE = 6;
// token_progress in HTTP_UPLOAD_PART_TYPE after the token: 0x80 + characters of the type matched.
constexpr uint8_t TYPE_MATCHING = 0x80;

struct HttpServer {
    HttpConnection* connections;  // HTTP_CONNECTIONS records; null until the first http_start
    uint8_t* tx;                  // HTTP_TX_BUFFER bytes, shared by all connections
    char* hold;                   // HTTP_HOLD_SIZE bytes: a held request line
    uint8_t hold_owner;           // index of the record whose line is held, or NO_HOLDER
    HttpFlags flags;
    HttpParameterHandler handler;
    HttpStateQuery query;
    HttpValueInserter inserter;
};
HttpServer server;

uint8_t* payload() { return server.tx + HEADER_ROOM; }

bool sent_ok(uint16_t result) { return result != 0 && result != IP_SEND_WAIT_FOR_ARP; }

uint8_t index_of(const HttpConnection& c) { return static_cast<uint8_t>(&c - server.connections); }

void release_hold(const HttpConnection& c) {
    if (server.hold_owner == index_of(c)) server.hold_owner = NO_HOLDER;
}

// The record goes back to its zero state; an unfinished upload is dropped, never made visible.
void clear_record(HttpConnection& c) {
    if (c.conn_state == HTTP_UPLOAD_STORE && c.content > c.file_start + FS_HEADER_SIZE &&
        fs_open_file() == c.file_start)
        fs_abandon_file();
    release_hold(c);
    const uint8_t socket = c.socket;
    mem_fill(&c, 0, sizeof(c));
    c.socket = socket;
}

void listen_again(HttpConnection& c) {
    clear_record(c);
    if (c.socket != HTTP_NO_SOCKET) tcp_listen(c.socket, HTTP_PORT, 0);
}

// ---- Reading content --------------------------------------------------------------------

void read_content(const HttpConnection& c, uint32_t offset, uint8_t* destination, uint16_t count) {
    const uintptr_t address = c.content + offset;
    // Built-in and prepared pages live in program memory, files in the file area.
    if (c.content < FS_START || c.content >= FS_END) flash_read_raw_once = true;
    flash_read(address, destination, count);
}

// ---- Insertion pass -----------------------------------------------------------------------

const char* marker_text(const uint8_t* marker, uint16_t left, uint16_t* length) {
    const char code = static_cast<char>(marker[1]);
    const char* at = reinterpret_cast<const char*>(marker);
    switch (code) {
    case 'D':
    case 'd':
    case 's': {
        if (server.query == nullptr) return nullptr;
        const uint8_t answer = server.query(code == 's' ? at + 2 : at + 1);
        const char* text = answer == 0 ? "" : answer == 2 ? "checked" : answer == 3 ? "disabled" : "selected";
        *length = str_length(text);
        return text;
    }
    case 'v':
        return server.inserter != nullptr ? server.inserter(at + 2, 0, length) : nullptr;
    case 'H':
        return server.inserter != nullptr ? server.inserter(at + 2, left, length) : nullptr;
    default:
        return nullptr;
    }
}

// Moves bytes [from, end) to start at `to` (either direction).
void move_bytes(uint8_t* frame, uint16_t from, uint16_t end, uint16_t to) {
    if (to < from) {
        mem_copy(frame + to, frame + from, static_cast<uint16_t>(end - from));
    } else {
        for (uint16_t i = end; i > from; --i) frame[to + (i - 1 - from)] = frame[i - 1];
    }
}

// Replaces the markers of one frame of `n` content bytes. `capacity` is the most the frame may
// hold; `at_end` says that its last byte is the content's last byte. Returns the frame's new
// length; *consumed is the number of content bytes it now stands for. Bytes cut off the frame
// count as not consumed and are sent from flash in the next frame.
//
// Progress at the end of the content: where the rules would leave the frame empty (the marker
// at its start), the last frame of the content may grow up to its capacity so that the text
// fits; an incomplete marker ending the content, or a text too long for any frame, is sent as
// it is. A frame left empty otherwise (a peer window smaller than a marker's text) becomes one
// space that consumes nothing.
uint16_t insertion_pass(uint8_t* frame, uint16_t n, uint16_t capacity, bool at_end, uint16_t* consumed) {
    uint16_t used = n;
    uint16_t i = 0;
    auto cut = [&](uint16_t at) {
        used = static_cast<uint16_t>(used - (n - at));
        n = at;
    };
    while (i < n) {
        if (frame[i] != HTTP_MARKER) {
            ++i;
            continue;
        }
        const uint16_t left = static_cast<uint16_t>(n - i);
        const bool last_chance = i == 0 && at_end;
        if (left <= HTTP_MARKER_SIZE) {
            if (!last_chance) {
                cut(i);  // the next frame starts with the whole marker
                break;
            }
            if (left < HTTP_MARKER_SIZE) break;  // an incomplete marker ends the content: as it is
        }
        uint16_t length = 0;
        const char* text = marker_text(frame + i, left, &length);
        if (text == nullptr) {
            i = static_cast<uint16_t>(i + HTTP_MARKER_SIZE);  // unknown code or no text: unchanged
            continue;
        }
        const uint16_t after = static_cast<uint16_t>(left - HTTP_MARKER_SIZE);
        if (length > HTTP_MARKER_SIZE) {
            const uint16_t grow = static_cast<uint16_t>(length - HTTP_MARKER_SIZE);
            if (length > HTTP_MAX_CHUNK || grow >= after) {
                if (last_chance && static_cast<uint32_t>(length) + after <= capacity) {
                    // The content's last frame grows: nothing falls out.
                    move_bytes(frame, HTTP_MARKER_SIZE, n, length);
                    n = static_cast<uint16_t>(n + grow);
                } else if (last_chance) {
                    i = HTTP_MARKER_SIZE;  // can never fit: the marker is sent unreplaced
                    continue;
                } else {
                    cut(i);  // does not fit: the marker goes in the next frame
                    break;
                }
            } else {
                // The last `grow` bytes fall out of the frame and are sent again from flash.
                move_bytes(frame, static_cast<uint16_t>(i + HTTP_MARKER_SIZE), static_cast<uint16_t>(n - grow),
                           static_cast<uint16_t>(i + length));
                used = static_cast<uint16_t>(used - grow);
                at_end = false;
            }
        } else if (length < HTTP_MARKER_SIZE) {
            move_bytes(frame, static_cast<uint16_t>(i + HTTP_MARKER_SIZE), n, static_cast<uint16_t>(i + length));
            n = static_cast<uint16_t>(n - (HTTP_MARKER_SIZE - length));
        }
        mem_copy(frame + i, text, length);
        i = static_cast<uint16_t>(i + length);
    }
    *consumed = used;
    return n;
}

// Builds one frame of content from `offset` in the payload area: at most `capacity` bytes.
// Returns the payload length; *consumed and *push describe it.
uint16_t build_frame(const HttpConnection& c, uint32_t offset, uint16_t capacity, uint16_t* consumed, bool* push) {
    const uint32_t rest = c.total - offset;
    const uint16_t count = rest < capacity ? static_cast<uint16_t>(rest) : capacity;
    uint8_t* frame = payload();
    read_content(c, offset, frame, count);
    uint16_t length = count;
    *consumed = count;
    if ((server.flags & HTTP_FLAG_DYNAMIC) && c.file_type == 0) {
        length = insertion_pass(frame, count, capacity, offset + count == c.total, consumed);
        if (length == 0) {
            frame[0] = ' ';
            length = 1;
            *consumed = 0;
        }
    }
    *push = offset + *consumed == c.total;
    return length;
}

// ---- Sending ----------------------------------------------------------------------------

// Sends the frame prepared in the payload area and, when it is the first in flight and the
// peer's window has room, a second one behind it.
uint8_t send_frames(HttpConnection& c, TcpControlBlock& block, uint16_t length, bool push) {
    c.probe_out = 0;
    if (!sent_ok(tcp_send(c.socket, server.tx, length, push ? TCP_PSH : 0))) return 0;
    ++c.frames_out;
    if (c.frames_out != 1 || c.in_flight == 0) return TCP_CB_SENT;

    const uint16_t room = block.peer_window > length ? static_cast<uint16_t>(block.peer_window - length) : 0;
    const uint32_t next = c.acked + c.in_flight;
    if (next >= c.total || room == 0) return TCP_CB_SENT;
    const uint16_t capacity = room < HTTP_MAX_CHUNK ? room : HTTP_MAX_CHUNK;
    uint16_t consumed = 0;
    bool second_push = false;
    const uint16_t second = build_frame(c, next, capacity, &consumed, &second_push);
    if (room < HTTP_MAX_CHUNK && c.total - next > room) second_push = true;  // cut to the room
    block.second_segment_offset = length;
    c.second_consumed = consumed;
    c.in_flight = static_cast<uint16_t>(c.in_flight + consumed);
    c.second_sent = second;
    // Counted as in flight even if the send fails: TCP's sequence space holds it, and the
    // poll asks for it again.
    ++c.frames_out;
    tcp_send(c.socket, server.tx, second, second_push ? TCP_PSH : 0);
    return TCP_CB_SENT;
}

uint8_t send_next_frame(HttpConnection& c) {
    if (c.conn_state < HTTP_CONNECTED) return 0;
    if (c.acked >= c.total) {
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    }
    TcpControlBlock* block = tcp_block(c.socket);
    if (block == nullptr) return 0;
    const uint16_t capacity = block->peer_window < HTTP_MAX_CHUNK ? block->peer_window : HTTP_MAX_CHUNK;
    if (capacity == 0) return 0;
    uint16_t consumed = 0;
    bool push = false;
    const uint16_t length = build_frame(c, c.acked, capacity, &consumed, &push);
    c.in_flight = consumed;
    return send_frames(c, *block, length, push);
}

uint8_t send_auth_request(HttpConnection& c) {
    c.conn_state = HTTP_AUTH_SENT;
    c.content = 0;
    mem_copy(payload(), http_auth_request, HTTP_AUTH_REQUEST_SIZE);
    return sent_ok(tcp_send(c.socket, server.tx, HTTP_AUTH_REQUEST_SIZE, TCP_PSH)) ? TCP_CB_SENT : 0;
}

// Starts sending the content set in the record.
uint8_t start_content(HttpConnection& c) {
    c.conn_state = HTTP_CONNECTED;
    c.acked = 0;
    c.in_flight = 0;
    c.frames_out = 0;
    c.probe_out = 0;
    if (TcpControlBlock* block = tcp_block(c.socket)) block->second_segment_offset = 0;
    return send_next_frame(c);
}

uint8_t answer_file(HttpConnection& c, char name) {
    if (static_cast<uint8_t>(name) < '0') name = '0';
    const uint32_t file = fs_file_address(&name);
    const uint32_t length = fs_file_length(file);
    if (length == 0) {
        c.content = reinterpret_cast<uintptr_t>(http_not_found_page);
        c.total = HTTP_NOT_FOUND_SIZE;
        c.file_type = 0;
    } else {
        c.content = file + FS_HEADER_SIZE;
        c.total = length;
        flash_read(file + 4, &c.file_type, 1);
    }
    return start_content(c);
}

// The answer a parameter handler's result asks for (request parameters, upload end).
uint8_t answer_result(HttpConnection& c, int result, char page) {
    switch (result) {
    case 0:
        return answer_file(c, page);
    case HTTP_ANSWER_AUTH:
        return send_auth_request(c);
    case HTTP_ANSWER_PREPARED:
        return start_content(c);
    case HTTP_ANSWER_NOTHING:
        c.content = 0;
        c.conn_state = HTTP_CONNECTED;
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    default:
        return answer_file(c, static_cast<char>(result & 0xFF));
    }
}

// A handler may stop the server (through the web interface), which releases this socket.
bool still_served(const HttpConnection& c) { return c.socket != HTTP_NO_SOCKET; }

// ---- Request line -------------------------------------------------------------------------

// Copies the request line from the name on (up to a space, CR or LF) as a zero-terminated
// text. When the line does not end inside the data or the room, the parameter that runs into
// that end is left out. Returns true when the line has parameters.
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

// ---- Authorization scan -------------------------------------------------------------------

Scan check_collected(HttpConnection& c) {
    char* text = reinterpret_cast<char*>(c.auth_text);
    base64_decode(text, text);
    const bool accepted = check_credentials(text, CRED_HTTP) == 0;
    mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
    c.auth_progress = 0;
    if (!accepted) return Scan::fail;
    c.auth_scan = SCAN_PASSED;
    return Scan::pass;
}

// Runs the scan over header bytes; *used tells how many it took.
Scan scan_authorization(HttpConnection& c, const uint8_t* data, uint16_t length, uint16_t* used) {
    for (uint16_t i = 0; i < length; ++i) {
        const char b = static_cast<char>(data[i]);
        *used = static_cast<uint16_t>(i + 1);
        switch (c.auth_scan) {
        case SCAN_IN_LINE:  // inside a line: wait for its end
            if (b == CR) c.auth_scan = SCAN_AFTER_CR;
            break;
        case SCAN_AFTER_CR:  // CR inside a line: a line feed starts the next line
            c.auth_scan = b == LF ? SCAN_LINE_START : b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            break;
        case SCAN_LINE_START:  // the first character of a header line
            if (b == CR) {
                c.auth_scan = SCAN_START_CR;
            } else if (b == AUTH_KEYWORD[0]) {
                c.auth_scan = SCAN_MATCHING;
                c.auth_progress = 1;
            } else {
                c.auth_scan = SCAN_IN_LINE;
            }
            break;
        case SCAN_START_CR:  // CR at a line start: CR LF is the empty line, the header ends
            if (b == LF) return Scan::fail;
            c.auth_scan = b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            break;
        case SCAN_MATCHING:  // the line may be "Authorization: Basic "
            if (b == AUTH_KEYWORD[c.auth_progress]) {
                if (++c.auth_progress == AUTH_KEYWORD_LENGTH) {
                    c.auth_scan = SCAN_COLLECTING;
                    c.auth_progress = 0;
                }
            } else {
                c.auth_scan = b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            }
            break;
        case SCAN_COLLECTING:  // the Base64 value up to the next CR
            if (b == CR) {
                c.auth_text[c.auth_progress] = static_cast<uint8_t>(CR);
                return check_collected(c);
            }
            if (c.auth_progress >= HTTP_AUTH_MAX - 1) {
                mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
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

// ---- Upload -------------------------------------------------------------------------------

uint32_t less(uint32_t value, uint32_t amount) { return value > amount ? value - amount : 0; }

// Matches a token byte by byte; `progress` survives across data events. True when the token
// is complete with this byte.
bool match_token(uint8_t& progress, const char* token, char b) {
    if (b == token[progress]) {
        ++progress;
        if (token[progress] == '\0') {
            progress = 0;
            return true;
        }
        return false;
    }
    progress = b == token[0] ? 1 : 0;
    return false;
}

void enter(HttpConnection& c, uint8_t state) {
    c.conn_state = state;
    c.token_progress = 0;
}

// An upload has ended: the file is closed (or dropped) and the handler decides the answer.
uint8_t finish_upload(HttpConnection& c) {
    uint8_t code = HTTP_CODE_UPLOAD_FAILED;
    if (c.conn_state == HTTP_UPLOAD_STORE) {
        const bool wrote = c.content > c.file_start + FS_HEADER_SIZE;
        if ((c.upload_flags & HTTP_UPLOAD_FAILED_WRITE) != 0) {
            if (wrote && fs_open_file() == c.file_start) fs_abandon_file();
        } else if (wrote && fs_close_file(static_cast<uint32_t>(c.file_start), &c.file_type) != 0) {
            code = HTTP_CODE_UPLOAD_STORED;
        }
    }
    c.content = 0;
    c.total = 0;
    c.conn_state = HTTP_CONNECTED;
    int result = 0;
    if (server.handler != nullptr) result = server.handler(code, "", c);
    if (!still_served(c)) return TCP_CB_STATE_CHANGED;
    // 0 answers with the named page; anything else with the content prepared in the record.
    return answer_result(c, result == 0 ? 0 : HTTP_ANSWER_PREPARED, c.answer_page);
}

// Header value phases.
constexpr uint8_t READ_NONE = 0;
constexpr uint8_t READ_BOUNDARY = 1;     // the boundary: the rest of its line
constexpr uint8_t SKIP_LENGTH = 2;       // characters below '1' after "Content-Length:"
constexpr uint8_t READ_LENGTH = 3;       // the decimal number

// One byte of the request header of an upload (states 5 to 7). True at the header's end.
bool upload_header_byte(HttpConnection& c, char b) {
    const uint8_t code = static_cast<uint8_t>(b);
    if (c.header_phase == READ_BOUNDARY) {
        if (b == CR || b == LF) {
            c.header_phase = READ_NONE;
            c.upload_flags |= HTTP_UPLOAD_HAVE_BOUNDARY;
        } else if (c.boundary_tail < 0xFF) {
            ++c.boundary_tail;
        }
    } else if (c.header_phase == SKIP_LENGTH && code >= '1') {
        c.header_phase = READ_LENGTH;
        c.total = 0;
    }
    if (c.header_phase == READ_LENGTH) {
        if (code >= 0x30 && code <= 0x7F) {
            c.total = c.total * 10 + (code - 0x30u);
        } else {
            c.header_phase = READ_NONE;
            c.upload_flags |= HTTP_UPLOAD_HAVE_LENGTH;
        }
    }
    if (c.header_phase == READ_NONE) {
        if ((c.upload_flags & HTTP_UPLOAD_HAVE_BOUNDARY) == 0 && match_token(c.boundary_progress, TOKEN_BOUNDARY, b)) {
            c.header_phase = READ_BOUNDARY;
            c.boundary_tail = BOUNDARY_TAIL_BASE;
        } else if ((c.upload_flags & HTTP_UPLOAD_HAVE_LENGTH) == 0 && match_token(c.length_progress, TOKEN_LENGTH, b)) {
            c.header_phase = SKIP_LENGTH;
        }
    }
    // The state tells what is still missing.
    const uint8_t have = c.upload_flags & (HTTP_UPLOAD_HAVE_BOUNDARY | HTTP_UPLOAD_HAVE_LENGTH);
    c.conn_state = (have & HTTP_UPLOAD_HAVE_BOUNDARY) == 0 ? HTTP_UPLOAD_BOUNDARY
                   : (have & HTTP_UPLOAD_HAVE_LENGTH) == 0 ? HTTP_UPLOAD_LENGTH
                                                           : HTTP_UPLOAD_HEADER_END;
    return match_token(c.token_progress, TOKEN_HEADER_END, b);
}

// The part's content type has been read: store it when the file system's one write context
// is free.
void part_type_matched(HttpConnection& c) {
    c.total = less(c.total, PART_TYPE_EXTRA + c.boundary_tail);
    enter(c, fs_write_in_progress() ? HTTP_UPLOAD_DISCARD : HTTP_UPLOAD_STORE);
}

// One byte after the part's "Content-Type: ". False when it belongs to a type that is not stored.
bool part_type_byte(HttpConnection& c, char b) {
    const uint8_t matched = static_cast<uint8_t>(c.token_progress - TYPE_MATCHING);
    if (matched == 0 && b == STORED_TYPES[1].text[0]) c.upload_flags |= HTTP_UPLOAD_GIF;
    const StoredPartType& type = STORED_TYPES[(c.upload_flags & HTTP_UPLOAD_GIF) != 0 ? 1 : 0];
    if (type.text[matched] != b) return false;
    c.total = less(c.total, 1);
    ++c.token_progress;
    if (matched + 1 == type.length) part_type_matched(c);
    return true;
}

// Stores (or drops) body bytes of the part; returns how many it took.
uint16_t take_part_bytes(HttpConnection& c, const uint8_t* data, uint16_t available) {
    const uint16_t take = c.total < available ? static_cast<uint16_t>(c.total) : available;
    if (c.conn_state == HTTP_UPLOAD_STORE && (c.upload_flags & HTTP_UPLOAD_FAILED_WRITE) == 0) {
        const uint32_t before = static_cast<uint32_t>(c.content - (c.file_start + FS_HEADER_SIZE));
        // The write context must be this upload's: free before its first chunk, its own file
        // afterwards.
        const bool ours = before == 0 ? !fs_write_in_progress() : fs_open_file() == c.file_start;
        const uint32_t written = ours ? fs_write_chunk(static_cast<uint32_t>(c.file_start), data, take) : before;
        if (!ours || written != before + take) c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;
        if (ours) c.content = c.file_start + FS_HEADER_SIZE + written;
    }
    c.total -= take;
    return take;
}

// Bytes of one data event in the upload states.
uint8_t upload(HttpConnection& c, const uint8_t* data, uint16_t length) {
    const bool authenticate = (server.flags & HTTP_FLAG_AUTHENTICATE) != 0;
    if (authenticate && c.auth_scan != SCAN_PASSED) {
        // The header is scanned for the credentials alongside; nothing is stored before they
        // have been accepted (the body follows the header's end, which ends the scan).
        uint16_t used = 0;
        if (scan_authorization(c, data, length, &used) == Scan::fail) return send_auth_request(c);
    }
    uint16_t i = 0;
    while (i < length) {
        const char b = static_cast<char>(data[i]);
        switch (c.conn_state) {
        case HTTP_UPLOAD_BOUNDARY:  // the request header: boundary, length, its end
        case HTTP_UPLOAD_LENGTH:
        case HTTP_UPLOAD_HEADER_END:
            ++i;
            if (!upload_header_byte(c, b)) break;
            if (authenticate && c.auth_scan != SCAN_PASSED) return send_auth_request(c);
            if (c.conn_state != HTTP_UPLOAD_HEADER_END) return finish_upload(c);  // no boundary or length
            // From here on `total` counts the body bytes still to come.
            enter(c, HTTP_UPLOAD_PART_TYPE);
            if (c.total == 0) return finish_upload(c);
            break;
        case HTTP_UPLOAD_PART_TYPE:  // every byte from here on counts off the body
            if (c.token_progress >= TYPE_MATCHING) {
                if (!part_type_byte(c, b)) {
                    enter(c, HTTP_UPLOAD_DISCARD);  // another content type: read and dropped
                    break;
                }
                ++i;
            } else {
                ++i;
                c.total = less(c.total, 1);
                if (match_token(c.token_progress, TOKEN_PART_TYPE, b)) {
                    const int answer = server.handler != nullptr ? server.handler(HTTP_CODE_UPLOAD_PART, "", c) : 0;
                    if (!still_served(c)) return TCP_CB_STATE_CHANGED;
                    if (answer != 0)
                        enter(c, HTTP_UPLOAD_DISCARD);
                    else
                        c.token_progress = TYPE_MATCHING;
                }
            }
            if (c.total == 0) return finish_upload(c);
            break;
        case HTTP_UPLOAD_STORE:
        case HTTP_UPLOAD_DISCARD:
            i = static_cast<uint16_t>(i + take_part_bytes(c, data + i, static_cast<uint16_t>(length - i)));
            if (c.total == 0) return finish_upload(c);
            break;
        default:
            return 0;
        }
    }
    return 0;
}

// ---- Requests -----------------------------------------------------------------------------

// The first byte of the name after "GET /" or "POST /"; 0 when the data has no '/'.
uint16_t name_offset(const uint8_t* data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i)
        if (data[i] == '/') return static_cast<uint16_t>(i + 1);
    return 0;
}

bool begins_with(const uint8_t* data, uint16_t length, const char* word) {
    uint16_t n = str_length(word);
    return length >= n && mem_differs(data, word, n) == 0;
}

uint8_t start_upload(HttpConnection& c, const uint8_t* name, uint16_t available) {
    // The name as a zero-terminated text for the slot and the type.
    char text[64];
    uint16_t n = 0;
    while (n < available && n + 1u < sizeof(text) && name[n] > ' ') {
        text[n] = static_cast<char>(name[n]);
        ++n;
    }
    text[n] = '\0';
    if (n == 0) text[0] = ' ';
    c.file_start = fs_file_address(text);
    c.answer_page = n >= 2 ? text[1] : ' ';
    c.file_type = fs_file_type(text);
    c.content = c.file_start + FS_HEADER_SIZE;  // non-zero while the upload runs
    c.total = 0;
    c.upload_flags = 0;
    enter(c, HTTP_UPLOAD_BOUNDARY);
    return upload(c, name, available);
}

uint8_t parse_request(HttpConnection& c, const uint8_t* data, uint16_t length) {
    const bool get = begins_with(data, length, "GET");
    const bool post = !get && begins_with(data, length, "POST");
    if (!get && !post) return TCP_CB_REJECT_DATA;
    const uint16_t at = name_offset(data, length);
    if (at == 0) return TCP_CB_REJECT_DATA;
    const uint8_t* name = data + at;
    const uint16_t available = static_cast<uint16_t>(length - at);
    const char first = available != 0 ? static_cast<char>(name[0]) : ' ';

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
    const bool uploading = c.conn_state >= HTTP_UPLOAD_BOUNDARY && c.conn_state <= HTTP_UPLOAD_DISCARD;
    if (uploading) return upload(c, data, length);
    if (c.content != 0 || c.conn_state == HTTP_AUTH_SENT) return 0;
    if (c.conn_state == HTTP_AUTH_SCAN) return continue_scan(c, data, length);
    return parse_request(c, data, length);
}

// ---- Acknowledgements ---------------------------------------------------------------------

uint8_t on_acked(HttpConnection& c) {
    if (c.conn_state == HTTP_AUTH_SENT) {
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    }
    c.acked += c.in_flight;
    c.in_flight = 0;
    c.frames_out = 0;
    c.probe_out = 0;
    if (TcpControlBlock* block = tcp_block(c.socket)) block->second_segment_offset = 0;
    return send_next_frame(c);
}

uint8_t on_partial_ack(HttpConnection& c, uint16_t unacknowledged) {
    TcpControlBlock* block = tcp_block(c.socket);
    if (block == nullptr) return 0;
    // A window update that does not take the probe byte: the window is open again, so the
    // content goes on from its first unacknowledged byte now rather than at the poll's next
    // resend, seconds later.
    if (c.probe_out && block->peer_window != 0 &&
        unacknowledged == static_cast<uint16_t>(block->send_next - block->send_unacked)) {
        block->send_next = block->send_unacked;
        block->second_segment_offset = 0;
        c.in_flight = 0;
        c.frames_out = 0;
        c.probe_out = 0;
        return send_next_frame(c);
    }
    // Only the first of two frames is acknowledged: the second is sent again.
    if (c.frames_out != 2 || unacknowledged != c.second_sent) return 0;
    c.in_flight = static_cast<uint16_t>(c.in_flight - c.second_consumed);
    block->send_unacked += block->second_segment_offset;
    block->send_next -= unacknowledged;
    --c.frames_out;
    return on_acked(c);
}

uint8_t on_probe(HttpConnection& c);

uint8_t on_resend(HttpConnection& c) {
    if (c.conn_state == HTTP_AUTH_SENT) {
        mem_copy(payload(), http_auth_request, HTTP_AUTH_REQUEST_SIZE);
        return sent_ok(tcp_send(c.socket, server.tx, HTTP_AUTH_REQUEST_SIZE, TCP_PSH)) ? TCP_CB_SENT : 0;
    }
    if (c.content == 0 || c.conn_state != HTTP_CONNECTED) return 0;
    // send_next is back at send_unacked: everything from `acked` goes again.
    c.in_flight = 0;
    c.frames_out = 0;
    c.probe_out = 0;
    TcpControlBlock* block = tcp_block(c.socket);
    if (block != nullptr) block->second_segment_offset = 0;
    // A closed window gets the probe byte again. Sending nothing would make the poll abort a
    // connection whose peer is there and answering the probes (a client that pauses reading).
    if (block != nullptr && block->peer_window == 0 && c.acked < c.total) return on_probe(c);
    return send_next_frame(c);
}

uint8_t on_probe(HttpConnection& c) {
    if (c.content == 0 || c.conn_state != HTTP_CONNECTED || c.acked >= c.total) return 0;
    TcpControlBlock* block = tcp_block(c.socket);
    if (block == nullptr) return 0;
    block->second_segment_offset = 0;
    uint16_t consumed = 0;
    bool push = false;
    const uint16_t length = build_frame(c, c.acked, 1, &consumed, &push);
    c.in_flight = consumed;
    c.frames_out = 1;
    c.probe_out = 1;
    return sent_ok(tcp_send(c.socket, server.tx, length, 0)) ? TCP_CB_SENT : 0;
}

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
        return 0;
    case TCP_EVENT_DATA:
        if (pointer == nullptr || value == 0) return 0;
        return on_data(c, pointer, value);
    case TCP_EVENT_ACKED:
        return on_acked(c);
    case TCP_EVENT_PARTIAL_ACK:
        return on_partial_ack(c, value);
    case TCP_EVENT_IDLE_ACK:
        if (c.acked == 0) return 0;
        return on_acked(c);
    case TCP_EVENT_RESEND:
        return on_resend(c);
    case TCP_EVENT_PROBE_WINDOW:
        return on_probe(c);
    case TCP_EVENT_PEER_CLOSING:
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
