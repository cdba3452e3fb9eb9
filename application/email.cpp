// The test e-mail. See email.h.
//
//   email_request -> send_test_mail -> dns_resolve ... mail_server_found -> smtp_send_mail
//                                   -> smtp_send_mail (address known)
//   smtp client -> mail_content (texts; idle; errors -> send_test_mail(repeat))
#include "application/email.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "application/app_task.h"
#include "boards/board.h"
#include "kernel/helpers.h"
#include "netconfig/dns.h"
#include "protocols/smtp_client.h"
#include "tcpip/network_parameters.h"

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
};
EmailState mail;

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
    if (smtp_send_mail(mail.server_ip, login, mail_content) != SMTP_STARTED) mail.busy = false;
}

}  // namespace

bool email_request(const char* recipient) {
    if (mail.busy || recipient == nullptr) return false;
    uint16_t n = 0;
    for (; n < MAIL_RECIPIENT_MAX && recipient[n] != '\0'; ++n) mail.recipient[n] = recipient[n];
    mail.recipient[n] = '\0';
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
    if (dns_resolve(mail.server_name, mail_server_found) != DNS_STARTED) mail.busy = false;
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
    mail.busy = false;  // no address: the request ends without a mail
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
    case SMTP_CONTENT_IDLE:
        mail.busy = false;
        return nullptr;
    default:  // an error: forget the address; another attempt starts with a new lookup
        mem_fill(mail.server_ip, 0, 4);
        if (mail.retries != 0) {
            --mail.retries;
            send_test_mail(true);
        } else {
            mail.busy = false;
        }
        return nullptr;
    }
}

const uint8_t* mail_server_ip() { return mail.server_ip; }
