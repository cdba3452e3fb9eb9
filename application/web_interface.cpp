// The web interface behind the HTTP server. See web_interface.h.
#include "application/web_interface.h"

#include "application/app_task.h"
#include "tcpip/network_parameters.h"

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
    const uint8_t* client = app + app_field::allowed_client;
    if ((client[0] | client[1] | client[2] | client[3]) != 0) options |= HTTP_FLAG_CHECK_CLIENT;
    http_start(web_parameter_handler, web_state_query, web_value_inserter, options);
}

// The web interface fills the callbacks in; until then they leave every page as stored.

int web_parameter_handler(uint8_t code, const char* text, HttpConnection& connection) {
    (void)code;
    (void)text;
    (void)connection;
    return 0;
}

uint8_t web_state_query(const char* text) {
    (void)text;
    return 0;
}

const char* web_value_inserter(const char* operands, uint16_t room, uint16_t* length) {
    (void)operands;
    (void)room;
    (void)length;
    return nullptr;
}
