// TCP transmission, the TCP task with its one-second poll, the reactions to ARP outcomes,
// initial sequence numbers and local ports.
//
//   tcp_send / tcp_send_control / tcp_send_syn -> send_segment -> ip_send   (caller's task)
//   tcp_task -> tcp_poll -> retransmission, idle, probe and closing timers  (TCP task)
//            -> arp_outcome -> SYN again, TCP_EVENT_RESEND, reset again     (TCP task)
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/siphash.h"
#include "kernel/timers.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/ip.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/network_parameters.h"
#include "tcpip/task_bodies.h"
#include "tcpip/tcp_header.h"
#include "tcpip/tcp_internal.h"
#include "chip/device_context.h"

namespace {

constexpr uint8_t DATA_OFFSET_PLAIN = 0x50;  // 20-byte header
constexpr uint8_t DATA_OFFSET_SYN = 0x60;    // 24 bytes: the MSS option follows

// Every SYN announces a maximum segment size of 1460, whatever the window.
constexpr uint8_t MSS_OPTION[4] = {0x02, 0x04, 0x05, 0xB4};
constexpr uint16_t MSS_OPTION_SIZE = sizeof(MSS_OPTION);

constexpr uint8_t tcp_probe_intervals[] = {5, 6, 12, 24, 28, 60};
constexpr uint8_t LAST_PROBE_STEP = sizeof(tcp_probe_intervals) - 1;
static_assert(LAST_PROBE_STEP == 5, "probe_step runs 0..5");

constexpr uint32_t SEQUENCE_CLOCK_PER_TICK = 12500;  // RFC 6528's 4 µs clock: 50 ms a tick
constexpr uint16_t SYN_RETRY_PERIODS = 2;

struct TcpOutput {
    SipHashKey sequence_key;   // RFC 6528's secret, drawn from the random generator on first use
    bool keyed;                // sequence_key has been drawn
    uint32_t sequence_count;   // initial sequence numbers given so far (all connections)
    uint16_t last_local_port;  // the last port tcp_get_free_port handed out; 0 before the first
};
const DeviceRecord<TcpOutput> output_record;
#define output (*output_record)

// Sum of the pseudo-header: own address, remote address, 0x00 0x06, TCP length.
uint16_t pseudo_header_sum(const uint8_t remote[4], uint16_t tcp_length) {
    uint8_t tail[4] = {0, IP_PROTOCOL_TCP, 0, 0};
    put_be16(tail + 2, tcp_length);
    uint16_t sum = ip_checksum(0, network_parameters.ip_address, 4);
    sum = ip_checksum(sum, remote, 4);
    return ip_checksum(sum, tail, 4);
}

// A data segment of `length` bytes from send_next goes on the record. A full record takes it
// into its newest entry, whose mark stays: sending that entry again starts from its mark.
void record_in_flight(TcpControlBlock& block, uint16_t length, uint32_t mark) {
    const uint32_t end = block.send_next + length;
    if (block.in_flight_count == 0) block.in_flight_start = block.send_next;
    if (block.in_flight_count == TCP_IN_FLIGHT_MAX) {
        block.in_flight[TCP_IN_FLIGHT_MAX - 1].end = end;
        return;
    }
    block.in_flight[block.in_flight_count++] = TcpInFlight{end, mark};
}

// Writes the header into segment[0..20) in front of data_length bytes of data and sends it.
// A SYN's data is its MSS option, which takes no sequence number here. A FIN carries the last
// sequence number counted in send_next (every FIN is counted before it is sent), so it always
// follows every byte sent, whatever is still in flight.
uint16_t send_segment(TcpControlBlock& block, uint8_t* segment, uint16_t data_length, uint8_t extra_flags,
                      bool window_probe = false, uint32_t mark = 0) {
    const bool syn = (block.send_flags & TCP_SYN) != 0;
    const uint8_t flags = static_cast<uint8_t>(block.send_flags | extra_flags);
    // Once our FIN is out and not yet acknowledged, a segment without data carries the FIN's
    // sequence number, as the FIN itself does when it goes again; once it is acknowledged (the
    // ACK of a FIN|ACK that took both FINs), the number after it.
    const bool fin_out = (block.state == TCP_FIN_WAIT_1 || block.state == TCP_CLOSING || block.state == TCP_LAST_ACK) &&
                         block.send_unacked != block.send_next;
    const bool at_last = window_probe || (data_length == 0 && ((flags & TCP_FIN) != 0 || fin_out));
    // A SYN carries the initial sequence number (send_unacked until it is acknowledged).
    const uint32_t sequence = syn ? block.send_unacked : at_last ? block.send_next - 1 : block.send_next;
    if (!syn && !at_last && data_length != 0) record_in_flight(block, data_length, mark);
    put_be16(segment + TCP_AT_SOURCE_PORT, block.local_port);
    put_be16(segment + TCP_AT_DESTINATION_PORT, block.remote_port);
    put_be32(segment + TCP_AT_SEQUENCE, sequence);
    put_be32(segment + TCP_AT_ACKNOWLEDGEMENT, block.receive_next);
    segment[TCP_AT_DATA_OFFSET] = syn ? DATA_OFFSET_SYN : DATA_OFFSET_PLAIN;
    segment[TCP_AT_FLAGS] = flags;
    put_be16(segment + TCP_AT_WINDOW, block.receive_window);
    put_be16(segment + TCP_AT_CHECKSUM, 0);
    put_be16(segment + TCP_AT_URGENT, 0);
    if (!syn) block.send_next += data_length;
    if (static_cast<int32_t>(block.send_next - block.send_highest) > 0) block.send_highest = block.send_next;

    const auto length = static_cast<uint16_t>(data_length + TCP_HEADER_SIZE);
    const uint16_t sum = ip_checksum(pseudo_header_sum(block.remote_address, length), segment, length);
    put_be16(segment + TCP_AT_CHECKSUM, static_cast<uint16_t>(~sum));
    return ip_send(block.remote_address, IP_PROTOCOL_TCP, block.tos, TCP_TIME_TO_LIVE, segment, length,
                   TCP_TASK_LETTER, block.socket_number);
}

// Counts the state timer down; at 0 a retry is due while retries are left, else the connection
// is aborted.
bool tcp_retry_due(TcpControlBlock& block) {
    if (block.state_timer != 0) {
        --block.state_timer;
        return false;
    }
    if (block.retries != 0) {
        --block.retries;
        block.state_timer = TCP_RETRY_PERIODS;
        return true;
    }
    tcp_abort(block);
    return false;
}

// send_next goes back to the first byte of the oldest segment in flight (which may lie before
// send_unacked when the peer took part of it), whose mark becomes the event mark; the record
// starts again there. The bytes to send again.
uint16_t rewind_to_oldest(TcpControlBlock& block) {
    const auto outstanding = static_cast<uint16_t>(block.send_next - block.in_flight_start);
    block.event_mark = block.in_flight_count != 0 ? block.in_flight[0].mark : 0;
    block.send_next = block.in_flight_start;
    tcp_in_flight_clear(block, block.send_next);
    return outstanding;
}

// Outstanding data goes out again through the application: send_next is set back and the
// callback is told how many bytes to send. Its result.
uint8_t request_resend(TcpControlBlock& block) {
    const uint16_t outstanding = rewind_to_oldest(block);
    return tcp_notify(block, TCP_EVENT_RESEND, nullptr, outstanding);
}

void poll_established(TcpControlBlock& block) {
    // A close waited for the last acknowledgement. Reception sends the FIN with that
    // acknowledgement; this is left for the one a callback of that segment cut short (it
    // answered TCP_CB_STATE_CHANGED without closing, or refused the data that came with it).
    if (tcp_send_pending_fin(block)) return;
    // The peer's window is 0: ask the application for a probe now and then; the idle counter
    // does not run meanwhile. A peer that answers every probe but never opens its window (it
    // never reads) would hold the block for as long as it lives: after a minute of probing the
    // connection is given up, with a reset.
    if (block.peer_window != 0) block.closed_window_periods = 0;
    if (block.probe_timer != 0) {
        if (++block.closed_window_periods >= TCP_CLOSED_WINDOW_PERIODS) {
            tcp_abort(block);
            return;
        }
        if (--block.probe_timer == 0) {
            // The last probe has had no answer (every received acknowledgement stops the probe
            // timer): the retransmission timer below takes over, so a peer that has gone is
            // given up after its retries instead of holding the socket for ever.
            if (block.send_next != block.send_unacked) return;
            // Probes that carry no data (tcp_send_window_probe) leave nothing to retransmit: the
            // connection is given up after TCP_RETRIES of them without an answer (every
            // received segment sets the retries back).
            if (block.retries == 0) {
                tcp_abort(block);
                return;
            }
            block.probe_timer = tcp_probe_intervals[block.probe_step];
            if (block.probe_step < LAST_PROBE_STEP) ++block.probe_step;
            const uint8_t result = tcp_notify_peer(block, TCP_EVENT_PROBE_WINDOW);
            if ((result & TCP_CB_SENT) != 0 && block.send_next == block.send_unacked) --block.retries;
        }
        return;
    }
    // Nothing received for idle_timeout periods: close.
    if (block.idle_counter == 0) {
        tcp_send_fin(block);
        tcp_notify_peer(block, TCP_EVENT_PEER_CLOSING);
        return;
    }
    if (block.idle_counter != TCP_NO_IDLE_TIMEOUT) --block.idle_counter;
    // Unacknowledged data: have it sent again, at most TCP_RETRIES times.
    if (block.send_unacked != block.send_next && block.state_timer == 0) {
        if (block.retries == 0) {
            tcp_abort(block);
            return;
        }
        --block.retries;
        if (request_resend(block) != 0)
            block.state_timer = TCP_RETRY_PERIODS;
        else
            tcp_abort(block);  // nothing was sent again
        return;
    }
    // Wraps while nothing is outstanding; every processed segment sets it to 3 again.
    --block.state_timer;
}

// An ARP outcome for a segment of this block that could not be sent.
void arp_outcome(uint8_t event, uint8_t reference) {
    if (reference >= TCP_BLOCK_COUNT) {  // a SYN|ACK of the SYN cache
        tcp_syn_cache_arp_outcome(event, static_cast<uint8_t>(reference - TCP_BLOCK_COUNT));
        return;
    }
    TcpControlBlock* block = tcp_block_of(reference);
    if (block == nullptr) return;
    if (event == ARP_RESOLUTION_FAILED) {
        // The state's own timers decide what follows.
        if (block->callback != nullptr) tcp_notify_peer(*block, TCP_EVENT_UNREACHABLE);
        return;
    }
    if (event != ARP_RESOLVED) return;
    // The stack's own SYN and FIN segments are rebuilt by the stack: handing them to the
    // application as data to resend would set send_next back over them.
    switch (block->state) {
    case TCP_SYN_SENT:
        tcp_send_syn(*block, TCP_SYN);
        return;
    case TCP_FIN_WAIT_1:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        block->send_flags = TCP_FIN | TCP_ACK;
        tcp_send_control(*block);
        return;
    default:
        break;
    }
    if (block->callback != nullptr)
        request_resend(*block);  // the result does not matter here
    else if (reference == TCP_RESET_BLOCK)
        tcp_send_control(*block);  // the reset again
}


bool port_in_use(uint16_t port) {
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        const TcpControlBlock* block = tcp_block(s);
        if (block != nullptr && block->state > TCP_CLOSED && block->local_port == port) return true;
    }
    return false;
}

}  // namespace

