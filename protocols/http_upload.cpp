// HTTP server: multipart uploads into the file system. See http_server_internal.h.
//
//   parse_request -> start_upload -> upload -> upload_header_byte (boundary, length, header end)
//                                           -> part_type_byte -> take_part_bytes -> fs_write_chunk
//                                           -> finish_upload -> fs_close_file / fs_abandon_file
//                                                            -> handler -> answer_result
//
// Token matching survives across data events, so a token split between segments is still
// found. Nothing is stored before the credentials have been accepted (when they are asked for),
// and an upload that does not end well is dropped, never made visible.
#include "filesystem/file_system.h"
#include "kernel/helpers.h"
#include "protocols/http_server_internal.h"

namespace http {
namespace {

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
        } else if (c.boundary_tail < HTTP_MAX_BOUNDARY_TAIL) {
            ++c.boundary_tail;
        } else {
            // Too long to be counted off the body exactly: the upload is refused, nothing stored.
            c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;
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
    // `total` is now the file's exact length: a file that would run over another stored file
    // (or past the flash) is refused before anything is written or erased, so every file stays
    // as it was; so is one whose boundary was too long to count.
    const bool fits = c.total <= fs_room(static_cast<uint32_t>(c.file_start));
    if (!fits) c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;
    const bool store = fits && (c.upload_flags & HTTP_UPLOAD_FAILED_WRITE) == 0 && !fs_write_in_progress();
    enter(c, store ? HTTP_UPLOAD_STORE : HTTP_UPLOAD_DISCARD);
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

}  // namespace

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

}  // namespace http
