// The headless simulator with the identity kestrel_flash wrote (MAC 02:00:00:00:00:03,
// 192.168.0.3/23) and the index page in its flash, answering Linux's own tools on the host side,
// all inside the test's private network namespace (lab.h). Each case runs on both host links:
// the capture bridge on one end of a veth pair (run by root), and the TAP backend on a TAP that
// belongs to an unprivileged user, who runs the simulator without root or capabilities.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/network/lab.h"
#include "tests/support/frames.h"

namespace {

using lab::kDeviceIp;
using lab::kDeviceMac;

struct HostLink {
    const char* name;
    lab::Link link;
};

void PrintTo(const HostLink& link, std::ostream* out) { *out << link.name; }

const HostLink kLinks[] = {{"capture", lab::Link::veth}, {"tap", lab::Link::tap}};

class DeviceOnLink : public ::testing::TestWithParam<HostLink> {
  protected:
    void SetUp() override {
        const bool tap = GetParam().link == lab::Link::tap;
        const std::string reason = tap ? lab::tap_unavailable_reason() : lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (tap) {
            const std::string error = lab::open_tun_device_for_everyone();
            ASSERT_TRUE(error.empty()) << error;
        }
        network_ = std::make_unique<lab::PrivateNetwork>(GetParam().link);
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(tool.status, 0) << tool.output;
        const lab::Result page = lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "add", "0index.htm",
                                           std::string(KESTREL_WEB_DIR) + "/0index.htm"});
        ASSERT_EQ(page.status, 0) << page.output;
        std::vector<std::string> argv{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0"};
        if (tap) {
            // The TAP's owner runs the simulator in a working folder of its own.
            const unsigned user = lab::kUnprivilegedUid;
            for (const char* path : {".", "FLASH_LM3SXXXX.ini"}) ASSERT_EQ(chown(path, user, user), 0) << path;
            argv.insert(argv.end(), {"--tap", network_->device()});
            argv = lab::as_unprivileged(argv);
        } else {
            argv.insert(argv.end(), {"--interface", network_->device()});
        }
        simulator_ = std::make_unique<lab::Background>(argv, "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        // The device answers once its Eth task has opened the link (first tick).
        const bool up = lab::eventually([&] { return ping(kDeviceIp, 1).status == 0; }, std::chrono::seconds(10),
                                        std::chrono::milliseconds(0));
        ASSERT_TRUE(up) << "the device never answered a ping";
    }

    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0) << "the simulator ends normally on SIGTERM";
        }
        simulator_.reset();
        network_.reset();
    }

    lab::Result ping(const std::string& address, int count, bool broadcast = false) {
        std::vector<std::string> argv = {"ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "1",
                                         "-I", network_->peer()};
        if (broadcast) argv.push_back("-b");
        argv.push_back(address);
        return lab::run(argv);
    }

    lab::Result arping(const std::string& address) {
        return lab::run({"arping", "-c", "3", "-W", "0.2", "-i", network_->peer(), address});
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> simulator_;
};

INSTANTIATE_TEST_SUITE_P(Links, DeviceOnLink, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeviceOnLink, PingIsAnsweredEveryTime) {
    const lab::Result result = ping(kDeviceIp, 5);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("5 packets transmitted, 5 received"), std::string::npos) << result.output;
}

TEST_P(DeviceOnLink, PingToTheSubnetBroadcastIsAnsweredByTheDevice) {
    const lab::Result result = ping("192.168.1.255", 3, true);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(std::string("bytes from ") + kDeviceIp), std::string::npos) << result.output;
}

TEST_P(DeviceOnLink, ArpingResolvesTheDeviceAndNoOtherAddressIsAnswered) {
    const lab::Result own = arping(kDeviceIp);
    EXPECT_EQ(own.status, 0) << own.output;
    EXPECT_NE(own.output.find(kDeviceMac), std::string::npos) << own.output;

    for (const char* other : {"192.168.0.4", "192.168.0.2", "192.168.1.3"}) {
        const lab::Result result = arping(other);
        EXPECT_NE(result.status, 0) << other << ": " << result.output;
        EXPECT_EQ(result.output.find(kDeviceMac), std::string::npos) << other << ": " << result.output;
    }
}

