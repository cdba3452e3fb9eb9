// FTP server. See ftp_server.h.
//
//   ftp_control_listener -> on_command -> (login | command table) -> reply -> send_replies
//                                      -> transfer set-up: open_active / PASV listen
//   ftp_data_listener -> on_data_connected / on_data_acked -> ftp_send(40 | 41) -> send_frame
//                     -> store_chunk -> fs_write_chunk; finish_store -> fs_close_file
//
// Received control bytes are gathered line by line (at most FTP_LINE_MAX bytes of a line) in
// the record; a line is zero-terminated in place of its CR LF when its LF comes, so every
// compare and every parse below reads only bytes that really arrived.
#include "protocols/ftp_server.h"

#include "filesystem/file_system.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "protocols/text_utils.h"
#include "tcpip/ip.h"
#include "tcpip/network_parameters.h"
#include "tcpip/tcp.h"
#include "chip/device_context.h"

namespace {

constexpr uint16_t HEADER_ROOM = TCP_HEADER_SIZE;
constexpr uint16_t REPLY_MAX = 48;  // "227 PASV MODE (255,255,255,255,255,255).\r\n" is 42
static_assert(FTP_REPLY_ROOM >= 4 * REPLY_MAX, "room for four of the longest replies");
constexpr char CR = '\r';

// Reply texts by code, from FTP_REPLY_WELCOME on. 23 and 24 are the beginnings of texts that
// carry a number; 26 is unused.
constexpr uint8_t FIRST_REPLY = FTP_REPLY_WELCOME;
constexpr const char* REPLY_TEXTS[] = {
    "220 Welcome SAM7X FTP.\r\n",  // 10
    "226 OK.\r\n",                 // 11
    "331 Enter pass.\r\n",         // 12
    "230 Log OK.\r\n",             // 13
    "530 Log BAD.\r\n",            // 14
    "150 Data.\r\n",               // 15
    "215 UNIX Type: L8\r\n",       // 16
    "550 Denied.\r\n",             // 17
    "257 \"/\"\r\n",               // 18
    "200 OK.\r\n",                 // 19
    "250 Dir changed.\r\n",        // 20
    "500 What?.\r\n",              // 21
    "250 Del OK.\r\n",             // 22
    "213 ",                        // 23, then the length and CR LF
    "227 PASV MODE (",             // 24, then address and port, ")." and CR LF
    "425 Bad data port\r\n",       // 25
    nullptr,                       // 26
    "221 Bye\r\n",                 // 27
};
constexpr uint8_t REPLY_COUNT = sizeof(REPLY_TEXTS) / sizeof(REPLY_TEXTS[0]);
static_assert(FIRST_REPLY + REPLY_COUNT - 1 == FTP_REPLY_BYE);

enum class Command : uint8_t {
    system, site, path, passive, noop, cwd, type, port, list, names, store, dele, size, retrieve, quit
};
struct CommandWord {
    const char* word;  // compared as a prefix, without regard to case
    Command command;
};
// In the order they are tried.
constexpr CommandWord COMMANDS[] = {
    {"syst", Command::system}, {"site", Command::site},   {"PWD", Command::path},      {"PASV", Command::passive},
    {"noop", Command::noop},   {"CWD", Command::cwd},     {"TYPE ", Command::type},    {"PORT ", Command::port},
    {"LIST", Command::list},   {"STOR ", Command::store}, {"DELE ", Command::dele},    {"SIZE ", Command::size},
    {"RETR ", Command::retrieve}, {"QUIT", Command::quit},
    // Beyond the classic set: the name list that clients fall back to when a listing line
    // means nothing to them (lftp reads "-r Empty" so).
    {"NLST", Command::names},
};
constexpr uint8_t NAME_AT = 5;  // the name after "STOR ", "RETR ", "DELE ", "SIZE "

constexpr char LIST_PERMISSIONS[] = "-rwxrwxrwx 1 502 502 ";
constexpr char LIST_DATE[] = " Jan 1 2007  ";  // the date, then the space before the name
constexpr char LIST_EMPTY[] = "-r Empty\r\n";
constexpr uint16_t LIST_EMPTY_SIZE = sizeof(LIST_EMPTY) - 1;
static_assert(LIST_EMPTY_SIZE == 10);
// 41 bytes and the digits of the length; the length of a file is below 2^18 (6 digits).
static_assert(sizeof(LIST_PERMISSIONS) - 1 + sizeof(LIST_DATE) - 1 + 6 + 2 + 3 + 2 == FTP_LIST_LINE_MAX);

const DeviceRecord<FtpServerState> server_record;
#define server (*server_record)

uint8_t socket_state(uint8_t socket) {
    const TcpControlBlock* block = tcp_block(socket);
    return block != nullptr ? block->state : TCP_FREE;
}

bool passive() { return (server.data_mode & FTP_MODE_PASSIVE) != 0; }
bool passive_up() { return (server.data_mode & FTP_MODE_PASSIVE_UP) != 0; }

char* append(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

// ---- Control replies ------------------------------------------------------------------------

// Writes the text of a reply; returns its length (0 for a code without text).
uint16_t reply_text(uint8_t code, char* out) {
    if (code < FIRST_REPLY || code >= FIRST_REPLY + REPLY_COUNT || REPLY_TEXTS[code - FIRST_REPLY] == nullptr)
        return 0;
    char* at = append(out, REPLY_TEXTS[code - FIRST_REPLY]);
    if (code == FTP_REPLY_SIZE) {
        at = format_decimal(server.size_value, 0, at);
        at = append(at, "\r\n");
    } else if (code == FTP_REPLY_PASSIVE) {
        const uint8_t numbers[6] = {network_parameters.ip_address[0], network_parameters.ip_address[1],
                                    network_parameters.ip_address[2], network_parameters.ip_address[3],
                                    static_cast<uint8_t>(server.passive_port >> 8),
                                    static_cast<uint8_t>(server.passive_port)};
        for (uint8_t i = 0; i < 6; ++i) {
            if (i != 0) *at++ = ',';
            at = format_decimal(numbers[i], 0, at);
        }
        at = append(at, ").\r\n");
    }
    return static_cast<uint16_t>(at - out);
}

// The control connection's replies are kept as text from the moment they are due until TCP's
// record no longer holds a piece of them: server.replies holds reply_sent bytes in flight (the
// last reply_sent bytes before the control block's send_next), then those not sent yet. New
// replies go out at once behind the ones in flight, at send_next, in pieces no larger than
// TCP's room (the client's MSS and window); each piece is marked with the position of its first
// byte in the connection's reply stream (reply_base is that of replies[0]).

const TcpControlBlock* control_block() {
    const TcpControlBlock* block = tcp_block(server.control_socket);
    return block != nullptr && block->state == TCP_ESTABLISHED ? block : nullptr;
}

// The most the next piece of a connection may carry: TCP's room; with nothing in flight at
// least one piece goes whatever the peer's window (a closed one answers with its size, and
// TCP's retransmission takes it on from there), never larger than the peer's MSS.
uint16_t piece_room(uint8_t socket) {
    const TcpControlBlock* block = tcp_block(socket);
    if (block == nullptr) return 0;
    const uint16_t room = tcp_send_room(socket);
    if (room != 0 || block->send_next != block->in_flight_start) return room;
    return block->peer_mss != 0 ? block->peer_mss : 1;
}

// Sends the kept replies that are not in flight yet, in pieces behind those in flight, while
// TCP's room allows. Non-zero when something was sent.
int send_replies() {
    if (control_block() == nullptr) return 0;
    int sent = 0;
    while (server.reply_sent < server.reply_length) {
        const uint16_t room = piece_room(server.control_socket);
        if (room == 0) break;
        const auto rest = static_cast<uint16_t>(server.reply_length - server.reply_sent);
        const uint16_t count = rest < room ? rest : room;
        mem_copy(server.control_tx + HEADER_ROOM, server.replies + server.reply_sent, count);
        const uint32_t mark = server.reply_base + server.reply_sent;
        server.reply_sent = static_cast<uint8_t>(server.reply_sent + count);  // in TCP's sequence space even if the send fails
        if (!ip_sent(tcp_send(server.control_socket, server.control_tx, count, TCP_PSH, mark))) break;
        sent = 1;
    }
    return sent;
}

// A reply, sent at once (also while others are unacknowledged). Non-zero when sent now. Without
// an established control connection, or without room beside the replies kept, it is dropped.
int reply(uint8_t code) {
    if (control_block() == nullptr) return 0;
    char text[REPLY_MAX];
    const uint16_t length = reply_text(code, text);
    if (length == 0 || length > FTP_REPLY_ROOM - server.reply_length) return 0;
    mem_copy(server.replies + server.reply_length, text, length);
    server.reply_length = static_cast<uint8_t>(server.reply_length + length);
    return send_replies();
}

// The client acknowledged `count` bytes of the replies in flight: they are forgotten.
void replies_acknowledged(uint8_t count) {
    const auto rest = static_cast<uint8_t>(server.reply_length - count);
    for (uint8_t i = 0; i < rest; ++i) server.replies[i] = server.replies[count + i];
    server.reply_length = rest;
    server.reply_sent = static_cast<uint8_t>(server.reply_sent - count);
    server.reply_base += count;
}

// The replies before the piece that TCP names as the oldest in flight (its mark, the block's
// event mark) are forgotten; that piece and those behind it stay, since a retransmission starts
// at its first byte. A mark outside the replies in flight (none was in flight) forgets nothing.
void replies_before_oldest_acknowledged() {
    const TcpControlBlock* block = tcp_block(server.control_socket);
    if (block == nullptr) return;
    const uint32_t done = block->event_mark - server.reply_base;
    if (done == 0 || done > server.reply_sent) return;
    replies_acknowledged(static_cast<uint8_t>(done));
}

// TCP has set send_next back to its oldest piece in flight: everything kept from that piece on
// goes again.
int resend_replies() {
    replies_before_oldest_acknowledged();
    server.reply_sent = 0;
    return send_replies();
}

// ---- Data frames ----------------------------------------------------------------------------

// The listing frame whose first entry is list_done into `out`; its length (0: nothing more to
// send). The same entries give the same frame each time, so a resend builds it again.
uint16_t build_listing(char* out) {
    uint32_t length = 0;
    uint8_t type = 0;
    uint16_t entry = 0;
    uint8_t lines = 0;
    char* at = out;
    for (uint32_t file = fs_find_next_file(0, &length, &type); file != 0;
         file = fs_find_next_file(file, &length, &type), ++entry) {
        if (entry < server.list_done) continue;
        if (lines == FTP_LIST_LINES) break;  // more entries remain: the next frame
        if (!server.names_only) {
            at = append(at, LIST_PERMISSIONS);
            at = format_decimal(length, 0, at);
            at = append(at, LIST_DATE);
        }
        *at++ = fs_slot_char(file);
        *at++ = '.';
        // Type 4 has a two-letter extension: its line is one byte shorter.
        at = append(at, fs_type_extensions[type < FILE_OTHER ? type : static_cast<uint8_t>(FILE_OTHER)]);
        at = append(at, "\r\n");
        ++lines;
    }
    if (entry == 0 && server.list_done == 0 && !server.names_only)
        return static_cast<uint16_t>(append(out, LIST_EMPTY) - out);
    return static_cast<uint16_t>(at - out);
}

// Builds the current frame of the data message `code` (the listing frame at list_done, the
// file frame at file_offset) into the transmit buffer's payload area; its length.
uint16_t build_frame(uint8_t code) {
    uint8_t* payload = server.data_tx + HEADER_ROOM;
    server.last_data = code;
    if (code == FTP_DATA_LIST) {
        server.frame_length = build_listing(reinterpret_cast<char*>(payload));
    } else {
        server.frame_length = fs_read(server.file_address, server.file_offset, payload, FTP_MAX_DATA);
        server.last_sent = server.frame_length;
    }
    return server.frame_length;
}

// Sends the current frame from frame_sent on, in pieces behind those in flight while TCP's
// room allows, each marked with its offset in the frame; the last piece of the frame carries
// PSH. A piece's header goes into the 20 bytes before it, which belong to pieces already
// handed to TCP: the bytes from frame_sent on stay as built. Non-zero when something was sent.
int send_pieces() {
    int sent = 0;
    while (server.frame_sent < server.frame_length) {
        const uint16_t room = piece_room(server.data_socket);
        if (room == 0) break;
        const uint16_t at = server.frame_sent;
        const auto rest = static_cast<uint16_t>(server.frame_length - at);
        const uint16_t count = rest < room ? rest : room;
        server.frame_sent = static_cast<uint16_t>(at + count);  // in TCP's sequence space even if the send fails
        const uint8_t flags = server.frame_sent == server.frame_length ? TCP_PSH : 0;
        if (!ip_sent(tcp_send(server.data_socket, server.data_tx + at, count, flags, at))) break;
        sent = 1;
    }
    return sent;
}

// Builds the frame `code` and sends it from its start. Its length; 0 when there is nothing more
// to send.
uint16_t send_frame(uint8_t code) {
    server.frame_sent = 0;
    const uint16_t length = build_frame(code);
    if (length != 0) send_pieces();
    return length;
}

// TCP has set send_next back to its oldest piece in flight: the frame is built again and sent
// from that piece's offset (its mark). Non-zero when something was sent.
int resend_frame() {
    const TcpControlBlock* block = tcp_block(server.data_socket);
    const uint16_t length = build_frame(server.last_data);
    const uint32_t mark = block != nullptr ? block->event_mark : 0;
    server.frame_sent = static_cast<uint16_t>(mark < length ? mark : 0);
    return length != 0 ? send_pieces() : 0;
}

// Everything of the transfer is delivered: 226, and the data connection is closed.
void transfer_complete() {
    server.data_state = FTP_DATA_IDLE;
    reply(FTP_REPLY_DONE);
    tcp_close(server.data_socket);
}

// The first frame of a listing or file; a listing with nothing in it (NLST of no files) ends
// the transfer at once.
void send_first_frame(uint8_t code) {
    if (send_frame(code) == 0) transfer_complete();
}

// ---- The data socket ------------------------------------------------------------------------

// A data socket without any connection of the past: the old one is dropped (its block
// released) and a new one taken. False when none is free.
bool fresh_data_socket() {
    if (server.data_socket != FTP_NO_SOCKET) tcp_release_socket(server.data_socket);
    const int8_t socket = tcp_get_socket(FTP_DATA_TOS, FTP_DATA_IDLE_TIMEOUT, ftp_data_listener);
    server.data_socket = socket >= 0 ? static_cast<uint8_t>(socket) : FTP_NO_SOCKET;
    return socket >= 0;
}

// Active mode: connect from port 20 to the address of the last PORT. False when that is not
// possible (no PORT given, or no socket).
bool open_active() {
    const uint8_t* a = server.port_address;
    if ((a[0] | a[1] | a[2] | a[3]) == 0 || server.data_port == 0) return false;
    if (server.data_socket != FTP_NO_SOCKET &&
        tcp_connect(server.data_socket, a, server.data_port, FTP_DATA_PORT, 0) >= 0)
        return true;
    // The socket still holds a connection that is closing: start over with a fresh one.
    return fresh_data_socket() && tcp_connect(server.data_socket, a, server.data_port, FTP_DATA_PORT, 0) >= 0;
}

// A STOR that ends without its file: the open file (if it is ours) is erased, never shown.
void abandon_store() {
    if (server.data_state == FTP_DATA_STORING && server.store_written != 0 && fs_open_file() == server.file_address)
        fs_abandon_file();
}

// Ends whatever the data side does: an unfinished STOR is dropped, an established data
// connection is closed, a passive port stops listening. Passive mode ends.
void drop_data() {
    abandon_store();
    const uint8_t state = socket_state(server.data_socket);
    if (state == TCP_ESTABLISHED || state == TCP_LISTEN) tcp_close(server.data_socket);
    server.data_state = FTP_DATA_IDLE;
    server.data_mode = 0;
}

void store_chunk(const uint8_t* data, uint16_t length) {
    if (server.store_failed || length == 0) return;
    // The file system has one write context: while another upload (HTTP) is open, or when the
    // open file is not ours, nothing is written.
    const bool ours = server.store_written == 0 ? !fs_write_in_progress() : fs_open_file() == server.file_address;
    const uint32_t written = ours ? fs_write_chunk(server.file_address, data, length) : 0;
    if (written != server.store_written + length) {
        server.store_failed = 1;  // refused (the file area ends, or the chunk would run over a file)
        if (server.store_written != 0 && fs_open_file() == server.file_address) fs_abandon_file();
        return;
    }
    server.store_written = written;
}

// The client closed the data connection of a STOR: the file is made visible.
void finish_store() {
    uint8_t code = FTP_REPLY_DENIED;
    if (!server.store_failed && server.store_written != 0 && fs_open_file() == server.file_address) {
        if (fs_close_file(server.file_address, &server.file_type) == server.store_written) code = FTP_REPLY_DONE;
    } else {
        abandon_store();  // nothing (or not all) was stored: an empty file cannot be held
    }
    server.data_state = FTP_DATA_IDLE;
    reply(code);
}

// ---- Commands -------------------------------------------------------------------------------

// A decimal number of 1 to 3 digits at *at, at most 255, ended by a character below '/' (or the
// end of the line for the last one); *at moves past that character.
bool take_number(const char*& at, uint8_t* value) {
    uint16_t number = 0;
    uint8_t digits = 0;
    while (*at >= '0' && *at <= '9') {
        if (++digits > 3) return false;
        number = static_cast<uint16_t>(number * 10 + (*at - '0'));
        ++at;
    }
    if (digits == 0 || number > 255 || static_cast<uint8_t>(*at) >= '/') return false;
    if (*at != '\0') ++at;
    *value = static_cast<uint8_t>(number);
    return true;
}

// PORT a1,a2,a3,a4,p1,p2. The address must be the control connection's peer (the data
// connection goes nowhere else) and the port not 0.
uint8_t on_port(const char* argument) {
    uint8_t numbers[6] = {};
    const char* at = argument;
    for (uint8_t i = 0; i < 6; ++i)
        if (!take_number(at, &numbers[i])) return FTP_REPLY_BAD_PORT;
    const uint16_t port = static_cast<uint16_t>(numbers[4] << 8 | numbers[5]);
    if ((numbers[0] | numbers[1] | numbers[2] | numbers[3]) == 0 || port == 0 ||
        mem_differs(numbers, server.client_address, 4) != 0)
        return FTP_REPLY_BAD_PORT;
    if (passive()) drop_data();  // active mode from now on
    mem_copy(server.port_address, numbers, 4);
    server.data_port = port;
    return FTP_REPLY_OK;
}

// PASV: a fresh local port for the data socket to listen on. A PASV while already in passive
// mode drops the old passive data connection and opens a new port.
uint8_t on_passive() {
    if (passive()) drop_data();
    const uint16_t port = tcp_get_free_port();
    if (port == 0) return FTP_REPLY_BAD_PORT;
    if (server.data_socket == FTP_NO_SOCKET || tcp_listen(server.data_socket, port, 0) < 0) {
        if (!fresh_data_socket() || tcp_listen(server.data_socket, port, 0) < 0) return FTP_REPLY_BAD_PORT;
    }
    server.passive_port = port;
    server.data_mode = FTP_MODE_PASSIVE;
    return FTP_REPLY_PASSIVE;
}

// One transfer at a time: while one runs, another is refused before it touches anything (it
// would take over the running one's file and frames).
bool transfer_running() { return server.data_state != FTP_DATA_IDLE; }

// The data connection of a transfer: in passive mode the client opens it (or has opened it);
// in active mode the server connects now.
bool start_transfer(uint8_t waiting_state) {
    if (!passive()) {
        if (!open_active()) return false;
    }
    // A STOR before may have left its deadline as the idle limit.
    tcp_set_idle_timeout(server.data_socket, FTP_DATA_IDLE_TIMEOUT);
    server.data_state = waiting_state;
    return true;
}

// A STOR's deadline rides on the data connection's idle timer: its first bytes set the counter
// to FTP_STORE_SECONDS, and the idle limit stays what is left of it, so that the segments of a
// slow client, each of which reloads the timer from the limit, do not extend it.
void keep_store_deadline(bool first) {
    if (first) {
        tcp_set_idle_timeout(server.data_socket, FTP_STORE_SECONDS);
        tcp_reset_idle_timer(server.data_socket);  // the counter starts from the whole deadline
    }
    const TcpControlBlock* block = tcp_block(server.data_socket);
    if (block == nullptr) return;
    tcp_set_idle_timeout(server.data_socket, block->idle_counter);
}

uint8_t on_list(bool names_only) {
    if (transfer_running()) return FTP_REPLY_DENIED;
    server.list_done = 0;
    server.names_only = names_only;
    if (!start_transfer(FTP_DATA_LISTING)) return FTP_REPLY_DENIED;
    if (!passive()) return 0;  // 150 follows when the data connection is up
    const int sent = reply(FTP_REPLY_DATA);
    if (passive_up()) send_first_frame(FTP_DATA_LIST);
    return sent ? 0xFF : 0;
}

uint8_t on_store(const char* name) {
    const uint32_t file = fs_file_address(name);
    // Only names whose slot lies inside the file area are stored; the one write context must
    // be free.
    if (transfer_running() || fs_slot_char(file) == '\0' || fs_write_in_progress()) return FTP_REPLY_DENIED;
    server.file_address = file;
    server.file_type = fs_file_type(name);
    server.store_failed = 0;
    server.store_written = 0;
    if (!start_transfer(passive() ? FTP_DATA_STORING : FTP_DATA_STORE_WAIT)) return FTP_REPLY_DENIED;
    return passive() ? FTP_REPLY_DATA : 0;
}

uint8_t on_retrieve(const char* name) {
    if (name[0] == '/') {
        if (passive()) drop_data();
        return FTP_REPLY_DENIED;
    }
    const uint32_t file = fs_file_address(name);
    if (transfer_running() || fs_file_length(file) == 0) return FTP_REPLY_DENIED;
    server.file_address = file;
    server.file_offset = 0;
    if (!start_transfer(FTP_DATA_RETRIEVE_WAIT)) return FTP_REPLY_DENIED;
    if (!passive()) return 0;
    // Clients wait for the preliminary reply before they read the data connection's end.
    const int sent = reply(FTP_REPLY_DATA);
    if (passive_up()) {
        server.data_state = FTP_DATA_SENDING;
        send_first_frame(FTP_DATA_FILE);
    }
    return sent ? 0xFF : 0;
}

uint8_t on_size(const char* name) {
    if (name[0] == '/') return FTP_REPLY_DENIED;
    const uint32_t length = fs_file_length(fs_file_address(name));
    if (length == 0) return FTP_REPLY_DENIED;  // no such file
    server.size_value = length;
    return FTP_REPLY_SIZE;
}

// The reply code of a logged-in command; 0 when the reply comes later (or none is due), 0xFF
// when the handler has sent its reply itself.
uint8_t logged_in_command(Command command, const char* line) {
    const char* name = line + NAME_AT;
    switch (command) {
    case Command::system: return FTP_REPLY_SYSTEM;
    case Command::site: return FTP_REPLY_DENIED;
    case Command::path: return FTP_REPLY_PATH;
    case Command::passive: return on_passive();
    case Command::noop: return FTP_REPLY_OK;
    case Command::cwd: return FTP_REPLY_DIR_CHANGED;  // there are no directories
    case Command::type: return FTP_REPLY_OK;
    case Command::port: return on_port(line + NAME_AT);
    case Command::list: return on_list(false);
    case Command::names: return on_list(true);
    case Command::store: return on_store(name);
    case Command::dele: return fs_delete_file(fs_file_address(name)) == 0 ? FTP_REPLY_DELETED : FTP_REPLY_DENIED;
    case Command::size: return on_size(name);
    case Command::retrieve: return on_retrieve(name);
    case Command::quit: return FTP_REPLY_BYE;  // the client closes the connection
    }
    return FTP_REPLY_WHAT;
}

// Copies the text up to the first CR (at most FTP_CREDENTIAL_KEEP characters) and ends it.
void keep_credential(char* destination, const char* text) {
    uint8_t n = 0;
    while (n < FTP_CREDENTIAL_KEEP && text[n] != CR && text[n] != '\0') {
        destination[n] = text[n];
        ++n;
    }
    destination[n] = '\0';
}

// PASS: the user name kept from USER and the typed password against the login in use.
uint8_t on_password(const char* typed) {
    char text[2 * (FTP_CREDENTIAL_KEEP + 1)];
    keep_credential(text, server.typed_user);
    const uint16_t user_length = str_length(text);
    text[user_length] = CR;  // the separator check_login looks for
    keep_credential(text + user_length + 1, typed);
    const bool good = check_login(text, CRED_CHECK_USER | CRED_CHECK_PASSWORD | CRED_USER_AND_PASSWORD |
                                            CRED_CR_SEPARATOR) == 0;
    mem_fill(text, 0, sizeof(text));
    mem_fill(server.typed_user, 0, sizeof(server.typed_user));
    server.login_state = good ? FTP_LOGGED_IN : FTP_WAIT_USER;
    return good ? FTP_REPLY_LOGGED_IN : FTP_REPLY_LOGIN_BAD;
}

// The command line gathered in server.line (line_length bytes, its CR LF not among them):
// answered, then wiped (a typed password does not stay behind). The result for TCP.
uint8_t on_line() {
    uint8_t n = server.line_length;
    if (n != 0 && server.line[n - 1] == CR) --n;
    server.line[n] = '\0';
    const char* line = server.line;

    uint8_t code = FTP_REPLY_WHAT;
    if (server.login_state == FTP_WAIT_USER && text_starts_with(line, "USER ") != 0) {
        keep_credential(server.typed_user, line + NAME_AT);
        server.login_state = FTP_WAIT_PASS;
        code = FTP_REPLY_ENTER_PASS;
    } else if (server.login_state == FTP_WAIT_PASS && text_starts_with(line, "PASS ") != 0) {
        code = on_password(line + NAME_AT);
    } else if (server.login_state == FTP_LOGGED_IN) {
        for (const CommandWord& c : COMMANDS) {
            if (text_starts_with(line, c.word) != 0) {
                code = logged_in_command(c.command, line);
                break;
            }
        }
    }
    // Before the login only USER and PASS are served; anything else is answered as unknown.
    mem_fill(server.line, 0, sizeof(server.line));
    server.line_length = 0;
    if (code == 0xFF) return TCP_CB_SENT;
    if (code == 0) return 0;
    return reply(code) ? TCP_CB_SENT : 0;
}

// Received command bytes: every line that ends here (at its LF) is answered, in order; the
// bytes after the last LF are kept for the next segment. A line keeps its first FTP_LINE_MAX
// bytes, the rest of it is passed over. A segment whose lines might not all find room for
// their replies beside those still kept is refused untouched (TCP_CB_REJECT_DATA: the client
// sends it again, by when the replies kept have been acknowledged); with no reply kept every
// segment is taken.
uint8_t on_command(const uint8_t* data, uint16_t length) {
    uint16_t lines = 0;
    for (uint16_t i = 0; i < length; ++i)
        if (data[i] == '\n') ++lines;
    if (server.reply_length != 0 && lines != 0 &&
        static_cast<uint32_t>(lines) * REPLY_MAX > static_cast<uint32_t>(FTP_REPLY_ROOM - server.reply_length))
        return TCP_CB_REJECT_DATA;
    uint8_t result = 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (data[i] == '\n') {
            result |= on_line();
        } else if (server.line_length < FTP_LINE_MAX) {
            server.line[server.line_length++] = static_cast<char>(data[i]);
        }
    }
    return result;
}

// The control connection has ended: the session and everything on the data side with it.
void end_session() {
    drop_data();
    server.login_state = FTP_NO_CLIENT;
    server.reply_sent = 0;
    server.reply_length = 0;
    server.reply_base = 0;
    mem_fill(server.typed_user, 0, sizeof(server.typed_user));
    mem_fill(server.line, 0, sizeof(server.line));
    server.line_length = 0;
    mem_fill(server.port_address, 0, 4);
    server.data_port = 0;
}

// ---- Data connection events -----------------------------------------------------------------

void on_data_connected() {
    if (passive())
        server.data_mode |= FTP_MODE_PASSIVE_UP;
    else if (server.data_state != FTP_DATA_IDLE)
        reply(FTP_REPLY_DATA);
    switch (server.data_state) {
    case FTP_DATA_LISTING:
        server.list_done = 0;
        send_first_frame(FTP_DATA_LIST);
        break;
    case FTP_DATA_STORE_WAIT:
        server.data_state = FTP_DATA_STORING;
        break;
    case FTP_DATA_RETRIEVE_WAIT:
        server.file_offset = 0;
        server.data_state = FTP_DATA_SENDING;
        send_first_frame(FTP_DATA_FILE);
        break;
    default:
        break;
    }
}

// Everything sent on the data connection is acknowledged: the rest of the current frame, or,
// once it is all through, the next frame; at the end the transfer is complete.
uint8_t on_data_acked() {
    if (server.data_state != FTP_DATA_LISTING && server.data_state != FTP_DATA_SENDING) return 0;
    if (server.frame_sent < server.frame_length) return send_pieces() ? TCP_CB_SENT : 0;
    if (server.data_state == FTP_DATA_LISTING) {
        server.list_done = static_cast<uint16_t>(server.list_done + FTP_LIST_LINES);
        if (send_frame(FTP_DATA_LIST) != 0) return TCP_CB_SENT;
    } else {
        server.file_offset += server.last_sent;
        if (send_frame(FTP_DATA_FILE) != 0) return TCP_CB_SENT;
    }
    transfer_complete();
    return TCP_CB_STATE_CHANGED;
}

// The data connection ended: closed by the client (the end of a STOR's data) or reset. A
// transfer that was not complete by then is answered with 550, and a reset STOR is dropped.
void data_connection_ended(bool reset) {
    if (server.data_state == FTP_DATA_STORING && !reset) {
        finish_store();
    } else if (server.data_state != FTP_DATA_IDLE) {
        abandon_store();
        server.data_state = FTP_DATA_IDLE;
        reply(FTP_REPLY_DENIED);
    }
    server.data_mode = 0;
}

}  // namespace

