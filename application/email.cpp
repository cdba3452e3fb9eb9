// The test e-mail. See email.h.
//
//   email_request -> send_test_mail -> dns_resolve ... mail_server_found -> smtp_send_mail
//                                   -> smtp_send_mail (address known)
//   smtp client -> mail_content (texts; idle; errors -> attempt_failed -> smtp_wait)
//   smtp task -> mail_content(SMTP_CONTENT_RESUME) -> send_test_mail(repeat)
//   dns client -> mail_server_found (no address) -> attempt_failed -> smtp_wait
#include "application/email.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

#include "application/app_task.h"
#include "application/time_client.h"
#include "boards/board.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "netconfig/dns.h"
#include "protocols/smtp_client.h"
#include "tcpip/network_parameters.h"
#include "chip/device_context.h"

namespace {

// The texts joined at compile time: the parts' characters one after another, one zero at the end.
template <std::size_t... Sizes>
constexpr std::array<char, (Sizes + ...) - sizeof...(Sizes) + 1> join(const char (&... parts)[Sizes]) {
    std::array<char, (Sizes + ...) - sizeof...(Sizes) + 1> out{};
    std::size_t at = 0;
    ((std::copy(parts, parts + Sizes - 1, out.begin() + at), at += Sizes - 1), ...);
    return out;
}

// The texts name the board's evaluation kit.
constexpr auto MAIL_SUBJECT = join(board::kKitName, " Test");
constexpr auto MAIL_BODY =
    join("Hello!!\r\nThis is an email message from the ", board::kKitName,
         ".\r\nI hope that you have received this test and have fun using the Kestrel operating system with "
         "integrated TCP/IP stack.\r\r\nRegards your ",
         board::kKitName, "!!");
constexpr uint16_t MAIL_BODY_LENGTH = static_cast<uint16_t>(MAIL_BODY.size() - 1);

// Sizes of the text fields of the stored application block (zero-terminated within them).
constexpr uint16_t SMTP_USER_FIELD = app_setting('U').size;
constexpr uint16_t SMTP_PASSWORD_FIELD = app_setting('P').size;
constexpr uint16_t MAIL_ADDRESS_FIELD = app_setting('M').size;
constexpr uint16_t SMTP_SERVER_FIELD = app_setting('S').size;
constexpr uint16_t LONGEST_FIELD = SMTP_SERVER_FIELD;

struct EmailState {
    uint8_t server_ip[4];  // from the last successful lookup; 0.0.0.0 before and after a failure
    uint8_t retries;       // attempts still allowed after a failure
    bool busy;             // a request is in progress: from email_request to its last result
    char recipient[MAIL_RECIPIENT_MAX + 1];
    // The name being looked up: kept unchanged until the lookup's last result.
    char server_name[SMTP_SERVER_FIELD + 1];
    // A working-parameter text handed to the SMTP client; valid until the next request.
    char field[LONGEST_FIELD + 1];
    // The header's Date and Message-ID values for the SMTP client.
    char date[40];
    char message_id[64];
    MailResult result;
};
const DeviceRecord<EmailState> mail_record;
#define mail (*mail_record)

// One line of the device's log per result of an attempt.
void log_result() {
    const MailResult& r = mail.result;
    // Room for every part; debug_line cuts the line at DEBUG_LINE_MAX.
    char line[48 + SMTP_REPLY_TEXT_MAX + 1 + 64];
    if (r.outcome == MailOutcome::sent) {
        debug_line("mail: sent");
        return;
    }
    std::snprintf(line, sizeof(line), "mail: failed, error %u%s%s%s%s", r.error, r.command[0] != '\0' ? " at " : "",
                  r.command, r.reply[0] != '\0' ? ": " : "", r.reply);
    debug_line(line);
    if (r.retrying) debug_line("mail: retrying");
}

// The request ends without a mail (nothing more follows).
void end_failed(uint8_t error, const char* command) {
    mail.busy = false;
    mail.result.outcome = MailOutcome::failed;
    mail.result.error = error;
    mail.result.retrying = false;
    mail.result.command = command;
    mail.result.reply[0] = '\0';
    log_result();
}

// Whether an attempt that failed so may succeed when tried again: a transient (4xx) reply or
// the network (no address, a refused, unanswered, lost or stalled connection). Permanent (5xx)
// replies are not: 501 and 535 of the login, 550 of the recipient, and any other 5xx.
bool worth_retrying(uint8_t error, const char* reply) {
    switch (error) {
    case SMTP_ERROR_LOGIN:
    case SMTP_ERROR_NO_AUTH:
    case SMTP_ERROR_RECIPIENT:
    case MAIL_ERROR_NOT_STARTED:
        return false;
    case SMTP_ERROR_REFUSED:  // its reply line starts with the code
        return reply[0] == '4';
    default:  // SMTP_ERROR_UNREACHABLE, _TIMEOUT, _ABORTED, _CONNECT_REFUSED, _NO_ANSWER, MAIL_ERROR_LOOKUP
        return true;
    }
}

// An attempt failed (reply: the server's line that ended it, or ""): the address is forgotten,
// the page hears why, and the next attempt follows the pause when the failure allows one and
// attempts are left; otherwise the request ends.
void attempt_failed(uint8_t error, const char* command, const char* reply) {
    mem_fill(mail.server_ip, 0, 4);
    mail.result.outcome = MailOutcome::failed;
    mail.result.error = error;
    mail.result.command = command;
    str_copy(mail.result.reply, reply);
    mail.result.retrying = mail.retries != 0 && worth_retrying(error, mail.result.reply) &&
                           smtp_wait(MAIL_RETRY_PAUSE_TICKS, mail_content) == SMTP_STARTED;
    log_result();
    if (mail.result.retrying)
        --mail.retries;
    else
        mail.busy = false;
}

constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr uint64_t DAYS_1900_TO_1970 = 25567;

// RFC 5322's date-time, "Fri, 25 Dec 2026 22:10:00 +0100", of a local time in seconds since
// 1970-01-01 00:00 and its zone text.
void format_date(char* out, uint64_t local_seconds, const char* zone) {
    const uint64_t days = local_seconds / SECONDS_PER_DAY;
    const auto second_of_day = static_cast<uint32_t>(local_seconds % SECONDS_PER_DAY);
    // The civil date of a day count since 1970 (proleptic Gregorian, eras of 400 years).
    const uint64_t z = days + 719468;
    const uint64_t era = z / 146097;
    const uint64_t day_of_era = z - era * 146097;
    const uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const uint64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
    const auto day = static_cast<uint32_t>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const auto month = static_cast<uint32_t>(month_index < 10 ? month_index + 3 : month_index - 9);
    const auto year = static_cast<uint32_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
    out = str_copy(out, WEEKDAYS[(days + 4) % 7]) - 1;  // 1970-01-01 was a Thursday
    out = str_copy(out, ", ") - 1;
    out = format_decimal(day, FMT_ZERO_PAD, out);
    *out++ = ' ';
    out = str_copy(out, MONTHS[month - 1]) - 1;
    *out++ = ' ';
    out = format_decimal(year, 0, out);
    *out++ = ' ';
    out = format_decimal(second_of_day / 3600, FMT_ZERO_PAD, out);
    *out++ = ':';
    out = format_decimal(second_of_day / 60 % 60, FMT_ZERO_PAD, out);
    *out++ = ':';
    out = format_decimal(second_of_day % 60, FMT_ZERO_PAD, out);
    *out++ = ' ';
    str_copy(out, zone);
}

const uint8_t* working_app() {
    const uint8_t* work = app_work();
    return work != nullptr ? work + NETWORK_PARAMETERS_SIZE : nullptr;
}

// Copies a text of the working parameters (at most size - 1 characters, even when the stored
// field lacks its zero byte) and ends it.
void copy_field(char* out, uint16_t offset, uint16_t size) {
    const uint8_t* app = working_app();
    uint16_t n = 0;
    if (app != nullptr)
        for (; n + 1 < size && app[offset + n] != 0; ++n) out[n] = static_cast<char>(app[offset + n]);
    out[n] = '\0';
}

const char* field_text(uint16_t offset, uint16_t size) {
    copy_field(mail.field, offset, size);
    return mail.field;
}

bool known_server() { return (mail.server_ip[0] | mail.server_ip[1] | mail.server_ip[2] | mail.server_ip[3]) != 0; }

void start_mail() {
    const uint8_t* app = working_app();
    const uint8_t login = app != nullptr ? (app[app_field::app_flags] & APP_FLAG_SMTP_LOGIN) : 0;
    if (smtp_send_mail(mail.server_ip, login, mail_content) != SMTP_STARTED) end_failed(MAIL_ERROR_NOT_STARTED, "");
}

}  // namespace

