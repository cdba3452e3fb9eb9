// Fuzz target: DHCP replies into the DHCP client, through the whole started firmware with DHCP
// on in its settings. For every input the client starts afresh (a discovery, or with input bit
// 0 set the request for the device's previous address) and the harness plays the DHCP server:
// it answers ARP requests for the server (the unicast REQUEST while bound or renewing) and,
// when a record asks, the probe of the offered address as the address's other holder would.
// The input is a first byte (bit 0: ask for the previous address), then records of replies:
// {control, length (2 bytes, big-endian), bytes}. Control:
//   bits 0-1  the reply: 0 the bytes are its options as they stand; 1 an OFFER, 2 an ACK, 3 a
//             NAK (option 53 and the server identifier 54 first, then the bytes);
//   bit 2     the reply carries another transaction ID than the last message's;
//   bit 3     yiaddr is another address than the offered one;
//   bit 4     the reply comes from another server's address;
//   bits 5-6  then: 0 nothing, 1 one tick, 2 ticks until the client sends its next message or
//             changes its state (bounded), 3 the same with the probe answered (address in use);
//   bit 7     the bytes are the whole UDP payload (the fixed part and the cookie included).
// So offers, ACKs and NAKs reach every state: selecting, requesting (and the probe), bound,
// renewing, rebinding, rebooting, declined and restarted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netconfig/dhcp.h"
#include "tcpip/arp.h"
#include "tcpip/network_parameters.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr uint8_t kServerIp[4] = {192, 168, 0, 1};
constexpr uint8_t kOtherServerIp[4] = {192, 168, 0, 2};
constexpr uint8_t kServerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kHolderMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};  // answers the probe
constexpr uint8_t kOfferedIp[4] = {192, 168, 0, 50};
constexpr uint8_t kOtherIp[4] = {192, 168, 0, 51};
constexpr uint8_t kBroadcastIp[4] = {255, 255, 255, 255};
constexpr uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t kDhcpOn = 0x02;  // the application's DHCP flag

constexpr uint8_t kAskPrevious = 0x01;  // first byte
constexpr uint8_t kKindMask = 0x03;
constexpr uint8_t kWrongXid = 0x04;
constexpr uint8_t kOtherYiaddr = 0x08;
constexpr uint8_t kOtherServer = 0x10;
constexpr uint8_t kThenShift = 5;
constexpr uint8_t kWholePayload = 0x80;
constexpr uint8_t kTypeOfKind[4] = {0, 2, 5, 6};  // none, DHCPOFFER, DHCPACK, DHCPNAK
constexpr std::size_t kMaxBytes = 1200;  // of a record: the reply stays within one frame
constexpr int kMaxWait = 1500;    // ticks: 75 s of lease or retransmission time
constexpr int kFirstMessage = 200;  // ticks: the start timer is 80 ticks with jitter

struct Harness {
    NetworkParameters started{};  // the parameters after the device's start
    uint8_t xid[4] = {};          // of the client's last message
    bool probe_seen = false;      // an ARP probe went out during the last call
    uint32_t messages = 0;        // DHCP messages the client has sent
};
Harness harness;

bool valid_state(uint8_t state) {
    switch (state) {
    case DHCP_OFF: case DHCP_INIT_REBOOT: case DHCP_INIT: case DHCP_REBOOTING: case DHCP_SELECTING:
    case DHCP_REQUESTING: case DHCP_BOUND: case DHCP_RENEWING: case DHCP_REBINDING:
        return true;
    default:
        return false;
    }
}

// Reads what the device just sent: notes its DHCP messages and answers its ARP requests. A
// probe (sender address 0.0.0.0) is answered only when `answer_probe`; any other request is
// answered by the server, so a unicast message always finds it.
void serve_link(bool answer_probe) {
    harness.probe_seen = false;
    for (int round = 0;; ++round) {
        fuzz::Bytes reply;
        for (const fuzz::Bytes& frame : fuzz::frames_of_last_call()) {
            if (fuzz::is_arp_request(frame)) {
                static constexpr uint8_t none[4] = {0, 0, 0, 0};
                const bool probe = std::memcmp(frame.data() + 28, none, 4) == 0;
                harness.probe_seen = harness.probe_seen || probe;
                if (reply.empty() && (!probe || answer_probe)) reply = fuzz::arp_reply(frame, probe ? kHolderMac : kServerMac);
                continue;
            }
            if (frame.size() < 14 + 20 + 8 + 8 || fuzz::be16(frame.data() + 12) != 0x0800 || frame[14 + 9] != 17) continue;
            const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
            const uint8_t* udp = frame.data() + 14 + ihl;
            if (14 + ihl + 8 + 8 > frame.size() || fuzz::be16(udp + 2) != 67) continue;
            if (fuzz::be16(udp) != 68) std::abort();  // the client sends from its own port
            std::memcpy(harness.xid, udp + 8 + 4, 4);
            ++harness.messages;
        }
        if (reply.empty() || round == 4) return;
        fuzz::inject(reply.data(), reply.size());
    }
}

