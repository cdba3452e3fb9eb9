// The DNS client on the whole firmware: the query's bytes, the names it refuses (and that it is
// idle again afterwards), one name at a time, six transmissions 2 s apart and the final errors,
// and the checks and record walk of replies, including replies that lie about their counts
// and lengths. The server is the default DNS server 192.168.0.1 (the gateway's address).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/timers.h"
#include "netconfig/dns.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

const Ipv4 kServer = kGatewayIp;
const Mac kServerMac = kGatewayMac;
constexpr Ipv4 kAnswer{10, 0, 0, 5};

struct Result {
    uint8_t result;
    Ipv4 address;
    uint32_t tick;
};
std::vector<Result>& results() {
    static std::vector<Result> r;
    return r;
}
void record_result(uint8_t result, const uint8_t* address) {
    Result r{result, {}, tick_count()};
    if (address != nullptr) std::copy(address, address + 4, r.address.begin());
    results().push_back(r);
}

// --- Replies --------------------------------------------------------------------------------

Bytes labels(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        const std::size_t end = dot == std::string::npos ? dotted.size() : dot;
        out.push_back(static_cast<uint8_t>(end - start));
        out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                   dotted.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    return out;  // without the root label
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The ID bytes are the query's: reply() writes them in.
Bytes header(uint16_t answers, uint16_t authority = 0, uint8_t flags1 = 0x81, uint8_t flags2 = 0x80,
             uint16_t questions = 1) {
    Bytes h(12, 0);
    h[2] = flags1;
    h[3] = flags2;
    put16(h, 4, questions);
    put16(h, 6, answers);
    put16(h, 8, authority);
    return h;
}
Bytes question(const std::string& name, uint16_t type = 1) {
    Bytes q = labels(name) + Bytes{0x00};
    q.resize(q.size() + 4);
    put16(q, q.size() - 4, type);
    put16(q, q.size() - 2, 1);
    return q;
}
const Bytes kToQuestion{0xC0, 0x0C};  // a compression pointer to the question's name
Bytes record(const Bytes& owner, uint16_t type, uint16_t record_class, const Bytes& data) {
    Bytes r = owner;
    const std::size_t at = r.size();
    r.resize(at + 10);
    put16(r, at, type);
    put16(r, at + 2, record_class);
    put32(r, at + 4, 300);
    put16(r, at + 8, static_cast<uint16_t>(data.size()));
    return r + data;
}
Bytes a_record(const Ipv4& address, const Bytes& owner = kToQuestion) {
    return record(owner, 1, 1, Bytes(address.begin(), address.end()));
}

class DnsClient : public NetworkDevice {
  protected:
    void SetUp() override {
        NetworkDevice::SetUp();
        results().clear();
        ASSERT_EQ(dns_state(), DNS_IDLE) << "the dNS task has run once";
        announce(kServerMac, kServer);
    }
    // The host tells the device its MAC address (an ARP request for the device).
    void announce(const Mac& mac, const Ipv4& ip) {
        receive(arp_request(mac, ip, kDeviceIp));
        device.clear_sent();
    }
    struct Query {
        Ipv4 destination;
        uint16_t source_port, destination_port;
        bool checksum_ok;
        Bytes data;
        uint32_t tick;
    };
    // The UDP datagrams sent since the last call, with the tick they went out in.
    std::vector<Query> take_queries() {
        std::vector<Query> out;
        for (const Bytes& frame : device.sent()) {
            auto ip = parse_ipv4(frame);
            if (!ip || ip->protocol != kProtocolUdp || ip->payload.size() < 8) continue;
            const Bytes& u = ip->payload;
            Bytes zeroed = u;
            put16(zeroed, 6, 0);
            const bool sum_ok = transport_checksum(ip->source, ip->destination, kProtocolUdp, zeroed) == get16(u, 6);
            out.push_back({ip->destination, get16(u, 0), get16(u, 2), sum_ok, Bytes(u.begin() + 8, u.end()), tick_count()});
            if (get16(u, 2) == 53 && u.size() >= 10) {
                query_port_ = get16(u, 0);
                query_id_ = get16(u, 8);
            }
        }
        device.clear_sent();
        return out;
    }
    // A datagram from the server's port 53 to the port of the last query, with its ID (changed
    // by id_xor); `tail` lies after the UDP length, inside the IP datagram (bytes a walk must
    // never read).
    void reply(Bytes data, const Ipv4& from = kServer, uint16_t from_port = 53, const Bytes& tail = {},
               uint16_t id_xor = 0, std::optional<uint16_t> to_port = std::nullopt) {
        if (data.size() >= 2) put16(data, 0, static_cast<uint16_t>(query_id_ ^ id_xor));
        Bytes u(8, 0);
        put16(u, 0, from_port);
        put16(u, 2, to_port ? *to_port : query_port_);
        put16(u, 4, static_cast<uint16_t>(8 + data.size()));
        u = u + data;
        put16(u, 6, transport_checksum(from, kDeviceIp, kProtocolUdp, u));
        Ipv4Fields f;
        f.source = from;
        f.destination = kDeviceIp;
        f.protocol = kProtocolUdp;
        receive(ipv4_frame(kDeviceMac, kServerMac, f, u + tail));
    }
    // Ticks until the tick count reaches `tick`, collecting the queries sent on the way.
    std::vector<Query> run_until(uint32_t tick) {
        std::vector<Query> out;
        while (tick_count() < tick) {
            device.tick();
            for (Query& q : take_queries()) out.push_back(q);
        }
        return out;
    }
    uint16_t query_port_ = 0, query_id_ = 0;  // of the last query taken
    static std::vector<uint8_t> result_codes() {
        std::vector<uint8_t> out;
        for (const Result& r : results()) out.push_back(r.result);
        return out;
    }
};

const char kName[] = "a.bc";

// The query's bytes after its ID; each lookup has an ID and a local port of its own, which its
// repeats keep.
TEST_F(DnsClient, ResolvingABcSendsTheQueryBytesToTheServersPort53FromARandomPort) {
    std::set<uint16_t> ids, ports;
    for (int lookup = 0; lookup < 16; ++lookup) {
        SCOPED_TRACE("lookup " + std::to_string(lookup));
        ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
        EXPECT_EQ(dns_state(), DNS_QUERYING);
        auto sent = take_queries();
        for (Query& q : run_until(tick_count() + DNS_RETRY_TICKS)) sent.push_back(q);
        ASSERT_EQ(sent.size(), 2u);
        for (const Query& q : sent) {
            EXPECT_EQ(q.destination, kServer);
            EXPECT_GE(q.source_port, 1024);
            EXPECT_EQ(q.source_port, sent[0].source_port) << "the repeat keeps the port";
            EXPECT_EQ(q.destination_port, 53);
            EXPECT_TRUE(q.checksum_ok);
            ASSERT_EQ(q.data.size(), 23u);
            EXPECT_EQ(Bytes(q.data.begin(), q.data.begin() + 2), Bytes(sent[0].data.begin(), sent[0].data.begin() + 2))
                << "the repeat keeps the ID";
            EXPECT_EQ(Bytes(q.data.begin() + 2, q.data.end()),
                      (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x61, 0x02, 0x62, 0x63,
                             0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
        }
        ids.insert(get16(sent[0].data, 0));
        ports.insert(sent[0].source_port);
        reply(header(1) + question(kName) + a_record(kAnswer));
        ASSERT_EQ(result_codes().back(), DNS_RESOLVED);
    }
    EXPECT_EQ(ids.size(), 16u) << "a new ID for every lookup";
    EXPECT_EQ(ports.size(), 16u) << "a new port for every lookup";
}

TEST_F(DnsClient, RefusedNamesSendNothingAndLeaveTheClientIdle) {
    const std::string l63(63, 'x'), l62(62, 'y');
    struct Case {
        std::string name;
        int16_t result;
        std::size_t sent_length;  // UDP data bytes of the query, when one is sent
    };
    const Case cases[] = {
        {"", DNS_ERR_LABEL, 0},
        {"mail.", DNS_ERR_LABEL, 0},
        {"mail..example", DNS_ERR_LABEL, 0},
        {".example", DNS_ERR_LABEL, 0},
        {std::string(64, 'x') + ".com", DNS_ERR_LABEL, 0},
        {l63 + ".com", DNS_STARTED, 63 + 1 + 4 + 18},
        // The longest name whose query fits the 273-byte buffer: 255 bytes of labels.
        {l63 + "." + l63 + "." + l63 + "." + l62, DNS_STARTED, 273},
        // One byte more: the question's tail would run past the buffer.
        {l63 + "." + l63 + "." + l63 + "." + l63, DNS_ERR_NO_ROOM, 0},
        {l63 + "." + l63 + "." + l63 + "." + l63 + ".a", DNS_ERR_NO_ROOM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " characters" : "'" + c.name + "'");
        EXPECT_EQ(dns_resolve(c.name.c_str(), record_result), c.result);
        const auto sent = take_queries();
        if (c.result == DNS_STARTED) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].data.size(), c.sent_length);
            EXPECT_EQ(Bytes(sent[0].data.begin() + 12, sent[0].data.end() - 6), labels(c.name));
            // Answer it, so the next case finds the client idle.
            reply(header(1) + question(c.name) + a_record(kAnswer));
            EXPECT_EQ(result_codes().back(), DNS_RESOLVED);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(dns_state(), DNS_IDLE) << "a refused name leaves the client free for the next";
        }
    }
    EXPECT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
}

