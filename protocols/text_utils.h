// Text, Base64 and address-format utilities shared by the protocols and the web interface:
// dotted-decimal and MAC address texts (the case-insensitive prefix compare text_starts_with is
// among the kernel helpers), Base64 (SMTP login, HTTP Basic authentication), URL decoding of form values, and the
// comparison of a typed credential with a stored one.
//
// Callers: the HTTP, FTP and SMTP code in TCP callbacks (Eth and TCP tasks), the web interface. Every routine works on byte texts in place or into the caller's buffer,
// allocates nothing, and stops at the characters stated with it (not only at a zero byte).
// Texts handed in must end with one of the stop characters of the routine; the routines read
// no further than that character.
#pragma once

#include <cstdint>

// Four groups of 1 to 3 characters, each ended by a character that is zero or not above '.'.
// Every group's value (low byte) is stored as soon as it is read, so the bytes of the groups
// before a malformed one stay written. After each group one separator character is skipped,
// except a zero byte, which stays the end of the text. Returns the position after the text (at
// a terminating zero byte, or after the separator that ended the fourth group), or nullptr on a
// malformed text.
const char* ip_text_to_bytes(const char* text, uint8_t destination[4]);
// "a.b.c.d" in decimal without leading zeros, then a zero byte; returns the position of that
// zero byte. Writes at most 16 bytes.
char* ip_bytes_to_text(const uint8_t bytes[4], char* output);
// An IPv4 address as a form carries it, strictly: exactly four decimal numbers of 0 to 255 (one
// to three digits each) joined by dots, nothing before or after. The bytes are written only as
// far as they were read; false for any other text.
bool dotted_address(const char* text, uint8_t out[4]);

// Six hexadecimal groups of 1 or 2 characters (characters above '/'), each followed by one
// separator below '0' (such as '-'); a zero byte after the last group stays the end. Only when
// all six groups are valid are the bytes copied to the destination. Returns the position after
// the text, or nullptr on a malformed text (destination untouched).
const char* mac_text_to_bytes(const char* text, uint8_t destination[6]);
// Six two-digit lower-case hexadecimal numbers joined by '-', then a zero byte; returns the
// position after the 17 characters (where the zero byte stands). Writes 18 bytes.
char* mac_bytes_to_text(const uint8_t bytes[6], char* output);

// Base64 (RFC 4648 alphabet, '=' padding). The source ends at the first character whose code
// is 0x26 ('&') or below, or 0x80 or above. Returns the output length, a multiple of 4; no
// terminator is written.
uint16_t base64_encode(const char* source, char* output);
// Base64 of exactly `length` bytes, whatever they are (texts that may hold '&', spaces or other
// bytes that end base64_encode's source: the SMTP login). Writes and returns 4 * ceil(length /
// 3) characters; no terminator.
uint16_t base64_encode_bytes(const uint8_t* source, uint16_t length, char* output);
// The source ends at the first carriage return (or a zero byte). Characters outside the
// alphabet are skipped; each four counted characters give three bytes, fewer when '=' padding
// is among them, and the padding ends the decoding. The output is followed by '&'. The output
// may be the source buffer itself: it never runs ahead of the source.
void base64_decode(const char* source, char* output);

// URL decoding of a form value: '+' becomes a space, '%' and two hexadecimal digits that byte;
// a character below 0x27 ('&', space, zero, control characters, and so a '%' not followed by
// two digits) or 0x80 and above ends the text; everything else is copied. At most max_length characters are written before the zero
// byte that ends the output. Returns the position after that zero byte. The output may be the
// source buffer itself.
char* url_decode(char* output, const char* source, uint16_t max_length = 0xFFFF);

// Stored value: up to 8 characters, ended by '&' unless 8 long. Given value: ended by '&' (a
// zero byte counts as its end as well). 0 when they match, 1 otherwise: every stored
// character must match, and the given value must end where the stored one does, except that
// a stored value of 8 characters matches any given value that begins with it. The compare
// runs over all positions without an early exit, so its time does not depend on where the
// values differ.
int credential_matches(const uint8_t* stored, const char* given);

// check_credentials option flags.
inline constexpr uint8_t CRED_CHECK_USER = 0x01;
inline constexpr uint8_t CRED_CHECK_PASSWORD = 0x02;
inline constexpr uint8_t CRED_USER_AND_PASSWORD = 0x04;  // "user:password"
inline constexpr uint8_t CRED_CR_SEPARATOR = 0x08;       // separator is a carriage return
inline constexpr uint8_t CRED_HTTP = CRED_CHECK_USER | CRED_CHECK_PASSWORD | CRED_USER_AND_PASSWORD;

// Checks a decoded credential text against the stored user name and password (each in the
// stored form of credential_matches, e.g. the application block's user_name and password).
// The separator (':' or, with CRED_CR_SEPARATOR, a carriage return) is searched up to the
// text's end ('&' or a zero byte) and replaced by '&'; with CRED_USER_AND_PASSWORD a missing
// separator refuses. 0 when accepted, -1 when refused (also when either stored value is null:
// nothing is stored yet). Credentials are never copied anywhere else.
int check_credentials(char* text, uint8_t flags, const uint8_t* stored_user, const uint8_t* stored_password);

// The login the services check typed credentials against: sets *user and *password to the
// stored user name and password and returns true, or returns false while none are stored. The
// board registers the application's at start-up.
using LoginSource = bool (*)(const uint8_t** user, const uint8_t** password);
void register_login_source(LoginSource source);
// check_credentials against the registered login; -1 without a source or while it has none.
int check_login(char* text, uint8_t flags);
