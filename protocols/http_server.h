// HTTP server on TCP port 80: serves files of the flash file system, fills live values into HTM
// pages as they are sent, hands request-line parameters to the application, stores multipart
// uploads into the file system and can demand Basic authentication.
//
// Where it runs: entirely inside the TCP callback http_listener, in the Eth task for received
// segments and in the TCP task for the poll (resend, window probe):
//   tcp_receive -> http_listener -> (request parsing | upload | next frame) -> tcp_send
// http_start and http_stop run in the caller's task (the application task, or the web
// interface from within a parameter handler).
//
// Buffers: the server keeps no buffer per connection apart from its small record. A response is
// the stored content itself (no status line or header of its own; files may carry their own
// header lines), read from flash frame by frame into the one shared transmit buffer just
// before it is sent and read again when TCP asks for a retransmission. Up to two frames are in
// flight per connection. After the last byte has been acknowledged the server closes: one
// request per connection. The only header it writes itself is the authentication request.
//
// Texts handed to the parameter handler are zero-terminated copies of the request line, valid
// during the call only. A request line that runs to the end of the received data ends there
// (its last parameter is passed as received); one longer than the copy's room loses the
// parameter that runs into the room's end.
// Texts handed to the state query and value inserter point into the frame being built.
#pragma once

#include <cstdint>

inline constexpr uint16_t HTTP_PORT = 80;
inline constexpr uint8_t HTTP_CONNECTIONS = 4;
inline constexpr uint16_t HTTP_MAX_CHUNK = 1400;  // largest content payload of one frame
inline constexpr uint16_t HTTP_TX_BUFFER = 1420;  // 20 bytes of TCP header room, then the payload
inline constexpr uint8_t HTTP_AUTH_MAX = 24;      // Base64 credentials kept, closing CR included
inline constexpr uint8_t HTTP_TOS = 0x08;
inline constexpr uint16_t HTTP_IDLE_TIMEOUT = 120;  // seconds (poll periods)
// A connection whose request has not come within this time is closed, so that clients that
// connect and send nothing (or a request line cut short) cannot hold all four connections.
inline constexpr uint16_t HTTP_REQUEST_SECONDS = 10;
// An upload must end within this time from its request line, however often its client sends a
// byte: until it ends, the file system's one write context is taken. A 60 KiB file needs a
// few seconds even over a poor link. At the deadline the connection is closed and the upload
// dropped (the slot keeps its old file).
inline constexpr uint16_t HTTP_UPLOAD_SECONDS = 120;
// A request line held while its Authorization header arrives in later segments (one shared
// buffer; a second connection needing it meanwhile is asked to send its request again).
inline constexpr uint16_t HTTP_HOLD_SIZE = 512;
inline constexpr uint8_t HTTP_NO_SOCKET = 0xFF;
// The start of a request line ("GET /", "POST /") kept while it arrives over several segments;
// data that has not reached its '/' within this many bytes is no request.
inline constexpr uint8_t HTTP_LINE_START = 16;
// Longest multipart boundary an upload may have (RFC 2046: 1 to 70 characters); a longer one
// refuses the upload.
inline constexpr uint8_t HTTP_MAX_BOUNDARY = 70;

// Option flags (HttpFlags).
using HttpFlags = uint8_t;
inline constexpr HttpFlags HTTP_FLAG_DYNAMIC = 0x01;       // replace insertion markers in HTM content
inline constexpr HttpFlags HTTP_FLAG_PARAMETERS = 0x02;    // pass request-line parameters to the handler
inline constexpr HttpFlags HTTP_FLAG_AUTHENTICATE = 0x04;  // demand Basic authentication
inline constexpr HttpFlags HTTP_FLAG_CHECK_CLIENT = 0x08;  // ask the state query whether a peer is admitted

// Insertion marker: 0xA3, a code letter, two operand characters.
inline constexpr uint8_t HTTP_MARKER = 0xA3;
inline constexpr uint8_t HTTP_MARKER_SIZE = 4;