TEST_F(DnsClient, OneNameAtATimeAndTheSameNameAgainWhileRetrying) {
    const char other[] = "other.example";
    const char same_text[] = "a.bc";  // the same letters elsewhere: another request
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    take_queries();
    EXPECT_EQ(dns_resolve(other, record_result), DNS_ERR_BUSY);
    EXPECT_EQ(dns_resolve(kName, record_result), DNS_ERR_BUSY) << "not during the first transmission";
    run_until(tick_count() + DNS_RETRY_TICKS);
    take_queries();
    ASSERT_EQ(dns_state(), DNS_RETRYING);
    EXPECT_EQ(dns_resolve(other, record_result), DNS_ERR_BUSY);
    EXPECT_EQ(dns_resolve(same_text, record_result), DNS_ERR_BUSY);
    EXPECT_TRUE(take_queries().empty());
    EXPECT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    const auto again = take_queries();
    ASSERT_EQ(again.size(), 1u) << "sent again at once";
    EXPECT_EQ(again[0].data.size(), 23u);
}

TEST_F(DnsClient, SixTransmissionsTwoSecondsApartThenOneTimeout) {
    const uint32_t start = tick_count();
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    auto sent = take_queries();
    for (Query& q : run_until(start + 20 * 20)) sent.push_back(q);
    std::vector<uint32_t> at;
    for (const Query& q : sent) at.push_back(q.tick - start);
    EXPECT_EQ(at, (std::vector<uint32_t>{0, 40, 80, 120, 160, 200}));
    ASSERT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_TIMEOUT}));
    EXPECT_EQ(results()[0].tick - start, 240u) << "12 s after the first transmission";
    EXPECT_EQ(dns_state(), DNS_IDLE);
}

