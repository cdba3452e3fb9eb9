// The web interface behind the HTTP server. See web_interface.h.
//
//   http_listener -> request line -> web_parameter_handler -> working copy / save / reset
//                 -> insertion pass -> web_state_query (checked, selected, disabled)
//                                   -> web_value_inserter (live values)
#include "application/web_interface.h"

#include "application/app_task.h"
#include "application/email.h"
#include "application/time_client.h"
#include "boards/board.h"
#include "chip/chip.h"
#include "drivers/ethernet_driver.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "protocols/text_utils.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/network_parameters.h"
#include "chip/device_context.h"

const char web_upload_failed_page[] =
    "<html><head><title>SW Upload failed</title></head><body bgcolor=#ff9000 text=#000000 topmargin=3 "
    "marginheight=3><center><td valign=top class=h><font color=#ff0000 style=font-size:30px><b "
    "style='mso-bidi-font-weight:normal'>Kestrel</font></i></b></td><br></td><td align=left><br><br>Sorry "
    "but upload has failed.</font><br><br><a href=javascript:history.back()>Return</a></body></html>";

const char web_software_uploaded_page[] =
    "<html><head><meta http-equiv=refresh content=10;URL=0Menu.htm><title>LM3SXXXX SW Uploaded</title>"
    "</head><body bgcolor=#ffffff text=#000000 topmargin=3 marginheight=3><center><td valign=top "
    "class=h><font color=#ff0000 style=font-size:30px><b style='mso-bidi-font-weight:normal'>Kestrel"
    "</font> - SW Update</i></b></td><br></td><td align=left><br><br>SW Upload successful. The LM3SXXXX "
    "target will now reset and start the new program. Please wait 10s...</body></html>";

namespace {

constexpr uint16_t ETH_MODE_BITS = ETH_SPEED_10 | ETH_SPEED_100 | ETH_FULL_DUPLEX;
constexpr uint16_t ETH_SPEED_BITS = ETH_SPEED_10 | ETH_SPEED_100;
constexpr uint8_t FLAGS_KEPT_BY_NETWORK_FORM = 0x55;  // em keeps these bits of app_flags
constexpr uint8_t FLAGS_HTTP = APP_FLAG_HTTP | APP_FLAG_HTTP_AUTH;
constexpr uint8_t USER_PORT_PINS = 0x0F;  // pins whose direction the settings choose
constexpr char SOFTWARE_ANSWER_PAGE = 'S';
constexpr const char* VERSION_TEXT = FIRMWARE_VERSION_TEXT;
constexpr char STACK_NOT_MEASURED[] = "not measured on the simulated device";
constexpr char NO_ARP_ENTRY[] = "- - ";  // the first four characters of "- - -"
constexpr char LED_STYLE_ON[] = "background-color:red ";
constexpr char LED_STYLE_OFF[] = "background-color:gray";
static_assert(sizeof(LED_STYLE_ON) - 1 == 21 && sizeof(LED_STYLE_OFF) - 1 == 21);

// Letters of the flag bits of app_flags; any other letter is 0.
struct LetterBit {
    char letter;
    uint8_t bit;
};
constexpr LetterBit kFlagLetters[] = {
    {'A', APP_FLAG_HTTP_AUTH}, {'D', APP_FLAG_DHCP}, {'F', APP_FLAG_FTP},
    {'S', 0x40},               {'T', 0x10},          {'s', APP_FLAG_SMTP_LOGIN},
};
constexpr LetterBit kEthModeLetters[] = {
    {'D', ETH_FULL_DUPLEX}, {'F', ETH_SPEED_100}, {'S', ETH_SPEED_10},
};
// Serial option letters: a set bit, or a group that the letter asks to be clear.
struct SerialLetter {
    char letter;
    uint8_t bits;
    bool clear_group;
};
constexpr SerialLetter kSerialLetters[] = {
    {'7', 0x01, false}, {'E', 0x02, false}, {'O', 0x04, false}, {'H', 0x08, false},
    {'2', 0x10, false}, {'X', 0x20, false}, {'R', 0x40, false},
    {'8', 0x01, true},  {'N', 0x06, true},  {'1', 0x18, true},  {'n', 0x60, true},
};

template <typename Table>
uint8_t bit_of(const Table& table, char letter) {
    for (const auto& entry : table)
        if (entry.letter == letter) return entry.bit;
    return 0;
}

// Text fields of the application block: offset and size in bytes. A text fills its field or
// ends at a zero byte (the user name at '&'); a block loaded from flash may fill a field whole.
struct TextField {
    uint16_t offset, size;
};
consteval TextField text_field(char code) { return {app_setting(code).offset, app_setting(code).size}; }
constexpr TextField USER_NAME = text_field('u');
constexpr TextField DEVICE_NAME = text_field('n');
// X0 to X3: the SMTP user name, password, sender address and server.
constexpr TextField kSmtpFields[] = {text_field('U'), text_field('P'), text_field('M'), text_field('S')};

// Texts that users and peers set (through the forms, FTP or an uploaded parameter block) go
// into pages as HTML text: every character that could end the text, the attribute value it
// stands in or an entity becomes an entity, so a stored text never becomes markup.
struct Entity {
    char character;
    const char* text;
};
constexpr Entity kEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"},
};
constexpr uint16_t ENTITY_MAX = 6;  // "&quot;"
// The longest text shown is the test e-mail's recipient; made of quotes it becomes 240 bytes,
// the largest value text. Every other text field is shorter.
constexpr uint16_t TEXT_SHOWN_MAX = WEB_MAIL_ADDRESS_MAX;
constexpr bool shown_in_full(const TextField& field) { return field.size <= TEXT_SHOWN_MAX; }
static_assert(shown_in_full(USER_NAME) && shown_in_full(DEVICE_NAME) && shown_in_full(kSmtpFields[0]) &&
              shown_in_full(kSmtpFields[2]) && shown_in_full(kSmtpFields[3]));