// Connection states.
inline constexpr uint8_t HTTP_IDLE = 0;             // listening
inline constexpr uint8_t HTTP_ACCEPTED = 1;         // connection request accepted
inline constexpr uint8_t HTTP_CONNECTED = 2;        // connected / answering
inline constexpr uint8_t HTTP_AUTH_SENT = 3;        // the authentication request was sent
inline constexpr uint8_t HTTP_AUTH_SCAN = 4;        // header scan for credentials in progress
inline constexpr uint8_t HTTP_UPLOAD_BOUNDARY = 5;  // upload: looking for "boundary="
inline constexpr uint8_t HTTP_UPLOAD_LENGTH = 6;    // looking for "Content-Length:"
inline constexpr uint8_t HTTP_UPLOAD_HEADER_END = 7;  // looking for the end of the request header
inline constexpr uint8_t HTTP_UPLOAD_PART_TYPE = 8;   // a part's header lines (its Content-Type)
inline constexpr uint8_t HTTP_UPLOAD_STORE = 9;       // storing the file part, up to its delimiter
inline constexpr uint8_t HTTP_UPLOAD_DISCARD = 10;    // the preamble, other parts, the epilogue: dropped

// Parameter handler codes besides the parameter letters.
inline constexpr uint8_t HTTP_CODE_NAMED_PAGE = 0;      // a GET names a file (text: its first character)
inline constexpr uint8_t HTTP_CODE_UPLOAD_PART = 255;   // an upload part's Content-Type was found
inline constexpr uint8_t HTTP_CODE_UPLOAD_FAILED = 253;  // an upload ended, nothing stored
inline constexpr uint8_t HTTP_CODE_UPLOAD_STORED = 254;  // an upload ended, the file stored
// Parameter handler results besides 0 and a file name character.
inline constexpr int HTTP_ANSWER_AUTH = -1;      // answer with the authentication request
inline constexpr int HTTP_ANSWER_PREPARED = -2;  // answer with content/total/file_type of the record
inline constexpr int HTTP_ANSWER_NOTHING = -3;   // send nothing for this request (the server closes)

// One per socket. Invariants: content == 0 while nothing is being sent or received; acked <=
// total; in_flight counts the content bytes of the frames in flight (frames_out of them), of
// which second_consumed belong to the second frame.
struct HttpConnection {
    uintptr_t file_start;     // flash address of the upload target file
    uintptr_t content;        // start of the content being sent (flash address of file content,
                              // or a memory address for built-in and prepared pages); during an
                              // upload the flash position reached; 0 = nothing sent or received
    uint32_t total;           // bytes to send in all; during an upload, body bytes still to come
    uint32_t acked;           // content bytes acknowledged so far
    uint16_t in_flight;       // content bytes consumed by the frames in flight
    uint8_t socket;           // TCP socket; HTTP_NO_SOCKET when the record has none
    uint8_t conn_state;       // HTTP_IDLE ... HTTP_UPLOAD_DISCARD
    uint8_t file_type;        // FileType of the content; only type 0 (HTM) gets dynamic content
    uint8_t auth_text[HTTP_AUTH_MAX];  // Base64 credentials being collected; wiped after use
    uint8_t auth_scan;        // position of the Authorization scan
    uint8_t auth_progress;    // keyword characters matched, or value bytes collected
    uint16_t second_consumed;  // content bytes consumed by the second frame
    uint8_t frames_out;       // frames in flight: 0, 1 or 2
    uint8_t probe_out;        // 1 while the only frame in flight is a probe of a closed window
    uint8_t boundary_length;  // characters of `boundary` (at most HTTP_MAX_BOUNDARY)
    char boundary[HTTP_MAX_BOUNDARY];  // the multipart boundary of the upload (no quotes)
    char answer_page;         // file to answer with after an upload
    // Kept beside the fields above:
    char request_name;        // first character after '/' of a request held for its credentials
    // Upload token matching survives across data events (a token split between segments is
    // still found). The request header's "boundary=" and "Content-Length:" are taken in either
    // order (browsers and curl send Content-Length first).
    uint8_t token_progress;     // header end / delimiter: characters matched
    uint8_t boundary_progress;  // "boundary=" characters matched; in a part: content type characters
    uint8_t length_progress;    // "Content-Length:" characters matched; in a part: "Content-Type:"
    uint8_t header_phase;       // what the next byte of the header or body is (http_upload.cpp)
    uint8_t upload_flags;       // HTTP_UPLOAD_* bits below
    // The beginning of a request line that ended before the first byte of its name (at most
    // HTTP_LINE_START bytes, up to and with its '/' when that has come); line_held bytes of it.
    uint8_t line_start[HTTP_LINE_START];
    uint8_t line_held;
};
inline constexpr uint8_t HTTP_UPLOAD_FAILED_WRITE = 0x01;  // a chunk was refused: nothing is stored
inline constexpr uint8_t HTTP_UPLOAD_HAVE_BOUNDARY = 0x02;
inline constexpr uint8_t HTTP_UPLOAD_HAVE_LENGTH = 0x04;
inline constexpr uint8_t HTTP_UPLOAD_OCTET_CANDIDATE = 0x08;  // the part's type may be application/octet-stream
inline constexpr uint8_t HTTP_UPLOAD_GIF_CANDIDATE = 0x10;    // ... or image/gif
inline constexpr uint8_t HTTP_UPLOAD_PART_IS_FILE = 0x20;     // the part's type is a stored one
inline constexpr uint8_t HTTP_UPLOAD_FILE_DONE = 0x40;        // the file part has been read (or refused)
inline constexpr uint8_t HTTP_UPLOAD_FILE_STORED = 0x80;      // ... and stored, ending at its delimiter