void ftp_start(uint16_t control_idle_seconds, uint8_t option) {
    if (server.control_socket != FTP_NO_SOCKET) return;
    if (server.control_tx == nullptr) {
        server.control_tx = static_cast<uint8_t*>(heap_alloc(HEADER_ROOM + FTP_REPLY_ROOM));
        server.data_tx = static_cast<uint8_t*>(heap_alloc(HEADER_ROOM + FTP_MAX_DATA));
    }
    const int8_t control = tcp_get_socket(FTP_CONTROL_TOS, control_idle_seconds, ftp_control_listener);
    if (control < 0) return;
    const int8_t data = tcp_get_socket(FTP_DATA_TOS, FTP_DATA_IDLE_TIMEOUT, ftp_data_listener);
    if (data < 0) {
        tcp_release_socket(static_cast<uint8_t>(control));
        return;
    }
    server.control_socket = static_cast<uint8_t>(control);
    server.data_socket = static_cast<uint8_t>(data);
    server.options = option;
    end_session();
    tcp_listen(server.control_socket, FTP_CONTROL_PORT, 0);
}

void ftp_stop() {
    if (server.control_socket == FTP_NO_SOCKET) return;
    abandon_store();
    tcp_release_socket(server.control_socket);
    if (server.data_socket != FTP_NO_SOCKET) tcp_release_socket(server.data_socket);
    server.control_socket = FTP_NO_SOCKET;
    server.data_socket = FTP_NO_SOCKET;
    server.data_state = FTP_DATA_IDLE;
    end_session();
}