uint16_t tcp_send(uint8_t socket, uint8_t* buffer, uint16_t length, uint8_t extra_flags, uint32_t mark) {
    TcpControlBlock* block = tcp_block_of(socket);
    if (block == nullptr) return TCP_SEND_BAD_SOCKET;
    return send_segment(*block, buffer, length, extra_flags, false, mark);
}

uint16_t tcp_send_room(uint8_t socket) {
    const TcpControlBlock* block = tcp_block_of(socket);
    if (block == nullptr) return 0;
    const uint32_t in_flight = block->send_next - block->in_flight_start;
    const uint16_t room = block->peer_window > in_flight ? static_cast<uint16_t>(block->peer_window - in_flight) : 0;
    return room < block->peer_mss ? room : block->peer_mss;
}

uint16_t tcp_resend_from_oldest(uint8_t socket) {
    TcpControlBlock* block = tcp_block_of(socket);
    return block != nullptr ? rewind_to_oldest(*block) : 0;
}

void tcp_in_flight_clear(TcpControlBlock& block, uint32_t sequence) {
    block.in_flight_start = sequence;
    block.in_flight_count = 0;
}

void tcp_in_flight_retire(TcpControlBlock& block, uint32_t acknowledgement) {
    uint8_t done = 0;
    while (done < block.in_flight_count &&
           static_cast<int32_t>(acknowledgement - block.in_flight[done].end) >= 0)
        ++done;
    if (done == 0) return;
    block.in_flight_start = block.in_flight[done - 1].end;
    for (uint8_t i = done; i < block.in_flight_count; ++i) block.in_flight[i - done] = block.in_flight[i];
    block.in_flight_count = static_cast<uint8_t>(block.in_flight_count - done);
}

