// The capture bridge and the TAP backend under the shared backend tests (backend_suite.h), in
// the test's private network namespace (lab.h): the capture bridge on the device end of a veth
// pair, and the TAP backend on a TAP. A raw socket on the peer end (the TAP's host side) plays
// the LAN: it sends frames to the device and sees what the device sends. Then what only the TAP
// does: the adapter dialog beside it, and a TAP removed while in use.
#include "tests/network/backend_suite.h"

#include <memory>
#include <string>

#include "frontend/host/adapter_list.h"
#include "frontend/host/capture_bridge.h"
#include "frontend/host/tap_backend.h"
#include "tests/network/lab.h"

namespace {

// A link of the laboratory: the network namespace with a veth pair or a TAP, and a raw socket on
// its peer end.
class LabLink : public BackendLink {
  public:
    explicit LabLink(lab::Link link) : reason_(lab::unavailable_reason()), link_(link) {
        if (!reason_.empty()) return;
        network_ = std::make_unique<lab::PrivateNetwork>(link);
        if (!network_->ok()) return;
        port_ = std::make_unique<lab::RawPort>(network_->peer());
    }
    std::string skip_reason() const override { return reason_; }
    std::string error() const override {
        if (!network_->ok()) return network_->error();
        return port_->ok() ? std::string() : "no raw socket on " + network_->peer();
    }
    HostChoice choice() const override {
        return HostChoice(link_ == lab::Link::tap ? &TAP_HOST_BACKEND : &CAPTURE_HOST_BACKEND, network_->device());
    }
    bool wait_until_up() override { return lab::wait_for_link_up(network_->device()); }
    bool send(const test::Bytes& frame) override { return port_->send(frame); }
    test::Bytes receive(const std::function<bool(const test::Bytes&)>& wanted, std::chrono::milliseconds limit) override {
        return port_->receive(wanted, limit);
    }

  private:
    std::string reason_;
    lab::Link link_;
    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::RawPort> port_;
};

const BackendRow kLabRows[] = {
    {"capture", [] { return std::unique_ptr<BackendLink>(new LabLink(lab::Link::veth)); }},
    {"tap", [] { return std::unique_ptr<BackendLink>(new LabLink(lab::Link::tap)); }},
};

}  // namespace

KESTREL_INSTANTIATE_BACKEND_ROWS(Backends, kLabRows);

namespace {

using TapInUse = BackendOnLink;
INSTANTIATE_TEST_SUITE_P(Backends, TapInUse, ::testing::Values(kLabRows[1]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TapInUse, AChoiceInTheAdapterDialogIsOnlyStoredForALaterStart) {
    const AdapterList list = adapter_list();
    ASSERT_FALSE(list.labels.empty());
    EXPECT_NE(list.tap_hint.find("uses the TAP interface " + tap_name()), std::string::npos) << list.tap_hint;
    ASSERT_LT(nic_setting(), 0) << "started without an adapter, where a first choice would open at once";
    adapter_dialog_accept(0);
    EXPECT_EQ(nic_setting(), 0);
    EXPECT_FALSE(capture_is_open()) << "no capture beside the TAP";
    EXPECT_TRUE(tap_reading());
    EXPECT_TRUE(device_answers_arp()) << "the TAP still carries the device";
}

TEST_P(TapInUse, ATapRemovedWhileInUseEndsTheReadingWithAMessageAndTheDeviceRunsOn) {
    const lab::Result removed = lab::run({"ip", "link", "del", tap_name()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_TRUE(lab::eventually([] { return !tap_reading(); }, std::chrono::seconds(2)))
        << "the read thread ends instead of waiting on a TAP that is gone";
    EXPECT_NE(tap_last_error().find("the TAP reported an error"), std::string::npos) << tap_last_error();
    const uint8_t frame[60] = {};
    EXPECT_EQ(tap_send(frame, sizeof frame), 0) << "nothing is sent to a TAP that is gone";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(loop_.tick().ended);
}

}  // namespace