constexpr uint8_t VALUE_TEXT_MAX = 40;  // a form value copied before it is converted
// The text of one marker and its zero byte: room for the longest escaped text field, and for
// the notices that carry a client's or a server's text escaped with a sentence around it
// (a refused form value, the mail server's reply line).
constexpr uint16_t NOTICE_ROOM = 160;  // the sentence around the escaped text
constexpr uint16_t NOTICE_TEXT_MAX = VALUE_TEXT_MAX > SMTP_REPLY_TEXT_MAX ? VALUE_TEXT_MAX : SMTP_REPLY_TEXT_MAX;
constexpr uint16_t SCRATCH_SIZE = NOTICE_TEXT_MAX * ENTITY_MAX + NOTICE_ROOM + 1;
static_assert(SCRATCH_SIZE > TEXT_SHOWN_MAX * ENTITY_MAX, "every text field is shown in full");
static_assert(SCRATCH_SIZE - 1 < HTTP_MAX_CHUNK, "a value text fits into one frame");

// A refused form field: which one and the value as typed (shown escaped), until the next
// request for a named page.
struct FormRefusal {
    char field;  // 'i', 's' or 'g' of the address fields; 0 while nothing was refused
    char value[VALUE_TEXT_MAX + 1];
};

struct WebState {
    uint8_t form_flags;      // flag and output bits of the fields of one form
    uint8_t form_net_flags;  // Ethernet mode bits of one form
    uint16_t mails_sent;     // test e-mails requested
    char mail_address_text[WEB_MAIL_ADDRESS_MAX + 1];  // recipient, always zero-terminated
    char scratch[SCRATCH_SIZE];  // the text of one value marker
    // The working network block as the request found it: a refused field puts it back, so a
    // form with a bad field changes nothing.
    uint8_t network_before[NETWORK_PARAMETERS_SIZE];
    bool network_before_taken;  // by the first named page; until then nothing is put back
    FormRefusal refused;     // while field != 0, the request's further fields are ignored
};
const WebState WEB_FIRST_STATE = {0, 0, 0, "someone@example.com", {}, {}, false, {}};
const DeviceRecord<WebState> web_record{WEB_FIRST_STATE};
#define web (*web_record)

uint8_t* work_network() { return app_work(); }
uint8_t* work_app() { return app_work() + NETWORK_PARAMETERS_SIZE; }
uint16_t work_options() { return get_le16(work_network() + net_field::options); }

GpioPort& user_port() { return chip().gpio[board::kUserPort]; }