bool email_request(const char* recipient) {
    if (mail.busy || recipient == nullptr) return false;
    uint16_t n = 0;
    for (; n < MAIL_RECIPIENT_MAX && recipient[n] != '\0'; ++n) mail.recipient[n] = recipient[n];
    mail.recipient[n] = '\0';
    mail.result = MailResult{MailOutcome::sending, 0, false, "", {}};
    send_test_mail(false);
    return mail.busy;
}

bool email_busy() { return mail.busy; }

void send_test_mail(bool repeat) {
    if (!repeat) mail.retries = MAIL_RETRIES;
    mail.busy = working_app() != nullptr;
    if (!mail.busy) return;  // the application has not loaded its parameters yet
    if (known_server()) {
        start_mail();
        return;
    }
    copy_field(mail.server_name, app_field::smtp_server, SMTP_SERVER_FIELD);
    if (dns_resolve(mail.server_name, mail_server_found) != DNS_STARTED) end_failed(MAIL_ERROR_NOT_STARTED, "");
}

void mail_server_found(uint8_t result, const uint8_t* address) {
    switch (result) {
    case DNS_RESOLVED:
        if (address == nullptr) break;
        mem_copy(mail.server_ip, address, 4);
        start_mail();
        return;
    case DNS_ERROR_BAD_REPLY:  // the lookup goes on: its last result decides
    case DNS_ERROR_SERVER:
        return;
    default:
        break;
    }
    attempt_failed(MAIL_ERROR_LOOKUP, "", "");  // no address: no mail in this attempt
}

