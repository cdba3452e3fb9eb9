// HTTP server: sending. See http_server_internal.h.
//
//   answer_file / answer_result -> start_content -> send_from_acked -> send_next_frame
//   on_acked / on_partial_ack / on_resend -> send_from_acked;   on_probe -> one byte
//   send_next_frame -> build_frame (flash_read, insertion pass) -> send_frames -> tcp_send
//
// A response is the stored content itself, read from flash frame by frame into the one shared
// transmit buffer just before it is sent and read again when TCP asks for a retransmission.
// Every frame goes to TCP with the content offset of its first byte as its mark; TCP's room
// query cuts the frames to the peer's window. The connection's own control block (tcp_block
// of its socket) is read for the window and the record of frames in flight: in callbacks
// raised by the poll, tcp_current_block may name another connection.
#include <cstring>

#include "drivers/flash_driver.h"
#include "filesystem/file_system.h"
#include "kernel/helpers.h"
#include "protocols/http_server_internal.h"
#include "tcpip/ip.h"
#include "tcpip/tcp.h"

const char http_auth_request[] = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Kestrel\r\n\r\n";
static_assert(sizeof(http_auth_request) - 1 == HTTP_AUTH_REQUEST_SIZE);

const char http_not_found_page[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n"
    "<html><head><title>Kestrel No file</title></head><body bgcolor=#ff9000 text=#000000 topmargin=3 "
    "marginheight=3><center><td valign=top class=h><font color=#ff0000 style=font-size:30px><b "
    "style='mso-bidi-font-weight:normal'>Kestrel</font> - Error 404</i></b></td><br></td><td "
    "align=left><br><br>The requested file has not been found on the server. Please check that html "
    "files have been loaded correctly.<br></font></td></tr></body></html>";
static_assert(sizeof(http_not_found_page) - 1 == HTTP_NOT_FOUND_SIZE, "sent without its terminating zero byte");

namespace http {
namespace {

uint8_t* payload() { return server.tx + HEADER_ROOM; }

// ---- Reading content --------------------------------------------------------------------

void read_content(const HttpConnection& c, uint32_t offset, uint8_t* destination, uint16_t count) {
    const uintptr_t address = c.content + offset;
    // Files lie in the file area of the flash; built-in and prepared pages in memory.
    if (c.content >= FS_START && c.content < FS_END)
        flash_read(address, destination, count);
    else
        mem_copy(destination, reinterpret_cast<const void*>(address), count);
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

// Moves bytes [from, end) to start at `to` (either direction). Every marker of a frame moves
// the rest of it: one memmove each, not a byte at a time.
void move_bytes(uint8_t* frame, uint16_t from, uint16_t end, uint16_t to) {
    std::memmove(frame + to, frame + from, static_cast<std::size_t>(end - from));
}

// Replaces the markers of one frame of `n` content bytes. `capacity` is the most the frame may
// hold; `at_end` says that its last byte is the content's last byte. Returns the frame's new
// length; *consumed is the number of content bytes it now stands for. Bytes cut off the frame
// count as not consumed and are sent from flash in the next frame.
//
// Progress at the end of the content: where the rules would leave the frame empty (the marker
// at its start), the last frame of the content may grow up to its capacity so that the text
// fits; an incomplete marker ending the content, or a text too long for any frame, is sent as
// it is. A frame left empty otherwise (a peer window smaller than a marker's text) consumes
// nothing and is not sent.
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
// Returns the payload length; *consumed and *push describe it. 0 when nothing fits the capacity
// (a marker whose text is longer than a small window): the frame is not sent then, since any
// stand-in byte would change the page the client receives.
uint16_t build_frame(const HttpConnection& c, uint32_t offset, uint16_t capacity, uint16_t* consumed, bool* push) {
    const uint32_t rest = c.total - offset;
    const uint16_t count = rest < capacity ? static_cast<uint16_t>(rest) : capacity;
    uint8_t* frame = payload();
    read_content(c, offset, frame, count);
    uint16_t length = count;
    *consumed = count;
    if ((server.flags & HTTP_FLAG_DYNAMIC) && c.file_type == 0) {
        length = insertion_pass(frame, count, capacity, offset + count == c.total, consumed);
        if (*consumed == 0) length = 0;
    }
    *push = offset + *consumed == c.total;
    return length;
}

// ---- Sending ----------------------------------------------------------------------------

// With exactly one frame in flight, a second one behind it when content remains and the peer's
// window has room for it.
void send_second_frame(HttpConnection& c) {
    const uint16_t room = tcp_send_room(c.socket);
    const uint32_t next = c.acked + c.in_flight;
    if (next >= c.total || room == 0) return;
    const uint16_t capacity = room < HTTP_MAX_CHUNK ? room : HTTP_MAX_CHUNK;
    uint16_t consumed = 0;
    bool push = false;
    const uint16_t second = build_frame(c, next, capacity, &consumed, &push);
    if (second == 0) return;
    if (room < HTTP_MAX_CHUNK && c.total - next > room) push = true;  // cut to the room
    c.second_consumed = consumed;
    c.in_flight = static_cast<uint16_t>(c.in_flight + consumed);
    // Counted as in flight even if the send fails: TCP's sequence space holds it, and the
    // poll asks for it again.
    ++c.frames_out;
    tcp_send(c.socket, server.tx, second, push ? TCP_PSH : 0, next);
}

// Sends the frame prepared in the payload area and, when it is the first in flight and the
// peer's window has room, a second one behind it.
uint8_t send_frames(HttpConnection& c, uint16_t length, bool push) {
    c.probe_out = 0;
    if (!ip_sent(tcp_send(c.socket, server.tx, length, push ? TCP_PSH : 0, c.acked))) return 0;
    ++c.frames_out;
    if (c.frames_out == 1 && c.in_flight != 0) send_second_frame(c);
    return TCP_CB_SENT;
}

uint8_t send_next_frame(HttpConnection& c) {
    if (c.conn_state < HTTP_CONNECTED) return 0;
    if (c.acked >= c.total) {
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    }
    if (tcp_block(c.socket) == nullptr) return 0;
    const uint16_t room = tcp_send_room(c.socket);
    const uint16_t capacity = room < HTTP_MAX_CHUNK ? room : HTTP_MAX_CHUNK;
    if (capacity == 0) return 0;
    uint16_t consumed = 0;
    bool push = false;
    const uint16_t length = build_frame(c, c.acked, capacity, &consumed, &push);
    if (length == 0) return 0;  // the window is too small for the next text: its update resumes
    c.in_flight = consumed;
    return send_frames(c, length, push);
}

// Nothing is in flight any more: the window starts again at the first unacknowledged byte and
// the next frame is sent from there.
uint8_t send_from_acked(HttpConnection& c) {
    c.in_flight = 0;
    c.frames_out = 0;
    c.probe_out = 0;
    return send_next_frame(c);
}

// Starts sending the content set in the record.
uint8_t start_content(HttpConnection& c) {
    c.conn_state = HTTP_CONNECTED;
    c.acked = 0;
    return send_from_acked(c);
}

uint8_t send_auth_text(HttpConnection& c) {
    mem_copy(payload(), http_auth_request, HTTP_AUTH_REQUEST_SIZE);
    return ip_sent(tcp_send(c.socket, server.tx, HTTP_AUTH_REQUEST_SIZE, TCP_PSH)) ? TCP_CB_SENT : 0;
}

}  // namespace

uint8_t send_auth_request(HttpConnection& c) {
    c.conn_state = HTTP_AUTH_SENT;
    c.content = 0;
    return send_auth_text(c);
}

uint8_t answer_file(HttpConnection& c, char name) {
    if (static_cast<uint8_t>(name) < '0') name = '0';
    uint32_t file = fs_file_address(&name);
    uint32_t length = fs_file_length(file);
    if (length == 0) {
        // No such file: the image's own not-found page, which carries its 404 status line.
        char page = HTTP_NOT_FOUND_FILE;
        file = fs_file_address(&page);
        length = fs_file_length(file);
    }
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

// ---- Acknowledgements ---------------------------------------------------------------------

uint8_t on_acked(HttpConnection& c) {
    if (c.conn_state == HTTP_AUTH_SENT) {
        tcp_close(c.socket);
        return TCP_CB_STATE_CHANGED;
    }
    c.acked += c.in_flight;
    return send_from_acked(c);
}

uint8_t on_partial_ack(HttpConnection& c, uint16_t acknowledged) {
    const TcpControlBlock* block = tcp_block(c.socket);
    if (block == nullptr) return 0;
    // A duplicate acknowledgement while the window is open: after a probe, a window update that
    // did not take the probe byte; otherwise the peer has a later frame but not the first,
    // which was lost. Everything in flight goes again now rather than at the poll's resend,
    // seconds later.
    if ((c.probe_out || c.frames_out != 0) && block->peer_window != 0 && acknowledged == 0) {
        tcp_resend_from_oldest(c.socket);
        return send_from_acked(c);
    }
    // The first of two frames is acknowledged (TCP's oldest segment in flight is the second,
    // marked with its content offset): the second stays in flight and becomes the first, and
    // one new frame follows it, so that two stay in flight and each goes out once.
    const uint32_t second_at = c.acked + c.in_flight - c.second_consumed;
    if (c.frames_out != 2 || acknowledged == 0 || block->event_mark != second_at) return 0;
    c.acked = second_at;
    c.in_flight = c.second_consumed;
    c.frames_out = 1;
    const uint8_t before = c.frames_out;
    send_second_frame(c);
    return c.frames_out != before ? TCP_CB_SENT : 0;
}

uint8_t on_resend(HttpConnection& c) {
    if (c.conn_state == HTTP_AUTH_SENT) return send_auth_text(c);
    if (c.content == 0 || c.conn_state != HTTP_CONNECTED) return 0;
    // send_next is back at the oldest frame in flight, whose mark is `acked`: everything from
    // there goes again. A closed window
    // gets the probe byte again (on_probe starts the window anew itself). Sending nothing would
    // make the poll abort a connection whose peer is there and answering the probes (a client
    // that pauses reading).
    const TcpControlBlock* block = tcp_block(c.socket);
    if (block != nullptr && block->peer_window == 0 && c.acked < c.total) return on_probe(c);
    return send_from_acked(c);
}

uint8_t on_probe(HttpConnection& c) {
    if (c.content == 0 || c.conn_state != HTTP_CONNECTED || c.acked >= c.total) return 0;
    if (tcp_block(c.socket) == nullptr) return 0;
    uint16_t consumed = 0;
    bool push = false;
    const uint16_t length = build_frame(c, c.acked, 1, &consumed, &push);
    c.probe_out = 1;
    if (length == 0) {
        // The next content byte is a marker: its text cannot go out a byte at a time, and a
        // stand-in byte that the client accepted would end up in its page. The probe carries
        // no data instead; its answer tells the window.
        c.in_flight = 0;
        c.frames_out = 0;
        return ip_sent(tcp_send_window_probe(c.socket)) ? TCP_CB_SENT : 0;
    }
    c.in_flight = consumed;
    c.frames_out = 1;
    return ip_sent(tcp_send(c.socket, server.tx, length, 0, c.acked)) ? TCP_CB_SENT : 0;
}

}  // namespace http