bool all_zero(const uint8_t* bytes, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The LED of letter 'a'..'p': its port and bit; false for any other letter.
bool led_of(char letter, int* port, uint8_t* bit) {
    if (letter < 'a' || letter > 'p') return false;
    const int index = letter - 'a';
    *port = index < 8 ? board::kPortA : board::kPortD;
    *bit = static_cast<uint8_t>(index & 7);
    return true;
}

// User-port pin digit '1'..'8' -> bit 0..7; -1 otherwise.
int pin_of_digit(char digit) { return digit >= '1' && digit <= '8' ? digit - '1' : -1; }

// A form value (up to '&', a space or the end) copied, zero-terminated, at most
// VALUE_TEXT_MAX characters, so that conversions never read into the next field.
void copy_value(const char* value, char* out) {
    uint16_t n = 0;
    while (n < VALUE_TEXT_MAX && value[n] != '\0' && value[n] != '&' && value[n] != ' ') {
        out[n] = value[n];
        ++n;
    }
    out[n] = '\0';
}

// URL-decodes a form value into a zero-terminated text field of `size` bytes (at most size - 1
// characters); the bytes after the text are zero.
void decode_into_field(uint8_t* field, uint16_t size, const char* value) {
    mem_fill(field, 0, size);
    url_decode(reinterpret_cast<char*>(field), value, static_cast<uint16_t>(size - 1));
}

// ---- Value inserter -----------------------------------------------------------------------

uint16_t set_text(const char* text) {
    const char* end = str_copy(web.scratch, text);
    return static_cast<uint16_t>(end - web.scratch - 1);
}

uint16_t set_ip(const uint8_t* address) {
    return static_cast<uint16_t>(ip_bytes_to_text(address, web.scratch) - web.scratch);
}

uint16_t set_mac(const uint8_t* address) {
    return static_cast<uint16_t>(mac_bytes_to_text(address, web.scratch) - web.scratch);
}

uint16_t set_decimal(uint32_t value) {
    return static_cast<uint16_t>(format_decimal(value, 0, web.scratch) - web.scratch);
}

// Appends a text to the scratch buffer's first n characters, as far as it fits; the new length.
uint16_t append_text(uint16_t n, const char* text) {
    while (*text != '\0' && n + 1 < SCRATCH_SIZE) web.scratch[n++] = *text++;
    web.scratch[n] = '\0';
    return n;
}

// Appends a stored text of at most `size` characters, ending early at a zero byte or at `end`,
// with the entities in place, to the scratch buffer's first n characters; the new length. Never
// writes past the scratch buffer: a character whose entity would not fit ends the text there
// (the sizes above leave room for every field in full).
uint16_t append_escaped(uint16_t n, const uint8_t* text, uint16_t size, uint8_t end = 0) {
    for (uint16_t i = 0; i < size && text[i] != 0 && text[i] != end; ++i) {
        const char c = static_cast<char>(text[i]);
        const char* entity = nullptr;
        for (const Entity& e : kEntities)
            if (e.character == c) entity = e.text;
        const uint16_t length = entity != nullptr ? str_length(entity) : 1;
        if (n + length >= SCRATCH_SIZE) break;
        if (entity != nullptr)
            mem_copy(web.scratch + n, entity, length);
        else
            web.scratch[n] = c;
        n = static_cast<uint16_t>(n + length);
    }
    web.scratch[n] = '\0';
    return n;
}

uint16_t set_escaped(const uint8_t* text, uint16_t size, uint8_t end = 0) { return append_escaped(0, text, size, end); }

uint16_t set_text_field(const uint8_t* app, const TextField& field, uint8_t end = 0) {
    return set_escaped(app + field.offset, field.size, end);
}

char* two_digits(uint32_t value, char* out) { return format_decimal(value, FMT_ZERO_PAD, out); }

uint16_t set_clock(uint32_t seconds, bool with_days) {
    char* out = web.scratch;
    if (with_days) {
        out = format_decimal(seconds / SECONDS_PER_DAY, 0, out);
        out = str_copy(out, " Days ") - 1;
        out = format_decimal(seconds / 3600 % 24, 0, out);
    } else {
        out = two_digits(seconds / 3600 % 24, out);
    }
    *out++ = ':';
    out = two_digits(seconds / 60 % 60, out);
    *out++ = ':';
    out = two_digits(seconds % 60, out);
    return static_cast<uint16_t>(out - web.scratch);
}

// The serial number: MAC bytes 2..5 as one number, '-', bytes 0..1 as one number, each with at
// least two digits.
uint16_t set_serial(const uint8_t* mac) {
    char* out = two_digits(get_be32(mac + 2), web.scratch);
    *out++ = '-';
    out = two_digits(get_be16(mac), out);
    return static_cast<uint16_t>(out - web.scratch);
}

// The notice of a refused field: what was typed (escaped: the client's own text) and what an
// address is; empty while nothing was refused.
uint16_t set_refusal_notice() {
    if (web.refused.field == 0) return set_text("");
    const char* name = web.refused.field == 'i' ? "IP address" : web.refused.field == 's' ? "subnet mask" : "gateway";
    uint16_t n = append_text(0, "Nothing was changed: the ");
    n = append_text(n, name);
    n = append_text(n, " \"");
    n = append_escaped(n, reinterpret_cast<const uint8_t*>(web.refused.value), VALUE_TEXT_MAX);
    return append_text(n, "\" is not four numbers of 0 to 255 joined by dots.");
}

// The last test e-mail's result: sent, or what failed and how (the server's reply escaped: it
// is a peer's text).
uint16_t set_mail_result() {
    const MailResult& r = email_result();
    switch (r.outcome) {
    case MailOutcome::none: return set_text("none yet");
    case MailOutcome::sending: return set_text("in progress");
    case MailOutcome::sent: return set_text("sent");
    case MailOutcome::failed: break;
    }
    uint16_t n = 0;
    switch (r.error) {
    case SMTP_ERROR_TIMEOUT:
        n = append_text(append_text(append_text(0, "no answer at "), r.command), " for 30 s");
        break;
    case SMTP_ERROR_ABORTED:
        n = append_text(append_text(0, "the connection ended at "), r.command);
        break;
    case SMTP_ERROR_CONNECT_REFUSED:
        n = append_text(0, "the mail server refused the connection");
        break;
    case SMTP_ERROR_NO_ANSWER:
        n = append_text(0, "the mail server did not answer the connection for 20 s");
        static_assert(SMTP_CONNECT_TICKS == 20 * 20, "the text says 20 s");
        break;
    case SMTP_ERROR_UNREACHABLE:
        n = append_text(0, "the mail server's address did not answer on the link");
        break;
    case MAIL_ERROR_LOOKUP:
        n = append_text(0, "the mail server's name was not found");
        break;
    case MAIL_ERROR_NOT_STARTED:
        n = append_text(0, "could not be started");
        break;
    default:  // a refusal: the command and the server's reply
        n = append_text(append_text(append_text(0, "refused at "), r.command), ": ");
        n = append_escaped(n, reinterpret_cast<const uint8_t*>(r.reply), SMTP_REPLY_TEXT_MAX);
        break;
    }
    static_assert(MAIL_RETRY_PAUSE_TICKS == 30 * 20, "the text says 30 s");
    return r.retrying ? append_text(n, "; trying again in 30 s") : n;
}

// The text of a value marker in the scratch buffer; false when the code has none.
bool value_text(char code, char argument, uint16_t* length) {
    const uint8_t* app = work_app();
    const uint8_t* live = app_live();
    switch (code) {
    case 'A':    // MAC of the n-th resolved ARP entry ('b' is the first)
    case 'a': {  // its IP address
        const uint8_t n = static_cast<uint8_t>(argument - 'a');
        const bool present = argument > 'a' && n < ARP_TABLE_SIZE && !all_zero(arp_get_entry(n, 1), 4);
        if (!present) {
            *length = set_text(NO_ARP_ENTRY);
        } else {
            *length = code == 'A' ? set_mac(arp_get_entry(n, 0)) : set_ip(arp_get_entry(n, 1));
        }
        return true;
    }
    case 'E':
        *length = set_escaped(reinterpret_cast<const uint8_t*>(web.mail_address_text), TEXT_SHOWN_MAX);
        return true;
    case 'F':
        *length = set_decimal(app[argument == 'H' ? app_field::limit_h : app_field::limit_l]);
        return true;
    case 'I': {
        static constexpr uint8_t zero[4] = {0, 0, 0, 0};
        const bool dhcp = (live[app_field::app_flags] & APP_FLAG_DHCP) != 0;
        switch (argument) {
        case 'i': *length = set_ip(work_network() + net_field::ip); return true;
        case 's': *length = set_ip(work_network() + net_field::mask); return true;
        case 'g': *length = set_ip(work_network() + net_field::gateway); return true;
        case 'd': *length = set_ip(dhcp ? network_parameters.ip_address : zero); return true;
        case 'm': *length = set_ip(dhcp ? network_parameters.subnet_mask : zero); return true;
        case 'G': *length = set_ip(dhcp ? network_parameters.default_gateway : zero); return true;
        // The addresses in use, beside the configured ones: the lease with DHCP on, the
        // settings on trial during a trial.
        case 'u': *length = set_ip(network_parameters.ip_address); return true;
        case 'n': *length = set_ip(network_parameters.subnet_mask); return true;
        case 'r': *length = set_ip(network_parameters.default_gateway); return true;
        case 'S': *length = set_ip(mail_server_ip()); return true;
        default: return false;
        }
    }
    case 'K': {  // LED colour
        int port = 0;
        uint8_t bit = 0;
        if (!led_of(argument, &port, &bit)) return false;
        const bool high = (chip().gpio[port].GPIODATA >> bit) & 1;
        *length = set_text(high ? LED_STYLE_ON : LED_STYLE_OFF);
        return true;
    }
    case 'M':
        *length = set_mac(work_network() + net_field::mac);
        return true;
    case 'N':
        *length = set_text_field(app, DEVICE_NAME);
        return true;
    case 'S':
        *length = set_serial(work_network() + net_field::mac);
        return true;
    case 'U':
        *length = argument == '0' ? set_clock(tick_count() / 20, true) : set_clock(time_of_day(), false);
        return true;
    case 'V':
        *length = set_text(VERSION_TEXT);
        return true;
    case 'X':
        switch (argument) {
        case '0':
        case '2':
        case '3': *length = set_text_field(app, kSmtpFields[argument - '0']); return true;
        case '1': *length = set_text(""); return true;  // the SMTP password is never shown
        default: return false;
        }
    case 'L':  // the last test e-mail's result
        *length = set_mail_result();
        return true;
    case 'W':  // why the last form changed nothing; empty when it was taken
        *length = set_refusal_notice();
        return true;
    case 'e':
        *length = set_decimal(web.mails_sent);
        return true;
    case 'm': {
        uint16_t value = 0;
        switch (argument) {
        case 'f': value = heap_free(); break;
        case 'h': value = heap_size(); break;
        case 's':  // the firmware runs on the host's stack: there is no stack area to measure
            *length = set_text(STACK_NOT_MEASURED);
            return true;
        default: return false;
        }
        *length = static_cast<uint16_t>(format_hex(value, FMT_HEX_PREFIX | 2, web.scratch) - web.scratch - 1);
        return true;
    }
    case 'p':
        if (argument != 'T') return false;
        *length = set_decimal(get_le16(app + app_field::service_port));
        return true;
    case 's':
        if (argument < 'a' || argument >= 'a' + ETH_STAT_COUNT) return false;
        *length = set_decimal(eth_stat_get(static_cast<uint8_t>(argument - 'a')));
        return true;
    case 'u':
        *length = set_text_field(app, USER_NAME, '&');
        return true;
    default:
        return false;
    }
}

// ---- State query --------------------------------------------------------------------------

uint8_t state_of(const char* text, bool nested) {
    const uint8_t* app = work_app();
    const uint8_t* net = work_network();
    const char code = text[0];
    const char operand = code != '\0' ? text[1] : '\0';
    switch (code) {
    case 'a': {  // a connecting client: admitted?
        const uint8_t* allowed = app + app_field::allowed_client;
        return all_zero(allowed, 4) || mem_differs(allowed, text + 1, 4) == 0 ? 1 : 0;
    }
    case 'B':
        return static_cast<uint8_t>(operand - 'A') == app[app_field::serial_selection] ? 1 : 0;
    case 'D':  // disabled unless the next code's query holds
    case 'd':  // disabled if it holds
        if (nested || operand == '\0') return 0;
        return (state_of(text + 1, true) == 0) == (code == 'D') ? 3 : 0;
    case 'E':
        if (operand == 'A') return (work_options() & ETH_SPEED_BITS) == 0 ? 2 : 0;
        return (work_options() & bit_of(kEthModeLetters, operand)) != 0 ? 2 : 0;
    case 'I':
    case 'O':
    case 'P': {
        const int pin = pin_of_digit(operand);
        if (pin < 0) return 0;
        const GpioPort& port = user_port();
        const bool output = (port.GPIODIR >> pin) & 1;
        const bool high = (port.GPIODATA >> pin) & 1;
        const bool holds = code == 'I' ? !output : code == 'O' ? output : high;
        return holds ? 2 : 0;
    }
    case 'S': {
        const uint8_t bit = bit_of(kFlagLetters, operand);
        return (app[app_field::app_flags] & bit) != 0 ? 2 : 0;
    }
    case 'U': {
        const uint16_t options = get_le16(app + app_field::serial_options);
        for (const SerialLetter& entry : kSerialLetters) {
            if (entry.letter != operand) continue;
            const bool holds = entry.clear_group ? (options & entry.bits) == 0 : (options & entry.bits) != 0;
            return holds ? 2 : 0;
        }
        return 0;
    }
    case 'M': {
        const uint8_t* loaded = app_net_loaded();
        bool holds = false;
        switch (operand) {
        case '0': holds = all_zero(net + net_field::mac, 6); break;
        case '1': holds = mem_differs(net + net_field::ip, loaded + net_field::ip, 4) != 0; break;
        case '2': holds = mem_differs(net + net_field::mask, loaded + net_field::mask, 4) != 0; break;
        case '3': holds = mem_differs(net + net_field::gateway, loaded + net_field::gateway, 4) != 0; break;
        case '4': holds = mem_differs(net + net_field::options, loaded + net_field::options, 2) != 0; break;
        case '5': holds = ((app[app_field::app_flags] ^ app_live()[app_field::app_flags]) & APP_FLAG_DHCP) != 0; break;
        case '6': holds = !in_trial(); break;
        default: break;
        }
        return holds ? 2 : 0;
    }
    case 'm':
    case 'n':
        return 1;
    default:
        return 0;
    }
}

// ---- Parameter handler --------------------------------------------------------------------

void apply_services() {
    uint8_t* app = work_app();
    app[app_field::app_flags] =
        static_cast<uint8_t>(web.form_flags | APP_FLAG_HTTP | (app[app_field::app_flags] & APP_FLAG_DHCP));
    save_guarded();
    web_start();
    app_follow_ftp_flag(app[app_field::app_flags]);
}

void factory_settings() {
    NetworkParameters defaults = network_parameters_defaults();
    mem_copy(defaults.mac_address, network_parameters.mac_address, 6);  // the MAC in use stays
    network_parameters_to_bytes(defaults, work_network());
    app_parameters_defaults(work_app());
    save_guarded();
    web_reload();
}

void store_outputs() {
    uint8_t* app = work_app();
    const uint8_t levels = static_cast<uint8_t>(user_port().GPIODATA);
    const uint8_t direction = app[app_field::user_port_direction];
    const uint16_t leds = get_le16(app + app_field::led_states);
    web_reload();
    app = work_app();
    app[app_field::user_port_direction] = direction;
    put_le16(app + app_field::led_states, leds);
    app[app_field::user_port_outputs] = levels;
    save_parameters(SaveMode::VALIDATE);
}

void network_form() {
    uint8_t* net = work_network();
    uint8_t* app = work_app();
    const uint16_t options = static_cast<uint16_t>((work_options() & ~ETH_MODE_BITS) | web.form_net_flags);
    put_le16(net + net_field::options, options);
    app[app_field::app_flags] = static_cast<uint8_t>(web.form_flags | APP_FLAG_HTTP |
                                                     (app[app_field::app_flags] & FLAGS_KEPT_BY_NETWORK_FORM));
}

int on_action(char value) {
    switch (value) {
    case '4':  // reset in 2 s
        schedule_reset();
        web_reload();
        web.form_flags = 0;
        return 0;
    case '2':  // apply the services form; form_flags stays
        apply_services();
        return 0;
    case '3':
        factory_settings();
        web.form_flags = 0;
        return 0;
    default:  // '1' and any other value: back to the stored settings
        web_reload();
        web.form_flags = 0;
        return 0;
    }
}

int on_settings(char what) {
    switch (what) {
    case 'S':  // try the working copy after a reset
        save_parameters(SaveMode::ON_TRIAL);
        schedule_reset();
        return 0;
    case 'm':
        if (in_trial()) {
            confirm_settings();
        } else {
            network_form();
        }
        return 0;
    case 'q':
        store_outputs();
        return 0;
    case 'r':
        web_reload();
        return 0;
    case 's':
        save_guarded();
        return 0;
    default:
        return 0;
    }
}

void set_limit(char which, const char* value) {
    while (*value == '+') ++value;
    uint8_t limit = static_cast<uint8_t>(decimal_text_to_value(value));
    if (limit < 10) limit = 10;
    if (limit > 99) limit = 99;
    work_app()[which == 'H' ? app_field::limit_h : app_field::limit_l] = limit;
}

// The address fields Ii, Is, Ig. A value that is no address refuses the whole form: the working
// network block goes back to what the request found, and the rest of the request is ignored.
void set_address(char which, const char* value) {
    uint16_t offset = 0;
    switch (which) {
    case 'i': offset = net_field::ip; break;
    case 's': offset = net_field::mask; break;
    case 'g': offset = net_field::gateway; break;
    default: return;
    }
    char text[VALUE_TEXT_MAX + 1];
    copy_value(value, text);
    uint8_t address[4];
    if (dotted_address(text, address)) {
        mem_copy(work_network() + offset, address, 4);
        return;
    }
    if (web.network_before_taken) mem_copy(work_network(), web.network_before, NETWORK_PARAMETERS_SIZE);
    web.form_flags = 0;
    web.form_net_flags = 0;
    web.refused.field = which;
    str_copy(web.refused.value, text);
}


void set_mail_recipient(const char* value) {
    url_decode(web.mail_address_text, value, WEB_MAIL_ADDRESS_MAX);
    bool has_at = false;
    for (const char* c = web.mail_address_text; *c != '\0'; ++c)
        if (*c == '@') has_at = true;
    if (!has_at) return;
    app_request_test_mail(web.mail_address_text);
    ++web.mails_sent;
}

void set_pin_direction(char pin_digit, char mode) {
    if (pin_digit < '0' || pin_digit > '3') return;
    const uint8_t bit = static_cast<uint8_t>(1u << (pin_digit - '0'));
    uint8_t& direction = work_app()[app_field::user_port_direction];
    if (mode == 'o') {
        direction = static_cast<uint8_t>(direction | bit);
        user_port().GPIODIR |= bit;
    } else if (mode == 'i' || mode == 'd') {
        direction = static_cast<uint8_t>(direction & ~bit);
        user_port().GPIODIR &= ~static_cast<uint32_t>(bit);
    }
}

void set_user_outputs() {
    GpioPort& port = user_port();
    const uint8_t outputs = static_cast<uint8_t>(port.GPIODIR & USER_PORT_PINS);
    port.GPIODATA = (port.GPIODATA & ~static_cast<uint32_t>(outputs)) | (web.form_flags & outputs);
    work_app()[app_field::user_port_outputs] = static_cast<uint8_t>(web.form_flags & outputs);
    web.form_flags = 0;
}

void toggle_led(char letter) {
    int port = 0;
    uint8_t bit = 0;
    if (!led_of(letter, &port, &bit)) return;
    chip().gpio[port].GPIODATA ^= 1u << bit;
    uint8_t* leds = work_app() + app_field::led_states;
    put_le16(leds, static_cast<uint16_t>(get_le16(leds) ^ (1u << (letter - 'a'))));
}

void set_mac_once(const char* value) {
    uint8_t* mac = work_network() + net_field::mac;
    if (!all_zero(mac, 6)) return;  // set once; afterwards it stays
    char text[VALUE_TEXT_MAX + 1];
    url_decode(text, value, VALUE_TEXT_MAX);
    mac_text_to_bytes(text, mac);
}

// The upload's end: the answer the HTTP server sends.
int upload_answer(uint8_t code, HttpConnection& connection) {
    if (code == HTTP_CODE_UPLOAD_FAILED) {
        connection.content = reinterpret_cast<uintptr_t>(web_upload_failed_page);
        connection.total = sizeof(web_upload_failed_page) - 1;
        connection.file_type = 0;
        return HTTP_ANSWER_PREPARED;
    }
    if (connection.answer_page != SOFTWARE_ANSWER_PAGE) return 0;  // the file named by answer_page
    connection.content = reinterpret_cast<uintptr_t>(web_software_uploaded_page);
    connection.total = sizeof(web_software_uploaded_page) - 1;
    connection.file_type = 0;
    schedule_reset();  // the device starts the uploaded program
    return HTTP_ANSWER_PREPARED;
}

}  // namespace

