// FTP server on TCP port 21: standard FTP clients list, store, fetch, size and delete the files
// of the flash file system, with the data connection opened by the device (PORT, from port 20)
// or by the client (PASV). One client at a time: a second one waits (its SYN is dropped and
// sent again) while one is served, is taken at once while the last one's connection is closing,
// and ends a client that has sent nothing for FTP_YIELD_IDLE_SECONDS and runs no transfer, as
// the idle time-out would.
// There are no directories: a name addresses a file by its first character, and the listing
// shows every stored file as one flat directory (file 0 of type HTM is listed as 0.HTM).
//
// Where it runs: entirely inside the two TCP callbacks, in the Eth task for received segments
// and in the TCP task for the poll (resends):
//   tcp_receive -> ftp_control_listener -> command -> reply (control) | transfer set-up
//   tcp_receive -> ftp_data_listener -> next listing or file frame | fs_write_chunk
// ftp_start and ftp_stop run in the caller's task (the application task, or the web interface
// from within a parameter handler).
//
// Login: USER and PASS are checked against the user name and password of the application block
// in use (check_login). The typed values are kept only until PASS is checked and are then
// wiped.
//
// Buffers: two transmit buffers from the heap (the first ftp_start), one per connection, each
// with 20 bytes of TCP header room. Data is never stored: a listing or file frame is read again
// from flash when TCP asks for a resend. The control replies are kept as text (a few dozen
// bytes) until the client has acknowledged them. Received command bytes are gathered, bounded,
// in the server's own line buffer: every complete line of a segment is answered in order, and a
// line without its end waits there for the rest (several commands may come in one segment).
//
// Segments: nothing goes out larger than TCP's room (the client's MSS and window). A data frame
// (up to FTP_MAX_DATA bytes) goes in pieces marked with their offset in the frame; the next
// frame follows once the whole frame is acknowledged, and a resend builds the frame again and
// repeats it from its oldest piece in flight.
//
// Replies: every control reply goes out as soon as it is due, also while earlier ones are not
// yet acknowledged (behind them: a client that delays its acknowledgement of "150" does not
// hold back "226"), in pieces marked with their position in the connection's reply stream. A
// resend repeats everything unacknowledged from the oldest piece in flight, in the order the
// replies were sent.
#pragma once

#include <cstdint>

inline constexpr uint16_t FTP_CONTROL_PORT = 21;
inline constexpr uint16_t FTP_DATA_PORT = 20;      // local port of data connections the server opens
inline constexpr uint16_t FTP_MAX_DATA = 1457;     // largest payload of one data frame
inline constexpr uint8_t FTP_LIST_LINES = 31;      // listing lines per data frame
inline constexpr uint8_t FTP_LIST_LINE_MAX = 47;   // a listing line with a 6-digit length
static_assert(FTP_LIST_LINES * FTP_LIST_LINE_MAX == FTP_MAX_DATA);
inline constexpr uint8_t FTP_CONTROL_TOS = 0x10;
inline constexpr uint8_t FTP_DATA_TOS = 0x08;
inline constexpr uint16_t FTP_DATA_IDLE_TIMEOUT = 120;  // seconds (poll periods)
// A STOR's data must have come whole within this time from its first bytes, however often its
// client sends: from the first chunk on the file system's one write context is taken. At the
// deadline the data connection is closed and the STOR answered 550 (the slot keeps its old file).
inline constexpr uint16_t FTP_STORE_SECONDS = 120;
inline constexpr uint8_t FTP_NO_SOCKET = 0xFF;          // control socket of a stopped server
inline constexpr uint8_t FTP_LINE_MAX = 127;            // bytes kept of a command line (the rest is ignored)
inline constexpr uint8_t FTP_CREDENTIAL_KEEP = 9;       // typed user name / password characters kept
inline constexpr uint8_t FTP_REPLY_ROOM = 192;          // bytes of reply text kept until acknowledged
inline constexpr uint16_t FTP_YIELD_IDLE_SECONDS = 5;  // a client idle this long gives way to a new one

// login_state.
inline constexpr uint8_t FTP_NO_CLIENT = 0;
inline constexpr uint8_t FTP_WAIT_USER = 1;
inline constexpr uint8_t FTP_WAIT_PASS = 2;
inline constexpr uint8_t FTP_LOGGED_IN = 3;

// data_state.
inline constexpr uint8_t FTP_DATA_IDLE = 0;
inline constexpr uint8_t FTP_DATA_LISTING = 1;
inline constexpr uint8_t FTP_DATA_STORE_WAIT = 2;   // store: waiting for the data connection
inline constexpr uint8_t FTP_DATA_STORING = 3;
inline constexpr uint8_t FTP_DATA_RETRIEVE_WAIT = 6;  // retrieve: waiting for the data connection
inline constexpr uint8_t FTP_DATA_SENDING = 7;

// data_mode bits.
inline constexpr uint8_t FTP_MODE_PASSIVE = 0x01;
inline constexpr uint8_t FTP_MODE_PASSIVE_UP = 0x02;  // the passive data connection is established

