// Text, Base64 and address-format utilities. See text_utils.h.
#include "protocols/text_utils.h"

#include "kernel/helpers.h"
#include "chip/device_context.h"

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(BASE64_ALPHABET) == 65);

constexpr char CR = '\r';
constexpr uint8_t STORED_CREDENTIAL_SIZE = 8;

struct LoginRecord {
    LoginSource source;  // registered by the board; null refuses every login
};
const DeviceRecord<LoginRecord> login_record;
#define login (*login_record)

uint8_t code_of(char c) { return static_cast<uint8_t>(c); }

// Value of a Base64 character, -1 for '=' (padding), -2 for any other character.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    return -2;
}

}  // namespace

const char* ip_text_to_bytes(const char* text, uint8_t destination[4]) {
    for (int group = 0; group < 4; ++group) {
        // A group ends at a zero byte or at any character not above '.'. More than three
        // characters is malformed, so counting stops at the fourth.
        uint16_t count = 0;
        while (count <= 3 && text[count] != '\0' && code_of(text[count]) > '.') ++count;
        if (count < 1 || count > 3) return nullptr;
        destination[group] = static_cast<uint8_t>(decimal_text_to_value(text));
        text += count;
        if (*text != '\0') ++text;  // the separator; a zero byte stays the end of the text
    }
    return text;
}

bool dotted_address(const char* text, uint8_t out[4]) {
    for (int group = 0; group < 4; ++group) {
        if (group > 0 && *text++ != '.') return false;
        uint16_t value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            if (++digits > 3) return false;
            value = static_cast<uint16_t>(value * 10 + (*text - '0'));
        }
        if (digits == 0 || value > 255) return false;
        out[group] = static_cast<uint8_t>(value);
    }
    return *text == '\0';
}

char* ip_bytes_to_text(const uint8_t bytes[4], char* output) {
    for (int i = 0; i < 4; ++i) {
        if (i != 0) *output++ = '.';
        output = format_decimal(bytes[i], 0, output);
    }
    return output;
}

const char* mac_text_to_bytes(const char* text, uint8_t destination[6]) {
    uint8_t bytes[6];
    for (int group = 0; group < 6; ++group) {
        uint16_t count = 0;
        while (count <= 2 && code_of(text[count]) > '/') ++count;
        if (count < 1 || count > 2) return nullptr;
        bytes[group] = static_cast<uint8_t>(hex_text_to_value(text));
        text += count;
        if (*text != '\0') ++text;  // the separator (below '0'); a zero byte stays the end
    }
    mem_copy(destination, bytes, 6);
    return text;
}

char* mac_bytes_to_text(const uint8_t bytes[6], char* output) {
    for (int i = 0; i < 6; ++i) {
        if (i != 0) *output++ = '-';
        output = format_hex(bytes[i], 1, output) - 1;  // two digits; step back onto the zero byte
    }
    return output;
}

uint16_t base64_encode(const char* source, char* output) {
    uint16_t length = 0;
    while (code_of(source[length]) > 0x26 && code_of(source[length]) < 0x80) ++length;
    return base64_encode_bytes(reinterpret_cast<const uint8_t*>(source), length, output);
}

uint16_t base64_encode_bytes(const uint8_t* source, uint16_t length, char* output) {
    uint16_t out = 0;
    for (uint16_t at = 0; at < length; at = static_cast<uint16_t>(at + 3)) {
        const uint8_t a = source[at];
        const bool has_b = length - at > 1;
        const uint8_t b = has_b ? source[at + 1] : 0;
        const bool has_c = length - at > 2;
        const uint8_t c = has_c ? source[at + 2] : 0;
        output[out++] = BASE64_ALPHABET[a >> 2];
        output[out++] = BASE64_ALPHABET[((a & 0x03) << 4) | (b >> 4)];
        output[out++] = has_b ? BASE64_ALPHABET[((b & 0x0F) << 2) | (c >> 6)] : '=';
        output[out++] = has_c ? BASE64_ALPHABET[c & 0x3F] : '=';
    }
    return out;
}

