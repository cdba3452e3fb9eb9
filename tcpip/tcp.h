// TCP: eight callback-driven connection sockets for the application protocols (HTTP, FTP,
// SMTP, the time client), without send or receive queues.
//
// The stack never stores outgoing data: an application sends a segment straight from its own
// buffer (tcp_send, always at send_next), and the stack keeps only a record of the segments in
// flight (where each ends and the application's mark of where it starts). It moves
// send_unacked itself on every acceptable acknowledgement and tells the application what was
// acknowledged; when data must go out again it sets send_next back to the oldest segment in
// flight and asks the application to regenerate it from that segment's mark (TCP_EVENT_RESEND). Received in-order data is handed to the
// callback in place, one segment at a time; out-of-order data is left for the peer to repeat.
//
// Where things run:
//   ethernet_task -> ip_receive -> tcp_receive (tcp_input.cpp) -> callback    (Eth task)
//   tcp_task -> tcp_poll / ARP outcomes (tcp_output.cpp) -> callback         (TCP task)
//   tcp_connect -> callback (TCP_EVENT_CLOSED of a socket taken over)         (caller's task)
// A callback may call tcp_send, tcp_close and tcp_listen on its own socket. A callback that has
// sent a segment from a data or acknowledgement event returns TCP_CB_SENT (its segment carried
// the acknowledgement); one that closed or otherwise changed the connection returns
// TCP_CB_STATE_CHANGED, so that reception leaves the state alone.
//
// Buffers: tcp_send's buffer belongs to the caller and holds 20 free bytes for the header, then
// the data; it is only read during the call. Pointers handed to callbacks (remote address, data)
// point into the control block or into the driver's receive buffer and are valid only during
// the call. The nine control blocks come from the heap on the first tcp_get_socket and live
// until the end; blocks 0..7 are the user sockets, block 8 only answers segments that match no
// connection with a reset. A passive open takes no block until its handshake completes: the
// SYN is answered from the stack's SYN cache (a fixed table of 32 handshakes, tcp_input.cpp),
// and the completing ACK takes a listening block of the port at once, or the next one that
// frees (see TCP_EVENT_CONNECT_REQUEST, TCP_EVENT_PORT_WANTED). Everything is shared between cooperative tasks without locks.
#pragma once

#include <cstdint>

#include "tcpip/transport.h"

inline constexpr uint8_t TCP_SOCKET_COUNT = 8;   // user sockets 0..7
inline constexpr uint8_t TCP_RESET_BLOCK = 8;    // the stack's own block
inline constexpr uint8_t TCP_BLOCK_COUNT = 9;
inline constexpr uint16_t TCP_HEADER_SIZE = 20;  // as sent (a SYN adds the 4-byte MSS option)
inline constexpr uint16_t TCP_DEFAULT_WINDOW = 1460;
inline constexpr uint16_t TCP_DEFAULT_MSS = 512;  // peer_mss when the peer announced none
inline constexpr uint16_t TCP_NO_IDLE_TIMEOUT = 0xFFFF;

// Connection states. The values are bit patterns that several tests use as masks.
inline constexpr uint8_t TCP_FREE = 0;
inline constexpr uint8_t TCP_ALLOCATED = 1;  // obtained, never opened
inline constexpr uint8_t TCP_CLOSED = 2;
inline constexpr uint8_t TCP_LISTEN = 3;
inline constexpr uint8_t TCP_TIME_WAIT = 4;
inline constexpr uint8_t TCP_SYN_RECEIVED = 8;  // no block: the SYN cache holds handshakes
inline constexpr uint8_t TCP_SYN_SENT = 16;
inline constexpr uint8_t TCP_FIN_WAIT_1 = 32;
inline constexpr uint8_t TCP_FIN_WAIT_2 = 64;
inline constexpr uint8_t TCP_CLOSING = 128;
inline constexpr uint8_t TCP_CLOSE_WAIT = 144;
inline constexpr uint8_t TCP_LAST_ACK = 160;
inline constexpr uint8_t TCP_ESTABLISHED = 176;