void web_start() {
    const uint8_t* work = app_work();
    if (work == nullptr) return;  // the application has not loaded its parameters yet
    const uint8_t* app = work + NETWORK_PARAMETERS_SIZE;
    const uint8_t flags = app[app_field::app_flags];
    if ((flags & APP_FLAG_HTTP) == 0) {
        http_stop();
        return;
    }
    HttpFlags options = HTTP_FLAG_DYNAMIC | HTTP_FLAG_PARAMETERS;
    if ((flags & APP_FLAG_HTTP_AUTH) != 0) options |= HTTP_FLAG_AUTHENTICATE;
    if (!all_zero(app + app_field::allowed_client, 4)) options |= HTTP_FLAG_CHECK_CLIENT;
    http_start(web_parameter_handler, web_state_query, web_value_inserter, options);
}

void save_guarded() {
    if (save_parameters(SaveMode::VALIDATE_UNLESS_NETWORK) == 0) return;  // saved and valid: no reset
    save_parameters(SaveMode::ON_TRIAL);  // new network settings: on trial after the reset
    schedule_reset();
}

void web_reload() {
    const uint8_t differs = work_app()[app_field::app_flags] ^ app_live()[app_field::app_flags];
    load_parameters(true);
    if ((differs & FLAGS_HTTP) != 0) web_start();
    if ((differs & APP_FLAG_FTP) != 0) app_follow_ftp_flag(app_live()[app_field::app_flags]);
}

