// The test e-mail: a fixed greeting from the board, sent through the SMTP client to the
// recipient typed into the web interface, after looking the mail server up by name.
//
// Where it runs: email_request from the web interface's parameter handler (inside the HTTP
// server's TCP callback, Eth task); mail_server_found from the DNS client's reply handling (Eth)
// or its task (dNS); mail_content from the SMTP client (Eth, TCP and SMTP tasks). All share the
// module's record without locks (cooperative tasks).
//
// One request at a time: the mail server's address is looked up (smtp_server of the working
// parameters) unless a lookup has already given it. An attempt that fails forgets the address.
// One that may succeed later is tried again, twice at most, each time after a pause of
// MAIL_RETRY_PAUSE_TICKS (on the SMTP task's timer: smtp_wait) and a new lookup: a transient
// (4xx) reply of the server, and the network's failures (the lookup found no address, the server
// refused the connection, did not answer it, or the connection was lost or timed out). A
// permanent (5xx) reply ends the request at once, as does an attempt that could not start. The
// sender, the login (when the working flags ask for it) and the server's name come from the
// working parameters when they are needed; the recipient is copied at the request.
#pragma once

#include <cstdint>

#include "protocols/smtp_client.h"

inline constexpr uint8_t MAIL_RETRIES = 2;           // attempts after the first one fails
inline constexpr uint16_t MAIL_RETRY_PAUSE_TICKS = 600;  // 30 s from a failure to the next attempt
inline constexpr uint16_t MAIL_RECIPIENT_MAX = 40;   // characters
inline constexpr const char* MAIL_EHLO_DOMAIN = "kestrel.localdomain";

// Starts the test e-mail to the recipient (zero-terminated; cut at 40 characters). False when a
// request is still in progress (nothing changes) or the mail could not be started at all.
bool email_request(const char* recipient);
// A request that is in progress (a lookup or an SMTP attempt running).
bool email_busy();

// With a known mail server address: the mail; otherwise a lookup of the working smtp_server
// first. repeat false (a new request) allows MAIL_RETRIES further attempts.
// (The next attempt of a request starts from mail_content's SMTP_CONTENT_RESUME.)
void send_test_mail(bool repeat);
// The DNS client's callback: an address starts the mail, a final error ends the request.
void mail_server_found(uint8_t result, const uint8_t* address);
// The SMTP client's content callback (codes of protocols/smtp_client.h).
const char* mail_content(uint8_t code, uint16_t* value);

// The mail server's address from the last successful lookup; 0.0.0.0 before one and after a
// failed attempt.
const uint8_t* mail_server_ip();

// What the last attempt came to, for the e-mail page. The header of every mail carries Date
// (UTC + 1 h from the time of day's clock; while no time has been received, the uptime counted
// from 1970-01-01 00:00 UTC, as a device without a clock shows it) and a Message-ID unique per
// mail and per unit (the tick count, random bits and the MAC's last three bytes).
enum class MailOutcome : uint8_t { none, sending, sent, failed };
inline constexpr uint8_t MAIL_ERROR_LOOKUP = 1;       // the mail server's name was not found
inline constexpr uint8_t MAIL_ERROR_NOT_STARTED = 2;  // no lookup or SMTP attempt could start
struct MailResult {
    MailOutcome outcome;
    uint8_t error;         // when failed: SMTP_ERROR_* or MAIL_ERROR_*
    bool retrying;         // when failed: another attempt follows after the pause
    const char* command;   // when failed: what the attempt was doing ("" when it did not start)
    char reply[SMTP_REPLY_TEXT_MAX + 1];  // the server's reply line that ended it, or ""
};
const MailResult& email_result();
// The Date and Message-ID values of the mail being sent (valid until the next call).
const char* mail_date_text();
const char* mail_message_id();
