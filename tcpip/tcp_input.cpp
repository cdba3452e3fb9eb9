// TCP reception and the connection state machine.
//
//   ethernet_task -> ip_receive -> tcp_receive -> find_block -> acceptance -> state machine
//                                              -> tcp_send_reset (no connection)   -> callback
// Acceptance follows RFC 5961: resets, SYNs and acknowledgements that a host off the path could
// forge without knowing the sequence numbers are dropped or answered by a challenge ACK.
// Runs in the Eth task on a segment in the driver's receive buffer. The segment's lengths are
// checked once, in tcp_receive, against the bytes the IP datagram really has; the state machine
// then works on the checked Segment view. Only in-order data is taken, one segment at a time;
// everything out of order is left for the peer to send again.
#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/ip.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/network_parameters.h"
#include "tcpip/tcp_header.h"
#include "tcpip/tcp_internal.h"
#include "chip/device_context.h"

namespace {

// Option kinds.
constexpr uint8_t OPTION_END = 0;
constexpr uint8_t OPTION_NOP = 1;
constexpr uint8_t OPTION_MSS = 2;
constexpr uint8_t OPTION_WINDOW_SCALE = 3;
constexpr uint8_t OPTION_SACK_PERMITTED = 4;
constexpr uint8_t OPTION_TIMESTAMP = 8;

constexpr uint8_t SYN_LOOKUP_MASK = TCP_FIN | TCP_SYN | TCP_RST | TCP_ACK;

// A received segment whose header length and data lie inside the datagram.
struct Segment {
    uint8_t* bytes;           // the TCP header
    const uint8_t* ip_header;
    uint16_t header_length;   // 20..60, at most the segment length
    uint16_t data_length;     // D = segment length - header length
    uint8_t flags;
    uint32_t sequence;
    uint32_t acknowledgement;

