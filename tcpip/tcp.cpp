// TCP sockets: the control blocks and the operations applications call.
#include "tcpip/tcp.h"

#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "tcpip/tcp_internal.h"
#include "chip/device_context.h"

namespace {

struct TcpSockets {
    TcpControlBlock* blocks;   // TCP_BLOCK_COUNT blocks from the heap, null until the first get
    TcpControlBlock* current;  // block of the segment being (or last) processed
};
const DeviceRecord<TcpSockets> sockets_record;
#define sockets (*sockets_record)

// Block 0..8, or null.
TcpControlBlock* block_of(uint8_t socket) {
    return sockets.blocks != nullptr && socket < TCP_BLOCK_COUNT ? &sockets.blocks[socket] : nullptr;
}

uint16_t window_or_default(uint16_t window) { return window != 0 ? window : TCP_DEFAULT_WINDOW; }

}  // namespace

const TcpControlBlock* tcp_block(uint8_t socket) { return block_of(socket); }
TcpControlBlock* tcp_block_of(uint8_t socket) { return block_of(socket); }
const TcpControlBlock* tcp_current_block() { return sockets.current; }
void tcp_set_current_block(TcpControlBlock* block) { sockets.current = block; }

uint8_t tcp_notify(TcpControlBlock& block, uint8_t event, uint8_t* pointer, uint16_t value) {
    if (block.callback == nullptr) return 0;
    // Every callback finds its own block here, also those raised by the poll and by ARP
    // outcomes: an application that reads the record through it from a TCP_EVENT_RESEND must
    // not see another connection's.
    sockets.current = &block;
    return block.callback(block.socket_number, event, pointer, value);
}

uint8_t tcp_notify_peer(TcpControlBlock& block, uint8_t event) {
    return tcp_notify(block, event, block.remote_address, block.remote_port);
}

int8_t tcp_get_socket(uint8_t tos, uint16_t idle_timeout, TcpCallback callback) {
    if (sockets.blocks == nullptr) {
        sockets.blocks = heap_alloc_record<TcpControlBlock>(TCP_BLOCK_COUNT);
        sockets.blocks[TCP_RESET_BLOCK].socket_number = TCP_RESET_BLOCK;
        task_timer_start(TCP_TASK_LETTER, TCP_POLL_PERIOD, TCP_POLL_EVENT);
    }
    if (callback == nullptr) return TCP_ERR_NOT_POSSIBLE;
    for (uint8_t s = 0; s < TCP_SOCKET_COUNT; ++s) {
        TcpControlBlock& block = sockets.blocks[s];
        if (block.state != TCP_FREE) continue;
        block = TcpControlBlock{};
        block.state = TCP_ALLOCATED;
        block.tos = tos;
        block.idle_timeout = idle_timeout;
        block.callback = callback;
        return static_cast<int8_t>(s);
    }
    return TCP_ERR_NO_SOCKET;
}

int8_t tcp_release_socket(uint8_t socket) {
    TcpControlBlock* block = block_of(socket);
    if (block == nullptr) return 0;
    *block = TcpControlBlock{};
    // Block 8 keeps its number: it is the reference of its resets' ARP outcomes.
    if (socket == TCP_RESET_BLOCK) block->socket_number = TCP_RESET_BLOCK;
    return static_cast<int8_t>(socket);
}

int8_t tcp_listen(uint8_t socket, uint16_t local_port, uint16_t receive_window) {
    TcpControlBlock* block = block_of(socket);
    if (block == nullptr) return 0;
    // TCP_ALLOCATED, TCP_CLOSED, TCP_LISTEN and TCP_TIME_WAIT (which ends at once).
    if ((block->state & 0x07) == 0) return TCP_ERR_NOT_POSSIBLE;
    block->state = TCP_LISTEN;
    block->passive = 1;
    block->close_pending = 0;
    mem_fill(block->remote_address, 0, 4);
    block->remote_port = 0;
    block->local_port = local_port;
    block->send_unacked = 0;
    block->send_flags = 0;
    block->send_next = 0xFFFFFFFF;
    block->receive_next = 0;
    block->retries = 0;
    block->receive_window = window_or_default(receive_window);
    return static_cast<int8_t>(socket);
}

int8_t tcp_connect(uint8_t socket, const uint8_t remote_address[4], uint16_t remote_port, uint16_t local_port,
                   uint16_t receive_window) {
    TcpControlBlock* block = block_of(socket);
    if (block == nullptr) return TCP_ERR_NOT_POSSIBLE;
    // Usable: TCP_ALLOCATED, TCP_CLOSED, TCP_LISTEN (bits 0x03), or a finished connection still in
    // TCP_TIME_WAIT or TCP_FIN_WAIT_2 (bits 0x44), which is taken over.
    const bool finishing = (block->state & 0x03) == 0;
    if (finishing && (block->state & 0x44) == 0) return TCP_ERR_NOT_POSSIBLE;
    if (local_port == 0) {
        local_port = tcp_get_free_port();
        if (local_port == 0) return TCP_ERR_NOT_POSSIBLE;
    }
    if (finishing) {
        block->state = TCP_CLOSED;
        tcp_notify_peer(*block, TCP_EVENT_CLOSED);
    }
    mem_copy(block->remote_address, remote_address, 4);
    block->remote_port = remote_port;
    block->local_port = local_port;
    block->passive = 0;
    block->close_pending = 0;
    block->receive_window = window_or_default(receive_window);
    block->send_unacked = tcp_new_sequence(*block);
    block->send_next = block->send_unacked + 1;
    block->send_highest = block->send_next;
    tcp_in_flight_clear(*block, block->send_next);
    block->socket_number = socket;
    tcp_send_syn(*block, TCP_SYN);
    tcp_set_state(*block, TCP_SYN_SENT);
    return static_cast<int8_t>(socket);
}

int8_t tcp_close(uint8_t socket) {
    TcpControlBlock* block = block_of(socket);
    if (block == nullptr) return TCP_ERR_NOT_POSSIBLE;
    switch (block->state) {
    case TCP_LISTEN:  // nothing was sent yet: closed at once
    case TCP_SYN_SENT:
        tcp_set_state(*block, TCP_CLOSED);
        break;
    case TCP_TIME_WAIT:  // already closing
    case TCP_FIN_WAIT_1:
    case TCP_FIN_WAIT_2:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break;
    case TCP_ESTABLISHED:  // our FIN follows the last byte sent: TCP_FIN_WAIT_1
    case TCP_CLOSE_WAIT:   // the peer has closed already: TCP_LAST_ACK
        if (block->send_unacked != block->send_next) {
            block->close_pending |= 1;  // the FIN goes with the acknowledgement of the last byte
            break;
        }
        tcp_send_fin(*block);
        break;
    default:
        return TCP_ERR_NOT_POSSIBLE;
    }
    return static_cast<int8_t>(socket);
}

void tcp_reset_idle_timer(uint8_t socket) {
    if (TcpControlBlock* block = block_of(socket)) block->idle_counter = block->idle_timeout;
}

void tcp_set_idle_timeout(uint8_t socket, uint16_t periods) {
    if (TcpControlBlock* block = block_of(socket)) block->idle_timeout = periods;
}

void tcp_set_window(uint8_t socket, uint16_t window) {
    if (TcpControlBlock* block = block_of(socket)) block->receive_window = window;
}

void tcp_send_window_update(uint8_t socket, uint16_t window) {
    TcpControlBlock* block = block_of(socket);
    if (block == nullptr) return;
    block->receive_window = window;
    block->send_flags = TCP_ACK;
    tcp_send_control(*block);
}