bool ftp_running() { return server.control_socket != FTP_NO_SOCKET; }
uint8_t ftp_options() { return server.options; }
const FtpServerState& ftp_state() { return server; }

int ftp_send(uint8_t code) {
    if (!ftp_running()) return 0;
    if (code == FTP_RESEND_REPLY) return resend_replies();
    if (code == FTP_RESEND_DATA) return resend_frame();
    if (code == FTP_DATA_LIST || code == FTP_DATA_FILE) return send_frame(code) != 0 ? 1 : 0;
    return reply(code);
}

uint8_t ftp_control_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    if (!ftp_running() || socket != server.control_socket) return TCP_CB_REFUSE;
    switch (event) {
    case TCP_EVENT_ABORTED:
    case TCP_EVENT_CLOSED:
        // The client is gone: listen for the next one.
        end_session();
        tcp_listen(server.control_socket, FTP_CONTROL_PORT, 0);
        return 0;
    case TCP_EVENT_CONNECT_REQUEST:
        // One client at a time.
        return server.login_state != FTP_NO_CLIENT ? TCP_CB_REFUSE : 0;
    case TCP_EVENT_PORT_WANTED: {
        // Another client asks: an idle one gives way, closed as its idle time-out would close it.
        const TcpControlBlock* block = tcp_block(server.control_socket);
        const bool idle = block != nullptr && block->idle_timeout != TCP_NO_IDLE_TIMEOUT &&
                          block->idle_timeout - block->idle_counter >= FTP_YIELD_IDLE_SECONDS;
        if (!idle || transfer_running()) return 0;
        tcp_close(server.control_socket);
        return TCP_CB_STATE_CHANGED;
    }
    case TCP_EVENT_CONNECTED:
        end_session();
        mem_copy(server.client_address, pointer, 4);
        server.login_state = FTP_WAIT_USER;
        reply(FTP_REPLY_WELCOME);
        return 0;
    case TCP_EVENT_ACKED:
        replies_acknowledged(server.reply_sent);
        return send_replies() ? TCP_CB_SENT : 0;
    case TCP_EVENT_SENT:
        // Part of what is in flight: the room has grown. What is sent here does not count as
        // the acknowledgement of data in the same segment: 0.
        if (value != 0) replies_before_oldest_acknowledged();
        send_replies();
        return 0;
    case TCP_EVENT_RESEND:
        return ftp_send(FTP_RESEND_REPLY) ? TCP_CB_SENT : 0;
    case TCP_EVENT_DATA:
        return on_command(pointer, value);
    default:
        // TCP_EVENT_PEER_CLOSING: 0 closes at once; the end follows with TCP_EVENT_CLOSED.
        return 0;
    }
}

