// The time-of-day client with the whole firmware of a network board: the conversion of the
// received count at the 2^32 wrap, and through a TCP peer on the subnet playing the three
// servers: a refused first server hands over to the second, whose four bytes set the time of
// day, which then counts once a second and shows 0 after 86399.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/app_task.h"
#include "application/time_client.h"
#include "application/web_interface.h"
#include "chip/host_interface.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {
namespace {

TEST(TimeOfDay, CountIsTakenModulo2To32BeforeTheZoneAndTheDay) {
    struct Case {
        uint32_t count;
        uint32_t seconds;
    };
    const Case cases[] = {
        {0, (917677685u + 3600u) % 86400u},
        {3377289611u, 3600},    // count + 917677685 is exactly 2^32: 0, then + 3600
        {3377372410u, 86399},   // 82799 after the wrap
        {4294967295u, (917677684u + 3600u) % 86400u},
    };
    for (const Case& k : cases) EXPECT_EQ(time_from_count(k.count), k.seconds) << k.count;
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
    // 3377372410 gives 86399: the last second of the day. Sent in two segments.
    const Bytes count = {0xC9, 0x4E, 0x9C, 0xFA};
    from_server(second, TCP_ACK | TCP_PSH, 7001, {count[0], count[1]});
    EXPECT_FALSE(time_received());
    from_server(second, TCP_ACK | TCP_PSH | TCP_FIN, 7003, {count[2], count[3]});
    EXPECT_EQ(time_of_day(), 86399u);
    EXPECT_EQ(shown(), "23:59:59");
    device.run(20);
    EXPECT_EQ(time_of_day(), 0u) << "the counter after 86399";
    device.run(20);
    EXPECT_EQ(shown(), "00:00:01");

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
