// The NetBIOS name responder. See netbios.h.
//
//   ethernet_task -> ip_receive -> udp_receive -> netbios_listener -> udp_send (the answer)
#include "protocols/netbios.h"

#include "kernel/helpers.h"
#include "protocols/text_utils.h"
#include "tcpip/network_parameters.h"
#include "tcpip/udp.h"
#include "chip/device_context.h"

namespace {

constexpr uint8_t SOCKET_TOS = 16;

// Query fields (offsets in the UDP payload).
constexpr uint16_t AT_FLAGS = 2;
constexpr uint16_t AT_QUESTION_COUNT = 4;
constexpr uint16_t AT_ANSWER_COUNT = 6;
constexpr uint16_t AT_NAME_LENGTH = 12;
constexpr uint16_t AT_NAME = 13;
constexpr uint16_t QUERY_SIZE = 50;  // up to the question's type and class
constexpr uint8_t FLAG_RESPONSE = 0x80;
constexpr uint8_t OPCODE_BITS = 0x78;
constexpr uint8_t ENCODED_NAME_LENGTH = 32;
constexpr uint8_t DECODED_NAME_LENGTH = 16;  // 15 characters and the type byte
// Answer fields written over the query's copy.
constexpr uint8_t ANSWER_FLAGS = 0x85;  // response, authoritative, recursion desired
constexpr uint16_t AT_TIME_TO_LIVE = 50;
constexpr uint16_t AT_DATA_LENGTH = 54;
constexpr uint16_t AT_NAME_FLAGS = 56;
constexpr uint16_t AT_ADDRESS = 58;

struct NetbiosResponder {
    int8_t socket = -1;                       // negative until obtained
    char name[NETBIOS_NAME_LENGTH + 1];       // the name answered to; always zero-terminated
};
const DeviceRecord<NetbiosResponder> netbios_record;
#define netbios (*netbios_record)

// The query's name: 32 characters, two per byte, each worth (character - 'A').
void decode_name(const uint8_t* encoded, char decoded[DECODED_NAME_LENGTH + 1]) {
    for (uint8_t i = 0; i < DECODED_NAME_LENGTH; ++i)
        decoded[i] = static_cast<char>((encoded[2 * i] - 'A') * 16 + (encoded[2 * i + 1] - 'A'));
    decoded[DECODED_NAME_LENGTH] = '\0';
}

// The decoded name is the device name in any case, then only spaces, then the type byte 0 no
// later than the 16th byte.
bool is_own_name(const char* decoded) {
    const uint16_t matched = text_starts_with(decoded, netbios.name);
    if (matched == 0) return false;  // another name, or no device name
    uint16_t at = matched;
    while (at < DECODED_NAME_LENGTH && decoded[at] == ' ') ++at;
    return at < DECODED_NAME_LENGTH && decoded[at] == '\0';
}

// Answers go only to a unicast host other than this device: a query that claims a broadcast,
// multicast, loopback, "this network" or the device's own address as its source would make the
// answer a reflection onto the LAN (or to the device itself), so it is forged and gets none.
bool answerable_source(const uint8_t* source) {
    if (source == nullptr) return false;
    const uint8_t first = source[0];
    if (first == 0 || first == 127 || first >= 224) return false;  // 0/8, loopback, multicast, 240/4
    const uint8_t* own = network_parameters.ip_address;
    const uint8_t* mask = network_parameters.subnet_mask;
    if (mem_differs(source, own, 4) == 0) return false;
    const uint32_t host_bits = ~get_be32(mask);
    const bool on_subnet = ((get_be32(source) ^ get_be32(own)) & ~host_bits) == 0;
    if (on_subnet && host_bits > 1 && (get_be32(source) & host_bits) == host_bits) return false;  // directed broadcast
    return true;
}

}  // namespace

int8_t netbios_start(const char* name) {
    if (netbios.socket < 0) {
        const int8_t socket = udp_get_socket(SOCKET_TOS, netbios_listener, UDP_TX_CHECKSUM | UDP_RX_CHECKSUM);
        if (socket < 0) return NETBIOS_ERR_NO_SOCKET;
        netbios.socket = socket;
        udp_bind(static_cast<uint8_t>(socket), NETBIOS_PORT);
    }
    uint8_t length = 0;
    while (name != nullptr && length < NETBIOS_NAME_LENGTH && name[length] != '\0') ++length;
    if (length > 0) mem_copy(netbios.name, name, length);
    netbios.name[length] = '\0';
    return 0;
}

int netbios_listener(uint8_t socket, uint8_t event, const uint8_t* address, uint16_t port, uint8_t* data,
                     uint16_t length) {
    if (event != UDP_EVENT_DATA || netbios.socket < 0 || socket != static_cast<uint8_t>(netbios.socket)) return 0;
    if (!answerable_source(address)) return 0;
    // Every field compared or kept lies inside the received query.
    if (data == nullptr || length < QUERY_SIZE) return 0;
    if ((data[AT_FLAGS] & (FLAG_RESPONSE | OPCODE_BITS)) != 0) return 0;
    if (get_be16(data + AT_QUESTION_COUNT) != 1 || data[AT_NAME_LENGTH] != ENCODED_NAME_LENGTH) return 0;
    char decoded[DECODED_NAME_LENGTH + 1];
    decode_name(data + AT_NAME, decoded);
    if (!is_own_name(decoded)) return 0;

    // The answer: the query's first 50 bytes with the answer fields over them, then the record.
    uint8_t buffer[UDP_HEADER_SIZE + NETBIOS_ANSWER_SIZE];
    uint8_t* answer = buffer + UDP_HEADER_SIZE;
    mem_copy(answer, data, QUERY_SIZE);
    answer[AT_FLAGS] = ANSWER_FLAGS;
    answer[AT_FLAGS + 1] = 0x00;
    answer[AT_QUESTION_COUNT + 1] = 0;
    put_be16(answer + AT_ANSWER_COUNT, 1);
    put_be32(answer + AT_TIME_TO_LIVE, NETBIOS_TIME_TO_LIVE);
    put_be16(answer + AT_DATA_LENGTH, 6);
    put_be16(answer + AT_NAME_FLAGS, 0);
    mem_copy(answer + AT_ADDRESS, network_parameters.ip_address, 4);
    udp_send(socket, address, port, buffer, NETBIOS_ANSWER_SIZE, 0);
    return 1;
}
