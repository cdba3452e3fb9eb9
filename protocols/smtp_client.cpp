// SMTP client. See smtp_client.h.
//
//   smtp_send_mail -> enter(SMTP_CONNECT) -> try_connect -> tcp_connect
//   smtp_listener -> TCP_EVENT_DATA -> take_replies -> on_reply -> enter(next) -> send_command
//                 -> 354 -> enter(SMTP_HEADER) -> send_message -> build_message
//                 -> TCP_EVENT_ACKED, TCP_EVENT_SENT (the message) -> send_message
//                 -> TCP_EVENT_RESEND -> send_command, or send_message from the mark of the
//                    oldest segment in flight (the same bytes again)
//   smtp_task -> timer event -> fail(SMTP_ERROR_TIMEOUT or SMTP_ERROR_NO_ANSWER) or try_connect
//                            -> the end of a pause: content(SMTP_CONTENT_RESUME)
#include "protocols/smtp_client.h"

#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "protocols/text_utils.h"
#include "tcpip/ip.h"
#include "tcpip/tcp.h"
#include "chip/device_context.h"

namespace {

constexpr uint16_t HEADER_ROOM = TCP_HEADER_SIZE;
// Room for the longest segment: a body chunk, or the mail header with its texts.
constexpr uint16_t SEGMENT_ROOM = 360;
static_assert(SEGMENT_ROOM >= SMTP_BODY_CHUNK);
static_assert(SMTP_REPLY_TEXT_MAX >= 5, "a reply line keeps its code, the separator and one more");
constexpr char END_MARK[] = "\r\n.\r\n";  // ends the message (the line end before the dot first)
constexpr uint8_t END_MARK_SIZE = 5;
constexpr uint8_t ANY = 0;          // a reply whose fifth character does not matter
constexpr uint8_t AFTER_EHLO = 0xFF;  // next state: login or MAIL FROM

// What a reply does in a state: the next state, or an error code.
struct ReplyRule {
    uint8_t state;
    uint16_t code;   // the three digits as hexadecimal digits: 250 is 0x250
    char fifth;      // the reply's fifth character, or ANY
    uint8_t next;    // the state entered, AFTER_EHLO, or 0 with an error
    uint8_t error;   // SMTP_ERROR_* when not 0
};
constexpr ReplyRule REPLY_RULES[] = {
    {SMTP_GREETING, 0x220, ANY, SMTP_EHLO, 0},
    {SMTP_EHLO, 0x250, ANY, AFTER_EHLO, 0},
    {SMTP_AUTH, 0x334, 'V', SMTP_USER, 0},  // "VXNlcm5hbWU6": "Username:"
    {SMTP_AUTH, 0x501, ANY, 0, SMTP_ERROR_NO_AUTH},
    {SMTP_USER, 0x334, 'U', SMTP_PASSWORD, 0},  // "UGFzc3dvcmQ6": "Password:"
    {SMTP_PASSWORD, 0x235, ANY, SMTP_MAIL_FROM, 0},
    {SMTP_PASSWORD, 0x535, ANY, 0, SMTP_ERROR_LOGIN},
    {SMTP_MAIL_FROM, 0x250, ANY, SMTP_RCPT_TO, 0},
    {SMTP_RCPT_TO, 0x250, ANY, SMTP_DATA, 0},
    {SMTP_RCPT_TO, 0x550, ANY, 0, SMTP_ERROR_RECIPIENT},
    {SMTP_DATA, 0x354, ANY, SMTP_HEADER, 0},
    {SMTP_END, 0x250, ANY, SMTP_QUIT, 0},
    {SMTP_QUIT, 0x221, ANY, SMTP_IDLE, 0},
};
static_assert(sizeof(REPLY_RULES) / sizeof(REPLY_RULES[0]) == 13);

// What an attempt is doing in each state, as its failure names it.
constexpr const char* COMMAND_NAMES[] = {
    "",                        // SMTP_UNUSED
    "",                        // SMTP_IDLE
    "the connection",          // SMTP_CONNECT
    "the connection",          // SMTP_CONNECTING
    "the greeting",            // SMTP_GREETING
    "EHLO",                    // SMTP_EHLO
    "AUTH LOGIN",              // SMTP_AUTH
    "AUTH LOGIN (user name)",  // SMTP_USER
    "AUTH LOGIN (password)",   // SMTP_PASSWORD
    "MAIL FROM",               // SMTP_MAIL_FROM
    "RCPT TO",                 // SMTP_RCPT_TO
    "DATA",                    // SMTP_DATA
    "the message",             // SMTP_HEADER
    "the message",             // SMTP_BODY
    "the end of the message",  // SMTP_END
    "QUIT",                    // SMTP_QUIT
};
static_assert(sizeof(COMMAND_NAMES) / sizeof(COMMAND_NAMES[0]) == SMTP_QUIT + 1);

// A 4xx (transient) or 5xx (permanent) negative reply.
bool negative(uint16_t code) { return (code >> 8) == 4 || (code >> 8) == 5; }

struct SmtpClient {
    int8_t socket;          // obtained once; negative while none
    uint8_t state;          // SMTP_UNUSED .. SMTP_QUIT
    uint8_t server_ip[4];
    uint8_t login;          // non-zero: AUTH LOGIN
    SmtpContent content;    // of the current mail
    // The message (SMTP_HEADER .. SMTP_END) as one byte stream: the header's header_length
    // bytes, the body (body_length bytes once body_known), END_MARK. Positions in it: acked,
    // where the oldest message segment in flight starts (everything before it is acknowledged),
    // and sent, the end of what was sent. Every message segment goes to TCP with its position
    // as its mark, so TCP's event mark names acked.
    uint32_t acked;
    uint32_t sent;
    uint16_t header_length;
    uint16_t body_length;
    bool body_known;
    uint32_t entered;       // tick count when the state was entered (the progress time)
    // The reply line being received: its first characters and how many of them have come.
    char reply_line[SMTP_REPLY_TEXT_MAX];
    uint8_t reply_seen;
    uint8_t failed_state;   // the state the last failed attempt was in
    // The reply line that ended the last failed attempt, zero-terminated; empty when none did.
    char failed_reply[SMTP_REPLY_TEXT_MAX + 1];
    uint8_t segment[HEADER_ROOM + SEGMENT_ROOM];
    // The header as sent, header_length bytes: built once per mail, since its Date and
    // Message-ID texts differ every time the content is asked for them.
    uint8_t header[SEGMENT_ROOM];
};
const SmtpClient SMTP_FIRST_STATE = {-1, SMTP_UNUSED, {}, 0, nullptr, 0, 0, 0, 0, false, 0, {}, 0, SMTP_UNUSED, {}, {}, {}};
const DeviceRecord<SmtpClient> smtp_record{SMTP_FIRST_STATE};
#define smtp (*smtp_record)

// The content of a pause between attempts (smtp_wait) until the pause ends; null otherwise.
// While it is set the client is idle (no mail is in progress) and the task's timer runs for it.
const DeviceRecord<SmtpContent> waiting_content_record;
#define waiting_content (*waiting_content_record)
const DeviceRecord<uint32_t> waiting_until_record;  // the tick count at which the pause ends
#define waiting_until (*waiting_until_record)

bool in_progress() { return smtp.state > SMTP_IDLE; }
// From the accepted connect on, connection events concern this mail; before, in SMTP_CONNECT,
// they belong to the last mail's connection that the connect takes over or waits for.
bool connection_of_mail() { return smtp.state >= SMTP_CONNECTING; }
// Header, body and end mark are being sent, or the end mark waits for its 250.
bool in_message() { return smtp.state >= SMTP_HEADER && smtp.state <= SMTP_END; }
const char* ask(uint8_t code, uint16_t* value = nullptr) {
    uint16_t ignored = 0;
    const char* text = smtp.content != nullptr ? smtp.content(code, value != nullptr ? value : &ignored) : nullptr;
    return text;
}

// Builds the data of one segment behind the header room; everything stays inside the buffer.
struct Builder {
    uint16_t length = 0;
    uint16_t limit = SEGMENT_ROOM;  // the most the segment may carry, at most SEGMENT_ROOM
    uint8_t* data() { return smtp.segment + HEADER_ROOM; }
    uint16_t room() const { return static_cast<uint16_t>(limit - length); }
    void bytes(const void* source, uint16_t count) {
        if (count > room()) count = room();
        mem_copy(data() + length, source, count);
        length = static_cast<uint16_t>(length + count);
    }
    void literal(const char* text) { bytes(text, str_length(text)); }
    // A content text inside a command or header line: up to its first control character.
    void line_text(const char* text) {
        if (text == nullptr) return;
        uint16_t count = 0;
        while (static_cast<uint8_t>(text[count]) >= 0x20) ++count;
        bytes(text, count);
    }
    // A header line of a content text (after the line end before it), left out without text.
    void header_line(const char* start, const char* text) {
        if (text == nullptr || static_cast<uint8_t>(text[0]) < 0x20) return;
        literal(start);
        line_text(text);
    }
    // Base64 of a content text (up to its first control character), as much as fits.
    void base64_text(const char* text) {
        if (text == nullptr) return;
        uint16_t count = 0;
        while (static_cast<uint8_t>(text[count]) >= 0x20) ++count;
        const auto most = static_cast<uint16_t>(room() / 4 * 3);
        if (count > most) count = most;
        length = static_cast<uint16_t>(
            length + base64_encode_bytes(reinterpret_cast<const uint8_t*>(text), count,
                                         reinterpret_cast<char*>(data() + length)));
    }
};

uint16_t send(const Builder& b, uint8_t flags, uint32_t mark = 0) {
    return tcp_send(static_cast<uint8_t>(smtp.socket), smtp.segment, b.length, flags, mark);
}

// Sends the command of the current state (also when TCP asks for it again); false when the
// state sends nothing.
bool send_command();
// Sends the message from smtp.sent on; false when nothing was sent.
bool send_message();

// The mail header with the empty line that ends it.
void build_header(Builder& b) {
    b.literal("To: ");
    b.line_text(ask(SMTP_CONTENT_RECIPIENT));
    b.literal("\r\nSubject: ");
    b.line_text(ask(SMTP_CONTENT_SUBJECT));
    b.literal("\r\nFrom: ");
    b.line_text(ask(SMTP_CONTENT_SENDER));
    b.header_line("\r\nDate: ", ask(SMTP_CONTENT_DATE));
    b.header_line("\r\nMessage-ID: ", ask(SMTP_CONTENT_MESSAGE_ID));
    b.literal("\r\n\r\n");
}

void restart_timer(uint16_t ticks) {
    smtp.entered = tick_count();
    task_timer_start(SMTP_TASK_LETTER, ticks, SMTP_TIMER_EVENT);
}

void try_connect() {
    tcp_close(static_cast<uint8_t>(smtp.socket));  // a connection still open from the last mail
    const int8_t s = tcp_connect(static_cast<uint8_t>(smtp.socket), smtp.server_ip, SMTP_PORT, tcp_get_free_port(), 0);
    if (s == smtp.socket) {
        smtp.state = SMTP_CONNECTING;
        smtp.reply_seen = 0;
        restart_timer(SMTP_CONNECT_TICKS);  // the time for the SYN|ACK
        return;
    }
    // The socket is still closing the last connection: try again soon, within the progress time.
    task_timer_start(SMTP_TASK_LETTER, SMTP_CONNECT_RETRY_TICKS, SMTP_TIMER_EVENT);
}

// Enters a state: idle stops the timer and tells the content; every other state restarts the
// progress timer and sends what it sends.
bool enter(uint8_t state) {
    smtp.state = state;
    if (state == SMTP_IDLE) {
        task_timer_stop(SMTP_TASK_LETTER);
        ask(SMTP_CONTENT_IDLE);
        return false;
    }
    restart_timer(SMTP_PROGRESS_TICKS);
    switch (state) {
    case SMTP_CONNECT:
        try_connect();
        return false;
    case SMTP_HEADER: {
        Builder b;
        build_header(b);
        smtp.header_length = b.length;
        mem_copy(smtp.header, b.data(), b.length);
        smtp.acked = 0;
        smtp.sent = 0;
        smtp.body_length = 0;
        smtp.body_known = false;
        return send_message();
    }
    default:
        return send_command();
    }
}

bool send_command() {
    Builder b;
    uint8_t flags = TCP_PSH;
    switch (smtp.state) {
    case SMTP_EHLO:
        b.literal("EHLO ");
        b.line_text(ask(SMTP_CONTENT_DOMAIN));
        break;
    case SMTP_AUTH:
        b.literal("AUTH LOGIN");
        break;
    case SMTP_USER:
        b.base64_text(ask(SMTP_CONTENT_USER));
        break;
    case SMTP_PASSWORD:
        b.base64_text(ask(SMTP_CONTENT_PASSWORD));
        break;
    case SMTP_MAIL_FROM:
        b.literal("MAIL FROM: <");
        b.line_text(ask(SMTP_CONTENT_SENDER));
        b.literal(">");
        break;
    case SMTP_RCPT_TO:
        b.literal("RCPT TO: <");
        b.line_text(ask(SMTP_CONTENT_RECIPIENT));
        b.literal(">");
        break;
    case SMTP_DATA:
        b.literal("DATA");
        break;
    case SMTP_QUIT:
        b.literal("QUIT");
        break;
    default:  // connecting, waiting for the greeting, the message: nothing to send here
        return false;
    }
    b.literal("\r\n");
    send(b, flags);
    return true;
}

// The segment of the message that starts at position `at`: the rest of the header (as kept,
// PSH), a body chunk of at most SMTP_BODY_CHUNK bytes as supplied (no PSH), or the rest of
// END_MARK (PSH), each cut to the builder's limit. A segment never spans two of the three. Its
// length (0: all sent); *flags tells its flags.
uint16_t build_message(Builder& b, uint32_t at, uint8_t* flags) {
    *flags = TCP_PSH;
    if (at < smtp.header_length) {
        b.bytes(smtp.header + at, static_cast<uint16_t>(smtp.header_length - at));
        return b.length;
    }
    const uint32_t body_at = at - smtp.header_length;
    if ((!smtp.body_known || body_at < smtp.body_length) && body_at <= 0xFFFF) {
        uint16_t available = static_cast<uint16_t>(body_at);
        const char* text = ask(SMTP_CONTENT_BODY, &available);
        if (text != nullptr && available != 0) {
            *flags = 0;
            b.bytes(text, available < SMTP_BODY_CHUNK ? available : SMTP_BODY_CHUNK);
            return b.length;
        }
        smtp.body_known = true;
        smtp.body_length = static_cast<uint16_t>(body_at);
    }
    const uint32_t mark_at = body_at - smtp.body_length;
    if (mark_at >= END_MARK_SIZE) return 0;
    b.bytes(END_MARK + mark_at, static_cast<uint16_t>(END_MARK_SIZE - mark_at));
    return b.length;
}

// Sends segments of the message from smtp.sent on, each at once behind those in flight, while
// TCP's room (the peer's window and MSS) and SMTP_IN_FLIGHT_MAX have room for it. No segment is
// larger than the server's MSS. The first one in flight is cut to the room; with the window
// closed it goes anyway (at most the MSS): the server answers with its window, and TCP's
// retransmission takes it on from there. Those behind it go whole or wait for room. A send
// that fails (ARP) ends the round: its bytes count as sent, TCP asks for them again.
bool send_message() {
    const auto socket = static_cast<uint8_t>(smtp.socket);
    const TcpControlBlock* block = tcp_block(socket);
    if (block == nullptr) return false;
    const uint16_t mss = block->peer_mss != 0 ? block->peer_mss : 1;
    bool any = false;
    for (;;) {
        const uint32_t in_flight = smtp.sent - smtp.acked;
        const uint16_t room = tcp_send_room(socket);
        const uint16_t most = in_flight == 0 && room != 0 ? room : mss;
        Builder b;
        b.limit = most < SEGMENT_ROOM ? most : SEGMENT_ROOM;
        uint8_t flags = 0;
        const uint16_t length = build_message(b, smtp.sent, &flags);
        if (length == 0 || (in_flight != 0 && (length > room || in_flight + length > SMTP_IN_FLIGHT_MAX)))
            break;
        const uint32_t at = smtp.sent;
        smtp.sent += length;
        const uint16_t result = send(b, flags, at);
        any = true;
        if (!ip_sent(result)) break;
    }
    // The state names the part of the first unacknowledged byte (SMTP_END once the body is
    // through: the end mark, then its 250).
    const uint32_t body_at = smtp.acked - smtp.header_length;
    smtp.state = smtp.acked < smtp.header_length ? SMTP_HEADER
                 : smtp.body_known && body_at >= smtp.body_length ? SMTP_END
                                                                   : SMTP_BODY;
    return any;
}

// The server acknowledged the message up to `position` (where the oldest segment still in
// flight starts, or sent): progress; what the room now allows goes out.
bool message_acknowledged(uint32_t position) {
    if (position != smtp.acked) restart_timer(SMTP_PROGRESS_TICKS);
    smtp.acked = position;
    return send_message();
}

// Ends the attempt with an error: the connection is closed, the client idle (without the idle
// notice), then the content hears the code (and may start the next attempt). by_reply: the
// reply line just received ended it.
uint8_t fail(uint8_t error, bool by_reply = false) {
    smtp.failed_state = smtp.state;
    smtp.failed_reply[0] = '\0';
    if (by_reply) {
        uint8_t n = 0;
        const uint8_t kept = smtp.reply_seen < SMTP_REPLY_TEXT_MAX ? smtp.reply_seen : SMTP_REPLY_TEXT_MAX;
        for (uint8_t i = 0; i < kept; ++i)
            if (static_cast<uint8_t>(smtp.reply_line[i]) >= 0x20 && smtp.reply_line[i] != 0x7F)
                smtp.failed_reply[n++] = smtp.reply_line[i];
        smtp.failed_reply[n] = '\0';
    }
    tcp_close(static_cast<uint8_t>(smtp.socket));
    smtp.state = SMTP_IDLE;
    task_timer_stop(SMTP_TASK_LETTER);
    ask(error);
    return TCP_CB_STATE_CHANGED;
}

// The mail was taken (250 after its end); QUIT's answer, the server's close or no answer at
// all ends the connection as a success.
uint8_t finish_after_quit() {
    tcp_close(static_cast<uint8_t>(smtp.socket));
    enter(SMTP_IDLE);
    return TCP_CB_STATE_CHANGED;
}

// The three digits of a reply as hexadecimal digits (250 -> 0x250); a non-digit gives 0xF.
uint16_t reply_code(const char* head) {
    uint16_t code = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = head[i];
        code = static_cast<uint16_t>((code << 4) | (c >= '0' && c <= '9' ? c - '0' : 0xF));
    }
    return code;
}