// Message codes (ftp_send). Below 40 a control reply, 40 and up a data message.
inline constexpr uint8_t FTP_RESEND_DATA = 1;
inline constexpr uint8_t FTP_RESEND_REPLY = 2;
inline constexpr uint8_t FTP_REPLY_WELCOME = 10;     // 220
inline constexpr uint8_t FTP_REPLY_DONE = 11;        // 226
inline constexpr uint8_t FTP_REPLY_ENTER_PASS = 12;  // 331
inline constexpr uint8_t FTP_REPLY_LOGGED_IN = 13;   // 230
inline constexpr uint8_t FTP_REPLY_LOGIN_BAD = 14;   // 530
inline constexpr uint8_t FTP_REPLY_DATA = 15;        // 150
inline constexpr uint8_t FTP_REPLY_SYSTEM = 16;      // 215
inline constexpr uint8_t FTP_REPLY_DENIED = 17;      // 550
inline constexpr uint8_t FTP_REPLY_PATH = 18;        // 257
inline constexpr uint8_t FTP_REPLY_OK = 19;          // 200
inline constexpr uint8_t FTP_REPLY_DIR_CHANGED = 20; // 250
inline constexpr uint8_t FTP_REPLY_WHAT = 21;        // 500
inline constexpr uint8_t FTP_REPLY_DELETED = 22;     // 250
inline constexpr uint8_t FTP_REPLY_SIZE = 23;        // 213 and the length
inline constexpr uint8_t FTP_REPLY_PASSIVE = 24;     // 227 and the address and port
inline constexpr uint8_t FTP_REPLY_BAD_PORT = 25;    // 425
inline constexpr uint8_t FTP_REPLY_BYE = 27;         // 221
inline constexpr uint8_t FTP_DATA_LIST = 40;         // the next frame of the listing
inline constexpr uint8_t FTP_DATA_FILE = 41;         // the next frame of file data

// The one server record. Invariants: control_socket == FTP_NO_SOCKET exactly while stopped;
// replies[0, reply_sent) is the reply text in flight on the control connection (sent, not yet
// acknowledged; reply_sent == the control block's send_next - in_flight_start), replies[reply_sent,
// reply_length) what is due but not sent; replies[0] is byte reply_base of the connection's
// reply stream, the mark of the oldest piece in flight; frame_sent <= frame_length; typed_user is
// wiped (zero) outside FTP_WAIT_PASS.
struct FtpServerState {
    uint8_t* control_tx;        // 20 bytes header room + the longest reply
    uint8_t* data_tx;           // 20 bytes header room + FTP_MAX_DATA
    uint8_t control_socket = FTP_NO_SOCKET;  // FTP_NO_SOCKET: stopped
    uint8_t data_socket = FTP_NO_SOCKET;
    uint8_t options;            // the option flag of ftp_start, kept (see ftp_start)
    uint8_t login_state;        // FTP_NO_CLIENT ... FTP_LOGGED_IN
    uint8_t data_state;         // FTP_DATA_IDLE ... FTP_DATA_SENDING
    uint8_t data_mode;          // FTP_MODE_* bits
    uint8_t client_address[4];  // the control connection's peer: the only data peer admitted
    uint8_t port_address[4];    // PORT: the client's data address (0.0.0.0 until a PORT)
    uint16_t data_port;         // PORT: the client's data port
    uint16_t passive_port;      // PASV: the local port the data socket listens on
    uint32_t file_address;      // flash address of the file of the current transfer
    uint8_t file_type;          // FileType of the name given to STOR
    uint8_t store_failed;       // 1 when a chunk of the current STOR was refused
    uint32_t store_written;     // content bytes of the current STOR in flash so far
    uint8_t last_data;          // FTP_DATA_LIST or FTP_DATA_FILE: what a resend repeats
    uint32_t file_offset;       // content offset of the current file frame
    uint16_t last_sent;         // payload length of the current file frame
    uint16_t list_done;         // listing entries before the current frame (steps of FTP_LIST_LINES)
    uint16_t frame_length;      // payload length of the current frame (listing or file)
    uint16_t frame_sent;        // bytes of the current frame handed to TCP, from its start
    bool names_only;            // the listing is an NLST: names only, nothing for no files
    uint32_t size_value;        // the length announced by the last SIZE reply
    uint8_t reply_sent;         // bytes of replies in flight
    uint8_t reply_length;       // bytes of replies kept: in flight, then not yet sent
    uint32_t reply_base;        // position of replies[0] in the reply stream since the connection opened
    char replies[FTP_REPLY_ROOM];  // the texts, oldest first
    char typed_user[FTP_CREDENTIAL_KEEP + 1];  // USER's name until PASS, zero-terminated
    char line[FTP_LINE_MAX + 1];               // the command line being received (line_length bytes)
    uint8_t line_length;                       // bytes of it so far, at most FTP_LINE_MAX
};

// When stopped: gets the control socket (idle time-out in seconds), listens on port 21 and gets
// the data socket; the first call also allocates the transmit buffers. Nothing happens while
// the server runs. The option flag is kept but changes nothing in this build: the application
// passes the FTP option bit of its flags so that the bit can gain a meaning without a change of
// the callers (ftp_options reads it back).
void ftp_start(uint16_t control_idle_seconds, uint8_t option);
// Releases both sockets (a client is dropped; an unfinished STOR is never made visible) and
// marks the server stopped. Nothing happens when it is stopped.
void ftp_stop();
bool ftp_running();
uint8_t ftp_options();

// The TCP callbacks of the two sockets; TCP_CB_REFUSE for a socket that is not theirs.
uint8_t ftp_control_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);
uint8_t ftp_data_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);

// Sends the numbered message: a control reply, the next data frame, or a resend (FTP_RESEND_DATA;
// FTP_RESEND_REPLY: every reply kept, once TCP has set send_next back). Non-zero when
// something was sent.
int ftp_send(uint8_t code);

// For tests: the server record.
const FtpServerState& ftp_state();