    bool has(uint8_t flag) const { return (flags & flag) != 0; }
    uint8_t* data() const { return bytes + header_length; }
    const uint8_t* source_address() const { return ip_header + IP_AT_SOURCE; }
    uint16_t source_port() const { return get_be16(bytes + TCP_AT_SOURCE_PORT); }
    uint16_t destination_port() const { return get_be16(bytes + TCP_AT_DESTINATION_PORT); }
    // A SYN for socket lookup: SYN without FIN, RST and ACK (PSH does not matter).
    bool is_syn() const { return (flags & SYN_LOOKUP_MASK) == TCP_SYN; }
};

// SYNs for a port whose blocks were all busy, answered in the order they came as soon as a
// block of the port can take them (the same blocks a new SYN could take: one listening, one
// finishing, a half-open one that has waited its poll period). A retransmission of a queued
// SYN refreshes its entry and keeps its place; a full port or table gives up its oldest entry.
constexpr uint8_t PENDING_SYN_COUNT = 8;                           // entries, all ports together
constexpr uint8_t PENDING_SYNS_PER_PORT = 4;
constexpr uint32_t PENDING_SYN_TICKS = 3 * TCP_POLL_PERIOD;       // forgotten without a copy since

struct PendingSyn {
    bool used;
    uint8_t address[4];    // the client's, network order
    uint16_t remote_port;
    uint16_t local_port;
    uint32_t sequence;     // the SYN's
    uint16_t mss;          // the peer's, from its options (the only option kept)
    uint16_t window;
    uint32_t arrival;      // order of arrival: the smallest is the oldest
    uint32_t last_tick;    // tick_count of the last copy received
};

// ACKs that answer unacceptable segments (challenge ACKs, and the ACKs of old, repeated and
// out-of-order segments) go out at most this often, per connection and in all: two hosts
// that each take the other's ACK for unacceptable would otherwise answer each other at full
// speed, and a forger gets no amplifier.
constexpr uint8_t LIMITED_ACKS_PER_CONNECTION = 5;  // a second
constexpr uint8_t LIMITED_ACKS_IN_ALL = 25;         // a second

struct TcpInput {
    PendingSyn pending[PENDING_SYN_COUNT];
    uint32_t arrivals;        // pending SYNs queued so far
    uint32_t ack_limit_tick;  // tick_count when the current second of limited ACKs began
    uint8_t limited_acks;     // ACKs for unacceptable segments sent in that second, in all
};
const DeviceRecord<TcpInput> input_record;
#define input (*input_record)

// The checksum sum over the pseudo-header and the whole segment; 0xFFFF when intact.
uint16_t segment_sum(const uint8_t* ip_header, const uint8_t* segment, uint16_t length) {
    uint8_t tail[4] = {0, IP_PROTOCOL_TCP, 0, 0};
    put_be16(tail + 2, length);
    uint16_t sum = ip_checksum(0, ip_header + IP_AT_SOURCE, 4);
    sum = ip_checksum(sum, ip_header + IP_AT_DESTINATION, 4);
    sum = ip_checksum(sum, tail, 4);
    return ip_checksum(sum, segment, length);
}

// The peer's maximum segment size from the options (header bytes 20 .. header_length): the last
// MSS option found, TCP_DEFAULT_MSS without one. The walk ends at an end option, at an unknown
// kind, and at an option whose length is below 2 or runs past the header.
uint16_t parse_mss(const Segment& segment) {
    uint16_t mss = TCP_DEFAULT_MSS;
    const uint8_t* options = segment.bytes;
    uint16_t at = TCP_HEADER_SIZE;
    while (at < segment.header_length) {
        const uint8_t kind = options[at];
        if (kind == OPTION_END) break;
        if (kind == OPTION_NOP) {
            ++at;
            continue;
        }
        if (kind != OPTION_MSS && kind != OPTION_WINDOW_SCALE && kind != OPTION_SACK_PERMITTED &&
            kind != OPTION_TIMESTAMP)
            break;
        if (at + 1 >= segment.header_length) break;  // no room for the length byte
        const uint8_t length = options[at + 1];
        if (length < 2 || at + length > segment.header_length) break;
        if (kind == OPTION_MSS) {
            uint32_t value = 0;
            for (uint16_t i = 2; i < length; ++i) value = (value << 8) | options[at + i];
            mss = static_cast<uint16_t>(value);
        }
        at = static_cast<uint16_t>(at + length);
    }
    return mss;
}

bool same_address(const uint8_t a[4], const uint8_t b[4]) { return mem_differs(a, b, 4) == 0; }

void take_peer(TcpControlBlock& block, const Segment& segment, uint8_t socket) {
    block.remote_port = segment.source_port();
    mem_copy(block.remote_address, segment.source_address(), 4);
    block.socket_number = socket;
}

// The half-open block that gives way first: the one that has waited longest for the ACK of its
// SYN|ACK (fewest retries left, then the least time to its next retry). One whose SYN came less
// than a whole poll period ago is never taken (the poll's timers run from whenever the poll
// happens to come, so they cannot say this), so that a client on a slow path completing its
// handshake does not lose it to the next client's SYN.
bool waited_longer(const TcpControlBlock& block, const TcpControlBlock* than) {
    if (tick_count() - block.syn_tick < TCP_POLL_PERIOD) return false;
    if (than == nullptr) return true;
    return block.retries < than->retries || (block.retries == than->retries && block.state_timer < than->state_timer);
}

// Gives a block of this port to a new SYN: `reason` tells the old connection's callback why
// (TCP_EVENT_CLOSED or TCP_EVENT_ABORTED, with value 0). A server's callback listens again, and
// the SYN is then taken as a new connection.
TcpControlBlock* take_over(TcpControlBlock& block, uint8_t socket, uint8_t reason, const Segment& segment) {
    block.state = TCP_CLOSED;
    tcp_notify(block, reason, block.remote_address, 0);
    take_peer(block, segment, socket);
    return &block;
}

// A block a new SYN may take over: one in TCP_FIN_WAIT_2 (the old peer never sent its FIN),
// and a server's block whose connection has ended but for the last FIN and ACK (all our data
// was acknowledged before our FIN went out).
bool finishing(const TcpControlBlock& block) {
    if (block.state == TCP_FIN_WAIT_2) return true;
    return block.passive != 0 &&
           (block.state == TCP_FIN_WAIT_1 || block.state == TCP_CLOSING || block.state == TCP_LAST_ACK);
}

// A SYN for a port whose blocks are all busy: each established server connection of the port
// is told (TCP_EVENT_PORT_WANTED), and the first that closes gives its block. Null when none
// does.
TcpControlBlock* ask_for_block(const Segment& segment) {
    uint8_t source[4];
    mem_copy(source, segment.source_address(), 4);
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        TcpControlBlock* block = tcp_block_of(s);
        if (block == nullptr || block->local_port != segment.destination_port() || block->passive == 0 ||
            block->state != TCP_ESTABLISHED)
            continue;
        tcp_notify(*block, TCP_EVENT_PORT_WANTED, source, segment.source_port());
        if (finishing(*block)) return take_over(*block, s, TCP_EVENT_CLOSED, segment);
    }
    return nullptr;
}

