// The headless simulator on one end of a veth pair, with the identity kestrel_flash wrote
// (MAC 02:00:00:00:00:03, 192.168.0.3/23), answering Linux's own tools on the other end. All of
// it inside the test's private network namespace (lab.h).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/network/lab.h"

namespace {

using lab::kDeviceIp;
using lab::kDeviceMac;

class DeviceOnVeth : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result tool = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(tool.status, 0) << tool.output;
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--interface", network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        // The device answers once its Eth task has opened the capture (first tick).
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

TEST_F(DeviceOnVeth, PingIsAnsweredEveryTime) {
    const lab::Result result = ping(kDeviceIp, 5);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("5 packets transmitted, 5 received"), std::string::npos) << result.output;
}

TEST_F(DeviceOnVeth, PingToTheSubnetBroadcastIsAnsweredByTheDevice) {
    const lab::Result result = ping("192.168.1.255", 3, true);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(std::string("bytes from ") + kDeviceIp), std::string::npos) << result.output;
}

TEST_F(DeviceOnVeth, ArpingResolvesTheDeviceAndNoOtherAddressIsAnswered) {
    const lab::Result own = arping(kDeviceIp);
    EXPECT_EQ(own.status, 0) << own.output;
    EXPECT_NE(own.output.find(kDeviceMac), std::string::npos) << own.output;

    for (const char* other : {"192.168.0.4", "192.168.0.2", "192.168.1.3"}) {
        const lab::Result result = arping(other);
        EXPECT_NE(result.status, 0) << other << ": " << result.output;
        EXPECT_EQ(result.output.find(kDeviceMac), std::string::npos) << other << ": " << result.output;
    }
}

}  // namespace
