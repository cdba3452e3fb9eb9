// Several devices in one process through the embedding interface: two devices joined by a small
// switch of the test's own (what one sends in a tick reaches the others at the next tick
// boundary) answer each other on one thread and on two, and 64 devices alive at once keep
// their own addresses, ARP tables and files (the sanitizer build checks that creating and
// destroying them leaves no memory behind).
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/embedded_device.h"
#include "tests/support/frames.h"
#include "tools/flash_files.h"

namespace {

using test::Bytes;
using test::Ipv4;
using test::Mac;

struct Station {
    Mac mac;
    Ipv4 ip;
};

constexpr Station kA{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A}, {192, 168, 0, 10}};
constexpr Station kB{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0B}, {192, 168, 0, 11}};
constexpr uint16_t kEchoIdentifier = 0x4242;
constexpr int kStartTicks = 12;    // the parameters are loaded and the interface is open
constexpr int kSecondEchoTick = kStartTicks + 20;  // one second later, as ping sends its next one
constexpr int kExchangeTicks = 40;

kestrel::DeviceOptions options_for(const Station& station, uint64_t seed) {
    kestrel::DeviceOptions options;
    options.mac = station.mac;
    options.ip = station.ip;
    options.seed = seed;
    return options;
}

// One frame the switch carried: from which port to which.
struct Carried {
    std::size_t from, to;
    Bytes frame;
    bool operator==(const Carried&) const = default;
};

// A learning-free switch: a frame goes to the port whose device has its destination MAC, a
// broadcast to every port but the sender's. It keeps every frame it carried.
class Switch {
public:
    explicit Switch(std::vector<Mac> macs) : macs_(std::move(macs)), inboxes_(macs_.size()) {}

    void forward(std::size_t from, std::vector<Bytes> frames) {
        for (Bytes& frame : frames) {
            if (frame.size() < 14) continue;
            for (std::size_t to = 0; to < macs_.size(); ++to) {
                if (to == from) continue;
                const bool broadcast = std::memcmp(frame.data(), test::kBroadcastMac.data(), 6) == 0;
                if (!broadcast && std::memcmp(frame.data(), macs_[to].data(), 6) != 0) continue;
                carried_.push_back({from, to, frame});
                inboxes_[to].push_back(frame);
            }
        }
    }
    // A frame the test puts on the wire towards a port, as if a station sent it.
    void inject(std::size_t to, Bytes frame) { inboxes_[to].push_back(std::move(frame)); }
    std::vector<Bytes> take_inbox(std::size_t port) { return std::exchange(inboxes_[port], {}); }
    const std::vector<Carried>& carried() const { return carried_; }

private:
    std::vector<Mac> macs_;
    std::vector<std::vector<Bytes>> inboxes_;
    std::vector<Carried> carried_;
};

// One round of a port: the frames of the last boundary in, one tick, what it sent out.
std::vector<Bytes> round(kestrel::EmbeddedDevice& device, std::vector<Bytes> inbox) {
    for (const Bytes& frame : inbox) device.receive(frame);
    device.tick();
    return device.take_sent();
}

// The echo requests the test sends "from" A's address to B, as ping does: the first makes B
// resolve A (and is dropped meanwhile: the stack keeps no datagram waiting for ARP), the second,
// a second later, is answered.
Bytes echo_request_from_a(uint16_t sequence) {
    test::Ipv4Fields fields;
    fields.source = kA.ip;
    fields.destination = kB.ip;
    return test::ipv4_frame(kB.mac, kA.mac, fields,
                            test::icmp_echo_request(kEchoIdentifier, sequence, Bytes{'k', 'e', 's', 't', 'r', 'e', 'l'}));
}