TEST_F(DnsClient, AServerThatNeverAnswersArpEndsInOneArpError) {
    const Ipv4 silent{192, 168, 0, 77};
    network_parameters.dns_server[3] = silent[3];
    const uint32_t start = tick_count();
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    std::size_t arp_requests = 0;
    while (tick_count() < start + 30 * 20) {
        device.tick();
        for (const ArpView& a : sent_arp()) arp_requests += a.opcode == 1 && a.target_ip == silent;
        EXPECT_TRUE(take_queries().empty()) << "nothing can be sent to an unresolved address";
    }
    // Each of the six transmissions waits for ARP, whose failure 2 s later counts as that
    // transmission's end (the timer running out at the same moment is not counted again).
    ASSERT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_ARP})) << "one final result, no timeout after it";
    EXPECT_EQ(results()[0].tick - start, 240u);
    EXPECT_EQ(arp_requests, 6u * 4u) << "four requests for each of the six transmissions";
    EXPECT_EQ(dns_state(), DNS_IDLE);
}

TEST_F(DnsClient, TheServersArpAnswerSendsTheQueryAtOnceAndRestartsTheCount) {
    const Ipv4 late{192, 168, 0, 78};
    const Mac late_mac{0x02, 0, 0, 0, 0, 0x78};
    network_parameters.dns_server[3] = late[3];
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    device.clear_sent();
    device.tick();
    const uint32_t answered = tick_count();
    receive(arp_reply(kDeviceMac, late_mac, late, kDeviceMac, kDeviceIp));
    auto sent = take_queries();
    ASSERT_EQ(sent.size(), 1u) << "the query goes out on the ARP answer";
    EXPECT_EQ(sent[0].destination, late);
    for (Query& q : run_until(answered + 20 * 20)) sent.push_back(q);
    EXPECT_EQ(sent.size(), 6u) << "then five repeats";
    ASSERT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_TIMEOUT}));
}

