// The DHCP client on the whole firmware: a started network device (DHCP off in its settings, so
// each test starts the client itself), a fake server that builds replies to the last message
// the device sent, and a reader of the DHCP messages the device sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/timers.h"
#include "netconfig/dhcp.h"
#include "tests/tcpip/network_fixture.h"

namespace test {

inline constexpr Ipv4 kServerIp{192, 168, 0, 1};
inline constexpr Mac kServerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x67};
inline constexpr Ipv4 kOfferedIp{192, 168, 0, 50};
inline constexpr Ipv4 kNoAddress{0, 0, 0, 0};
inline constexpr std::array<uint8_t, 4> kMagicCookie{0x63, 0x82, 0x53, 0x63};

inline uint32_t be32(const Bytes& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline Bytes be32_bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
inline Ipv4 ip_at(const Bytes& b, std::size_t at) { return {b[at], b[at + 1], b[at + 2], b[at + 3]}; }
inline Ipv4 ip_of(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

// One DHCP message as the device sent it.
struct SentDhcp {
    Mac destination_mac{};
    Ipv4 source{}, destination{};
    uint16_t source_port = 0, destination_port = 0;
    Bytes payload;                        // the UDP payload
    std::map<uint8_t, Bytes> options;     // by code, from byte 240 to 0xFF
    std::vector<uint8_t> option_order;    // codes in the order sent
    bool ends_with_end_option = false;
    uint8_t type() const { return options.count(53) != 0 && !options.at(53).empty() ? options.at(53)[0] : 0; }
    uint32_t xid() const { return be32(payload, 4); }
    Ipv4 ciaddr() const { return ip_at(payload, 12); }
};

inline std::optional<SentDhcp> parse_dhcp(const Bytes& frame) {
    auto ip = parse_ipv4(frame);
    if (!ip || ip->protocol != kProtocolUdp || ip->payload.size() < 8) return std::nullopt;
    const Bytes& udp = ip->payload;
    SentDhcp m;
    m.source_port = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
    m.destination_port = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
    if (m.destination_port != 67) return std::nullopt;
    m.destination_mac = parse_ethernet(frame)->destination;
    m.source = ip->source;
    m.destination = ip->destination;
    m.payload.assign(udp.begin() + 8, udp.end());
    for (std::size_t at = 240; at < m.payload.size();) {
        const uint8_t code = m.payload[at];
        if (code == 0xFF) {
            m.ends_with_end_option = true;
            break;
        }
        if (code == 0 || at + 1 >= m.payload.size()) {
            ++at;
            continue;
        }
        const std::size_t size = m.payload[at + 1];
        const std::size_t end = std::min(m.payload.size(), at + 2 + size);
        m.options[code] = Bytes(m.payload.begin() + static_cast<long>(at + 2), m.payload.begin() + static_cast<long>(end));
        m.option_order.push_back(code);
        at += 2 + size;
    }
    return m;
}

// A reply of the fake server. Unless raw_options is given, the options are 53 (type), 54
// (server_id, unless without_server_id), then `options`, then 0xFF.
struct Reply {
    uint8_t type = 2;  // DHCPOFFER
    Ipv4 yiaddr = kOfferedIp;
    std::vector<std::pair<uint8_t, Bytes>> options;
    bool without_server_id = false;
    std::optional<Bytes> raw_options;  // the bytes after the cookie, as they stand
    std::optional<uint32_t> xid;       // default: the last message's
    Mac chaddr = kDeviceMac;
    uint8_t op = 2;
    Ipv4 source = kServerIp;  // the IP source: the server's, or a relay agent's
    Ipv4 server_id = kServerIp;  // option 54
    Bytes cookie = Bytes(kMagicCookie.begin(), kMagicCookie.end());
    std::optional<std::size_t> cut_payload;  // the UDP payload is cut to this many bytes
    Bytes trailer;  // bytes after the IP datagram in the frame (not part of the datagram)
};

inline std::vector<std::pair<uint8_t, Bytes>> lease_options(std::optional<uint32_t> lease, std::optional<uint32_t> t1,
                                                            std::optional<uint32_t> t2) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    if (lease) out.push_back({51, be32_bytes(*lease)});
    if (t1) out.push_back({58, be32_bytes(*t1)});
    if (t2) out.push_back({59, be32_bytes(*t2)});
    return out;
}

class DhcpDevice : public NetworkDevice {
  protected:
    // The messages the device has sent since start (or the last clear_sent).
    std::vector<SentDhcp> sent_dhcp() const {
        std::vector<SentDhcp> out;
        for (const Bytes& frame : device.sent())
            if (auto m = parse_dhcp(frame)) out.push_back(*m);
        return out;
    }

    // Ticks until a new DHCP message goes out (at most `limit` ticks); the message and the ticks
    // it took, or nothing.
    std::optional<std::pair<SentDhcp, int>> next_message(int limit) {
        const std::size_t before = sent_dhcp().size();
        for (int t = 1; t <= limit; ++t) {
            device.tick();
            const auto now = sent_dhcp();
            if (now.size() > before) return std::make_pair(now[before], t);
        }
        return std::nullopt;
    }

    SentDhcp last_sent() const {
        const auto all = sent_dhcp();
        EXPECT_FALSE(all.empty()) << "the device has sent a DHCP message";
        return all.empty() ? SentDhcp{} : all.back();
    }

    // Forgets the frames sent so far; replies still answer the last message.
    void clear_sent() {
        last_xid_ = last_xid();
        device.clear_sent();
    }
    uint32_t last_xid() const {
        const auto all = sent_dhcp();
        return all.empty() ? last_xid_ : all.back().xid();
    }

    Bytes reply_frame(const Reply& r) const {
        Bytes p(240, 0);
        p[0] = r.op;
        p[1] = 1;
        p[2] = 6;
        const uint32_t xid = r.xid ? *r.xid : last_xid();
        const Bytes x = be32_bytes(xid);
        std::copy(x.begin(), x.end(), p.begin() + 4);
        std::copy(r.yiaddr.begin(), r.yiaddr.end(), p.begin() + 16);
        std::copy(kServerIp.begin(), kServerIp.end(), p.begin() + 20);
        std::copy(r.chaddr.begin(), r.chaddr.end(), p.begin() + 28);
        std::copy(r.cookie.begin(), r.cookie.end(), p.begin() + 236);
        if (r.raw_options) {
            p.insert(p.end(), r.raw_options->begin(), r.raw_options->end());
        } else {
            p.insert(p.end(), {53, 1, r.type});
            if (!r.without_server_id) {
                p.insert(p.end(), {54, 4});
                p.insert(p.end(), r.server_id.begin(), r.server_id.end());
            }
            for (const auto& [code, value] : r.options) {
                p.push_back(code);
                p.push_back(static_cast<uint8_t>(value.size()));
                p.insert(p.end(), value.begin(), value.end());
            }
            p.push_back(0xFF);
        }
        if (r.cut_payload) p.resize(*r.cut_payload);

        Bytes udp = {0, 67, 0, 68, 0, 0, 0, 0};
        udp.insert(udp.end(), p.begin(), p.end());
        udp[4] = static_cast<uint8_t>(udp.size() >> 8);
        udp[5] = static_cast<uint8_t>(udp.size());
        Bytes pseudo(r.source.begin(), r.source.end());
        pseudo.insert(pseudo.end(), kLimitedBroadcast.begin(), kLimitedBroadcast.end());
        pseudo.insert(pseudo.end(), {0, 17, udp[4], udp[5]});
        pseudo.insert(pseudo.end(), udp.begin(), udp.end());
        uint16_t sum = internet_checksum(pseudo);
        if (sum == 0) sum = 0xFFFF;
        udp[6] = static_cast<uint8_t>(sum >> 8);
        udp[7] = static_cast<uint8_t>(sum);

        Ipv4Fields f;
        f.source = r.source;
        f.destination = kLimitedBroadcast;
        f.protocol = kProtocolUdp;
        Bytes frame = ipv4_frame(kBroadcastMac, kServerMac, f, udp);
        frame.insert(frame.end(), r.trailer.begin(), r.trailer.end());
        return frame;
    }

    void reply(const Reply& r) { receive(reply_frame(r)); }

    // The ARP requests for the address sent since the last clear.
    std::vector<ArpView> probes_of(const Ipv4& ip) const {
        std::vector<ArpView> out;
        for (const ArpView& a : sent_arp())
            if (a.opcode == 1 && a.target_ip == ip) out.push_back(a);
        return out;
    }

    Ipv4 own_ip() const { return ip_of(network_parameters.ip_address); }
    static void set_own_ip(const Ipv4& ip) { std::copy(ip.begin(), ip.end(), network_parameters.ip_address); }

    // The address text the front end was given last.
    std::string shown_address() const {
        for (auto it = device.history().rbegin(); it != device.history().rend(); ++it)
            if (it->has_address) return it->address;
        return {};
    }

    // The DHCP task's timer: the ticks until it fires, or nothing when it is not running.
    static std::optional<uint32_t> dhcp_timer_ticks() {
        for (TaskTimer* t = timer_list(); t != nullptr && t->task != nullptr; ++t)
            if (t->task->name[0] == 'D') {
                if (!t->active) return std::nullopt;
                return t->expiry - tick_count();
            }
        return std::nullopt;
    }

    void start_client(uint8_t flags = DHCP_KEEP_NO_ADDRESS) { ASSERT_EQ(dhcp_start(static_cast<uint8_t>('a' | flags)), 0); }

    // From the start (or from a running discovery) to the ACK of kOfferedIp with these options:
    // DISCOVER, OFFER, REQUEST, ACK. The probe is running afterwards.
    void acknowledge_offer(const std::vector<std::pair<uint8_t, Bytes>>& ack_options, bool start = true) {
        if (start) start_client();
        ASSERT_TRUE(next_message(300)) << "a DISCOVER";
        Reply offer;
        offer.options = {{1, {255, 255, 255, 0}}, {3, {192, 168, 0, 1}}, {6, {192, 168, 0, 2}}};
        reply(offer);
        request_tick_ = tick_count();
        ASSERT_EQ(last_sent().type(), 3) << "the REQUEST answers the offer at once";
        Reply ack;
        ack.type = 5;
        ack.options = ack_options;
        reply(ack);
    }

    // acknowledge_offer, then ticks until the probe has run out unanswered: bound, the lease
    // timer just started.
    void bind(const std::vector<std::pair<uint8_t, Bytes>>& ack_options) {
        acknowledge_offer(ack_options);
        for (int t = 0; t < 60 && dhcp_state() != DHCP_BOUND; ++t) device.tick();
        ASSERT_EQ(dhcp_state(), DHCP_BOUND);
        clear_sent();
    }

    // The server's MAC becomes known to the device (it asks for the device's), so that unicast
    // REQUESTs go out at once.
    void server_known() { receive(arp_request(kServerMac, kServerIp, own_ip())); }

    // The tick count when the REQUEST of acknowledge_offer went out: its lease runs from there.
    uint32_t request_tick_ = 0;

  private:
    uint32_t last_xid_ = 0;
};

}  // namespace test