TEST_P(DeviceOnLink, TheIndexPageIsServedOverHttp) {
    if (lab::run({"sh", "-c", "command -v curl"}).status != 0) GTEST_SKIP() << "the program 'curl' is not installed";
    const lab::Result result =
        lab::run({"curl", "-s", "--http0.9", "--max-time", "10", std::string("http://") + kDeviceIp + "/"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("<h1>Kestrel</h1>"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("</html>"), std::string::npos) << "the whole page came: " << result.output;
}

}  // namespace

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another host claims the device's static address with gratuitous ARPs (arping -U). The first
// is defended (the device still answers); the second, a second later, makes the device stop
// using the address: the headless output shows "0.0.0.0 ... (Address conflict)" and pings to
// the address go unanswered.
TEST_P(DeviceOnLink, AStaticAddressClaimedTwiceWithinTenSecondsIsGivenUpAndReported) {
    const std::vector<std::string> claim = {"arping", "-q", "-U", "-c", "1", "-i", network_->peer(), "-S", kDeviceIp, kDeviceIp};
    lab::run(claim, std::chrono::seconds(5));
    EXPECT_EQ(ping(kDeviceIp, 1).status, 0) << "the address is kept after one claim";
    lab::run(claim, std::chrono::seconds(5));
    const std::string given_up = "0.0.0.0 : 02-00-00-00-00-03 (Address conflict)";
    EXPECT_TRUE(lab::eventually([&] { return read_file("simulator.txt").find(given_up) != std::string::npos; },
                                std::chrono::seconds(3)))
        << read_file("simulator.txt");
    EXPECT_NE(ping(kDeviceIp, 2).status, 0) << "the address is no longer used";
}

// A TAP that cannot be attached ends the program before the firmware starts (no flash file is
// written), with status 64 and a message that says what is wrong and how to make it right.
TEST(TapAttach, ATapThatCannotBeAttachedEndsTheProgramWithTheReasonAndStatus64) {
    const std::string reason = lab::tap_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string tun = lab::open_tun_device_for_everyone();
    ASSERT_TRUE(tun.empty()) << tun;
    lab::PrivateNetwork network(lab::Link::tap);  // a TAP of the unprivileged user, for "in use"
    ASSERT_TRUE(network.ok()) << network.error();
    const std::string pid = std::to_string(getpid());
    const std::string foreign = "ktr" + pid;  // a TAP of root's
    ASSERT_EQ(lab::run({"ip", "tuntap", "add", foreign, "mode", "tap", "user", "0"}).status, 0);
    ASSERT_EQ(chown(".", lab::kUnprivilegedUid, lab::kUnprivilegedUid), 0);
    // The user's own TAP, held by a first simulator in a folder of its own.
    ASSERT_EQ(mkdir("holder", 0755), 0);
    ASSERT_EQ(chown("holder", lab::kUnprivilegedUid, lab::kUnprivilegedUid), 0);
    lab::Background holder(
        lab::as_unprivileged({"/bin/sh", "-c", std::string("cd holder && exec ") + KESTREL_SIMULATOR +
                                                   " --headless --tap " + network.device()}),
        "holder.txt");
    ASSERT_TRUE(lab::eventually([] { return read_file("holder.txt").find("PORT A") != std::string::npos; },
                                std::chrono::seconds(5)))
        << "the first simulator never ran: " << read_file("holder.txt");

    struct Case {
        std::string tap;
        std::string says;  // a part of the message
    };
    const Case cases[] = {
        {"ktm" + pid, "there is no TAP interface named 'ktm" + pid +
                          "'; an administrator makes it for you once with: sudo ip tuntap add ktm" + pid +
                          " mode tap user nobody && sudo ip link set ktm" + pid + " up"},
        {"lo", "'lo' is not a TAP interface"},
        {foreign, "the TAP interface '" + foreign + "' belongs to another user; make it yours with: sudo ip tuntap del " +
                      foreign + " mode tap && sudo ip tuntap add " + foreign + " mode tap user nobody"},
        {network.device(), "the TAP interface '" + network.device() + "' is in use by another program"},
        {"a-name-too-long-for-linux", "no valid interface name"},
    };
    for (const Case& c : cases) {
        const lab::Result result =
            lab::run(lab::as_unprivileged({KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--ticks", "5", "--tap", c.tap}));
        EXPECT_EQ(result.status, 64) << c.tap << ": " << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << c.tap << ": " << result.output;
        EXPECT_NE(access("FLASH_LM3SXXXX.ini", F_OK), 0) << c.tap << ": the firmware ran";
    }
    EXPECT_EQ(holder.stop(), 0);
    lab::run({"ip", "link", "del", foreign});
}

}  // namespace

namespace {

// scripts/host-network.sh up --tap, run through sudo by a user (SUDO_USER), makes a TAP of that
// user's on which the user's own simulator answers; down removes it.
TEST(HostNetworkScript, TheTapModeMakesATapOnWhichTheUsersDeviceAnswers) {
    const std::string reason = lab::tap_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string tun = lab::open_tun_device_for_everyone();
    ASSERT_TRUE(tun.empty()) << tun;
    const std::string error = lab::enter_private_namespace();
    ASSERT_TRUE(error.empty()) << error;
    const std::string script = std::string(KESTREL_SOURCE_DIR) + "/scripts/host-network.sh";
    const lab::Result up = lab::run({"env", "SUDO_USER=nobody", script, "up", "--tap"});
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("scripts/run.sh --tap kestrel-tap0"), std::string::npos) << up.output;

    ASSERT_EQ(lab::write_device_identity(KESTREL_FLASH_TOOL).status, 0);
    for (const char* path : {".", "FLASH_LM3SXXXX.ini"})
        ASSERT_EQ(chown(path, lab::kUnprivilegedUid, lab::kUnprivilegedUid), 0) << path;
    lab::Background simulator(lab::as_unprivileged({KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--tap", "kestrel-tap0"}),
                              "simulator.txt");
    const bool answers = lab::eventually(
        [] { return lab::run({"ping", "-n", "-c", "1", "-W", "1", lab::kDeviceIp}).status == 0; },
        std::chrono::seconds(10), std::chrono::milliseconds(0));
    EXPECT_TRUE(answers) << read_file("simulator.txt");
    EXPECT_EQ(simulator.stop(), 0);

    const lab::Result down = lab::run({script, "down", "--tap"});
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_NE(lab::run({"ip", "link", "show", "kestrel-tap0"}).status, 0) << "the TAP is gone";
}

// A device killed in the middle of a connection and started again: the server still holds the
// last run's connection, yet the new run connects with its first SYN, because every start has
// its own local ports and initial sequence numbers (before, the same port and sequence number
// met the old connection, the server answered with an acknowledgement of that one, and the
// device gave the attempt up). The peer is a TIME server that takes connections and keeps them
// open without a word, as one does whose client vanished.
TEST(DeviceRestart, AKilledDeviceStartedAgainConnectsAtItsFirstAttempt) {
    const std::string reason = lab::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    lab::PrivateNetwork network;
    ASSERT_TRUE(network.ok()) << network.error();
    ASSERT_EQ(lab::write_device_identity(KESTREL_FLASH_TOOL).status, 0);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(37);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    lab::RawPort watch(network.peer());
    ASSERT_TRUE(watch.ok());
    const auto syn_to_time_port = [](const std::vector<uint8_t>& frame) {
        const auto ip = test::parse_ipv4(frame);
        if (!ip || ip->protocol != test::kProtocolTcp || ip->payload.size() < 20) return false;
        return ip->payload[2] == 0 && ip->payload[3] == 37 && ip->payload[13] == 0x02;
    };
    std::vector<int> held;  // the server's side of every connection, kept open
    std::vector<uint16_t> ports;
    for (int run = 0; run < 2; ++run) {
        lab::Background simulator({KESTREL_SIMULATOR, "--headless", "--time-server", "192.168.0.1", "--interface",
                                   network.device()},
                                  "simulator" + std::to_string(run) + ".txt");
        ASSERT_TRUE(simulator.running());
        int syns = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (held.size() == static_cast<std::size_t>(run) && std::chrono::steady_clock::now() < deadline) {
            if (!watch.receive(syn_to_time_port, std::chrono::milliseconds(50)).empty()) ++syns;
            pollfd waiting{server, POLLIN, 0};
            if (poll(&waiting, 1, 0) != 1) continue;
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int connection = accept4(server, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (connection < 0) continue;
            held.push_back(connection);
            ports.push_back(ntohs(peer.sin_port));
        }
        ASSERT_EQ(held.size(), static_cast<std::size_t>(run + 1)) << "run " << run << ": no connection within 15 s";
        std::printf("run %d: connected from port %u after %d SYN(s)\n", run, ports.back(), syns);
        if (run == 1) {
            // The same port again (one start in 16,384) costs one SYN retransmission.
            EXPECT_EQ(syns, ports[0] == ports[1] ? 2 : 1) << "the first SYN connects";
        }
        if (run == 0) {
            kill(simulator.pid(), SIGKILL);
            simulator.stop();
        }
    }
    for (int fd : held) close(fd);
    close(server);
}

}  // namespace