// Header flags.
inline constexpr uint8_t TCP_FIN = 0x01;
inline constexpr uint8_t TCP_SYN = 0x02;
inline constexpr uint8_t TCP_RST = 0x04;
inline constexpr uint8_t TCP_PSH = 0x08;
inline constexpr uint8_t TCP_ACK = 0x10;

// Callback events: (socket, event, pointer, value).
inline constexpr uint8_t TCP_EVENT_ABORTED = 1;          // remote address, port; now TCP_CLOSED
inline constexpr uint8_t TCP_EVENT_CONNECTED = 2;        // remote address, port
inline constexpr uint8_t TCP_EVENT_ACKED = 3;            // remote address, port: all data acknowledged
inline constexpr uint8_t TCP_EVENT_DATA = 4;             // data, its length
inline constexpr uint8_t TCP_EVENT_PEER_CLOSING = 5;     // remote address, port
inline constexpr uint8_t TCP_EVENT_CLOSED = 6;           // remote address, port (0: taken over)
// Nothing, bytes to send again from send_next (set back to the oldest segment in flight, whose
// mark is the block's event_mark).
inline constexpr uint8_t TCP_EVENT_RESEND = 7;
// Remote address, port: a handshake has completed and this listening block is to take the
// connection (the SYN was answered from the SYN cache without a block). TCP_CB_REFUSE resets the
// client, TCP_CB_IGNORE forgets it; otherwise TCP_EVENT_CONNECTED follows at once.
inline constexpr uint8_t TCP_EVENT_CONNECT_REQUEST = 8;
inline constexpr uint8_t TCP_EVENT_UNREACHABLE = 9;      // remote address, port
inline constexpr uint8_t TCP_EVENT_IDLE_ACK = 11;        // remote address, port
inline constexpr uint8_t TCP_EVENT_PROBE_WINDOW = 12;    // remote address, port
// A client (its address, its port) has completed a handshake for this established connection's
// port while every block of the port is busy (asked again when the client sends again and once
// a poll period). An application that closes the connection now (tcp_close, answering
// TCP_CB_STATE_CHANGED) gives the block to that client at once; otherwise the handshake waits
// for the next block of the port that frees.
inline constexpr uint8_t TCP_EVENT_PORT_WANTED = 13;
// Remote address, bytes this acknowledgement took (send_unacked has moved past them), while
// data stays in flight; the block's event_mark is the mark of the oldest segment still in
// flight. 0 bytes: a duplicate acknowledgement (exactly send_unacked, no data, no FIN), a sign
// that a segment was lost. When everything is acknowledged, TCP_EVENT_ACKED comes instead.
inline constexpr uint8_t TCP_EVENT_SENT = 14;

// Callback results (bits). 0: nothing special; for TCP_EVENT_PEER_CLOSING it asks the stack
// to close at once; for TCP_EVENT_RESEND from the poll it means nothing was sent (abort).
inline constexpr uint8_t TCP_CB_SENT = 0x01;           // a segment with the acknowledgement went out
inline constexpr uint8_t TCP_CB_REFUSE = 0x02;         // TCP_EVENT_CONNECT_REQUEST: answer with a reset
inline constexpr uint8_t TCP_CB_IGNORE = 0x04;         // TCP_EVENT_CONNECT_REQUEST: forget the client
inline constexpr uint8_t TCP_CB_STATE_CHANGED = 0x08;  // stop processing, leave the state alone
inline constexpr uint8_t TCP_CB_REJECT_DATA = 0x10;    // TCP_EVENT_DATA: not accepted, not acknowledged

// Error results of the socket operations.
inline constexpr int8_t TCP_ERR_NOT_POSSIBLE = -1;
inline constexpr int8_t TCP_ERR_NO_SOCKET = -2;
inline constexpr uint16_t TCP_SEND_BAD_SOCKET = 0xFFFF;