uint8_t ftp_data_listener(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    if (!ftp_running() || socket != server.data_socket) return TCP_CB_REFUSE;
    // Another SYN for the data port says nothing of this connection: it stays as it is.
    if (event == TCP_EVENT_PORT_WANTED) return 0;
    // Any activity of the data connection keeps the control connection from timing out.
    tcp_reset_idle_timer(server.control_socket);
    switch (event) {
    case TCP_EVENT_CONNECT_REQUEST:
        // Only in passive mode, once, and only from the client of the control connection.
        if (!passive() || passive_up() || mem_differs(pointer, server.client_address, 4) != 0) return TCP_CB_REFUSE;
        return 0;
    case TCP_EVENT_CONNECTED:
        on_data_connected();
        return 0;
    case TCP_EVENT_ACKED:
        return on_data_acked();
    case TCP_EVENT_DATA:
        if (server.data_state == FTP_DATA_STORING) {
            const bool first = server.store_written == 0 && server.store_failed == 0;
            store_chunk(pointer, value);
            keep_store_deadline(first);
        }
        return 0;
    case TCP_EVENT_PEER_CLOSING:
        if (server.data_state != FTP_DATA_STORING) return 0;
        if (socket_state(server.data_socket) == TCP_ESTABLISHED) {
            // The client's FIN ends a STOR's data: the file is complete.
            finish_store();
        } else {
            // Our own close (the block is closing already): the STOR's deadline has passed, and
            // the file it was writing is dropped, never shown cut short.
            abandon_store();
            server.data_state = FTP_DATA_IDLE;
            reply(FTP_REPLY_DENIED);
        }
        return 0;
    case TCP_EVENT_CLOSED:
    case TCP_EVENT_ABORTED:
        data_connection_ended(event == TCP_EVENT_ABORTED);
        return 0;
    case TCP_EVENT_SENT:
        // Part of what is in flight: the room has grown for more of the current frame.
        if (server.data_state == FTP_DATA_LISTING || server.data_state == FTP_DATA_SENDING) send_pieces();
        return 0;
    case TCP_EVENT_RESEND:
        return ftp_send(FTP_RESEND_DATA) ? TCP_CB_SENT : 0;
    default:
        return 0;
    }
}