const char* mail_content(uint8_t code, uint16_t* value) {
    switch (code) {
    case SMTP_CONTENT_DOMAIN:
        return MAIL_EHLO_DOMAIN;
    case SMTP_CONTENT_SENDER:
        return field_text(app_field::mail_address, MAIL_ADDRESS_FIELD);
    case SMTP_CONTENT_RECIPIENT:
        return mail.recipient;
    case SMTP_CONTENT_SUBJECT:
        return MAIL_SUBJECT.data();
    case SMTP_CONTENT_BODY: {
        const uint16_t offset = *value;
        if (offset >= MAIL_BODY_LENGTH) {
            *value = 0;
            return nullptr;
        }
        *value = static_cast<uint16_t>(MAIL_BODY_LENGTH - offset);
        return MAIL_BODY.data() + offset;
    }
    case SMTP_CONTENT_USER:
        return field_text(app_field::smtp_user_name, SMTP_USER_FIELD);
    case SMTP_CONTENT_PASSWORD:
        return field_text(app_field::smtp_password, SMTP_PASSWORD_FIELD);
    case SMTP_CONTENT_DATE:
        return mail_date_text();
    case SMTP_CONTENT_MESSAGE_ID:
        return mail_message_id();
    case SMTP_CONTENT_IDLE: {
        const bool was_busy = mail.busy;
        mail.busy = false;
        mail.result.outcome = MailOutcome::sent;
        if (was_busy) log_result();
        return nullptr;
    }
    case SMTP_CONTENT_RESUME:  // the pause after a failure is over: the next attempt
        send_test_mail(true);
        return nullptr;
    default:  // an error
        attempt_failed(code, smtp_failed_command(), smtp_last_reply());
        return nullptr;
    }
}

const uint8_t* mail_server_ip() { return mail.server_ip; }

const MailResult& email_result() { return mail.result; }

const char* mail_date_text() {
    uint64_t since_1900 = 0;
    if (time_since_1900(&since_1900))
        format_date(mail.date, since_1900 - DAYS_1900_TO_1970 * SECONDS_PER_DAY + TIME_ZONE_SECONDS, "+0100");
    else
        format_date(mail.date, tick_count() / TIME_SECOND_TICKS, "+0000");
    return mail.date;
}

const char* mail_message_id() {
    const uint32_t bits = random_next32();
    const uint8_t* mac = network_parameters.mac_address;
    char* out = mail.message_id;
    *out++ = '<';
    out = format_hex(tick_count(), 4 | FMT_NO_NUL, out);
    *out++ = '.';
    out = format_hex(bits, 4 | FMT_NO_NUL, out);
    *out++ = '.';
    out = format_hex((uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) | mac[5], 3 | FMT_NO_NUL, out);
    *out++ = '@';
    out = str_copy(out, MAIL_EHLO_DOMAIN) - 1;
    str_copy(out, ">");
    return mail.message_id;
}