// The block of the segment among 0..7 (those of its destination port, in table order): a
// listening block for a SYN, else the block of its peer. A SYN that finds neither takes over
// the last finishing block of the port, else the server's half-open connection that has
// waited longest (under a flood of SYNs from sources that never answer, the newest SYN gets a
// chance), else a block that its application gives up. Null when none fits; then *busy tells
// a SYN for a port that a server serves with all its blocks busy.
TcpControlBlock* find_block(const Segment& segment, bool* busy) {
    const uint16_t port = segment.destination_port();
    const uint16_t peer_port = segment.source_port();
    const bool syn = segment.is_syn();
    TcpControlBlock* waiting = nullptr;
    TcpControlBlock* half_open = nullptr;
    uint8_t waiting_socket = 0;
    uint8_t half_open_socket = 0;
    *busy = false;
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        TcpControlBlock* block = tcp_block_of(s);
        if (block == nullptr) return nullptr;
        if (block->local_port != port) continue;
        if (block->state == TCP_LISTEN) {
            if (!syn) continue;
            take_peer(*block, segment, s);
            return block;
        }
        if (block->remote_port == peer_port && same_address(block->remote_address, segment.source_address()))
            return block;
        if (!syn) continue;
        if (block->passive != 0 && block->state > TCP_LISTEN) *busy = true;
        if (finishing(*block)) {
            waiting = block;
            waiting_socket = s;
        }
        if (block->state == TCP_SYN_RECEIVED && block->passive != 0 && waited_longer(*block, half_open)) {
            half_open = block;
            half_open_socket = s;
        }
    }
    if (waiting != nullptr) return take_over(*waiting, waiting_socket, TCP_EVENT_CLOSED, segment);
    // No reset for the old SYN's source: it is most likely forged, and a real peer's ACK that
    // comes late is answered with one.
    if (half_open != nullptr) return take_over(*half_open, half_open_socket, TCP_EVENT_ABORTED, segment);
    if (*busy) return ask_for_block(segment);
    return nullptr;
}

// True when a SYN for the port would find a block now (find_block's choices, without taking
// any and without asking the established connections).
bool block_ready_for_syn(uint16_t port) {
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        const TcpControlBlock* block = tcp_block(s);
        if (block == nullptr) return false;
        if (block->local_port != port) continue;
        if (block->state == TCP_LISTEN || finishing(*block)) return true;
        if (block->state == TCP_SYN_RECEIVED && block->passive != 0 && waited_longer(*block, nullptr)) return true;
    }
    return false;
}

bool has_pending_syn(uint16_t port) {
    for (const PendingSyn& entry : input.pending)
        if (entry.used && entry.local_port == port && tick_count() - entry.last_tick < PENDING_SYN_TICKS) return true;
    return false;
}

// True when a block of the segment's port already belongs to its peer.
bool has_connection(const Segment& segment) {
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        const TcpControlBlock* block = tcp_block(s);
        if (block != nullptr && block->local_port == segment.destination_port() && block->state != TCP_LISTEN &&
            block->remote_port == segment.source_port() && same_address(block->remote_address, segment.source_address()))
            return true;
    }
    return false;
}

// Puts the SYN into the queue of its port (or refreshes its entry).
void queue_syn(const Segment& segment) {
    const uint16_t port = segment.destination_port();
    PendingSyn* slot = nullptr;
    PendingSyn* oldest = nullptr;           // in the whole table
    PendingSyn* oldest_of_port = nullptr;
    uint8_t of_port = 0;
    for (PendingSyn& entry : input.pending) {
        if (!entry.used) {
            if (slot == nullptr) slot = &entry;
            continue;
        }
        if (entry.local_port == port && entry.remote_port == segment.source_port() &&
            same_address(entry.address, segment.source_address())) {
            entry.sequence = segment.sequence;  // the client's copy: same place in the queue
            entry.last_tick = tick_count();
            return;
        }
        if (oldest == nullptr || entry.arrival < oldest->arrival) oldest = &entry;
        if (entry.local_port != port) continue;
        ++of_port;
        if (oldest_of_port == nullptr || entry.arrival < oldest_of_port->arrival) oldest_of_port = &entry;
    }
    if (of_port >= PENDING_SYNS_PER_PORT)
        slot = oldest_of_port;
    else if (slot == nullptr)
        slot = oldest;
    slot->used = true;
    mem_copy(slot->address, segment.source_address(), 4);
    slot->remote_port = segment.source_port();
    slot->local_port = port;
    slot->sequence = segment.sequence;
    slot->mss = parse_mss(segment);
    slot->window = get_be16(segment.bytes + TCP_AT_WINDOW);
    slot->arrival = input.arrivals++;
    slot->last_tick = tick_count();
}

void send_ack(TcpControlBlock& block) {
    block.send_flags = TCP_ACK;
    tcp_send_control(block);
}