// --- Replies --------------------------------------------------------------------------------

enum class Outcome { resolved, ignored, bad_reply, server_error };

struct ReplyCase {
    const char* name;
    Bytes data;
    Outcome outcome;
    Ipv4 address = kAnswer;  // for resolved
    Ipv4 from = kServer;
    uint16_t from_port = 53;
    Bytes tail = {};
    uint16_t id_xor = 0;
    std::optional<uint16_t> to_port = std::nullopt;
};

std::vector<ReplyCase> reply_cases() {
    const Bytes q = question(kName);
    const Bytes cname = record(kToQuestion, 5, 1, labels("mail.example") + Bytes{0x00});
    // A name with bytes that look like a pointer or an end inside its label.
    const Bytes odd_owner = Bytes{0x04, 0xC3, 0xA9, 0x00, 'x', 0x00};
    const Bytes a = a_record(kAnswer);
    Bytes long_data = a;
    put16(long_data, 10, 200);  // the data length field of the record
    const Bytes full = header(1) + q + a;
    return {
        {"an A record", header(1) + q + a_record(kAnswer), Outcome::resolved},
        {"a CNAME, then the A record", header(2) + q + cname + a_record(kAnswer, labels("mail.example") + Bytes{0}),
         Outcome::resolved},
        {"a record with odd label bytes, then the A record",
         header(2) + q + record(odd_owner, 16, 1, Bytes{3, 'a', 'b', 'c'}) + a_record(kAnswer), Outcome::resolved},
        {"an A record of 6 bytes is skipped", header(2) + q + record(kToQuestion, 1, 1, Bytes(6, 9)) + a_record(kAnswer),
         Outcome::resolved},
        {"rcode 3 without recursion available is examined", header(1, 0, 0x81, 0x03) + q + a_record(kAnswer),
         Outcome::resolved},
        // Answers to another question, to another query or from elsewhere, as an attacker who
        // guesses sends them, are not looked at.
        {"the question in other letter case", header(1) + question("A.BC") + a_record(kAnswer), Outcome::ignored},
        {"a question for a longer name", header(1) + question("a.bcd") + a_record(kAnswer), Outcome::ignored},
        {"from another address", header(1) + q + a_record(kAnswer), Outcome::ignored, kAnswer, kPeerIp},
        {"from another port", header(1) + q + a_record(kAnswer), Outcome::ignored, kAnswer, kServer, 5353},
        {"another ID", header(1) + q + a_record(kAnswer), Outcome::ignored, kAnswer, kServer, 53, {}, 0x0001},
        {"an ID differing in its first byte", header(1) + q + a_record(kAnswer), Outcome::ignored, kAnswer, kServer, 53,
         {}, 0x8000},
        {"to port 53", header(1) + q + a_record(kAnswer), Outcome::ignored, kAnswer, kServer, 53, {}, 0, 53},
        {"two questions", header(1, 0, 0x81, 0x80, 2) + q + q + a_record(kAnswer), Outcome::ignored},
        {"no question", header(1, 0, 0x81, 0x80, 0) + a_record(kAnswer), Outcome::ignored},
        {"a question for AAAA", header(1) + question(kName, 28) + a_record(kAnswer), Outcome::ignored},
        {"a question cut after the name", header(1) + labels(kName) + Bytes{0x00, 0x00}, Outcome::ignored},
        {"no response bit", header(1, 0, 0x01) + q + a_record(kAnswer), Outcome::ignored},
        {"fewer than 12 bytes", Bytes{0xAA, 0xAA, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}, Outcome::ignored},
        {"no records", header(0) + q, Outcome::ignored},
        {"only a CNAME", header(1) + q + cname, Outcome::ignored},
        {"opcode 1", header(1, 0, 0x89) + q + a_record(kAnswer), Outcome::bad_reply},
        {"truncated", header(1, 0, 0x83) + q + a_record(kAnswer), Outcome::bad_reply},
        {"rcode 3 with recursion available", header(0, 0, 0x81, 0x83) + q, Outcome::server_error},
        {"rcode 2 with recursion available", header(1, 0, 0x81, 0x82) + q + a_record(kAnswer), Outcome::server_error},
        // Replies that lie: counts and lengths beyond the datagram. The bytes after the UDP
        // length hold what would make a good A record; the walk must not reach them.
        {"more answers than there are", header(3) + q, Outcome::ignored, kAnswer, kServer, 53, a_record(kAnswer)},
        {"more authority records than there are", header(0, 2) + q, Outcome::ignored, kAnswer, kServer, 53,
         a_record(kAnswer)},
        {"a data length beyond the end", header(1) + q + long_data, Outcome::ignored},
        {"an address cut short", header(1) + q + Bytes(a.begin(), a.end() - 2), Outcome::ignored, kAnswer, kServer, 53,
         Bytes(a.end() - 2, a.end())},
        {"an owner name running off the end", header(1) + q + Bytes{0x05, 'm', 'a'}, Outcome::ignored, kAnswer, kServer,
         53, Bytes{'i', 'l', '!', 0x00} + Bytes(a.begin() + 2, a.end())},
        {"a pointer cut after its first byte", header(1) + q + Bytes{0xC0}, Outcome::ignored, kAnswer, kServer, 53,
         Bytes(a.begin() + 1, a.end())},
        {"a length byte that is no label length", header(1) + q + Bytes{0x45, 0x00} + a, Outcome::ignored},
        {"a reply that ends inside its header", Bytes(full.begin(), full.begin() + 10), Outcome::ignored, kAnswer,
         kServer, 53, Bytes(full.begin() + 10, full.end())},
        {"a question cut inside its labels", header(1) + Bytes{0x01, 'a', 0x02, 'b'}, Outcome::ignored, kAnswer, kServer,
         53, Bytes{'c', 0x00, 0x00, 0x01, 0x00, 0x01} + a},
    };
}

