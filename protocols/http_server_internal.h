// The HTTP server's own interface between its four parts: connections and request parsing
// (http_server.cpp), sending with the insertion pass and the acknowledgements
// (http_sending.cpp), the authorization scan (http_authorization.cpp) and uploads
// (http_upload.cpp). Not for applications; they use protocols/http_server.h.
//
// Everything here runs inside the TCP callback http_listener (Eth task for received segments,
// TCP task for the poll) or in http_start / http_stop, and works on the one server record.
#pragma once

#include <cstdint>

#include "protocols/http_server.h"
#include "tcpip/tcp.h"
#include "chip/device_context.h"

namespace http {

inline constexpr uint16_t HEADER_ROOM = TCP_HEADER_SIZE;
static_assert(HTTP_TX_BUFFER == HEADER_ROOM + HTTP_MAX_CHUNK);
inline constexpr uint8_t NO_HOLDER = 0xFF;
inline constexpr char CR = '\r';
inline constexpr char LF = '\n';
// Header texts compare without regard to case and skip white space (a space or a tab).
inline char lower(char b) { return b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b; }
inline bool white(char b) { return b == ' ' || b == '\t'; }

// Authorization scan positions (HttpConnection::auth_scan).
inline constexpr uint8_t SCAN_IN_LINE = 0;
inline constexpr uint8_t SCAN_AFTER_CR = 1;
inline constexpr uint8_t SCAN_LINE_START = 2;
inline constexpr uint8_t SCAN_MATCHING = 3;
inline constexpr uint8_t SCAN_START_CR = 4;
inline constexpr uint8_t SCAN_COLLECTING = 5;
inline constexpr uint8_t SCAN_PASSED = 6;
inline constexpr uint8_t SCAN_FIELD_SPACE = 7;   // after "Authorization:": optional white space
inline constexpr uint8_t SCAN_SCHEME = 8;        // matching the scheme "Basic"
inline constexpr uint8_t SCAN_SCHEME_SPACE = 9;  // the spaces between the scheme and the value

enum class Scan { more, pass, fail };

struct HttpServer {
    HttpConnection* connections;  // HTTP_CONNECTIONS records; null until the first http_start
    uint8_t* tx;                  // HTTP_TX_BUFFER bytes, shared by all connections
    char* hold;                   // HTTP_HOLD_SIZE bytes: a held request line
    uint8_t hold_owner;           // index of the record whose line is held, or NO_HOLDER
    HttpFlags flags;
    HttpParameterHandler handler;
    HttpStateQuery query;
    HttpValueInserter inserter;
};
extern const DeviceRecord<HttpServer> server_record;
#define server (*server_record)

inline uint8_t index_of(const HttpConnection& c) { return static_cast<uint8_t>(&c - server.connections); }

inline void release_hold(const HttpConnection& c) {
    if (server.hold_owner == index_of(c)) server.hold_owner = NO_HOLDER;
}

// A handler may stop the server (through the web interface), which releases this socket.
inline bool still_served(const HttpConnection& c) { return c.socket != HTTP_NO_SOCKET; }

// ---- Sending (http_sending.cpp) ----
// Each returns the TCP callback result (TCP_CB_*).

// Answers with the file whose name starts with `name` (the not-found page when there is none).
uint8_t answer_file(HttpConnection& c, char name);
// The answer a parameter handler's result asks for (request parameters, upload end).
uint8_t answer_result(HttpConnection& c, int result, char page);
uint8_t send_auth_request(HttpConnection& c);
// TCP events of a connection that is sending.
uint8_t on_acked(HttpConnection& c);
uint8_t on_partial_ack(HttpConnection& c, uint16_t acknowledged);
uint8_t on_resend(HttpConnection& c);
uint8_t on_probe(HttpConnection& c);

// ---- Authorization scan (http_authorization.cpp) ----

// Runs the scan over header bytes; *used tells how many it took. The collected credentials are
// checked and wiped as soon as their line ends.
Scan scan_authorization(HttpConnection& c, const uint8_t* data, uint16_t length, uint16_t* used);
// Whether a request of this connection's client may be read now: go; wait (its data is not
// acknowledged, the client sends it again); or refuse (answer 401 without looking).
enum class LoginWait { go, wait, refuse };
LoginWait login_delay(const HttpConnection& c);

// ---- Uploads (http_upload.cpp) ----

// A POST whose name starts at `name`: the upload target is chosen and the data read on.
uint8_t start_upload(HttpConnection& c, const uint8_t* name, uint16_t available);
// Bytes of one data event in the upload states.
uint8_t upload(HttpConnection& c, const uint8_t* data, uint16_t length);

}  // namespace http
