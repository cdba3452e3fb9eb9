// The TCP stack's own interface between its three parts: the sockets (tcp.cpp), reception and
// the state machine (tcp_input.cpp), and transmission, the TCP task and its timers
// (tcp_output.cpp). Not for applications; they use tcpip/tcp.h.
//
// Everything here runs in the task that calls it (Eth for reception, TCP for the poll and ARP
// outcomes, an application task for socket calls) and works on the blocks of tcp_block. Sending
// builds the segment and starts its frame within the call; a segment that ARP cannot send yet is
// not kept (the TCP task rebuilds it on ARP_RESOLVED).
#pragma once

#include <cstdint>

#include "tcpip/tcp.h"

inline constexpr uint16_t TCP_POLL_PERIOD = 20;  // ticks (1 s); every block timer counts these
inline constexpr uint8_t TCP_POLL_EVENT = 1;     // the TCP task's timer event
inline constexpr char TCP_TASK_LETTER = 'T';
inline constexpr uint8_t TCP_TIME_TO_LIVE = 128;
inline constexpr uint8_t TCP_RETRIES = 7;
inline constexpr uint16_t TCP_RETRY_PERIODS = 3;
inline constexpr uint16_t TCP_TIME_WAIT_PERIODS = 4;
inline constexpr uint16_t TCP_FIN_WAIT_2_PERIODS = 60;
inline constexpr uint8_t TCP_FIRST_PROBE_PERIODS = 5;
inline constexpr uint8_t TCP_CLOSED_WINDOW_PERIODS = 60;  // of probing a closed window: reset
inline constexpr uint16_t TCP_FIRST_LOCAL_PORT = 49152;

// Calls the block's callback (0 when it has none). tcp_notify_peer passes the remote address and
// the remote port, as most events do.
uint8_t tcp_notify(TcpControlBlock& block, uint8_t event, uint8_t* pointer, uint16_t value);
uint8_t tcp_notify_peer(TcpControlBlock& block, uint8_t event);
// The block of a socket (0..8) for the stack's own changes; null as for tcp_block.
TcpControlBlock* tcp_block_of(uint8_t socket);
// Set by reception before it makes any callback for a segment.
void tcp_set_current_block(TcpControlBlock* block);

// A segment without data carrying send_flags.
uint16_t tcp_send_control(TcpControlBlock& block);
// Our FIN in TCP_ESTABLISHED or TCP_CLOSE_WAIT: send_next += 1, FIN|ACK, then TCP_FIN_WAIT_1, or
// TCP_LAST_ACK when the peer has closed already; a pending close is done with.
void tcp_send_fin(TcpControlBlock& block);
// The FIN of a close that waited for the last acknowledgement, once nothing is outstanding
// (tcp_send_fin); false when none is due. Reception calls it after the callbacks of the segment,
// so the FIN follows anything the application sent in reaction to the acknowledgement (and then
// waits for that data's acknowledgement in turn).
bool tcp_send_pending_fin(TcpControlBlock& block);
// send_flags = flags (TCP_SYN or TCP_SYN | TCP_ACK); sends the maximum-segment-size option as the
// segment's data. send_next does not change.
uint16_t tcp_send_syn(TcpControlBlock& block, uint8_t flags);
// Answers a segment that matches no connection (header: the received TCP header; ip_header: its
// IP header) through block 8; nothing for a segment with RST.
void tcp_send_reset(const uint8_t* header, const uint8_t* ip_header);
// RST to the peer, TCP_CLOSED, TCP_EVENT_ABORTED.
void tcp_abort(TcpControlBlock& block);
// Stores the state with its timers: retries 7, then per state (TIME_WAIT raises
// TCP_EVENT_CLOSED; the closing states retransmit their FIN with the 7 retries of data;
// FIN_WAIT_2 waits 60 periods;
// ESTABLISHED reloads the idle counter).
void tcp_set_state(TcpControlBlock& block, uint8_t state);
// The initial sequence number of the block's connection (its local port, remote address and
// remote port set), as RFC 6528 describes: a keyed hash of the addresses and ports plus a clock.
uint32_t tcp_new_sequence(const TcpControlBlock& block);
// The record of data in flight starts empty at `sequence` (a new connection, all acknowledged).
void tcp_in_flight_clear(TcpControlBlock& block, uint32_t sequence);
// Takes the entries that end at or before `acknowledgement` off the record.
void tcp_in_flight_retire(TcpControlBlock& block, uint32_t acknowledgement);
// One pass over blocks 0..7, made every TCP_POLL_PERIOD by the TCP task.
void tcp_poll();
// The SYN cache (tcp_input.cpp) keeps the handshakes of served ports until they complete.
// Gives the completed handshakes waiting for a busy port the blocks that are ready (listening
// or finishing), oldest first. Reception calls it after each segment, the TCP task after each
// poll and ARP outcome.
void tcp_serve_syn_cache();
// Once a poll period (TCP task): SYN|ACKs again, expired entries dropped, and the completed
// handshakes ask the established connections of their ports for a block again.
void tcp_syn_cache_poll();
// An ARP outcome for the SYN|ACK of entry `index` (ARP reference TCP_BLOCK_COUNT + index).
void tcp_syn_cache_arp_outcome(uint8_t event, uint8_t index);