TEST_F(DnsClient, RepliesAreCheckedInOrderAndWalkedNoFurtherThanTheirBytes) {
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        results().clear();
        ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
        take_queries();
        reply(c.data, c.from, c.from_port, c.tail, c.id_xor, c.to_port);
        switch (c.outcome) {
        case Outcome::resolved:
            ASSERT_EQ(result_codes(), (std::vector<uint8_t>{DNS_RESOLVED}));
            EXPECT_EQ(results()[0].address, c.address);
            EXPECT_EQ(dns_state(), DNS_IDLE);
            EXPECT_TRUE(run_until(tick_count() + 3 * DNS_RETRY_TICKS).empty()) << "nothing more is sent";
            continue;
        case Outcome::ignored:
            EXPECT_TRUE(results().empty());
            break;
        case Outcome::bad_reply:
            EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_BAD_REPLY}));
            break;
        case Outcome::server_error:
            EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_SERVER}));
            break;
        }
        // The query goes on: it is sent again 2 s after the first, and a good reply ends it.
        EXPECT_NE(dns_state(), DNS_IDLE);
        EXPECT_EQ(run_until(tick_count() + DNS_RETRY_TICKS).size(), 1u) << "the query is repeated";
        results().clear();
        reply(header(1) + question(kName) + a_record(kAnswer));
        EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_RESOLVED}));
    }
}

