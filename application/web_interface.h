// The application's side of the HTTP server: web_start and the three callbacks that fill values
// into stored HTM pages, answer the state questions behind checked, selected and disabled form
// elements, and act on the parameters of submitted forms.
//
// Callers: web_start from the application task (first run) and from the web interface itself
// after settings change; the callbacks from the HTTP server inside TCP callbacks (Eth and TCP
// tasks). They work on the application's parameter copies (app_task.h) without locks.
//
// For now the callbacks are empty: the value inserter inserts nothing (markers stay in the
// page), the state query answers 0 to every question and the parameter handler ignores every
// parameter. The web interface fills them in.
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