uint16_t tcp_send_control(TcpControlBlock& block) {
    uint8_t segment[TCP_HEADER_SIZE];
    return send_segment(block, segment, 0, 0);
}

uint16_t tcp_send_window_probe(uint8_t socket) {
    TcpControlBlock* block = tcp_block_of(socket);
    if (block == nullptr) return TCP_SEND_BAD_SOCKET;
    block->send_flags = TCP_ACK;
    uint8_t segment[TCP_HEADER_SIZE];
    return send_segment(*block, segment, 0, 0, true);
}

void tcp_send_fin(TcpControlBlock& block) {
    block.close_pending &= static_cast<uint8_t>(~1);
    ++block.send_next;
    block.send_flags = TCP_FIN | TCP_ACK;
    tcp_send_control(block);
    tcp_set_state(block, block.state == TCP_CLOSE_WAIT ? TCP_LAST_ACK : TCP_FIN_WAIT_1);
}

bool tcp_send_pending_fin(TcpControlBlock& block) {
    if ((block.close_pending & 1) == 0 || block.send_next != block.send_unacked) return false;
    tcp_send_fin(block);
    return true;
}

uint16_t tcp_send_syn(TcpControlBlock& block, uint8_t flags) {
    block.send_flags = flags;
    uint8_t segment[TCP_HEADER_SIZE + MSS_OPTION_SIZE];
    mem_copy(segment + TCP_HEADER_SIZE, MSS_OPTION, MSS_OPTION_SIZE);
    return send_segment(block, segment, MSS_OPTION_SIZE, 0);
}