TEST_F(DnsClient, RcodeThreeWithoutRecursionAvailableAndNoAddressEndsInTheTimeout) {
    const uint32_t start = tick_count();
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    reply(header(0, 0, 0x81, 0x03) + question(kName));
    EXPECT_TRUE(results().empty());
    run_until(start + 13 * 20);
    EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_TIMEOUT}));
}

TEST_F(DnsClient, AnAuthorityARecordSendsTheQueryOnToThatNameServer) {
    const Ipv4 name_server{192, 168, 0, 53};
    const Mac name_server_mac{0x02, 0, 0, 0, 0, 0x53};
    announce(name_server_mac, name_server);
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    take_queries();
    const Bytes ns = record(kToQuestion, 2, 1, labels("ns.bc") + Bytes{0});
    reply(header(0, 2) + question(kName) + ns + a_record(name_server, labels("ns.bc") + Bytes{0}));
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(take_queries().empty()) << "not at once";
    const auto sent = run_until(tick_count() + DNS_RETRY_TICKS);
    ASSERT_EQ(sent.size(), 1u) << "asked at the next transmission";
    EXPECT_EQ(sent[0].destination, name_server);
    EXPECT_EQ(sent[0].data.size(), 23u);

    reply(header(1) + question(kName) + a_record({1, 1, 1, 1}));
    EXPECT_TRUE(results().empty()) << "the first server is no longer asked";
    reply(header(1) + question(kName) + a_record(kAnswer), name_server);
    ASSERT_EQ(result_codes(), (std::vector<uint8_t>{DNS_RESOLVED}));
    EXPECT_EQ(results()[0].address, kAnswer);

    // The next lookup starts at the configured server again.
    take_queries();
    ASSERT_EQ(dns_resolve("d.ef", record_result), DNS_STARTED);
    const auto next = take_queries();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].destination, kServer);
}

// A server whose every answer names itself as the name server to ask: the client asks it no
// more often than its repeats allow, 2 s apart, and ends with the timeout.
TEST_F(DnsClient, AServerThatRefersToItselfIsAskedNoFasterThanTheRepeats) {
    const uint32_t start = tick_count();
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    std::vector<uint32_t> at;
    while (tick_count() < start + 30 * 20) {
        for (const Query& q : take_queries()) {
            at.push_back(q.tick - start);
            reply(header(0, 1) + question(kName) + a_record(kServer, labels("ns.bc") + Bytes{0}));
        }
        device.tick();
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{0, 40, 80, 120, 160, 200}));
    EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_TIMEOUT}));
}

// Name servers that each name another, new one: every new one has to be resolved with ARP
// first, but only the lookup's first ARP answer restarts its count, so the lookup still ends.
TEST_F(DnsClient, ReferralsFromServerToServerStayWithinTheLookupsCount) {
    const uint32_t start = tick_count();
    ASSERT_EQ(dns_resolve(kName, record_result), DNS_STARTED);
    uint8_t next_server = 100;
    std::size_t transmissions = 0;
    while (tick_count() < start + 40 * 20 && results().empty()) {
        for (const ArpView& a : sent_arp())
            if (a.opcode == 1 && a.target_ip[3] >= 100)
                receive(arp_reply(kDeviceMac, host_mac(a.target_ip[3]), a.target_ip, kDeviceMac, kDeviceIp));
        for (const Query& q : take_queries()) {
            ++transmissions;
            const Ipv4 referred{192, 168, 0, ++next_server};
            reply(header(0, 1) + question(kName) + a_record(referred, labels("ns.bc") + Bytes{0}), q.destination);
        }
        device.tick();
    }
    EXPECT_LE(transmissions, 1u + DNS_REPEATS_AFTER_ARP);
    EXPECT_EQ(result_codes(), (std::vector<uint8_t>{DNS_ERROR_TIMEOUT}));
}

}  // namespace
}  // namespace test