// Both devices ticked on this thread, in turn.
std::vector<Carried> run_one_thread(kestrel::EmbeddedDevice& a, kestrel::EmbeddedDevice& b) {
    Switch wire({kA.mac, kB.mac});
    kestrel::EmbeddedDevice* ports[] = {&a, &b};
    for (int tick = 0; tick < kStartTicks + kExchangeTicks; ++tick) {
        if (tick == kStartTicks) wire.inject(1, echo_request_from_a(1));
        if (tick == kSecondEchoTick) wire.inject(1, echo_request_from_a(2));
        std::vector<Bytes> sent[2];
        for (std::size_t port = 0; port < 2; ++port) sent[port] = round(*ports[port], wire.take_inbox(port));
        for (std::size_t port = 0; port < 2; ++port) wire.forward(port, std::move(sent[port]));
    }
    return wire.carried();
}

// Each device on a thread of its own; the switch carries the frames while both wait at the
// barrier between ticks.
std::vector<Carried> run_two_threads(kestrel::EmbeddedDevice& a, kestrel::EmbeddedDevice& b) {
    Switch wire({kA.mac, kB.mac});
    std::vector<Bytes> sent[2];
    std::vector<Bytes> inbox[2];
    int boundary = 0;
    auto carry = [&]() noexcept {
        for (std::size_t port = 0; port < 2; ++port) wire.forward(port, std::exchange(sent[port], {}));
        ++boundary;
        if (boundary == kStartTicks) wire.inject(1, echo_request_from_a(1));
        if (boundary == kSecondEchoTick) wire.inject(1, echo_request_from_a(2));
        for (std::size_t port = 0; port < 2; ++port) inbox[port] = wire.take_inbox(port);
    };
    std::barrier between_ticks(2, carry);
    auto run_port = [&](std::size_t port, kestrel::EmbeddedDevice& device) {
        for (int tick = 0; tick < kStartTicks + kExchangeTicks; ++tick) {
            sent[port] = round(device, std::exchange(inbox[port], {}));
            between_ticks.arrive_and_wait();
        }
    };
    std::thread first(run_port, 0, std::ref(a));
    std::thread second(run_port, 1, std::ref(b));
    first.join();
    second.join();
    return wire.carried();
}

bool is_echo_reply_from_b_to_a(const Carried& c) {
    if (c.from != 1 || c.to != 0) return false;
    auto ip = test::parse_ipv4(c.frame);
    if (!ip || ip->protocol != test::kProtocolIcmp || ip->source != kB.ip || ip->destination != kA.ip) return false;
    auto icmp = test::parse_icmp(ip->payload);
    return icmp && icmp->type == 0 && icmp->identifier == kEchoIdentifier && icmp->sequence == 2;
}

bool resolved(const DeviceSnapshot& snapshot, const Station& station) {
    for (int i = 0; i < snapshot.arp_count; ++i) {
        const ArpRow& row = snapshot.arp[i];
        if (row.resolved && std::memcmp(row.ip, station.ip.data(), 4) == 0)
            return std::memcmp(row.mac, station.mac.data(), 6) == 0;
    }
    return false;
}

// What both runs must show: B asked for A's address, A's firmware answered, and B answered the
// second echo request sent in A's name to A's MAC (the test injected no ARP frame).
void expect_exchange(const std::vector<Carried>& carried, const kestrel::EmbeddedDevice& a,
                     const kestrel::EmbeddedDevice& b) {
    int replies = 0;
    int arp_from_a = 0;
    for (const Carried& c : carried) {
        if (is_echo_reply_from_b_to_a(c)) ++replies;
        auto arp = test::parse_arp(c.frame);
        if (arp && arp->sender_ip == kA.ip) {
            EXPECT_EQ(c.from, 0u) << "only device A speaks ARP for A's address";
            if (c.to == 1) ++arp_from_a;
        }
    }
    EXPECT_EQ(replies, 1) << "B answered the second echo request once, to A's MAC";
    EXPECT_GE(arp_from_a, 1) << "A's firmware told B its address";
    EXPECT_TRUE(resolved(b.view().snapshot(), kA)) << "B's ARP table holds A's MAC";
    EXPECT_FALSE(resolved(a.view().snapshot(), kA)) << "A's table is its own";
}

