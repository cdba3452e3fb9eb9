// The time-of-day client with the whole firmware of a network board: the conversion of the
// received count (UTC + 1 h, across the count's wrap in 2036), and through a TCP peer on the
// subnet playing the three servers: a refused first server hands over to the second, whose
// four bytes set the time of day (and the e-mail's Date), which then counts once a second and
// shows 0 after 86399.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/app_task.h"
#include "application/email.h"
#include "application/time_client.h"
#include "application/web_interface.h"
#include "chip/host_interface.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

// RFC 868 counts seconds since 1900-01-01 00:00 UTC, a midnight: the time of day is the count
// modulo a day, one hour on for the zone. Counts below 2^31 come after the count's wrap in 2036.
TEST(TimeOfDay, TheCountSince1900GivesUtcPlusOneHour) {
    struct Case {
        uint32_t count;
        uint32_t seconds;
        const char* when;  // UTC
    };
    const Case cases[] = {
        {2208988800u, 3600, "1970-01-01 00:00:00"},
        {3976214400u, 3600, "2026-01-01 00:00:00"},
        {3976214399u, 3599, "2025-12-31 23:59:59"},
        {3976214400u - 1800u, 1800, "2025-12-31 23:30:00: 00:30 the next day"},
        {3976214400u + 82799u, 86399, "2026-01-01 22:59:59"},
        {3976214400u + 82800u, 0, "2026-01-01 23:00:00: midnight in the zone"},
        {3377289611u, 3600 + 11, "2007-01-09 00:00:11"},
        {4294967295u, 26895, "2036-02-07 06:28:15, the last count before the wrap"},
        {0u, 26896, "2036-02-07 06:28:16, the first count after it"},
        {1000u, 27896, "2036-02-07 06:44:56"},
    };
    for (const Case& k : cases) EXPECT_EQ(time_from_count(k.count), k.seconds) << k.count << ", " << k.when;
}

const Ipv4 kServers[3] = {{192, 168, 0, 10}, {192, 168, 0, 11}, {192, 168, 0, 12}};

class TimeClient : public TcpDevice {
  protected:
    void SetUp() override {
        uint8_t servers[3][4];
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b) servers[i][b] = kServers[i][b];
        set_host_time_servers(servers, 3);
        device.keep_time_servers();
        TcpDevice::SetUp();  // the application's first run starts the client
    }
    bool announces_peer() const override { return false; }  // next_syn answers the device's requests
    // Answers the device's ARP requests for the servers and ticks until it sends a SYN to port
    // 37; returns it (flags 0 when none came within the ticks).
    TcpView next_syn() {
        for (int i = 0; i < 60; ++i) {
            for (const ArpView& a : sent_arp())
                if (a.opcode == 1) receive(arp_reply(kDeviceMac, kPeerMac, a.target_ip, kDeviceMac, kDeviceIp));
            for (const TcpView& s : sent_tcp())
                if (s.destination_port == TIME_PORT && (s.flags & TCP_SYN)) {
                    device.clear_sent();
                    return s;
                }
            device.clear_sent();
            device.tick();
        }
        return TcpView{};
    }
    void from_server(const TcpView& syn, uint8_t flags, uint32_t sequence, const Bytes& data = {}) {
        TcpFields f;
        f.source_port = TIME_PORT;
        f.destination_port = syn.source_port;
        f.flags = flags;
        f.sequence = sequence;
        f.acknowledgement = syn.sequence + 1;
        peer(f, data, syn.destination);
    }
    static std::string shown() {
        uint16_t length = 0;
        const char* text = web_value_inserter("Ux", 0, &length);
        return text != nullptr ? std::string(text, length) : "<none>";
    }
};

TEST_F(TimeClient, RefusedServerHandsOverAndTheTimeCountsThroughMidnight) {
    const TcpView first = next_syn();
    ASSERT_NE(first.flags, 0) << "a SYN to the first server";
    EXPECT_EQ(first.destination, kServers[0]);
    EXPECT_EQ(first.type_of_service, TIME_TOS);
    from_server(first, TCP_RST | TCP_ACK, 0);

    const TcpView second = next_syn();
    ASSERT_NE(second.flags, 0) << "the second server is tried after the first refused";
    EXPECT_EQ(second.destination, kServers[1]);
    EXPECT_EQ(time_of_day(), 0u);
    EXPECT_EQ(shown(), "00:00:00");

    from_server(second, TCP_SYN | TCP_ACK, 7000);
    // 3976297199 (2026-01-01 22:59:59 UTC) gives 86399: the last second of the day in the
    // zone. Sent in two segments.
    const Bytes count = {0xED, 0x01, 0x7A, 0xEF};
    from_server(second, TCP_ACK | TCP_PSH, 7001, {count[0], count[1]});
    EXPECT_FALSE(time_received());
    from_server(second, TCP_ACK | TCP_PSH | TCP_FIN, 7003, {count[2], count[3]});
    EXPECT_EQ(time_of_day(), 86399u);
    EXPECT_EQ(shown(), "23:59:59");
    EXPECT_STREQ(mail_date_text(), "Thu, 01 Jan 2026 23:59:59 +0100") << "the e-mail's Date from the same clock";
    device.run(20);
    EXPECT_EQ(time_of_day(), 0u) << "the counter after 86399";
    device.run(20);
    EXPECT_EQ(shown(), "00:00:01");
    EXPECT_STREQ(mail_date_text(), "Fri, 02 Jan 2026 00:00:01 +0100");

    device.clear_sent();
    device.run(40);
    for (const TcpView& s : sent_tcp())
        EXPECT_FALSE(s.destination == kServers[2] && (s.flags & TCP_SYN)) << "no third server once the time came";
}

TEST_F(TimeClient, NoServerAnsweringLeavesTheTimeAtZero) {
    for (int i = 0; i < 3; ++i) {
        const TcpView syn = next_syn();
        ASSERT_NE(syn.flags, 0) << "server " << i;
        EXPECT_EQ(syn.destination, kServers[i]);
        from_server(syn, TCP_RST | TCP_ACK, 0);
    }
    EXPECT_EQ(next_syn().flags, 0) << "each server is tried once";
    EXPECT_EQ(time_of_day(), 0u);
}

}  // namespace
}  // namespace test