void base64_decode(const char* source, char* output) {
    uint32_t group = 0;   // the 6-bit values of the group, oldest highest
    int counted = 0;      // characters of the group so far
    int padding = 0;      // '=' among them
    for (; *source != CR && *source != '\0'; ++source) {
        const int value = base64_value(*source);
        if (value == -2) continue;
        if (value == -1) ++padding;
        group = (group << 6) | static_cast<uint32_t>(value < 0 ? 0 : value);
        if (++counted < 4) continue;
        const int bytes = padding >= 3 ? 0 : 3 - padding;
        for (int i = 0; i < bytes; ++i) *output++ = static_cast<char>(group >> (16 - 8 * i));
        if (padding != 0) break;
        group = 0;
        counted = 0;
    }
    *output = '&';
}

char* url_decode(char* output, const char* source, uint16_t max_length) {
    uint16_t written = 0;
    while (written < max_length) {
        const uint8_t c = code_of(*source);
        if (c == '+') {
            *output++ = ' ';
            ++source;
        } else if (c == '%' && hex_digit(source[1]) >= 0 && hex_digit(source[2]) >= 0) {
            *output++ = static_cast<char>(hex_digit(source[1]) * 16 + hex_digit(source[2]));
            source += 3;
        } else if (c < 0x27 || c >= 0x80) {
            break;  // '&', space, zero, control characters (and a '%' without two digits)
        } else {
            *output++ = static_cast<char>(c);
            ++source;
        }
        ++written;
    }
    *output++ = '\0';
    return output;
}

int credential_matches(const uint8_t* stored, const char* given) {
    uint8_t stored_length = 0;
    while (stored_length < STORED_CREDENTIAL_SIZE && stored[stored_length] != '&') ++stored_length;

    // Every stored position is compared (no exit at the first difference), and for a stored
    // value shorter than 8 the position after it, where the given value must end. The given
    // value is read only up to its own end.
    const uint8_t last = stored_length < STORED_CREDENTIAL_SIZE ? stored_length : STORED_CREDENTIAL_SIZE - 1;
    uint8_t mismatch = 0;
    bool given_ended = false;
    for (uint8_t i = 0; i <= last; ++i) {
        uint8_t g = '&';
        if (!given_ended) {
            g = code_of(given[i]);
            if (g == '&' || g == '\0') {
                g = '&';
                given_ended = true;
            }
        }
        if (i < stored_length)
            mismatch |= static_cast<uint8_t>(stored[i] ^ g) | static_cast<uint8_t>(given_ended);
        else
            mismatch |= static_cast<uint8_t>(!given_ended);
    }
    return mismatch != 0 ? 1 : 0;
}

int check_credentials(char* text, uint8_t flags, const uint8_t* stored_user, const uint8_t* stored_password) {
    if (stored_user == nullptr || stored_password == nullptr) return -1;

    const char separator = (flags & CRED_CR_SEPARATOR) ? CR : ':';
    char* at = text;
    while (*at != separator && *at != '&' && *at != '\0') ++at;
    const bool found = *at == separator;
    if (!found && (flags & CRED_USER_AND_PASSWORD)) return -1;
    if (found) *at = '&';

    int mismatch = 0;
    if (flags & CRED_CHECK_USER) mismatch |= credential_matches(stored_user, text);
    if (flags & CRED_CHECK_PASSWORD) {
        const char* password = (flags & CRED_USER_AND_PASSWORD) ? at + 1 : text;
        mismatch |= credential_matches(stored_password, password);
    }
    return mismatch == 0 ? 0 : -1;
}

void register_login_source(LoginSource source) { login.source = source; }

int check_login(char* text, uint8_t flags) {
    const uint8_t* user = nullptr;
    const uint8_t* password = nullptr;
    if (login.source == nullptr || !login.source(&user, &password)) return -1;
    return check_credentials(text, flags, user, password);
}
