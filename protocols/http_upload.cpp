// HTTP server: multipart uploads into the file system. See http_server_internal.h.
//
//   parse_request -> start_upload -> upload -> request_header_byte (boundary, length, header end)
//                                           -> body_byte: delimiters (RFC 2046), part headers,
//                                              the file part's data -> fs_write_chunk
//                                           -> file_part_ends -> fs_close_file
//                                           -> finish_upload -> handler -> answer_result
//
// The body (Content-Length bytes) is read as RFC 2046 and RFC 7578 describe it: a preamble, then
// parts, each after a delimiter CRLF "--" boundary (the first one may open the body without its
// CRLF), each with header lines and an empty line, and a closing delimiter "--" boundary "--",
// then an epilogue (a CRLF after the closing delimiter or not, anything else). The first part
// whose Content-Type is a stored type is the file: its content ends exactly where the next
// delimiter begins. A body that ends before that delimiter stores nothing, so the old file of
// the slot stays as it was. Other parts, before or after the file, are read and dropped.
//
// Matching survives across data events (a token or delimiter split between segments is still
// found): the bytes of a possible delimiter are held back only as a count, since they are the
// delimiter's own characters, and stored when the match fails. Nothing is stored before the
// credentials have been accepted (when they are asked for).
#include "filesystem/file_system.h"
#include "kernel/helpers.h"
#include "protocols/http_server_internal.h"