TEST(TwoDevices, OneAnswersTheOthersPingThroughTheSwitchOnOneThread) {
    kestrel::EmbeddedDevice a(options_for(kA, 1));
    kestrel::EmbeddedDevice b(options_for(kB, 2));
    ASSERT_TRUE(a.ok() && b.ok());
    const std::vector<Carried> carried = run_one_thread(a, b);
    expect_exchange(carried, a, b);
    EXPECT_EQ(a.view().address_text(), "192.168.0.10 : 02-00-00-00-00-0a");
    EXPECT_EQ(b.view().address_text(), "192.168.0.11 : 02-00-00-00-00-0b");
}

TEST(TwoDevices, OnTwoThreadsBetweenBarriersTheyCarryTheSameFramesAsOnOne) {
    std::vector<Carried> on_one;
    {
        kestrel::EmbeddedDevice a(options_for(kA, 1));
        kestrel::EmbeddedDevice b(options_for(kB, 2));
        on_one = run_one_thread(a, b);
    }
    kestrel::EmbeddedDevice a(options_for(kA, 1));
    kestrel::EmbeddedDevice b(options_for(kB, 2));
    const std::vector<Carried> on_two = run_two_threads(a, b);
    expect_exchange(on_two, a, b);
    EXPECT_TRUE(on_two == on_one) << "the same seeds give the same frames, whichever thread ticks a device";
}

// Device i of the fleet: its own MAC, address and file.
Station fleet_station(int i) {
    return {{0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)}, {10, 0, 0, static_cast<uint8_t>(i + 1)}};
}
Station fleet_peer(int i) {
    return {{0x02, 0x00, 0x00, 0x00, 0x02, static_cast<uint8_t>(i)}, {10, 0, 0, static_cast<uint8_t>(i + 100)}};
}
std::string fleet_file_text(int i) { return "device " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '!'); }

TEST(ManyDevices, SixtyFourAliveAtOnceKeepTheirOwnAddressesArpTablesAndFiles) {
    constexpr int kDevices = 64;
    std::vector<std::unique_ptr<kestrel::EmbeddedDevice>> fleet;
    for (int i = 0; i < kDevices; ++i) {
        // The image is built on the test thread's own device, the process's default one.
        flash_files::Image image(FLASH_WINDOW_SIZE, 0xFF);
        std::string error;
        const std::string text = fleet_file_text(i);
        ASSERT_TRUE(flash_files::add_file(image, "N.TXT", Bytes(text.begin(), text.end()), error)) << error;
        kestrel::DeviceOptions options = options_for(fleet_station(i), static_cast<uint64_t>(i) + 1);
        options.mask = {255, 255, 255, 0};
        options.gateway = {10, 0, 0, 254};
        options.flash_image = image;
        fleet.push_back(std::make_unique<kestrel::EmbeddedDevice>(options));
    }
    for (int tick = 0; tick < kStartTicks; ++tick)
        for (auto& device : fleet) device->tick();
    for (int i = 0; i < kDevices; ++i) {
        fleet[i]->take_sent();
        const Station peer = fleet_peer(i);
        ASSERT_EQ(fleet[i]->receive(test::arp_request(peer.mac, peer.ip, fleet_station(i).ip)), 1);
    }
    for (int i = 0; i < kDevices; ++i) {
        const Station own = fleet_station(i);
        const std::vector<Bytes> sent = fleet[i]->take_sent();
        ASSERT_EQ(sent.size(), 1u) << "device " << i << " answered its peer's ARP request";
        auto reply = test::parse_arp(sent[0]);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->sender_mac, own.mac);
        EXPECT_EQ(reply->sender_ip, own.ip);

        const DeviceSnapshot snapshot = fleet[i]->view().snapshot();
        EXPECT_EQ(std::memcmp(snapshot.ip, own.ip.data(), 4), 0) << "device " << i;
        int peers_known = 0;
        for (int j = 0; j < snapshot.arp_count; ++j)
            if (snapshot.arp[j].resolved && snapshot.arp[j].ip[0] == 10) ++peers_known;
        EXPECT_EQ(peers_known, 1) << "device " << i << " knows its own peer only";
        EXPECT_TRUE(resolved(snapshot, fleet_peer(i))) << "device " << i;
        ASSERT_EQ(snapshot.file_count, 1) << "device " << i;
        EXPECT_STREQ(snapshot.files[0].name, "N.TXT");
        EXPECT_EQ(snapshot.files[0].length, fleet_file_text(i).size()) << "device " << i << " has its own file";
    }
}