using HttpParameterHandler = int (*)(uint8_t code, const char* text, HttpConnection& connection);
// text: a code letter followed by its operands. 0 nothing, 1 yes / selected, 2 checked, 3 disabled.
using HttpStateQuery = uint8_t (*)(const char* text);
// operands: the marker's two operand characters; room: 0 for code 'v', the payload bytes left
// at the marker for code 'H'. Returns the text to insert (length in *length), or nullptr.
using HttpValueInserter = const char* (*)(const char* operands, uint16_t room, uint16_t* length);

// First call: allocates the connection table, the transmit buffer and the hold buffer, and gives
// every record a socket listening on port 80; later calls give one only to records without a
// socket. Every call stores the flags and the callbacks (replacing earlier ones).
void http_start(HttpParameterHandler handler, HttpStateQuery query, HttpValueInserter inserter, HttpFlags flags);
// Releases every record's socket (an unfinished upload is dropped, never made visible).
// Nothing happens if the server was never started.
void http_stop();
// The TCP callback of all connections.
uint8_t http_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);

// The built-in texts.
extern const char http_auth_request[];  // 55 bytes
inline constexpr uint16_t HTTP_AUTH_REQUEST_SIZE = 55;
// The answer to a name whose file is not stored: the stored file HTTP_NOT_FOUND_FILE (the default
// image's not-found page, with its own "HTTP/1.0 404 Not Found" header lines), or where there is
// none the built-in page, a whole HTTP/1.0 404 answer of HTTP_NOT_FOUND_SIZE bytes.
inline constexpr char HTTP_NOT_FOUND_FILE = 'E';
// The answer to a stored upload whose answer page (the second character of its name) is not
// stored: the menu page, file HTTP_MENU_FILE; where that is missing too, the built-in page, a
// whole HTTP/1.0 200 answer of HTTP_UPLOAD_STORED_SIZE bytes.
inline constexpr char HTTP_MENU_FILE = '0';
extern const char http_upload_stored_page[];
inline constexpr uint16_t HTTP_UPLOAD_STORED_SIZE = 136;
extern const char http_not_found_page[];
inline constexpr uint16_t HTTP_NOT_FOUND_SIZE = 513;

// For tests and the web interface: the record of a socket (nullptr when none), the flags in use.
HttpConnection* http_connection(uint8_t socket);
HttpFlags http_flags();
