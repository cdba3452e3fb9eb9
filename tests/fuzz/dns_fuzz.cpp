// Fuzz target: DNS replies into the DNS client, through the whole started firmware. For every
// input the device is asked to resolve a name; the harness answers its ARP request for the
// name server as the server would, and the input's records are the replies the server sends:
// {control, length (2 bytes, big-endian), DNS message}. Control bit 0: the reply takes the
// query's identifier; bit 1: one tick after the reply. The client's results go to a callback
// that checks what it is handed. At the end the query is left to run out, so every input
// starts on an idle client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netconfig/dns.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr uint8_t kServerIp[4] = {192, 168, 0, 1};  // the name server of a fresh flash
constexpr uint8_t kServerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kTakeIdentifier = 0x01;
constexpr uint8_t kTickAfter = 0x02;

struct Query {
    bool seen = false;
    uint16_t port = 0;  // the client's source port
    uint8_t id[2] = {};
};
Query query;
char name[] = "mail.example.net";

void check_result(uint8_t result, const uint8_t* address) {
    if (result == DNS_RESOLVED && address == nullptr) std::abort();
    volatile uint8_t sum = 0;
    if (address != nullptr)
        for (int i = 0; i < 4; ++i) sum = static_cast<uint8_t>(sum + address[i]);
}

// Answers ARP requests for the name server and notes the device's query, in what it just sent.
void serve_link() {
    for (int round = 0; round < 4; ++round) {
        bool answered = false;
        for (const fuzz::Bytes& frame : fuzz::frames_of_last_call()) {
            if (fuzz::is_arp_request(frame) && std::memcmp(frame.data() + 38, kServerIp, 4) == 0) {
                const fuzz::Bytes reply = fuzz::arp_reply(frame, kServerMac);
                fuzz::inject(reply.data(), reply.size());
                answered = true;
                break;
            }
            if (frame.size() >= 14 + 20 + 8 + 12 && fuzz::be16(frame.data() + 12) == 0x0800 && frame[14 + 9] == 17) {
                const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
                const uint8_t* udp = frame.data() + 14 + ihl;
                if (14 + ihl + 8 + 2 <= frame.size() && fuzz::be16(udp + 2) == DNS_PORT) {
                    query.seen = true;
                    query.port = fuzz::be16(udp);
                    std::memcpy(query.id, udp + 8, 2);
                }
            }
        }
        if (!answered) return;
    }
}

// A UDP datagram from the name server's port 53 to the client's port.
fuzz::Bytes reply_frame(const uint8_t* message, std::size_t length) {
    fuzz::Bytes udp(8);
    udp[0] = 0;
    udp[1] = 53;
    udp[2] = static_cast<uint8_t>(query.port >> 8);
    udp[3] = static_cast<uint8_t>(query.port);
    udp[4] = static_cast<uint8_t>((8 + length) >> 8);
    udp[5] = static_cast<uint8_t>(8 + length);
    udp.insert(udp.end(), message, message + length);
    fuzz::Bytes frame = fuzz::peer_ipv4_frame(17, udp);
    std::memcpy(frame.data() + 6, kServerMac, 6);
    std::memcpy(frame.data() + 14 + 12, kServerIp, 4);
    fuzz::fix_checksums(frame.data(), frame.size());
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    // The last input's query runs out (six transmissions 2 s apart at most).
    for (int i = 0; i < 20 && dns_state() != DNS_IDLE; ++i) fuzz::tick(40);
    query = Query{};
    if (dns_resolve(name, check_result) != DNS_STARTED) return 0;
    fuzz::tick(0);  // reads back what the query sent
    serve_link();
    if (!query.seen) {
        fuzz::tick(1);
        serve_link();
    }
    static uint8_t message[1500];
    std::size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        std::size_t length = static_cast<std::size_t>((data[at + 1] << 8) | data[at + 2]);
        at += 3;
        if (length > size - at) length = size - at;
        if (length > sizeof(message) - 100) length = sizeof(message) - 100;
        std::memcpy(message, data + at, length);
        at += length;
        if ((control & kTakeIdentifier) != 0 && length >= 2) std::memcpy(message, query.id, 2);
        const fuzz::Bytes frame = reply_frame(message, length);
        fuzz::inject(frame.data(), frame.size());
        if ((control & kTickAfter) != 0) fuzz::tick(1);
    }
    return 0;
}