void step(int ticks, bool answer_probe) {
    fuzz::tick(ticks);
    serve_link(answer_probe);
    if (!valid_state(dhcp_state())) std::abort();
}

// Ticks until the client sends a message or changes its state, at most `limit` ticks.
void wait_for_client(int limit, bool answer_probe) {
    const uint32_t messages = harness.messages;
    const uint8_t state = dhcp_state();
    for (int t = 0; t < limit && harness.messages == messages && dhcp_state() == state; ++t) step(1, answer_probe);
}

// The reply as a UDP datagram from the server's port 67 to the client's port 68, broadcast.
fuzz::Bytes reply_frame(uint8_t control, const uint8_t* bytes, std::size_t length) {
    static uint8_t payload[240 + 9 + kMaxBytes];  // fixed part, options 53 and 54, the bytes
    std::size_t size = 0;
    if ((control & kWholePayload) != 0) {
        size = length;
        std::memcpy(payload, bytes, size);
    } else {
        std::memset(payload, 0, 240);
        payload[0] = 2;  // reply
        payload[1] = 1;
        payload[2] = 6;
        std::memcpy(payload + 4, harness.xid, 4);
        if ((control & kWrongXid) != 0) payload[7] ^= 0x5A;
        std::memcpy(payload + 16, (control & kOtherYiaddr) != 0 ? kOtherIp : kOfferedIp, 4);
        std::memcpy(payload + 20, kServerIp, 4);
        std::memcpy(payload + 28, network_parameters.mac_address, 6);
        std::memcpy(payload + 236, kCookie, 4);
        size = 240;
        const uint8_t type = kTypeOfKind[control & kKindMask];
        if (type != 0) {
            const uint8_t* server = (control & kOtherServer) != 0 ? kOtherServerIp : kServerIp;
            const uint8_t options[] = {53, 1, type, 54, 4, server[0], server[1], server[2], server[3]};
            std::memcpy(payload + size, options, sizeof(options));
            size += sizeof(options);
        }
        std::memcpy(payload + size, bytes, length);
        size += length;
    }
    fuzz::Bytes udp(8);
    udp[1] = 67;
    udp[3] = 68;
    udp[4] = static_cast<uint8_t>((8 + size) >> 8);
    udp[5] = static_cast<uint8_t>(8 + size);
    udp.insert(udp.end(), payload, payload + size);
    fuzz::Bytes frame = fuzz::peer_ipv4_frame(17, udp);
    std::memset(frame.data(), 0xFF, 6);
    std::memcpy(frame.data() + 6, kServerMac, 6);
    std::memcpy(frame.data() + 14 + 12, (control & kOtherServer) != 0 ? kOtherServerIp : kServerIp, 4);
    std::memcpy(frame.data() + 14 + 16, kBroadcastIp, 4);
    fuzz::fix_checksums(frame.data(), frame.size());
    return frame;
}

// Every input starts on the device as it started: the last input's client is stopped, its
// messages and its probe are over, and the parameters are those of the start.
void start_client(bool ask_previous) {
    dhcp_stop();
    arp_flush();
    fuzz::tick(1);
    network_parameters = harness.started;
    network_address_changed();
    if (dhcp_start(static_cast<uint8_t>('a' | (ask_previous ? 0 : DHCP_KEEP_NO_ADDRESS))) != 0) std::abort();
    harness.messages = 0;
    wait_for_client(kFirstMessage, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device(fuzz::kAppFlags | kDhcpOn);
    fuzz::tick(1);
    harness.started = network_parameters;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    start_client((data[0] & kAskPrevious) != 0);
    std::size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        std::size_t length = fuzz::be16(data + at + 1);
        at += 3;
        if (length > size - at) length = size - at;
        if (length > kMaxBytes) length = kMaxBytes;
        const fuzz::Bytes frame = reply_frame(control, data + at, length);
        at += length;
        fuzz::inject(frame.data(), frame.size());
        serve_link(false);
        if (!valid_state(dhcp_state())) std::abort();
        switch ((control >> kThenShift) & 0x03) {
        case 1: step(1, false); break;
        case 2: wait_for_client(kMaxWait, false); break;
        case 3: wait_for_client(kMaxWait, true); break;
        default: break;
        }
    }
    return 0;
}