// A complete reply in the current state: its rule's next state or error; other replies are
// ignored. The result for TCP.
uint8_t on_reply(uint16_t code, char fifth) {
    // The server took the message before QUIT: whatever it answers now, the mail is sent.
    if (smtp.state == SMTP_QUIT) return finish_after_quit();
    for (const ReplyRule& rule : REPLY_RULES) {
        if (rule.state != smtp.state || rule.code != code || (rule.fifth != ANY && rule.fifth != fifth)) continue;
        if (rule.error != 0) return fail(rule.error, true);
        uint8_t next = rule.next;
        if (next == AFTER_EHLO) next = smtp.login != 0 ? SMTP_AUTH : SMTP_MAIL_FROM;
        return enter(next) ? TCP_CB_SENT : 0;
    }
    if (negative(code)) return fail(SMTP_ERROR_REFUSED, true);
    return 0;
}

// Collects reply lines from received data: a line counts when it ends, and only when it is the
// last line of its reply (its fourth character is not '-'); continuation lines and lines
// shorter than a code are passed over. Lines may be split between segments.
uint8_t take_replies(const uint8_t* data, uint16_t length) {
    uint8_t result = 0;
    for (uint16_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c != '\n') {
            if (smtp.reply_seen < SMTP_REPLY_TEXT_MAX) smtp.reply_line[smtp.reply_seen] = c;
            if (smtp.reply_seen < 0xFF) ++smtp.reply_seen;
            continue;
        }
        const uint8_t seen = smtp.reply_seen;
        if (seen < 3 || (seen > 3 && smtp.reply_line[3] == '-')) {
            smtp.reply_seen = 0;
            continue;
        }
        const uint16_t code = reply_code(smtp.reply_line);
        // Replies during the header and the body answer nothing, unless they end the session.
        if (smtp.state == SMTP_HEADER || smtp.state == SMTP_BODY) {
            if (negative(code)) result |= fail(SMTP_ERROR_REFUSED, true);
        } else {
            result |= on_reply(code, seen >= 5 ? smtp.reply_line[4] : '\0');
        }
        smtp.reply_seen = 0;
        if ((result & TCP_CB_STATE_CHANGED) != 0) return result;
    }
    return result;
}

}  // namespace