void tcp_send_reset(const uint8_t* header, const uint8_t* ip_header) {
    const uint8_t flags = header[TCP_AT_FLAGS];
    if ((flags & TCP_RST) != 0) return;  // never a reset for a reset
    TcpControlBlock* block = tcp_block_of(TCP_RESET_BLOCK);
    if (block == nullptr) return;
    mem_copy(block->remote_address, ip_header + IP_AT_SOURCE, 4);
    block->remote_port = get_be16(header + TCP_AT_SOURCE_PORT);
    block->local_port = get_be16(header + TCP_AT_DESTINATION_PORT);
    block->tos = 0;
    const uint32_t sequence = get_be32(header + TCP_AT_SEQUENCE);
    if ((flags & TCP_ACK) != 0) {
        block->send_unacked = get_be32(header + TCP_AT_ACKNOWLEDGEMENT);
        block->send_next = block->send_unacked;
        block->send_flags = TCP_RST;
        block->receive_next = sequence;
    } else {
        block->send_unacked = 0;
        block->send_next = 0;
        block->send_flags = TCP_RST | TCP_ACK;
        block->receive_next = sequence + 1;
    }
    tcp_send_control(*block);  // block 8's window is 0
}

void tcp_abort(TcpControlBlock& block) {
    block.send_flags = TCP_RST;
    tcp_send_control(block);
    tcp_set_state(block, TCP_CLOSED);
    tcp_notify_peer(block, TCP_EVENT_ABORTED);
}