const char http_upload_stored_page[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Stored</title></head><body><p>The file has been stored.</p></body></html>";
static_assert(sizeof(http_upload_stored_page) - 1 == HTTP_UPLOAD_STORED_SIZE, "sent without its terminating zero byte");

namespace http {
namespace {

// Request header tokens, matched without regard to case.
constexpr char TOKEN_BOUNDARY[] = "boundary=";
constexpr char TOKEN_LENGTH[] = "content-length:";
constexpr char TOKEN_HEADER_END[] = "\r\n\r\n";
constexpr char TOKEN_PART_TYPE[] = "content-type:";
constexpr uint8_t PART_TYPE_TOKEN_LENGTH = sizeof(TOKEN_PART_TYPE) - 1;
// The part content types that are stored, one candidate flag each.
struct StoredPartType {
    const char* text;
    uint8_t length;
    uint8_t flag;
};
constexpr StoredPartType STORED_TYPES[] = {
    {"application/octet-stream", 24, HTTP_UPLOAD_OCTET_CANDIDATE},
    {"image/gif", 9, HTTP_UPLOAD_GIF_CANDIDATE},
};
constexpr uint8_t CANDIDATES = HTTP_UPLOAD_OCTET_CANDIDATE | HTTP_UPLOAD_GIF_CANDIDATE;
constexpr char DELIMITER_START[] = "\r\n--";
constexpr uint8_t DELIMITER_START_LENGTH = 4;

// Header value phases of the request header (header_phase in states 5 to 7).
constexpr uint8_t READ_NONE = 0;
constexpr uint8_t READ_BOUNDARY_START = 1;  // the first character of the boundary
constexpr uint8_t READ_BOUNDARY = 2;        // a token boundary: up to ';', white space or the line end
constexpr uint8_t READ_QUOTED = 3;          // a quoted boundary: up to the closing quote
constexpr uint8_t READ_QUOTED_PAIR = 4;     // the character after a backslash in it
constexpr uint8_t SKIP_LENGTH = 5;          // white space after "Content-Length:"
constexpr uint8_t READ_LENGTH = 6;          // the decimal number

// Phases of the body (header_phase in states 8 to 10).
constexpr uint8_t BODY_DATA = 0;         // data of a part or the preamble: delimiters are looked for
constexpr uint8_t BODY_AFTER_DELIMITER = 1;  // the character after a delimiter: '-' or the line's rest
constexpr uint8_t BODY_AFTER_DASH = 2;   // one '-' after a delimiter: a second one closes
constexpr uint8_t BODY_PADDING = 3;      // white space after a delimiter, up to its LF
constexpr uint8_t BODY_EPILOGUE = 4;     // after the closing delimiter: dropped
constexpr uint8_t PART_LINE_START = 5;   // part headers: the start of a line
constexpr uint8_t PART_NAME = 6;         // matching "Content-Type:" (length_progress characters)
constexpr uint8_t PART_SKIP_LINE = 7;    // a line of no interest, up to its LF
constexpr uint8_t PART_VALUE_SPACE = 8;  // white space before the content type
constexpr uint8_t PART_VALUE = 9;        // the content type (boundary_progress characters)
constexpr uint8_t PART_EMPTY_LINE = 10;  // a CR at the start of a line: the headers end at its LF

// Matches a token byte by byte, without regard to case; `progress` survives across data
// events. True when the token is complete with this byte.
bool match_token(uint8_t& progress, const char* token, char b) {
    b = lower(b);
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

void enter(HttpConnection& c, uint8_t state, uint8_t phase) {
    c.conn_state = state;
    c.header_phase = phase;
    c.token_progress = 0;
}

uint8_t delimiter_length(const HttpConnection& c) {
    return static_cast<uint8_t>(DELIMITER_START_LENGTH + c.boundary_length);
}
char delimiter_char(const HttpConnection& c, uint8_t at) {
    return at < DELIMITER_START_LENGTH ? DELIMITER_START[at] : c.boundary[at - DELIMITER_START_LENGTH];
}

// An upload has ended: the file stored at its delimiter or nothing (an unfinished write is
// dropped, and the slot keeps its old file), and the handler decides the answer.
uint8_t finish_upload(HttpConnection& c) {
    if (c.conn_state == HTTP_UPLOAD_STORE && fs_open_file() == c.file_start &&
        c.content > c.file_start + FS_HEADER_SIZE)
        fs_abandon_file();
    const uint8_t code = (c.upload_flags & HTTP_UPLOAD_FILE_STORED) != 0 ? HTTP_CODE_UPLOAD_STORED : HTTP_CODE_UPLOAD_FAILED;
    c.content = 0;
    c.total = 0;
    c.conn_state = HTTP_CONNECTED;
    int result = 0;
    if (server.handler != nullptr) result = server.handler(code, "", c);
    if (!still_served(c)) return TCP_CB_STATE_CHANGED;
    if (result != 0) return answer_result(c, HTTP_ANSWER_PREPARED, c.answer_page);  // the record's content
    // The named page. A stored file is a success: where that page is not stored, the menu page
    // says so (a 404 would tell the client that nothing was stored), and without a menu page
    // the built-in success answer.
    char page = c.answer_page;
    if (code == HTTP_CODE_UPLOAD_STORED && fs_file_length(fs_file_address(&page)) == 0) {
        page = HTTP_MENU_FILE;
        if (fs_file_length(fs_file_address(&page)) == 0) {
            c.content = reinterpret_cast<uintptr_t>(http_upload_stored_page);
            c.total = HTTP_UPLOAD_STORED_SIZE;
            c.file_type = 0;
            return answer_result(c, HTTP_ANSWER_PREPARED, page);
        }
    }
    return answer_result(c, 0, page);
}

// One byte of the boundary parameter's value. The value ends at what RFC 2045 ends a token
// with, or at the closing quote of a quoted string; one of more than HTTP_MAX_BOUNDARY
// characters, or none, refuses the upload.
void boundary_byte(HttpConnection& c, char b) {
    bool ends = false;
    switch (c.header_phase) {
    case READ_BOUNDARY_START:
        if (b == '"') {
            c.header_phase = READ_QUOTED;
            return;
        }
        c.header_phase = READ_BOUNDARY;
        [[fallthrough]];
    case READ_BOUNDARY:
        ends = b == ';' || white(b) || b == CR || b == LF;
        break;
    case READ_QUOTED:
        if (b == '\\') {
            c.header_phase = READ_QUOTED_PAIR;
            return;
        }
        ends = b == '"' || b == CR || b == LF;
        break;
    default:  // READ_QUOTED_PAIR
        c.header_phase = READ_QUOTED;
        ends = b == CR || b == LF;
        break;
    }
    if (ends) {
        c.header_phase = READ_NONE;
        c.upload_flags |= HTTP_UPLOAD_HAVE_BOUNDARY;
        if (c.boundary_length == 0) c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;
    } else if (c.boundary_length < HTTP_MAX_BOUNDARY) {
        c.boundary[c.boundary_length++] = b;
    } else {
        c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;  // longer than a boundary may be
    }
}

// One byte of the request header of an upload (states 5 to 7). True at the header's end.
bool request_header_byte(HttpConnection& c, char b) {
    const uint8_t code = static_cast<uint8_t>(b);
    if (c.header_phase >= READ_BOUNDARY_START && c.header_phase <= READ_QUOTED_PAIR) {
        boundary_byte(c, b);
    } else if (c.header_phase == SKIP_LENGTH && !white(b)) {
        c.header_phase = READ_LENGTH;
        c.total = 0;
    }
    if (c.header_phase == READ_LENGTH) {
        if (code >= '0' && code <= '9' && c.total < 100000000u) {
            c.total = c.total * 10 + (code - '0');
        } else {
            c.header_phase = READ_NONE;
            c.upload_flags |= HTTP_UPLOAD_HAVE_LENGTH;
        }
    }
    if (c.header_phase == READ_NONE) {
        if ((c.upload_flags & HTTP_UPLOAD_HAVE_BOUNDARY) == 0 && match_token(c.boundary_progress, TOKEN_BOUNDARY, b)) {
            c.header_phase = READ_BOUNDARY_START;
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

// Content bytes of the file part on their way to the flash, in runs (one chunk per run).
struct Store {
    uint8_t bytes[128];
    uint8_t count = 0;
};

void flush(HttpConnection& c, Store& out) {
    if (out.count == 0) return;
    const uint8_t count = out.count;
    out.count = 0;
    if (c.conn_state != HTTP_UPLOAD_STORE || (c.upload_flags & HTTP_UPLOAD_FAILED_WRITE) != 0) return;
    const uint32_t before = static_cast<uint32_t>(c.content - (c.file_start + FS_HEADER_SIZE));
    // The write context must be this upload's: free before its first chunk, its own file
    // afterwards.
    const bool ours = before == 0 ? !fs_write_in_progress() : fs_open_file() == c.file_start;
    const uint32_t written = ours ? fs_write_chunk(static_cast<uint32_t>(c.file_start), out.bytes, count) : before;
    // A refused chunk (beyond the room before the next stored file): nothing more is stored,
    // and the end of the upload puts the old file back.
    if (!ours || written != before + count) c.upload_flags |= HTTP_UPLOAD_FAILED_WRITE;
    if (ours) c.content = c.file_start + FS_HEADER_SIZE + written;
}

void put(HttpConnection& c, Store& out, uint8_t b) {
    if (c.conn_state != HTTP_UPLOAD_STORE) return;
    out.bytes[out.count++] = b;
    if (out.count == sizeof(out.bytes)) flush(c, out);
}

// A delimiter ends the part before it: the file part is complete and closed, exactly.
void part_ends(HttpConnection& c, Store& out) {
    flush(c, out);
    if (c.conn_state == HTTP_UPLOAD_STORE) {
        const bool wrote = c.content > c.file_start + FS_HEADER_SIZE && fs_open_file() == c.file_start;
        if ((c.upload_flags & HTTP_UPLOAD_FAILED_WRITE) != 0) {
            if (wrote) fs_abandon_file();
        } else if (wrote && fs_close_file(static_cast<uint32_t>(c.file_start), &c.file_type) != 0) {
            c.upload_flags |= HTTP_UPLOAD_FILE_STORED;
        }
        // An empty file part stores nothing: an empty file cannot be held.
        c.upload_flags |= HTTP_UPLOAD_FILE_DONE;
    }
    enter(c, HTTP_UPLOAD_DISCARD, BODY_AFTER_DELIMITER);
}

// One byte of part data or preamble (BODY_DATA): a delimiter is looked for, the bytes before it
// are the part's.
void data_byte(HttpConnection& c, Store& out, char b) {
    if (b == delimiter_char(c, c.token_progress)) {
        if (++c.token_progress == delimiter_length(c)) part_ends(c, out);
        return;
    }
    // Not a delimiter after all: the characters held back were data. A new delimiter can begin
    // only at a CR, and the boundary holds none, so only this byte can start one.
    for (uint8_t i = 0; i < c.token_progress; ++i) put(c, out, static_cast<uint8_t>(delimiter_char(c, i)));
    c.token_progress = 0;
    if (b == CR) {
        c.token_progress = 1;
        return;
    }
    put(c, out, static_cast<uint8_t>(b));
}

// The part headers have ended: the file part (the first one of a stored type) is stored when
// the handler agrees and the one write context is free; any other part is dropped.
bool part_begins(HttpConnection& c) {
    bool store = (c.upload_flags & (HTTP_UPLOAD_PART_IS_FILE | HTTP_UPLOAD_FILE_DONE | HTTP_UPLOAD_FAILED_WRITE)) ==
                 HTTP_UPLOAD_PART_IS_FILE;
    if (store && server.handler != nullptr && server.handler(HTTP_CODE_UPLOAD_PART, "", c) != 0) {
        store = false;
        c.upload_flags |= HTTP_UPLOAD_FILE_DONE;  // refused: no later part is taken instead
    }
    if (!still_served(c)) return false;
    if (store && fs_write_in_progress()) {
        store = false;
        c.upload_flags |= HTTP_UPLOAD_FILE_DONE | HTTP_UPLOAD_FAILED_WRITE;
    }
    c.upload_flags &= static_cast<uint8_t>(~HTTP_UPLOAD_PART_IS_FILE);
    enter(c, store ? HTTP_UPLOAD_STORE : HTTP_UPLOAD_DISCARD, BODY_DATA);
    return true;
}

// One byte of a part's header lines. Only Content-Type matters.
void part_header_byte(HttpConnection& c, char b) {
    switch (c.header_phase) {
    case PART_LINE_START:
        if (b == CR) {
            c.header_phase = PART_EMPTY_LINE;
            return;
        }
        c.length_progress = 0;
        c.header_phase = PART_NAME;
        [[fallthrough]];
    case PART_NAME:
        if (lower(b) != TOKEN_PART_TYPE[c.length_progress]) {
            c.header_phase = b == LF ? PART_LINE_START : PART_SKIP_LINE;
        } else if (++c.length_progress == PART_TYPE_TOKEN_LENGTH) {
            c.header_phase = PART_VALUE_SPACE;
        }
        return;
    case PART_VALUE_SPACE:
        if (white(b)) return;
        c.header_phase = PART_VALUE;
        c.boundary_progress = 0;
        c.upload_flags |= CANDIDATES;
        [[fallthrough]];
    case PART_VALUE:
        if (b == ';' || white(b) || b == CR || b == LF) {
            for (const StoredPartType& type : STORED_TYPES)
                if ((c.upload_flags & type.flag) != 0 && c.boundary_progress == type.length)
                    c.upload_flags |= HTTP_UPLOAD_PART_IS_FILE;
            c.upload_flags &= static_cast<uint8_t>(~CANDIDATES);
            c.header_phase = b == LF ? PART_LINE_START : PART_SKIP_LINE;
            return;
        }
        for (const StoredPartType& type : STORED_TYPES)
            if (c.boundary_progress >= type.length || type.text[c.boundary_progress] != lower(b))
                c.upload_flags &= static_cast<uint8_t>(~type.flag);
        if (c.boundary_progress < 0xFF) ++c.boundary_progress;
        return;
    case PART_EMPTY_LINE:
        c.header_phase = b == LF ? PART_LINE_START : PART_SKIP_LINE;
        if (b == LF) part_begins(c);
        return;
    default:  // PART_SKIP_LINE
        if (b == LF) c.header_phase = PART_LINE_START;
        return;
    }
}

// One byte of the body after the request header; false when the record is no longer served.
bool body_byte(HttpConnection& c, Store& out, char b) {
    if (c.conn_state == HTTP_UPLOAD_PART_TYPE) {
        part_header_byte(c, b);
        return still_served(c);
    }
    switch (c.header_phase) {
    case BODY_DATA:
        data_byte(c, out, b);
        break;
    case BODY_AFTER_DELIMITER:
        if (b == '-') {
            c.header_phase = BODY_AFTER_DASH;
            break;
        }
        c.header_phase = BODY_PADDING;
        [[fallthrough]];
    case BODY_PADDING:
        // Transport padding up to the line end; anything else there is taken as padding too.
        if (b == LF) enter(c, HTTP_UPLOAD_PART_TYPE, PART_LINE_START);
        break;
    case BODY_AFTER_DASH:
        // "--" closes the body; a single '-' is no delimiter RFC 2046 knows: the rest is dropped.
        c.header_phase = BODY_EPILOGUE;
        break;
    default:  // BODY_EPILOGUE
        break;
    }
    return true;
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
    Store out;
    uint16_t i = 0;
    while (i < length) {
        const char b = static_cast<char>(data[i++]);
        if (c.conn_state >= HTTP_UPLOAD_BOUNDARY && c.conn_state <= HTTP_UPLOAD_HEADER_END) {
            if (!request_header_byte(c, b)) continue;
            if (authenticate && c.auth_scan != SCAN_PASSED) return send_auth_request(c);
            if (c.conn_state != HTTP_UPLOAD_HEADER_END) return finish_upload(c);  // no boundary or length
            // From here on `total` counts the body bytes still to come. The body may open with
            // the first delimiter without its CRLF: the match starts as if one had come.
            enter(c, HTTP_UPLOAD_DISCARD, BODY_DATA);
            c.token_progress = 2;
            if (c.total == 0) return finish_upload(c);
            continue;
        }
        if (c.conn_state < HTTP_UPLOAD_PART_TYPE || c.conn_state > HTTP_UPLOAD_DISCARD) return 0;
        if (!body_byte(c, out, b)) return TCP_CB_STATE_CHANGED;
        if (--c.total == 0) {
            flush(c, out);
            return finish_upload(c);
        }
    }
    flush(c, out);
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
    // The upload's deadline runs from here (see keep_request_deadline).
    tcp_set_idle_timeout(c.socket, HTTP_UPLOAD_SECONDS);
    tcp_reset_idle_timer(c.socket);  // the counter starts from the whole deadline
    c.file_start = fs_file_address(text);
    c.answer_page = n >= 2 ? text[1] : ' ';
    c.file_type = fs_file_type(text);
    c.content = c.file_start + FS_HEADER_SIZE;  // non-zero while the upload runs
    c.total = 0;
    c.upload_flags = 0;
    c.boundary_length = 0;
    enter(c, HTTP_UPLOAD_BOUNDARY, READ_NONE);
    return upload(c, name, available);
}

}  // namespace http