int8_t smtp_send_mail(const uint8_t server[4], uint8_t login, SmtpContent content) {
    if (smtp.socket < 0) {
        const int8_t s = tcp_get_socket(SMTP_TOS, SMTP_IDLE_TIMEOUT, smtp_listener);
        if (s < 0) return SMTP_ERR_NO_SOCKET;
        smtp.socket = s;
    }
    if (in_progress() || waiting_content != nullptr) return SMTP_ERR_BUSY;
    mem_copy(smtp.server_ip, server, 4);
    smtp.failed_state = SMTP_UNUSED;
    smtp.failed_reply[0] = '\0';
    smtp.login = login;
    smtp.content = content;
    smtp.reply_seen = 0;
    enter(SMTP_CONNECT);
    return SMTP_STARTED;
}

int8_t smtp_wait(uint16_t ticks, SmtpContent content) {
    if (in_progress() || waiting_content != nullptr || content == nullptr) return SMTP_ERR_BUSY;
    waiting_content = content;
    waiting_until = tick_count() + ticks;
    task_timer_start(SMTP_TASK_LETTER, ticks, SMTP_TIMER_EVENT);
    return SMTP_STARTED;
}

bool smtp_waiting() { return waiting_content != nullptr; }

uint8_t smtp_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    if (static_cast<int8_t>(socket) != smtp.socket) return TCP_CB_REFUSE;
    switch (event) {
    case TCP_EVENT_CONNECTED:  // wait for the greeting
        if (smtp.state == SMTP_CONNECTING) enter(SMTP_GREETING);
        return 0;
    case TCP_EVENT_DATA:
        if (!in_progress() || pointer == nullptr) return 0;
        return take_replies(pointer, value);
    case TCP_EVENT_ACKED:  // nothing is in flight
        if (!in_message()) return 0;
        return message_acknowledged(smtp.sent) ? TCP_CB_SENT : 0;
    case TCP_EVENT_SENT: {
        // Part of what is in flight: the oldest message segment still in flight starts at the
        // event mark. A duplicate acknowledgement changes nothing (the poll resends). What is
        // sent here does not count as the acknowledgement of data in the same segment: 0.
        const TcpControlBlock* block = tcp_block(socket);
        if (!in_message() || block == nullptr || value == 0) return 0;
        const uint32_t mark = block->event_mark;
        if (mark > smtp.acked && mark < smtp.sent) message_acknowledged(mark);
        return 0;
    }
    case TCP_EVENT_RESEND: {
        if (!in_progress()) return 0;
        if (!in_message()) return send_command() ? TCP_CB_SENT : 0;
        // send_next is back at the oldest segment in flight: everything from its mark goes
        // again, in order.
        const TcpControlBlock* block = tcp_block(socket);
        if (block != nullptr && block->event_mark >= smtp.acked && block->event_mark < smtp.sent)
            smtp.acked = block->event_mark;
        smtp.sent = smtp.acked;
        return send_message() ? TCP_CB_SENT : 0;
    }
    case TCP_EVENT_ABORTED:
        // Before the connection was open: the server's reset answering the SYN (an unanswered
        // SYN ends on the client's own connect timer, before TCP gives it up).
        if (smtp.state == SMTP_CONNECTING) return fail(SMTP_ERROR_CONNECT_REFUSED);
        [[fallthrough]];
    case TCP_EVENT_CLOSED:  // the server closed the connection before the mail was through
        if (smtp.state == SMTP_QUIT) return finish_after_quit();
        return connection_of_mail() ? fail(SMTP_ERROR_ABORTED) : 0;
    case TCP_EVENT_UNREACHABLE:
        return connection_of_mail() ? fail(SMTP_ERROR_UNREACHABLE) : 0;
    default:
        return 0;
    }
}