// The peer's FIN in TCP_FIN_WAIT_1 or TCP_FIN_WAIT_2, where data is no longer taken: it counts
// only when nothing of the peer's stream is missing before it (its data, if any, starts at or
// before receive_next). A FIN further on follows a lost segment: it is acknowledged with
// receive_next and waits for that retransmission.
bool fin_in_order(const TcpControlBlock& block, const Segment& segment) {
    return segment.has(TCP_FIN) && block.receive_next - segment.sequence <= segment.data_length;
}

// A FIN that counts (fin_in_order), with data, which is not taken: acknowledge up to and with it.
void take_fin(TcpControlBlock& block, const Segment& segment) {
    block.receive_next = segment.sequence + 1 + segment.data_length;
}

// True when one more ACK for an unacceptable segment may go out now (and counts it): each
// counter covers one poll period from its first ACK.
bool limited_ack_allowed(TcpControlBlock& block) {
    const uint32_t now = tick_count();
    if (input.limited_acks == 0 || now - input.ack_limit_tick >= TCP_POLL_PERIOD) {
        input.ack_limit_tick = now;
        input.limited_acks = 0;
    }
    if (block.limited_acks == 0 || now - block.ack_limit_tick >= TCP_POLL_PERIOD) {
        block.ack_limit_tick = now;
        block.limited_acks = 0;
    }
    if (input.limited_acks >= LIMITED_ACKS_IN_ALL || block.limited_acks >= LIMITED_ACKS_PER_CONNECTION) return false;
    ++input.limited_acks;
    ++block.limited_acks;
    return true;
}

// The ACK for a segment that is not taken (old, repeated or out of order): receive_next as it
// stands, within the limit.
void limited_ack(TcpControlBlock& block) {
    if (limited_ack_allowed(block)) send_ack(block);
}

// RFC 5961's challenge ACK: our current sequence and acknowledgement numbers, so that a peer
// that really lost its connection answers with an exact reset, and a forger learns nothing. A
// half-open connection repeats its SYN|ACK instead. Within the limit of limited_ack.
void challenge_ack(TcpControlBlock& block) {
    if (!limited_ack_allowed(block)) return;
    if (block.state == TCP_SYN_RECEIVED)
        tcp_send_syn(block, TCP_SYN | TCP_ACK);
    else
        send_ack(block);
}

// The states in which both sequence numbers are known (RFC 793's synchronized states).
bool synchronized(uint8_t state) {
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT_1:
    case TCP_FIN_WAIT_2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT:
        return true;
    default:
        return false;
    }
}

// RFC 5961 5.2: an acknowledgement of data never sent (beyond the highest sequence number sent,
// which a retransmission leaves where it was), or older than the largest window a peer can have
// (no window scaling is agreed: 65535) behind the oldest unacknowledged byte.
bool acceptable_ack(const TcpControlBlock& block, const Segment& segment) {
    const auto ahead = static_cast<int32_t>(segment.acknowledgement - block.send_highest);
    const auto behind = static_cast<int32_t>(block.send_unacked - segment.acknowledgement);
    return ahead <= 0 && behind <= 0xFFFF;
}

// A reset (RFC 793 for TCP_SYN_SENT, RFC 5961 3.2 elsewhere): in TCP_SYN_SENT it counts only
// when it acknowledges our SYN (a refusal); in the other states only with exactly the next
// sequence number expected. One elsewhere in the window gets a challenge ACK, one outside it
// is dropped: a host off the path must guess the exact number to cut the connection.
void on_reset(TcpControlBlock& block, const Segment& segment) {
    if (block.state == TCP_SYN_SENT) {
        if (!segment.has(TCP_ACK) || segment.acknowledgement != block.send_next) return;
    } else if (segment.sequence != block.receive_next) {
        const uint32_t window = block.receive_window != 0 ? block.receive_window : 1;
        if (segment.sequence - block.receive_next < window) challenge_ack(block);
        return;
    }
    tcp_set_state(block, TCP_CLOSED);
    tcp_notify_peer(block, TCP_EVENT_ABORTED);
}

void on_listen(TcpControlBlock& block, const Segment& segment) {
    const uint8_t result = tcp_notify_peer(block, TCP_EVENT_CONNECT_REQUEST);
    if (result == TCP_CB_REFUSE) {
        tcp_send_reset(segment.bytes, segment.ip_header);
        return;
    }
    if (result == TCP_CB_IGNORE) return;
    block.close_pending = 0;
    block.peer_mss = parse_mss(segment);
    tcp_set_state(block, TCP_SYN_RECEIVED);
    block.syn_tick = tick_count();
    block.receive_next = segment.sequence + 1;
    block.send_unacked = tcp_new_sequence(block);
    tcp_send_syn(block, TCP_SYN | TCP_ACK);
    block.send_next = block.send_unacked + 1;
    block.send_highest = block.send_next;
    tcp_in_flight_clear(block, block.send_next);
}

