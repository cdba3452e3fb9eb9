// HTTP server: the scan of a request header for "Authorization: Basic " and the check of the
// credentials it carries. See http_server_internal.h.
//
//   parse_request / continue_scan / upload -> scan_authorization -> check_collected
//                                                                  -> base64_decode, check_credentials
//
// The scan keeps its position in the record, so a header split between segments is read on
// where it stopped. At most HTTP_AUTH_MAX - 1 value bytes are collected; a longer value fails.
#include "kernel/helpers.h"
#include "protocols/http_server_internal.h"
#include "protocols/text_utils.h"

namespace http {
namespace {

constexpr char AUTH_KEYWORD[] = "Authorization: Basic ";
constexpr uint8_t AUTH_KEYWORD_LENGTH = sizeof(AUTH_KEYWORD) - 1;
static_assert(AUTH_KEYWORD_LENGTH == 21);

Scan check_collected(HttpConnection& c) {
    char* text = reinterpret_cast<char*>(c.auth_text);
    base64_decode(text, text);
    const bool accepted = check_login(text, CRED_HTTP) == 0;
    mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
    c.auth_progress = 0;
    if (!accepted) return Scan::fail;
    c.auth_scan = SCAN_PASSED;
    return Scan::pass;
}

}  // namespace

Scan scan_authorization(HttpConnection& c, const uint8_t* data, uint16_t length, uint16_t* used) {
    for (uint16_t i = 0; i < length; ++i) {
        const char b = static_cast<char>(data[i]);
        *used = static_cast<uint16_t>(i + 1);
        switch (c.auth_scan) {
        case SCAN_IN_LINE:  // inside a line: wait for its end
            if (b == CR) c.auth_scan = SCAN_AFTER_CR;
            break;
        case SCAN_AFTER_CR:  // CR inside a line: a line feed starts the next line
            c.auth_scan = b == LF ? SCAN_LINE_START : b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            break;
        case SCAN_LINE_START:  // the first character of a header line
            if (b == CR) {
                c.auth_scan = SCAN_START_CR;
            } else if (b == AUTH_KEYWORD[0]) {
                c.auth_scan = SCAN_MATCHING;
                c.auth_progress = 1;
            } else {
                c.auth_scan = SCAN_IN_LINE;
            }
            break;
        case SCAN_START_CR:  // CR at a line start: CR LF is the empty line, the header ends
            if (b == LF) return Scan::fail;
            c.auth_scan = b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            break;
        case SCAN_MATCHING:  // the line may be "Authorization: Basic "
            if (b == AUTH_KEYWORD[c.auth_progress]) {
                if (++c.auth_progress == AUTH_KEYWORD_LENGTH) {
                    c.auth_scan = SCAN_COLLECTING;
                    c.auth_progress = 0;
                }
            } else {
                c.auth_scan = b == CR ? SCAN_AFTER_CR : SCAN_IN_LINE;
            }
            break;
        case SCAN_COLLECTING:  // the Base64 value up to the next CR
            if (b == CR) {
                c.auth_text[c.auth_progress] = static_cast<uint8_t>(CR);
                return check_collected(c);
            }
            if (c.auth_progress >= HTTP_AUTH_MAX - 1) {
                mem_fill(c.auth_text, 0, HTTP_AUTH_MAX);
                return Scan::fail;
            }
            c.auth_text[c.auth_progress++] = static_cast<uint8_t>(b);
            break;
        case SCAN_PASSED:
        default:
            return Scan::pass;
        }
    }
    return Scan::more;
}

}  // namespace http
