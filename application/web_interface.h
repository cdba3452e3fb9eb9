// The application's side of the HTTP server: web_start and the three callbacks that fill values
// into stored HTM pages, answer the state questions behind checked, selected and disabled form
// elements, and act on the parameters of submitted forms (edit the working copy, save it, try
// new network settings with fall-back, set outputs, request the test e-mail, answer uploads).
//
// Callers: web_start from the application task (first run) and from the web interface itself
// after settings change; the callbacks from the HTTP server inside TCP callbacks (Eth and TCP
// tasks). They work on the application's parameter copies (app_task.h) without locks; every
// call completes before another task runs.
//
// Texts: the parameter handler's text is the request line after the code, zero-terminated; a
// value ends at '&', a space or the zero byte. The state query's text is a code letter and its
// operands; the value inserter's operands are the marker's two characters. The texts returned
// by the value inserter live in one scratch buffer, valid until its next call.
//
// Form fields collect into form_flags (flag and output bits) and form_net_flags (Ethernet mode
// bits) until a field acts on them; a request for a named page clears both.
#pragma once

#include <cstdint>

#include "protocols/http_server.h"

// Starts or stops the HTTP server from the working copy's flags: HTTP bit (0x08) clear stops
// it; otherwise it starts with the dynamic and parameter options, plus authentication when the
// flags bit 0x20 is set and the client check when allowed_client is not 0.0.0.0.
void web_start();

int web_parameter_handler(uint8_t code, const char* text, HttpConnection& connection);
uint8_t web_state_query(const char* text);
const char* web_value_inserter(const char* operands, uint16_t room, uint16_t* length);

// Saves the working copy: when its network block or DHCP bit differs from what was loaded, into
// the temporary block with a reset in 2 s (the new settings then run on trial); otherwise as the
// valid parameters, without a reset.
void save_guarded();
// Reloads the parameters from flash (keeping DHCP-assigned addresses) and restarts the servers
// whose flags differed between the working copy and the live block.
void web_reload();

// The test e-mail's recipient (up to 40 characters), the requests counted, the form collections.
inline constexpr uint8_t WEB_MAIL_ADDRESS_MAX = 40;
const char* web_mail_recipient();
uint16_t web_mails_sent();
uint8_t web_form_flags();
uint8_t web_form_net_flags();

// The built-in answer pages (sent without a terminating zero byte, as HTM).
extern const char web_upload_failed_page[];
extern const char web_software_uploaded_page[];