void on_syn_received(TcpControlBlock& block, const Segment& segment) {
    if (!segment.has(TCP_ACK) || segment.acknowledgement != block.send_next) return;
    if (segment.has(TCP_SYN)) {
        block.receive_next = segment.sequence + 1;
        send_ack(block);
    } else if (segment.sequence != block.receive_next) {
        return;
    }
    // Data on this segment is neither delivered nor acknowledged: the peer sends it again.
    block.send_flags = TCP_ACK;
    block.send_unacked = block.send_next;
    tcp_in_flight_clear(block, block.send_next);
    tcp_set_state(block, TCP_ESTABLISHED);
    tcp_notify_peer(block, TCP_EVENT_CONNECTED);
}

void on_syn_sent(TcpControlBlock& block, const Segment& segment) {
    if (segment.has(TCP_ACK) && segment.acknowledgement != block.send_next) {
        // An acknowledgement of something we never sent: the peer still holds an old
        // connection of these ports (a restart of ours). Its reset (RFC 793: sequence = that
        // acknowledgement) ends the old one there; this connection stays in TCP_SYN_SENT and
        // its SYN goes again on the next poll.
        tcp_send_reset(segment.bytes, segment.ip_header);
        block.state_timer = 0;
        return;
    }
    if (segment.has(TCP_SYN) && segment.has(TCP_ACK)) {
        block.receive_next = segment.sequence + 1;
        block.send_unacked = block.send_next;
        tcp_in_flight_clear(block, block.send_next);
        block.peer_mss = parse_mss(segment);
        tcp_set_state(block, TCP_ESTABLISHED);
        send_ack(block);
        tcp_notify_peer(block, TCP_EVENT_CONNECTED);
    }
    // Anything else (our SYN acknowledged without the peer's, a SYN alone) is ignored.
}

// A callback of an acknowledgement has closed the connection (our FIN is out, TCP_FIN_WAIT_1):
// a FIN on the same segment that counts (at receive_next, no data left untaken before it)
// makes it TCP_CLOSING and is acknowledged. Any other FIN waits for the peer's retransmission.
void fin_after_close(TcpControlBlock& block, const Segment& segment) {
    if (block.state != TCP_FIN_WAIT_1 || !segment.has(TCP_FIN) ||
        segment.sequence + segment.data_length != block.receive_next)
        return;
    ++block.receive_next;
    send_ack(block);
    block.state = TCP_CLOSING;
}

// The acknowledgement part of a segment in TCP_ESTABLISHED and TCP_CLOSE_WAIT (in both our data
// may be outstanding). send_unacked moves to the acknowledgement (never past send_next: what a
// retransmission has not sent again yet counts only once it has been), the segments it covers
// leave the record, and the application hears of it. Its callback results go into *result;
// *partial tells that data stays outstanding. False when processing ends here.
bool take_acknowledgement(TcpControlBlock& block, const Segment& segment, uint8_t* result, bool* partial) {
    if (block.send_unacked != block.send_next) {
        // Data is outstanding: this segment should acknowledge it.
        if (!segment.has(TCP_ACK)) return false;
        block.probe_step = 0;
        block.probe_timer = 0;
        const auto outstanding = static_cast<int32_t>(block.send_next - block.send_unacked);
        auto taken = static_cast<int32_t>(segment.acknowledgement - block.send_unacked);
        if (taken > outstanding) taken = outstanding;
        if (outstanding > 0 && taken == outstanding) {
            block.send_unacked = block.send_next;
            tcp_in_flight_clear(block, block.send_next);
            *result |= tcp_notify_peer(block, TCP_EVENT_ACKED);
            if ((*result & TCP_CB_STATE_CHANGED) != 0) {
                fin_after_close(block, segment);
                return false;
            }
            if (block.peer_window == 0) block.probe_timer = TCP_FIRST_PROBE_PERIODS;
        } else {
            // Part of what is in flight, or nothing of it. Data or a FIN whose acknowledgement
            // takes nothing says nothing about what is in flight (the peer sent before our data
            // arrived): not reported, so that the application does not take it for a sign of
            // loss; nor is an old acknowledgement behind send_unacked.
            if (taken > 0) {
                block.send_unacked += static_cast<uint32_t>(taken);
                tcp_in_flight_retire(block, block.send_unacked);
            }
            if (taken > 0 || (taken == 0 && segment.data_length == 0 && !segment.has(TCP_FIN))) {
                block.event_mark = block.in_flight_count != 0 ? block.in_flight[0].mark : 0;
                *result |= tcp_notify(block, TCP_EVENT_SENT, block.remote_address,
                                      static_cast<uint16_t>(taken > 0 ? taken : 0));
                if ((*result & TCP_CB_STATE_CHANGED) != 0) {
                    fin_after_close(block, segment);
                    return false;
                }
            }
            *partial = true;
        }
    } else if (segment.has(TCP_ACK)) {
        // Nothing outstanding: a bare acknowledgement (or a keep-alive, or the answer to a window
        // probe without data). While the window stays closed, probing goes on.
        if (block.peer_window != 0) {
            block.probe_step = 0;
            block.probe_timer = 0;
        }
        tcp_notify_peer(block, TCP_EVENT_IDLE_ACK);
    }
    return true;
}

