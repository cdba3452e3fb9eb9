// DNS client: resolves one host name at a time to an IPv4 address by asking the DNS server of
// network_parameters with a recursive query for an A record.
//
// Where it runs:
//   requester's task (the e-mail's lookup) -> dns_resolve -> udp_send       (query sent)
//   dns_task ('d') -> timer event 1 / ARP outcome -> the query again, or the final error
//   ethernet_task -> udp_receive -> dns_receive -> callback (answer or error, Eth task)
// The client holds one query, to port 53 of the server, from a random local port and with a
// random ID of its own (both kept for its repeats); only an answer from the server asked, to that
// port, with that ID and the question asked is looked at. A query goes out up to six times, 2 s
// apart (the first and five repeats; a name server named in a reply is asked at the next of
// them); an answer ends it with DNS_RESOLVED, running out of repeats with DNS_ERROR_TIMEOUT
// (or DNS_ERROR_ARP when the server, or the gateway to it, never answered ARP). Answers with
// another opcode or truncation are reported as DNS_ERROR_BAD_REPLY, failures of a server
// offering recursion as DNS_ERROR_SERVER; neither ends the query, so the requester may get further results for the same name. After
// DNS_RESOLVED, DNS_ERROR_TIMEOUT and DNS_ERROR_ARP the client is idle and nothing more comes.
//
// Buffers: the name is read during dns_resolve only (the query is kept encoded in the client);
// the requester passes the same text again to repeat a query at once while it is being retried.
// The address handed to the callback is valid only during the call.
#pragma once

#include <cstdint>

#include "kernel/scheduler.h"

inline constexpr uint16_t DNS_PORT = 53;
inline constexpr char DNS_TASK_LETTER = 'd';
inline constexpr uint16_t DNS_RETRY_TICKS = 40;  // 2 s between transmissions
inline constexpr uint8_t DNS_TIMER_EVENT = 1;
inline constexpr uint8_t DNS_REPEATS = 5;            // after the first transmission
inline constexpr uint8_t DNS_REPEATS_AFTER_ARP = 6;  // when the server's first ARP answer restarts the count
inline constexpr uint16_t DNS_QUERY_BUFFER = 273;    // the query's bytes; UDP's 8 header bytes come before
inline constexpr uint16_t DNS_MAX_LABEL = 63;
inline constexpr uint16_t DNS_NAME_LIMIT = 264;      // encoded labels must stay below this

// dns_state values.
inline constexpr uint8_t DNS_UNINITIALISED = 0;  // the dNS task has not run yet
inline constexpr uint8_t DNS_IDLE = 1;
inline constexpr uint8_t DNS_QUERYING = 2;       // first transmission
inline constexpr uint8_t DNS_RETRYING = 3;

// Results passed to the callback.
inline constexpr uint8_t DNS_RESOLVED = 1;         // address: the 4 bytes of the answer
inline constexpr uint8_t DNS_ERROR_ARP = 10;       // the server was unreachable on the link
inline constexpr uint8_t DNS_ERROR_TIMEOUT = 11;   // no usable answer after all transmissions
inline constexpr uint8_t DNS_ERROR_BAD_REPLY = 12;
inline constexpr uint8_t DNS_ERROR_SERVER = 13;

// Results of dns_resolve.
inline constexpr int16_t DNS_STARTED = 0;          // sent, or waiting for ARP
inline constexpr int16_t DNS_ERR_BUSY = -1;        // another name in work, or the task not run yet
inline constexpr int16_t DNS_ERR_LABEL = -2;       // an empty label, or one beyond 63 characters
inline constexpr int16_t DNS_ERR_NAME_LENGTH = -3; // the encoded name would reach 264 bytes
inline constexpr int16_t DNS_ERR_NO_ROOM = -4;     // the query does not fit its 273-byte buffer

// (result, address): the address only with DNS_RESOLVED (null otherwise); copy it in the call.
using DnsCallback = void (*)(uint8_t result, const uint8_t* address);

// Starts a lookup of the dotted name (NUL-terminated). While a query is being retried, the
// same text (the same pointer) sends it again at once; anything else is refused while the
// client is busy. After a refused name (-2, -3, -4: an empty name and a name ending in '.'
// are refused with -2) nothing is sent and the client is idle.
int16_t dns_resolve(const char* name, DnsCallback callback);

uint8_t dns_state();

// Entry of the task dNS: at its first run it obtains the UDP socket; later it repeats the query
// on its timer event and on ARP outcomes.
void dns_task(TaskDescriptor& self);