using TcpCallback = uint8_t (*)(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);

// Segments in flight that the stack keeps a record of (no payload: the application regenerates
// its bytes from the mark when TCP asks for them again).
inline constexpr uint8_t TCP_IN_FLIGHT_MAX = 4;

// One data segment sent and not yet wholly acknowledged. Its first byte is the end of the entry
// before it (or the block's in_flight_start for the oldest).
struct TcpInFlight {
    uint32_t end;   // sequence number after its last byte
    uint32_t mark;  // the producer's own position of its first byte, given to tcp_send
};

struct TcpControlBlock {
    uint32_t send_next;     // sequence number after the last byte sent (SYN and FIN count 1)
    uint32_t receive_next;  // next sequence number expected; sent as the acknowledgement
    uint32_t send_unacked;  // oldest unacknowledged sequence number; sequence of the next segment
    TcpCallback callback;   // null only for block 8 and free blocks
    uint16_t remote_port;
    uint16_t local_port;
    uint16_t idle_timeout;  // poll periods; TCP_NO_IDLE_TIMEOUT = never
    uint16_t idle_counter;  // periods left before an idle close; reloaded from idle_timeout
    uint16_t state_timer;   // periods until the next retransmission or state timeout
    uint16_t receive_window;         // advertised in every segment sent
    uint8_t probe_timer;             // periods until the next window probe request; 0 = none
    uint8_t probe_step;              // index into the probe intervals, 0..5
    uint16_t peer_window;            // window of the last segment received
    uint16_t peer_mss;               // from the peer's SYN; TCP_DEFAULT_MSS without the option
    uint8_t state;
    uint8_t send_flags;              // placed in every segment sent
    uint8_t remote_address[4];       // network order
    uint8_t tos;
    uint8_t retries;                 // retransmissions left
    uint8_t close_pending;           // bit 0: close asked while data was outstanding
    uint8_t socket_number;           // passed to the callback; set when a connection opens
    uint32_t send_highest;           // the highest send_next sent in this connection: a
                                     // retransmission sets send_next back, not this
    uint8_t passive;                 // 1 from tcp_listen on (a server's socket), 0 from
                                     // tcp_connect on: a port with a passive block in
                                     // TCP_LISTEN or beyond is served (its SYNs go to the SYN
                                     // cache, not answered by a reset)
    // The data in flight, oldest first: in_flight[0 .. in_flight_count) cover
    // [in_flight_start, send_next) without gaps, in_flight[in_flight_count - 1].end == send_next
    // after every data segment sent, and in_flight_start <= send_unacked (an entry stays until
    // it is wholly acknowledged). Empty when nothing is in flight, and right after a
    // retransmission set send_next back to in_flight_start.
    uint32_t in_flight_start;
    TcpInFlight in_flight[TCP_IN_FLIGHT_MAX];
    uint8_t in_flight_count;
    uint32_t event_mark;  // the mark of the oldest segment in flight, set before TCP_EVENT_SENT
                          // and TCP_EVENT_RESEND (0 when none was in flight)
    uint32_t ack_limit_tick;         // tick_count when the current second of limited ACKs began
    uint8_t limited_acks;            // ACKs for unacceptable segments sent in that second
    uint8_t closed_window_periods;   // polls spent probing a window that has stayed 0 since;
                                     // 0 again whenever the peer's window is open at a poll
};

