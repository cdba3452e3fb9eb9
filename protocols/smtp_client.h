// SMTP client: sends one e-mail at a time to a mail server on TCP port 25, optionally logging in
// with AUTH LOGIN. It holds no message text of its own: every piece (EHLO domain, addresses,
// subject, body, login) comes from the content callback of the mail, which also hears how the
// mail ended.
//
// Where it runs:
//   user's task -> smtp_send_mail -> tcp_connect                                 (caller)
//   tcp_receive / tcp_poll -> smtp_listener -> the next command, tcp_send         (Eth, TCP)
//   smtp_task ('S') -> the 30-second progress timer -> SMTP_ERROR_TIMEOUT          (SMTP)
//                   -> the 20-second connect timer -> SMTP_ERROR_NO_ANSWER
//                   -> the end of a pause (smtp_wait) -> SMTP_CONTENT_RESUME
// The client moves on only on the server's replies and on TCP's acknowledgements:
//   connect -> 220 -> EHLO -> 250 -> [AUTH LOGIN -> 334 -> user -> 334 -> password -> 235]
//   -> MAIL FROM -> 250 -> RCPT TO -> 250 -> DATA -> 354 -> header, body chunks,
//   "\r\n.\r\n" -> 250 -> QUIT -> 221 -> idle.
// The message (header, body chunks, end) does not wait for acknowledgements segment by segment:
// each segment goes out at once behind those still unacknowledged, while the server's window
// and SMTP_IN_FLIGHT_MAX bytes have room (a server that delays its acknowledgements does not
// hold back every chunk), and none larger than the server's MSS (TCP's room query). A retransmission sends everything unacknowledged again, in order:
// the header as kept since it was first built, the body asked from the content again (which
// must give the same bytes for an offset each time).
// A reply counts when its last line has arrived (a multi-line reply may come in several
// segments, a line may be split between two). A 4xx or 5xx reply that is not an expected one
// ends the attempt at once (SMTP_ERROR_REFUSED; 501, 535 and 550 where they are expected keep
// their own codes); any other unexpected reply is ignored and the progress timer ends the
// attempt. Every failure ends with one error code to the content callback (SMTP_ERROR_*) and
// the idle state; success with SMTP_CONTENT_IDLE. A connect that no SYN|ACK answers within
// SMTP_CONNECT_TICKS ends with SMTP_ERROR_NO_ANSWER (TCP would give the SYN up only after its
// retransmissions, some 24 s); a connection that ends before it was open (a reset answering
// the SYN: nothing listens on port 25, or a filter refuses) with SMTP_ERROR_CONNECT_REFUSED. Once the server has taken the message (250
// after its end), the mail is sent whatever becomes of QUIT. After a failure,
// smtp_failed_command names what the attempt was doing and smtp_last_reply holds the server's
// reply line that ended it (empty when none did), until the next mail starts.
//
// Content callback: (request code, in/out value) -> text. The texts are used during the call
// that asked for them only (copied into the segment being built). Texts placed into command
// and header lines end at their first control character, so no content can add lines of its
// own; the body is sent as supplied (no dot doubling: the content must not start a line with
// '.'). The header's Date and Message-ID lines are left out when their content texts are null
// or empty. The callback may call smtp_send_mail again from an error or idle notification.
#pragma once

#include <cstdint>

#include "kernel/scheduler.h"

inline constexpr uint16_t SMTP_PORT = 25;
inline constexpr uint16_t SMTP_BODY_CHUNK = 300;       // most body bytes in one segment
inline constexpr uint16_t SMTP_IN_FLIGHT_MAX = 4 * SMTP_BODY_CHUNK;  // message bytes unacknowledged
inline constexpr uint16_t SMTP_PROGRESS_TICKS = 600;   // 30 s without progress ends the attempt
inline constexpr uint16_t SMTP_CONNECT_RETRY_TICKS = 20;  // while the last connection still closes
inline constexpr uint16_t SMTP_CONNECT_TICKS = 400;    // 20 s for the SYN|ACK, from the SYN on
inline constexpr uint8_t SMTP_TIMER_EVENT = 1;
inline constexpr char SMTP_TASK_LETTER = 'S';
inline constexpr uint8_t SMTP_TOS = 16;
inline constexpr uint16_t SMTP_IDLE_TIMEOUT = 120;     // seconds (poll periods)
inline constexpr uint8_t SMTP_REPLY_TEXT_MAX = 120;    // characters of a reply line kept

