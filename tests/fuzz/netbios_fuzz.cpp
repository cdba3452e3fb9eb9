// Fuzz target: NetBIOS name-service packets into the NetBIOS responder on UDP port 137, through
// the whole started firmware (its device name is the default one, matched on its first 15
// characters). The input is a sequence of datagrams from a peer: {control, length (2 bytes,
// big-endian), payload}. Control:
//   bit 0  the header of a name query goes over the payload's first 12 bytes (flags 0x0110,
//          one question), as far as the payload reaches;
//   bit 1  the encoded device name (length 32, the name padded with spaces, type byte 0) goes
//          over bytes 12 to 44, as far as the payload reaches;
//   bit 2  the datagram is sent to the broadcast address (as nmblookup -B does);
//   bit 3  the UDP length field claims 16 bytes more than the datagram has;
//   bits 4-5  the peer's source port: 137, 40137, 1 or 65535.
// Every answer the device sends is checked: it goes back to the query's source and port, is 62
// bytes, repeats the query's first 50 bytes with the answer fields over them, and answers only
// a query that held all of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocols/netbios.h"
#include "tcpip/network_parameters.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr uint8_t kQueryHeader = 0x01;
constexpr uint8_t kOwnName = 0x02;
constexpr uint8_t kBroadcast = 0x04;
constexpr uint8_t kLongUdpLength = 0x08;
constexpr uint16_t kSourcePorts[4] = {137, 40137, 1, 65535};
constexpr uint8_t kBroadcastIp[4] = {192, 168, 1, 255};  // of 192.168.0.3/23
const char kDeviceName[] = "Kestrel Number 1";          // the default; 15 characters count

// Answers the device's ARP request for the peer in what it just sent; true when there was one
// (the answer that waited for it is lost, so the peer asks again, as nmblookup does).
bool answer_arp() {
    for (const fuzz::Bytes& frame : fuzz::frames_of_last_call()) {
        if (!fuzz::is_arp_request(frame) || std::memcmp(frame.data() + 38, fuzz::kPeerIp, 4) != 0) continue;
        const fuzz::Bytes reply = fuzz::arp_reply(frame, fuzz::kPeerMac);
        fuzz::inject(reply.data(), reply.size());
        return true;
    }
    return false;
}

void put_encoded_name(uint8_t* at, std::size_t room) {
    uint8_t field[33];
    field[0] = 32;
    for (std::size_t i = 0; i < 16; ++i) {
        uint8_t c = i < 15 ? static_cast<uint8_t>(kDeviceName[i]) : 0;
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
        field[1 + 2 * i] = static_cast<uint8_t>('A' + (c >> 4));
        field[2 + 2 * i] = static_cast<uint8_t>('A' + (c & 0x0F));
    }
    std::memcpy(at, field, room < sizeof(field) ? room : sizeof(field));
}

// The device's answers to the query in what it sent during the last call.
void check_answers(const uint8_t* query, std::size_t length, uint16_t source_port) {
    for (const fuzz::Bytes& frame : fuzz::frames_of_last_call()) {
        if (frame.size() < 14 + 20 + 8 || fuzz::be16(frame.data() + 12) != 0x0800 || frame[14 + 9] != 17) continue;
        const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
        const uint8_t* udp = frame.data() + 14 + ihl;
        if (14 + ihl + 8 > frame.size() || fuzz::be16(udp) != NETBIOS_PORT) continue;
        const uint8_t* answer = udp + 8;
        const std::size_t answer_length = fuzz::be16(udp + 4) - 8u;
        if (fuzz::be16(udp + 2) != source_port || std::memcmp(frame.data() + 14 + 16, fuzz::kPeerIp, 4) != 0) std::abort();
        if (answer_length != NETBIOS_ANSWER_SIZE || 14 + ihl + 8 + answer_length > frame.size()) std::abort();
        if (length < 50) std::abort();  // an answer to a query too short to hold the question
        if (std::memcmp(answer, query, 2) != 0 || answer[2] != 0x85 || std::memcmp(answer + 8, query + 8, 42) != 0)
            std::abort();
        if (std::memcmp(answer + 58, network_parameters.ip_address, 4) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    static uint8_t payload[1400];
    std::size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        std::size_t length = fuzz::be16(data + at + 1);
        at += 3;
        if (length > size - at) length = size - at;
        if (length > sizeof(payload)) length = sizeof(payload);
        std::memcpy(payload, data + at, length);
        at += length;
        if ((control & kQueryHeader) != 0) {
            const uint8_t header[12] = {payload[0], payload[1], 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0};
            std::memcpy(payload, header, length < 12 ? length : 12);
        }
        if ((control & kOwnName) != 0 && length > 12) put_encoded_name(payload + 12, length - 12);

        const uint16_t source_port = kSourcePorts[(control >> 4) & 0x03];
        fuzz::Bytes udp(8);
        udp[0] = static_cast<uint8_t>(source_port >> 8);
        udp[1] = static_cast<uint8_t>(source_port);
        udp[2] = 0;
        udp[3] = 137;
        const std::size_t claimed = 8 + length + ((control & kLongUdpLength) != 0 ? 16 : 0);
        udp[4] = static_cast<uint8_t>(claimed >> 8);
        udp[5] = static_cast<uint8_t>(claimed);
        udp.insert(udp.end(), payload, payload + length);
        fuzz::Bytes frame = fuzz::peer_ipv4_frame(17, udp);
        if ((control & kBroadcast) != 0) {
            std::memset(frame.data(), 0xFF, 6);
            std::memcpy(frame.data() + 14 + 16, kBroadcastIp, 4);
            fuzz::fix_checksums(frame.data(), frame.size());
        }
        fuzz::inject(frame.data(), frame.size());
        if (answer_arp()) fuzz::inject(frame.data(), frame.size());
        check_answers(payload, length, source_port);
    }
    return 0;
}