void on_established(TcpControlBlock& block, const Segment& segment) {
    uint8_t result = 0;
    bool partial = false;
    const bool in_order = segment.sequence == block.receive_next;
    if (!take_acknowledgement(block, segment, &result, &partial)) return;

    if (segment.data_length > 0 && segment.sequence == block.receive_next) {
        // In-order data, taken unless the application refuses it or changed the connection.
        block.send_flags = TCP_ACK;
        block.receive_next += segment.data_length;
        const uint8_t data_result = tcp_notify(block, TCP_EVENT_DATA, segment.data(), segment.data_length);
        result |= data_result;
        if ((data_result & (TCP_CB_STATE_CHANGED | TCP_CB_REJECT_DATA)) != 0) {
            block.receive_next -= segment.data_length;
            return;
        }
    } else if (segment.sequence == block.receive_next ||
               (partial && segment.data_length == 0 && !segment.has(TCP_FIN))) {
        result = TCP_CB_SENT;  // nothing new to acknowledge
    }
    // Otherwise the data or FIN was out of order: the ACK below repeats receive_next.

    // The peer's FIN counts only at receive_next, right after the data just taken (or with
    // none): one further on (an earlier segment was lost) is out of order, and the ACK below
    // repeats receive_next.
    if (segment.has(TCP_FIN) && segment.sequence + segment.data_length == block.receive_next) {
        // The peer closes. Our FIN always follows every byte we have sent: with nothing
        // outstanding and 0 from the application (or a close it asked for before) it goes at
        // once (FIN|ACK); data still in flight is finished first (the FIN follows its last
        // acknowledgement); an application that answers non-zero closes by itself later.
        // Meanwhile TCP_CLOSE_WAIT takes the acknowledgements of what we send.
        ++block.receive_next;
        const bool close_now =
            tcp_notify_peer(block, TCP_EVENT_PEER_CLOSING) == 0 || (block.close_pending & 1) != 0;
        if (close_now && block.send_unacked == block.send_next) {
            tcp_set_state(block, TCP_CLOSE_WAIT);
            tcp_send_fin(block);  // FIN|ACK, TCP_LAST_ACK
            return;
        }
        if (close_now) block.close_pending |= 1;
        block.send_flags = TCP_ACK;
        tcp_set_state(block, TCP_CLOSE_WAIT);
        tcp_send_control(block);
        return;
    }
    // A close that waited for this acknowledgement: the FIN|ACK, after anything the callbacks
    // sent, also acknowledges what came in.
    if (tcp_send_pending_fin(block)) return;
    if ((result & TCP_CB_SENT) == 0) {
        if (in_order)
            send_ack(block);
        else
            limited_ack(block);  // old or out of order: nothing was taken
    }
    tcp_set_state(block, TCP_ESTABLISHED);  // reloads the idle counter, retries and state timer
}

// The peer has closed; our side may still be sending: acknowledgements are taken as in
// TCP_ESTABLISHED, data is not, a repeated FIN is acknowledged again (with receive_next, which
// a FIN no longer moves once the peer's has counted).
void on_close_wait(TcpControlBlock& block, const Segment& segment) {
    uint8_t result = 0;
    bool partial = false;
    if (!take_acknowledgement(block, segment, &result, &partial)) return;
    if (block.state != TCP_CLOSE_WAIT) return;  // the application has closed meanwhile
    // A close that waited for this acknowledgement: FIN|ACK and TCP_LAST_ACK (it acknowledges a
    // repeated FIN as well).
    if (tcp_send_pending_fin(block)) return;
    if (segment.has(TCP_FIN)) limited_ack(block);
    tcp_set_state(block, TCP_CLOSE_WAIT);  // reloads the idle counter, retries and state timer
}