int web_parameter_handler(uint8_t code, const char* text, HttpConnection& connection) {
    if (app_work() == nullptr) return 0;
    if (code >= HTTP_CODE_UPLOAD_FAILED) {
        if (code == HTTP_CODE_UPLOAD_PART) return 0;  // store it
        return upload_answer(code, connection);
    }
    // One-letter fields: "=value"; two-letter fields: the second letter, '=', the value.
    const char first = text[0];
    const char* value1 = first == '=' ? text + 1 : "";
    const char* value2 = first != '\0' && text[1] == '=' ? text + 2 : "";
    if (web.refused.field != 0 && code != HTTP_CODE_NAMED_PAGE) return 0;  // the form was refused
    switch (code) {
    case HTTP_CODE_NAMED_PAGE:
        web.form_flags = 0;
        web.form_net_flags = 0;
        web.refused.field = 0;
        mem_copy(web.network_before, work_network(), NETWORK_PARAMETERS_SIZE);
        web.network_before_taken = true;
        return 0;
    case 'A':
        return on_action(value1[0]);
    case 'B':
        if (value1[0] != '\0') work_app()[app_field::serial_selection] = static_cast<uint8_t>(value1[0] - 'A');
        return 0;
    case 'D':
        arp_flush();
        return 0;
    case 'E':
        web.form_net_flags = static_cast<uint8_t>(web.form_net_flags | bit_of(kEthModeLetters, value1[0]));
        return 0;
    case 'F':
        if (first != '\0' && text[1] == '=') set_limit(first, value2);
        return 0;
    case 'I':
        if (first != '\0' && text[1] == '=') set_address(first, value2);
        return 0;
    case 'M':
        if (first == '=') set_mail_recipient(value1);
        return 0;
    case 'N':
        if (first == '=') {
            decode_into_field(work_app() + DEVICE_NAME.offset, DEVICE_NAME.size, value1);
            save_guarded();
        }
        return 0;
    case 'O':
        if (first >= '0' && first <= '7') web.form_flags = static_cast<uint8_t>(web.form_flags | (1u << (first - '0')));
        return 0;
    case 'P':
        if (first != '\0' && text[1] == '=') set_pin_direction(first, value2[0]);
        return 0;
    case 'R':
        eth_stat_clear();
        return 0;
    case 'S':
        web.form_flags = static_cast<uint8_t>(web.form_flags | bit_of(kFlagLetters, first));
        return 0;
    case 'X': {
        if (first == '\0' || text[1] != '=') return 0;
        if (first < '0' || first > '3') return 0;
        const TextField& field = kSmtpFields[first - '0'];
        if (field.offset + field.size > app_parameters_size()) return 0;
        const char end = value2[0];
        if (first == '1' && (end == '\0' || end == '&' || end == ' ')) return 0;  // password kept
        decode_into_field(work_app() + field.offset, field.size, value2);
        return 0;
    }
    case 'Z':
        schedule_reset();
        return 0;
    case 'c':
        if (first == '=') set_mac_once(value1);
        return 0;
    case 'e':
        return on_settings(first);
    case 'n':
        if (first == 'T' && text[1] == '=') put_le16(work_app() + app_field::service_port,
                                                    static_cast<uint16_t>(decimal_text_to_value(value2)));
        return 0;
    case 'o':
        toggle_led(first);
        return 0;
    case 'p':
        set_user_outputs();
        return 0;
    case 's': {
        uint8_t& flags = work_app()[app_field::app_flags];
        flags = static_cast<uint8_t>(flags ^ bit_of(kFlagLetters, first));
        return 0;
    }
    default:
        return 0;
    }
}

uint8_t web_state_query(const char* text) {
    if (app_work() == nullptr || text == nullptr) return 0;
    return state_of(text, false);
}

const char* web_value_inserter(const char* operands, uint16_t room, uint16_t* length) {
    if (room != 0 || app_work() == nullptr) return nullptr;  // 'H' markers: no text
    if (!value_text(operands[0], operands[1], length)) return nullptr;
    return web.scratch;
}

const char* web_mail_recipient() { return web.mail_address_text; }
uint16_t web_mails_sent() { return web.mails_sent; }
uint8_t web_form_flags() { return web.form_flags; }
uint8_t web_form_net_flags() { return web.form_net_flags; }