// Socket 0..7, TCP_ERR_NOT_POSSIBLE without a callback, TCP_ERR_NO_SOCKET when all are in use.
// The first call allocates the blocks and starts the TCP task's one-second poll.
int8_t tcp_get_socket(uint8_t tos, uint16_t idle_timeout, TcpCallback callback);
// Clears the block to TCP_FREE in any state without sending anything; the socket, or 0 for a
// number beyond 8.
int8_t tcp_release_socket(uint8_t socket);
// From TCP_ALLOCATED, TCP_CLOSED, TCP_LISTEN or TCP_TIME_WAIT: listen on the port with the
// window (0: TCP_DEFAULT_WINDOW). The socket; 0 for a number beyond 8; TCP_ERR_NOT_POSSIBLE in
// any other state.
int8_t tcp_listen(uint8_t socket, uint16_t local_port, uint16_t receive_window);
// Active open (local port 0: tcp_get_free_port). A socket in TCP_TIME_WAIT or TCP_FIN_WAIT_2 is
// taken over (its callback gets TCP_EVENT_CLOSED first). The socket or TCP_ERR_NOT_POSSIBLE.
int8_t tcp_connect(uint8_t socket, const uint8_t remote_address[4], uint16_t remote_port, uint16_t local_port,
                   uint16_t receive_window);
// Sends buffer[20 .. 20 + length) at send_next with the socket's send_flags OR extra_flags; advances send_next
// by length and records the segment in flight with the application's mark (where its bytes
// start in the application's own terms; the stack hands it back when the segment must be sent
// again). Does not check the state. The result of ip_send (IP_SEND_WAIT_FOR_ARP when ARP is
// still resolving: the TCP task asks for the data again), or TCP_SEND_BAD_SOCKET.
uint16_t tcp_send(uint8_t socket, uint8_t* buffer, uint16_t length, uint8_t extra_flags, uint32_t mark = 0);
// How many bytes may be sent now: the peer's window less what is in flight, and no more than
// the peer's maximum segment size; 0 for a socket without a block. The application cuts its
// next segment to this (it may also send less).
uint16_t tcp_send_room(uint8_t socket);
// Sets send_next back to the oldest segment in flight, as a retransmission does, without an
// event: for an application that sees a segment lost (a duplicate acknowledgement) and sends
// again from the block's event_mark at once. The bytes to send again.
uint16_t tcp_resend_from_oldest(uint8_t socket);
// A window probe that carries no new data: an ACK with the sequence number of the last byte
// sent, which the peer has already; it answers with its window, and nothing becomes
// outstanding. For an application whose next byte cannot be sent on its own (it would change
// what the peer receives). The result of ip_send, or TCP_SEND_BAD_SOCKET.
uint16_t tcp_send_window_probe(uint8_t socket);
// Starts the close: at once from TCP_LISTEN and TCP_SYN_SENT; FIN|ACK from TCP_ESTABLISHED and TCP_CLOSE_WAIT (with data outstanding: in reaction to the acknowledgement
// of its last byte, after anything the callback sends on it); nothing from states that are
// already closing. The socket, or TCP_ERR_NOT_POSSIBLE in any other state.
int8_t tcp_close(uint8_t socket);
// Reloads the idle counter from the idle limit.
void tcp_reset_idle_timer(uint8_t socket);
// Sets the idle limit (poll periods, TCP_NO_IDLE_TIMEOUT: never); the counter runs on as it is.
void tcp_set_idle_timeout(uint8_t socket, uint16_t periods);
// Sets the advertised window; the second also announces it at once with an ACK.
void tcp_set_window(uint8_t socket, uint16_t window);
void tcp_send_window_update(uint8_t socket, uint16_t window);
// A local port in 49152..65535 that no open socket uses, from a random place in the range (RFC
// 6056), never the same twice in a row; 0 when none is free.
uint16_t tcp_get_free_port();

// The block of the connection whose callback runs: set by reception for every segment before
// any callback, and before every callback of the poll, of ARP outcomes and of tcp_connect; left
// pointing to that block afterwards; null before the first. Read-only: the stack alone changes
// its blocks (applications through the calls above).
const TcpControlBlock* tcp_current_block();
// The block of a socket (0..8), read-only; null for another number or before the first
// tcp_get_socket.
const TcpControlBlock* tcp_block(uint8_t socket);

// tcp_receive: see tcpip/transport.h (tcp_input.cpp).