void on_fin_wait_1(TcpControlBlock& block, const Segment& segment) {
    const bool fin = fin_in_order(block, segment);
    const bool acked = segment.has(TCP_ACK) && segment.acknowledgement == block.send_next;
    if (fin && acked) {
        // Both FINs acknowledged at once.
        take_fin(block, segment);
        block.send_unacked = block.send_next;
        send_ack(block);
        tcp_set_state(block, TCP_TIME_WAIT);
    } else if (fin) {
        // Simultaneous close: our FIN is not acknowledged yet.
        take_fin(block, segment);
        send_ack(block);
        tcp_set_state(block, TCP_CLOSING);
    } else {
        if (acked) {
            block.send_unacked = block.send_next;
            tcp_set_state(block, TCP_FIN_WAIT_2);
        }
        if (segment.has(TCP_FIN)) limited_ack(block);  // out of order: receive_next again
    }
}

void process(const Segment& segment, bool from_queue);

}  // namespace

void tcp_receive(uint8_t* segment_bytes, uint8_t* ip_header, uint16_t length) {
    // IP reception vouches for 20 <= IHL x 4 <= total length <= the frame's bytes; the segment
    // must lie inside that datagram before anything of it is read.
    const auto ip_header_length = static_cast<uint16_t>((ip_header[IP_AT_VERSION_LENGTH] & 0x0F) * 4);
    const uint16_t total_length = get_be16(ip_header + IP_AT_TOTAL_LENGTH);
    if (ip_header_length < IP_HEADER_SIZE || total_length < ip_header_length ||
        length > total_length - ip_header_length || segment_bytes != ip_header + ip_header_length)
        return;
    if (length < TCP_HEADER_SIZE) return;
    const uint16_t offset_and_flags = get_be16(segment_bytes + TCP_AT_DATA_OFFSET);
    const auto header_length = static_cast<uint16_t>((offset_and_flags / 1024) & 0x3C);
    if (header_length < TCP_HEADER_SIZE || header_length > length || header_length > TCP_MAX_HEADER_SIZE) return;
    // A damaged segment is dropped, as IP, ICMP and UDP drop theirs; the peer sends it again.
    if (segment_sum(ip_header, segment_bytes, length) != 0xFFFF) return;

    const Segment segment{segment_bytes,
                          ip_header,
                          header_length,
                          static_cast<uint16_t>(length - header_length),
                          static_cast<uint8_t>(offset_and_flags),
                          get_be32(segment_bytes + TCP_AT_SEQUENCE),
                          get_be32(segment_bytes + TCP_AT_ACKNOWLEDGEMENT)};
    process(segment, false);
    // The segment may have freed a block (its callback listens again, a connection ended).
    tcp_serve_pending_syns();
}

void tcp_serve_pending_syns() {
    // Oldest first, each entry at most once: an entry whose port has a block ready is replayed
    // as the SYN it was, through the same path as a new one.
    for (uint8_t round = 0; round < PENDING_SYN_COUNT; ++round) {
        PendingSyn* next = nullptr;
        for (PendingSyn& entry : input.pending) {
            if (!entry.used) continue;
            if (tick_count() - entry.last_tick >= PENDING_SYN_TICKS) {
                entry.used = false;  // its client has given up or sends it again later
                continue;
            }
            if ((next == nullptr || entry.arrival < next->arrival) && block_ready_for_syn(entry.local_port))
                next = &entry;
        }
        if (next == nullptr) return;
        const PendingSyn syn = *next;
        next->used = false;
        // The SYN as it came, its MSS option the only one: an IP header, then 24 bytes of TCP.
        uint8_t datagram[IP_HEADER_SIZE + TCP_HEADER_SIZE + 4] = {};
        uint8_t* ip_header = datagram;
        uint8_t* header = datagram + IP_HEADER_SIZE;
        ip_header[IP_AT_VERSION_LENGTH] = 0x45;
        put_be16(ip_header + IP_AT_TOTAL_LENGTH, sizeof datagram);
        ip_header[IP_AT_PROTOCOL] = IP_PROTOCOL_TCP;
        mem_copy(ip_header + IP_AT_SOURCE, syn.address, 4);
        mem_copy(ip_header + IP_AT_DESTINATION, network_parameters.ip_address, 4);
        put_be16(header + TCP_AT_SOURCE_PORT, syn.remote_port);
        put_be16(header + TCP_AT_DESTINATION_PORT, syn.local_port);
        put_be32(header + TCP_AT_SEQUENCE, syn.sequence);
        header[TCP_AT_DATA_OFFSET] = 0x60;
        header[TCP_AT_FLAGS] = TCP_SYN;
        put_be16(header + TCP_AT_WINDOW, syn.window);
        header[TCP_HEADER_SIZE] = OPTION_MSS;
        header[TCP_HEADER_SIZE + 1] = 4;
        put_be16(header + TCP_HEADER_SIZE + 2, syn.mss);
        process(Segment{header, ip_header, TCP_HEADER_SIZE + 4, 0, TCP_SYN, syn.sequence, 0}, true);
    }
}

