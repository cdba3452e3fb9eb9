// The NetBIOS name responder of the headless simulator against nmblookup on the other end of a
// veth pair, inside the test's private network namespace (tests/network/lab.h). The device runs
// with the identity kestrel_flash wrote and the factory device name "Kestrel Number 1"; a
// NetBIOS name holds 15 characters (nmblookup refuses longer ones), so the device is found as
// "Kestrel Number".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/network/lab.h"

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

}  // namespace