void tcp_set_state(TcpControlBlock& block, uint8_t state) {
    block.retries = TCP_RETRIES;
    block.state = state;
    switch (state) {
    case TCP_TIME_WAIT:
        tcp_notify_peer(block, TCP_EVENT_CLOSED);
        block.state_timer = TCP_TIME_WAIT_PERIODS;
        break;
    case TCP_FIN_WAIT_1:  // our FIN is retransmitted as data is, with the same retries
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        block.state_timer = TCP_RETRY_PERIODS;
        break;
    case TCP_FIN_WAIT_2:
        block.state_timer = TCP_FIN_WAIT_2_PERIODS;
        block.retries = 0;
        break;
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:  // our side may still be sending: timed as in TCP_ESTABLISHED
        block.idle_counter = block.idle_timeout;
        block.state_timer = TCP_RETRY_PERIODS;
        break;
    default:
        block.state_timer = TCP_RETRY_PERIODS;
        break;
    }
}

uint32_t tcp_new_sequence(const TcpControlBlock& block) {
    // RFC 6528: ISN = M + F(local address, local port, remote address, remote port, key), M a
    // clock of 4 µs. F, a keyed hash, puts every connection's numbers in a place of its own that
    // a peer cannot derive from another connection's; M lets the numbers of one address and
    // port pair grow with time, so that a new connection starts above the last one's. The count
    // keeps two connections opened within one tick apart.
    if (!output.keyed) {
        output.sequence_key.k0 = (static_cast<uint64_t>(random_next32()) << 32) | random_next32();
        output.sequence_key.k1 = (static_cast<uint64_t>(random_next32()) << 32) | random_next32();
        output.keyed = true;
    }
    uint8_t connection[12];
    mem_copy(connection, network_parameters.ip_address, 4);
    put_be16(connection + 4, block.local_port);
    mem_copy(connection + 6, block.remote_address, 4);
    put_be16(connection + 10, block.remote_port);
    const auto hash = static_cast<uint32_t>(siphash24(output.sequence_key, connection, sizeof connection));
    return hash + tick_count() * SEQUENCE_CLOCK_PER_TICK + output.sequence_count++;
}

uint16_t tcp_get_free_port() {
    // RFC 6056's first algorithm: a random start in the range, then upwards to the first port
    // that no open socket uses (and that was not handed out just before).
    constexpr uint32_t range = 65536u - TCP_FIRST_LOCAL_PORT;
    auto port = static_cast<uint16_t>(TCP_FIRST_LOCAL_PORT + random_next32() % range);
    for (uint32_t tried = 0; tried < range; ++tried) {
        if (port != output.last_local_port && !port_in_use(port)) {
            output.last_local_port = port;
            return port;
        }
        port = port == 0xFFFF ? TCP_FIRST_LOCAL_PORT : static_cast<uint16_t>(port + 1);
    }
    return 0;
}

void tcp_poll() {
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        TcpControlBlock* block = tcp_block_of(s);
        if (block == nullptr) return;
        switch (block->state) {
        case TCP_ESTABLISHED:
        case TCP_CLOSE_WAIT:  // the peer has closed; what we still send is timed the same way
            poll_established(*block);
            break;
        case TCP_SYN_SENT:  // our SYN again
            if (tcp_retry_due(*block)) {
                block->state_timer = SYN_RETRY_PERIODS;
                tcp_send_syn(*block, TCP_SYN);
            }
            break;
        case TCP_FIN_WAIT_1:  // our FIN again
        case TCP_CLOSING:
        case TCP_LAST_ACK:
            if (tcp_retry_due(*block)) {
                block->send_flags = TCP_FIN | TCP_ACK;
                tcp_send_control(*block);
            }
            break;
        case TCP_FIN_WAIT_2:  // the peer's FIN is awaited; aborted when the time is up
            tcp_retry_due(*block);
            break;
        case TCP_TIME_WAIT:
            if (block->state_timer != 0)
                --block->state_timer;
            else
                tcp_set_state(*block, TCP_CLOSED);
            break;
        default:
            break;
        }
    }
}

void tcp_task(TaskDescriptor& self) {
    TaskEvent message{};
    while (next_event(self, message)) {
        if (message.source == TIMER_EVENT) {
            tcp_poll();
            tcp_syn_cache_poll();
            tcp_serve_syn_cache();
            task_timer_start(TCP_TASK_LETTER, TCP_POLL_PERIOD, TCP_POLL_EVENT);
            continue;
        }
        uint8_t event = 0, reference = 0;
        if (arp_outcome_of(message, event, reference)) {
            arp_outcome(event, reference);
            tcp_serve_syn_cache();
        }
    }
}