namespace {

// The state machine for a segment checked at the edge, or for a pending SYN replayed from the
// queue (from_queue).
void process(const Segment& segment, bool from_queue) {
    const uint8_t* ip_header = segment.ip_header;
    // A new SYN for a port that has SYNs waiting queues behind them.
    if (!from_queue && segment.is_syn() && has_pending_syn(segment.destination_port()) && !has_connection(segment)) {
        queue_syn(segment);
        return;
    }
    bool busy = false;
    TcpControlBlock* found = find_block(segment, &busy);
    if (found == nullptr) {
        // A SYN for a server whose blocks are all busy waits in the port's queue (a full
        // listen backlog drops it: the client sends it again in a second).
        if (busy)
            queue_syn(segment);
        else
            tcp_send_reset(segment.bytes, ip_header);
        return;
    }
    TcpControlBlock& block = *found;
    tcp_set_current_block(&block);
    block.peer_window = get_be16(segment.bytes + TCP_AT_WINDOW);
    if (block.state <= TCP_CLOSED) {  // free, never opened, or closed: no connection
        tcp_send_reset(segment.bytes, ip_header);
        return;
    }
    if (segment.has(TCP_RST)) {
        on_reset(block, segment);
        return;
    }
    if (synchronized(block.state)) {
        // RFC 5961 4.2 and 5.2: a SYN (also the peer's SYN|ACK again, whose ACK from us was
        // lost), or an acknowledgement outside what we sent, is answered by a challenge ACK
        // and goes no further.
        if (segment.has(TCP_SYN) || (segment.has(TCP_ACK) && !acceptable_ack(block, segment))) {
            challenge_ack(block);
            return;
        }
    }

    switch (block.state) {
    case TCP_LISTEN:  // a SYN: a new connection, if the application accepts it
        on_listen(block, segment);
        break;
    case TCP_SYN_RECEIVED:  // the ACK of our SYN|ACK completes a passive open
        on_syn_received(block, segment);
        break;
    case TCP_SYN_SENT:  // the SYN|ACK answering our SYN completes an active open
        on_syn_sent(block, segment);
        break;
    case TCP_ESTABLISHED:  // acknowledgements, data and the peer's FIN
        on_established(block, segment);
        break;
    case TCP_FIN_WAIT_1:  // our FIN is out: its ACK, the peer's FIN, or both
        on_fin_wait_1(block, segment);
        break;
    case TCP_FIN_WAIT_2:  // our FIN is acknowledged: waiting for the peer's
        if (fin_in_order(block, segment)) {
            take_fin(block, segment);
            send_ack(block);
            tcp_set_state(block, TCP_TIME_WAIT);
        } else if (segment.has(TCP_FIN)) {  // out of order: receive_next again
            limited_ack(block);
        }
        break;
    // In the states below the peer's FIN has counted already: a FIN is its repeat (our ACK was
    // lost) and is answered with receive_next as it stands, which no FIN moves any more.
    case TCP_CLOSING:  // both FINs sent: the ACK of ours ends it
        if (segment.has(TCP_ACK)) {
            if (segment.acknowledgement != block.send_next) break;
            block.send_unacked = block.send_next;
            tcp_set_state(block, TCP_TIME_WAIT);
        } else if (segment.has(TCP_FIN)) {  // the peer repeats its FIN
            limited_ack(block);
        }
        break;
    case TCP_LAST_ACK:  // we answered the peer's FIN with ours: its ACK ends the connection
        if (segment.has(TCP_ACK)) {
            if (segment.acknowledgement != block.send_next) break;
            block.send_unacked = block.send_next;
            tcp_set_state(block, TCP_CLOSED);
            tcp_notify_peer(block, TCP_EVENT_CLOSED);
        } else if (segment.has(TCP_FIN) && limited_ack_allowed(block)) {  // the peer repeats its FIN: so do we
            block.send_flags = TCP_FIN | TCP_ACK;
            tcp_send_control(block);
        }
        break;
    case TCP_TIME_WAIT:  // a repeated FIN: our last ACK was lost
        if (segment.has(TCP_FIN)) limited_ack(block);
        break;
    case TCP_CLOSE_WAIT:  // the peer has closed: acknowledgements of what we still send
        on_close_wait(block, segment);
        break;
    default:
        break;
    }
}

}  // namespace