void smtp_task(TaskDescriptor& self) {
    TaskEvent event{};
    while (next_event(self, event)) {
        if (event.source != TIMER_EVENT) continue;
        if (waiting_content != nullptr) {  // no mail runs during a pause
            // A timer event of the mail before the pause, already queued when it began, does
            // not end it early.
            const auto left = static_cast<int32_t>(waiting_until - tick_count());
            if (left > 0) {
                task_timer_start(SMTP_TASK_LETTER, static_cast<uint16_t>(left), SMTP_TIMER_EVENT);
                continue;
            }
            const SmtpContent content = waiting_content;
            waiting_content = nullptr;
            uint16_t ignored = 0;
            content(SMTP_CONTENT_RESUME, &ignored);
            continue;
        }
        if (!in_progress()) continue;  // a late event of a finished mail
        const uint32_t waited = tick_count() - smtp.entered;
        const uint16_t limit = smtp.state == SMTP_CONNECTING ? SMTP_CONNECT_TICKS : SMTP_PROGRESS_TICKS;
        if (waited >= limit && smtp.state == SMTP_QUIT)
            finish_after_quit();
        else if (waited >= limit)
            fail(smtp.state == SMTP_CONNECTING ? SMTP_ERROR_NO_ANSWER : SMTP_ERROR_TIMEOUT);
        else if (smtp.state == SMTP_CONNECT)
            try_connect();
        else  // the connect retry's timer: the rest of the time
            task_timer_start(SMTP_TASK_LETTER, static_cast<uint16_t>(limit - waited), SMTP_TIMER_EVENT);
    }
}

uint8_t smtp_state() { return smtp.state; }
const char* smtp_failed_command() { return COMMAND_NAMES[smtp.failed_state <= SMTP_QUIT ? smtp.failed_state : 0]; }
const char* smtp_last_reply() { return smtp.failed_reply; }
