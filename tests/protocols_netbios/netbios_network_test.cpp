// The NetBIOS name responder of the headless simulator against nmblookup on the other end of a
// veth pair, inside the test's private network namespace (tests/network/lab.h). The device runs
// with the identity kestrel_flash wrote and the factory device name "Kestrel Number 1"; a
// NetBIOS name holds 15 characters (nmblookup refuses longer ones), so the device is found as
// "Kestrel Number". Queries with forged sources (broadcast, multicast, the device's own
// address, ...) go in as raw frames on the peer's end, where an answer would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/network/lab.h"
#include "tests/support/frames.h"

namespace {

using lab::kDeviceIp;

class NetbiosOnVeth : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (lab::run({"sh", "-c", "command -v nmblookup"}).status != 0)
            GTEST_SKIP() << "nmblookup is not installed (Debian package samba-common-bin)";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface", network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        ASSERT_TRUE(lab::answers_ping(kDeviceIp, std::chrono::seconds(10))) << "the device never answered a ping";
    }

    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0) << "the simulator ends normally on SIGTERM";
        }
        simulator_.reset();
        network_.reset();
    }

    // nmblookup with the arguments, its own configuration file left out (-s /dev/null).
    static lab::Result nmblookup(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"nmblookup", "-s", "/dev/null"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return lab::run(argv, std::chrono::seconds(10));
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> simulator_;
};

TEST_F(NetbiosOnVeth, NmblookupFindsTheDeviceByNameUnicastAndBroadcast) {
    struct Case {
        std::string what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"unicast to the device", {"-U", kDeviceIp, "Kestrel Number"}},
        {"broadcast on the subnet", {"-B", "192.168.1.255", "Kestrel Number"}},
        {"the name in another case, with its 15th character", {"-B", "192.168.1.255", "kestrel number "}},
    };
    for (const Case& c : cases) {
        const lab::Result found = nmblookup(c.arguments);
        EXPECT_EQ(found.status, 0) << c.what << ": " << found.output;
        EXPECT_NE(found.output.find(std::string(kDeviceIp) + " "), std::string::npos) << c.what << ": " << found.output;
    }
}

TEST_F(NetbiosOnVeth, AnotherNameIsNotAnswered) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-U", kDeviceIp, "Kestrel Number2"}, std::vector<std::string>{"-B", "192.168.1.255", "Kestrel"}}) {
        const lab::Result result = nmblookup(arguments);
        EXPECT_NE(result.output.find("failed to find name"), std::string::npos) << arguments.back() << ": " << result.output;
        EXPECT_EQ(result.output.find(std::string(kDeviceIp) + " "), std::string::npos) << result.output;
    }
}

// A new device name typed into the services form (curl) is found by nmblookup at once, the
// old one no longer; before, only after the next start.
TEST_F(NetbiosOnVeth, ANewDeviceNameIsFoundAtOnce) {
    if (lab::run({"sh", "-c", "command -v curl"}).status != 0) GTEST_SKIP() << "curl is not installed";
    const lab::Result saved = lab::run(
        {"curl", "-s", "--http0.9", "-o", "/dev/null", "--max-time", "10",
         std::string("http://") + kDeviceIp + "/2serv.htm?N=Lab+unit+7"},
        std::chrono::seconds(15));
    ASSERT_EQ(saved.status, 0) << saved.output;
    const lab::Result found = nmblookup({"-U", kDeviceIp, "Lab unit 7"});
    EXPECT_NE(found.output.find(std::string(kDeviceIp) + " "), std::string::npos) << found.output;
    const lab::Result old = nmblookup({"-U", kDeviceIp, "Kestrel Number"});
    EXPECT_NE(old.output.find("failed to find name"), std::string::npos) << old.output;
}

// A name query for "Kestrel Number" from `source` (UDP port 40137, checksum 0: none), sent as a
// frame to the device's MAC and address.
test::Bytes forged_query(const test::Ipv4& source) {
    std::string name = "KESTREL NUMBER";
    name.resize(15, ' ');
    name.push_back('\0');
    test::Bytes query = {0x4B, 0x45, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 32};
    for (char c : name) {
        const auto byte = static_cast<uint8_t>(c);
        query.push_back(static_cast<uint8_t>('A' + (byte >> 4)));
        query.push_back(static_cast<uint8_t>('A' + (byte & 0x0F)));
    }
    query.insert(query.end(), {0, 0x00, 0x20, 0x00, 0x01});
    const auto length = static_cast<uint16_t>(query.size() + 8);
    test::Bytes udp(length, 0);
    const uint8_t header[6] = {0x9C, 0xC9, 0x00, 137, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    std::copy(header, header + 6, udp.begin());  // ports 40137 and 137, the length; checksum 0
    std::copy(query.begin(), query.end(), udp.begin() + 8);
    test::Ipv4Fields f;
    f.source = source;
    f.destination = test::kDeviceIp;
    f.protocol = test::kProtocolUdp;
    return test::ipv4_frame(test::kDeviceMac, {0x02, 0x00, 0x00, 0x00, 0x00, 0x99}, f, udp);
}

bool is_netbios_answer(const std::vector<uint8_t>& frame) {
    const auto ip = test::parse_ipv4(frame);
    return ip && ip->protocol == test::kProtocolUdp && ip->source == test::kDeviceIp && ip->payload.size() >= 8 &&
           ip->payload[0] == 0 && ip->payload[1] == 137;
}

// Only a unicast host other than the device gets an answer; a forged source would make the
// device reflect it onto the LAN. The peer's own address, the control, is answered.
TEST_F(NetbiosOnVeth, AQueryWithAForgedSourceGetsNoAnswer) {
    lab::RawPort port(network_->peer());
    ASSERT_TRUE(port.ok());
    struct Case {
        const char* what;
        test::Ipv4 source;
        bool answered;
    };
    const Case cases[] = {
        {"the peer's own address", {192, 168, 0, 1}, true},
        {"the limited broadcast", {255, 255, 255, 255}, false},
        {"the subnet's broadcast", {192, 168, 1, 255}, false},
        {"all hosts multicast", {224, 0, 0, 1}, false},
        {"the device's own address", test::kDeviceIp, false},
        {"0.0.0.0", {0, 0, 0, 0}, false},
        {"loopback", {127, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(port.send(forged_query(c.source))) << c.what;
        const bool answered = !port.receive(is_netbios_answer, std::chrono::milliseconds(c.answered ? 3000 : 1000)).empty();
        EXPECT_EQ(answered, c.answered) << c.what;
    }
    // The device still answers nmblookup as before.
    const lab::Result found = nmblookup({"-U", kDeviceIp, "Kestrel Number"});
    EXPECT_NE(found.output.find(std::string(kDeviceIp) + " "), std::string::npos) << found.output;
}

}  // namespace