// Content request codes: texts (1 to 7, 9, 17) and notifications (8, 10 to 16, 18 to 20: the
// result is ignored).
inline constexpr uint8_t SMTP_CONTENT_DOMAIN = 1;      // EHLO domain
inline constexpr uint8_t SMTP_CONTENT_SENDER = 2;
inline constexpr uint8_t SMTP_CONTENT_RECIPIENT = 3;
inline constexpr uint8_t SMTP_CONTENT_SUBJECT = 4;
inline constexpr uint8_t SMTP_CONTENT_BODY = 5;        // in: offset; out: bytes available there (0: end)
inline constexpr uint8_t SMTP_CONTENT_USER = 6;
inline constexpr uint8_t SMTP_CONTENT_PASSWORD = 7;
inline constexpr uint8_t SMTP_CONTENT_IDLE = 8;        // the mail went out, or the client is idle again
inline constexpr uint8_t SMTP_CONTENT_DATE = 9;        // the header's Date value (RFC 5322)
inline constexpr uint8_t SMTP_CONTENT_MESSAGE_ID = 17; // the header's Message-ID value, with its <>
inline constexpr uint8_t SMTP_ERROR_UNREACHABLE = 10;  // the server's address did not resolve on the link
inline constexpr uint8_t SMTP_ERROR_TIMEOUT = 11;      // no progress for 30 s
inline constexpr uint8_t SMTP_ERROR_ABORTED = 12;      // the connection was reset or closed mid-mail
inline constexpr uint8_t SMTP_ERROR_LOGIN = 13;        // reply 535
inline constexpr uint8_t SMTP_ERROR_NO_AUTH = 14;      // reply 501 to AUTH LOGIN
inline constexpr uint8_t SMTP_ERROR_RECIPIENT = 15;    // reply 550 to RCPT TO
inline constexpr uint8_t SMTP_ERROR_REFUSED = 16;      // any other 4xx or 5xx reply
inline constexpr uint8_t SMTP_ERROR_CONNECT_REFUSED = 18;  // a reset answered the SYN
inline constexpr uint8_t SMTP_ERROR_NO_ANSWER = 19;    // no SYN|ACK within SMTP_CONNECT_TICKS
inline constexpr uint8_t SMTP_CONTENT_RESUME = 20;     // the pause of smtp_wait is over

// Client states.
inline constexpr uint8_t SMTP_UNUSED = 0;
inline constexpr uint8_t SMTP_IDLE = 1;
inline constexpr uint8_t SMTP_CONNECT = 2;      // the connect was not accepted (yet)
inline constexpr uint8_t SMTP_CONNECTING = 3;
inline constexpr uint8_t SMTP_GREETING = 4;     // connected, waiting for 220
inline constexpr uint8_t SMTP_EHLO = 5;
inline constexpr uint8_t SMTP_AUTH = 6;
inline constexpr uint8_t SMTP_USER = 7;
inline constexpr uint8_t SMTP_PASSWORD = 8;
inline constexpr uint8_t SMTP_MAIL_FROM = 9;
inline constexpr uint8_t SMTP_RCPT_TO = 10;
inline constexpr uint8_t SMTP_DATA = 11;
inline constexpr uint8_t SMTP_HEADER = 12;
inline constexpr uint8_t SMTP_BODY = 13;
inline constexpr uint8_t SMTP_END = 14;         // "\r\n.\r\n" sent, waiting for 250
inline constexpr uint8_t SMTP_QUIT = 15;

// Results of smtp_send_mail.
inline constexpr int8_t SMTP_STARTED = 0;
inline constexpr int8_t SMTP_ERR_NO_SOCKET = -1;
inline constexpr int8_t SMTP_ERR_BUSY = -2;

using SmtpContent = const char* (*)(uint8_t code, uint16_t* value);

// Starts a mail to the server (4 bytes, network order; copied). login non-zero: AUTH LOGIN with
// the user name and password of the content. SMTP_ERR_BUSY while a mail is in progress (and
// nothing changes); SMTP_ERR_NO_SOCKET when TCP has no socket for the client.
int8_t smtp_send_mail(const uint8_t server[4], uint8_t login, SmtpContent content);

// A pause between two attempts of a mail, on the SMTP task's timer: after `ticks` the content
// hears SMTP_CONTENT_RESUME (and may start the next attempt from there). Nothing is sent
// meanwhile, and smtp_send_mail and smtp_wait answer SMTP_ERR_BUSY; SMTP_ERR_BUSY too while a
// mail is in progress. The last failure's command and reply stay as they were.
int8_t smtp_wait(uint16_t ticks, SmtpContent content);
// A pause of smtp_wait that has not ended yet.
bool smtp_waiting();

// The TCP callback of the client's socket; TCP_CB_REFUSE for any other socket.
uint8_t smtp_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);

// Entry of the task "SMTP": a timer event while a mail is in progress ends it with
// SMTP_ERROR_TIMEOUT (or, while a closing connection keeps the socket, tries the connect again);
// during a pause it ends the pause.
void smtp_task(TaskDescriptor& self);

uint8_t smtp_state();
// What the last failed attempt was doing ("AUTH LOGIN", "RCPT TO", "the greeting", ...), and
// the server's reply line that ended it (at most SMTP_REPLY_TEXT_MAX characters, control
// characters left out; empty when no reply did). Valid until the next smtp_send_mail.
const char* smtp_failed_command();
const char* smtp_last_reply();
