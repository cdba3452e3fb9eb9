// ICMP reception, pings and error messages (contract in icmp.h).
#include "tcpip/icmp.h"

#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "tcpip/ethernet_task.h"
#include "tcpip/ip.h"
#include "tcpip/ipv4_header.h"
#include "tcpip/transport.h"
#include "chip/device_context.h"

namespace {

// Byte offsets in an ICMP message.
constexpr uint16_t AT_TYPE = 0;
constexpr uint16_t AT_CODE = 1;
constexpr uint16_t AT_CHECKSUM = 2;
constexpr uint16_t AT_IDENTIFIER = 4;
constexpr uint16_t AT_SEQUENCE = 6;
constexpr uint16_t AT_EMBEDDED_HEADER = 8;  // unreachable: the offending datagram's header
constexpr uint16_t AT_ERROR_DESTINATION = AT_EMBEDDED_HEADER + IP_AT_SOURCE;  // its source address
// Of the embedded UDP header only the two ports are read.
constexpr uint16_t UDP_PORTS_SIZE = 4;

constexpr uint8_t PING_LETTERS = 26;
static_assert(ICMP_HEADER_SIZE + PING_LETTERS == ICMP_PING_SIZE);
constexpr uint8_t RESULT_MESSAGE_SIZE = MESSAGE_HEADER_SIZE + 2;

// The error messages' token bucket: tokens (0..ICMP_ERROR_BURST) grow by one for every
// ICMP_ERROR_TICKS_PER_TOKEN ticks since filled_at; each error sent takes one.
struct ErrorBucketRecord {
    bool started;       // the bucket was filled at the first error
    uint8_t tokens;
    uint32_t filled_at;  // tick count up to which tokens have been added
};
const DeviceRecord<ErrorBucketRecord> error_bucket_record;
#define error_bucket (*error_bucket_record)

// True when an error may go out now (and takes its token).
bool take_error_token() {
    const uint32_t now = tick_count();
    if (!error_bucket.started) {
        error_bucket.started = true;
        error_bucket.tokens = ICMP_ERROR_BURST;
        error_bucket.filled_at = now;
    }
    const uint32_t earned = (now - error_bucket.filled_at) / ICMP_ERROR_TICKS_PER_TOKEN;
    if (earned != 0) {
        const uint32_t tokens = error_bucket.tokens + earned;
        error_bucket.tokens = static_cast<uint8_t>(tokens < ICMP_ERROR_BURST ? tokens : ICMP_ERROR_BURST);
        error_bucket.filled_at += earned * ICMP_ERROR_TICKS_PER_TOKEN;
    }
    if (error_bucket.tokens == 0) return false;
    --error_bucket.tokens;
    return true;
}

void fill_checksum(uint8_t* message, uint16_t length) {
    put_be16(message + AT_CHECKSUM, 0);
    put_be16(message + AT_CHECKSUM, static_cast<uint16_t>(~ip_checksum(0, message, length)));
}

// The embedded datagram is read only as far as the message reaches: its IP header (whose own
// length must be a real header's) and the two ports of the UDP header after it.
void port_unreachable(const uint8_t* message, const uint8_t* ip_header, uint16_t length) {
    if (length < AT_EMBEDDED_HEADER + IP_HEADER_SIZE) return;
    const uint8_t* embedded = message + AT_EMBEDDED_HEADER;
    if (embedded[IP_AT_PROTOCOL] != IP_PROTOCOL_UDP) return;
    const uint16_t embedded_length = static_cast<uint16_t>((embedded[0] & 0x0F) * 4);
    if (embedded_length < IP_HEADER_SIZE || length < AT_EMBEDDED_HEADER + embedded_length + UDP_PORTS_SIZE) return;
    const uint8_t* udp = embedded + embedded_length;
    udp_port_unreachable(get_be16(udp), get_be16(udp + 2), ip_header + IP_AT_DESTINATION);
}

}  // namespace

void icmp_receive(uint8_t* message, const uint8_t* ip_header, uint16_t length) {
    if (length < ICMP_HEADER_SIZE) return;
    if (ip_checksum(0, message, length) != 0xFFFF) return;
    switch (message[AT_TYPE]) {
    case ICMP_ECHO_REQUEST:  // answered in place: identifier, sequence number and data unchanged
        message[AT_TYPE] = ICMP_ECHO_REPLY;
        fill_checksum(message, length);
        ip_send(ip_header + IP_AT_SOURCE, IP_PROTOCOL_ICMP, 0, ICMP_TIME_TO_LIVE, message, length, 0, 0);
        break;
    case ICMP_ECHO_REPLY: {  // to the task whose letter the identifier carries
        const uint8_t result[RESULT_MESSAGE_SIZE] = {0, 0, message[AT_IDENTIFIER], static_cast<uint8_t>(ICMP_SOURCE_LETTER),
                                                     2, PING_RESULT, message[AT_SEQUENCE]};
        drv_write(TASK_MESSAGE_HANDLE, result, RESULT_MESSAGE_SIZE);
        break;
    }
    case ICMP_UNREACHABLE:
        if (message[AT_CODE] == ICMP_PORT_UNREACHABLE) port_unreachable(message, ip_header, length);
        break;
    default:
        break;
    }
}

int16_t icmp_send_ping(const uint8_t destination[4], uint8_t time_to_live, uint8_t owner_task, uint8_t reference) {
    uint8_t message[ICMP_PING_SIZE] = {};
    message[AT_TYPE] = ICMP_ECHO_REQUEST;
    message[AT_IDENTIFIER] = owner_task;
    message[AT_SEQUENCE] = reference;
    for (uint8_t i = 0; i < PING_LETTERS; ++i) message[ICMP_HEADER_SIZE + i] = static_cast<uint8_t>('a' + i);
    fill_checksum(message, ICMP_PING_SIZE);
    return static_cast<int16_t>(
        ip_send(destination, IP_PROTOCOL_ICMP, 0, time_to_live, message, ICMP_PING_SIZE, owner_task, reference));
}

uint16_t icmp_send_error(uint8_t* message, uint16_t length) {
    if (message == nullptr || length < AT_ERROR_DESTINATION + 4) return 0;
    if (!take_error_token()) return 0;
    fill_checksum(message, length);
    return ip_send(message + AT_ERROR_DESTINATION, IP_PROTOCOL_ICMP, 0, ICMP_TIME_TO_LIVE, message, length, 0, 0);
}