TEST(ManyDevices, SixtyFourCreatedAndDestroyedInALoopStartEachFromTheFirstState) {
    for (int i = 0; i < 64; ++i) {
        kestrel::DeviceOptions options = options_for(fleet_station(i), static_cast<uint64_t>(i) + 1);
        kestrel::EmbeddedDevice device(options);
        ASSERT_TRUE(device.ok());
        EXPECT_TRUE(device.view().started());
        for (int tick = 0; tick < kStartTicks; ++tick) device.tick();
        const DeviceSnapshot snapshot = device.view().snapshot();
        EXPECT_EQ(snapshot.kernel_ticks, static_cast<uint32_t>(kStartTicks)) << "device " << i;
        EXPECT_EQ(snapshot.file_count, 0) << "device " << i << " starts with an erased flash";
        EXPECT_EQ(std::memcmp(snapshot.mac, fleet_station(i).mac.data(), 6), 0) << "device " << i;
        const Station peer = fleet_peer(i);
        device.receive(test::arp_request(peer.mac, peer.ip, fleet_station(i).ip));
        EXPECT_TRUE(resolved(device.view().snapshot(), peer));
        if (i > 0) {
            EXPECT_FALSE(resolved(device.view().snapshot(), fleet_peer(i - 1))) << "nothing of the device before";
        }
    }
}

TEST(ManyDevices, AResetInPlaceStartsTheFirmwareAgainFromTheFlashItKept) {
    kestrel::DeviceOptions options = options_for(kA, 1);
    kestrel::EmbeddedDevice device(options);
    for (int tick = 0; tick < kStartTicks; ++tick) device.tick();
    const Station peer = fleet_peer(1);
    device.receive(test::arp_request(peer.mac, {192, 168, 0, 20}, kA.ip));
    ASSERT_TRUE(resolved(device.view().snapshot(), {peer.mac, {192, 168, 0, 20}}));
    const std::vector<uint8_t> flash = device.view().flash_image();
    ASSERT_TRUE(device.reset());
    const DeviceSnapshot after = device.view().snapshot();
    EXPECT_EQ(after.kernel_ticks, 0u) << "the firmware started again";
    EXPECT_EQ(after.arp_count, 0) << "the ARP table went with the old records";
    EXPECT_TRUE(device.take_sent().empty());
    EXPECT_TRUE(device.view().flash_image() == flash) << "the flash survived the reset";
    for (int tick = 0; tick < kStartTicks; ++tick) device.tick();
    EXPECT_EQ(device.view().address_text(), "192.168.0.10 : 02-00-00-00-00-0a") << "the settings came from the flash";
}

TEST(ManyDevices, TwoDevicesCannotShareAFlashFolderAndTheLockEndsWithTheDevice) {
    const std::string folder = ::testing::TempDir() + "kestrel_folder_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
    kestrel::DeviceOptions options = options_for(kA, 1);
    options.flash_folder = folder;
    {
        kestrel::EmbeddedDevice first(options);
        ASSERT_TRUE(first.ok()) << first.error();
        kestrel::EmbeddedDevice second(options);
        EXPECT_FALSE(second.ok()) << "a second device of the same folder is refused";
        EXPECT_EQ(second.tick(), 0);
        first.tick();
        EXPECT_TRUE(first.view().save_flash());
    }
    kestrel::EmbeddedDevice again(options);
    EXPECT_TRUE(again.ok()) << "the lock went with the first device: " << again.error();
    FILE* file = std::fopen((folder + "/" + FLASH_HOST_FILE).c_str(), "rb");
    ASSERT_NE(file, nullptr) << "the first device saved its flash in its folder";
    std::fclose(file);
}

}  // namespace
