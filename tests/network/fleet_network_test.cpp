// scripts/fleet.sh as a user runs it, inside network namespaces the tests make themselves: a
// fleet of devices on one bridge (in this test's private namespace), and two fleets in two
// namespaces standing in for two hosts, joined over VXLAN by a veth pair between them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/network/lab.h"

namespace {

const std::string kFleet = std::string(KESTREL_SOURCE_DIR) + "/scripts/fleet.sh";

// Device k's identity as the fleet gives it.
std::string device_ip(int k) { return "192.168.0." + std::to_string(10 + k); }
std::string device_mac(int k) {
    char text[18];
    std::snprintf(text, sizeof text, "02:4b:53:00:%02x:%02x", k >> 8, k & 0xFF);
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A command line, with the fleet's build folder, in the namespace `ns` (empty: this one). The
// build folder goes before a "--", after which the arguments are the devices' own.
std::vector<std::string> fleet(const std::string& ns, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {kFleet};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(std::find(argv.begin(), argv.end(), "--"), {"--build", KESTREL_BUILD_DIR});
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

// Ends the devices of a fleet folder that a failed test left running (fleet.sh down does it
// normally and removes the pid files).
void kill_leftovers(const std::string& dir, int first, int count) {
    for (int k = first; k < first + count; ++k) {
        const std::string pid = read_file(dir + "/device-" + std::to_string(k) + "/pid");
        if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    }
}

lab::Result ping(const std::vector<std::string>& prefix, const std::string& address) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"ping", "-n", "-c", "2", "-i", "0.2", "-W", "1", address});
    return lab::run(argv);
}

// The pages every device of the test fleets serves, from the flash image the fleet starts from
// (--image): its index, and /arp.htm with the device's ARP table, one line "MAC IP" per resolved
// entry (the value markers of the first seven entries; "- - " where there is none).
constexpr const char* kFleetPage = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\na device of the fleet\n";

std::string arp_page() {
    std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    for (char entry = 'b'; entry <= 'h'; ++entry) page += std::string("\xA3vA") + entry + " \xA3va" + entry + "\n";
    return page;
}

void make_fleet_image() {
    for (const auto& [file, text] : {std::pair{"page.txt", std::string(kFleetPage)}, std::pair{"arp.txt", arp_page()}}) {
        std::ofstream page(file, std::ios::binary);
        page << text;
    }
    for (const auto& [name, file] : {std::pair{"0index.htm", "page.txt"}, std::pair{"arp.htm", "arp.txt"}}) {
        const lab::Result added = lab::run({KESTREL_FLASH_TOOL, "image.ini", "add", name, file});
        ASSERT_EQ(added.status, 0) << added.output;
    }
}

// A MAC as the device's pages show it (02-4B-53-00-00-02), or as the tools do (02:4b:53:...),
// in one form for comparing.
std::string mac_key(std::string text) {
    for (char& c : text) c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Device k's ARP table from its page: "mac ip" per resolved entry, MACs as mac_key gives them.
std::vector<std::string> arp_table(int k) {
    const lab::Result page = lab::run({"curl", "-s", "--http0.9", "--max-time", "5", "http://" + device_ip(k) + "/arp.htm"});
    std::vector<std::string> entries;
    std::istringstream lines(page.output);
    std::string mac, ip;
    while (lines >> mac >> ip) {
        if (mac != "-") entries.push_back(mac_key(mac) + " " + ip);
    }
    return entries;
}

bool has_entry(const std::vector<std::string>& table, int k) {
    return std::find(table.begin(), table.end(), device_mac(k) + " " + device_ip(k)) != table.end();
}

class FleetOnBridge : public ::testing::Test {
  protected:
    static constexpr int kDevices = 5;

    void SetUp() override {
        const std::string reason = lab::tap_unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const std::string error = lab::enter_private_namespace();
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_NO_FATAL_FAILURE(make_fleet_image());
        // Devices 2..5 take device 1 as their time server: each resolves it by ARP as it starts
        // and opens a connection to it, so the devices talk to each other without the host.
        const lab::Result up = lab::run(fleet("", {"up", std::to_string(kDevices), "--dir", "fleet", "--image", "image.ini",
                                                   "--", "--time-server", device_ip(1)}),
                                        std::chrono::seconds(30));
        started_ = true;
        ASSERT_EQ(up.status, 0) << up.output;
        ASSERT_NE(up.output.find("every device answers ping"), std::string::npos) << up.output;
    }

    void TearDown() override {
        if (!started_) return;
        const lab::Result down = lab::run(fleet("", {"down", "--dir", "fleet"}), std::chrono::seconds(30));
        EXPECT_EQ(down.status, 0) << down.output;
        kill_leftovers("fleet", 1, kDevices);
    }

    bool started_ = false;
};

TEST_F(FleetOnBridge, EachDeviceAnswersPingArpAndHttpAtItsOwnAddress) {
    for (int k = 1; k <= kDevices; ++k) {
        const std::string ip = device_ip(k);
        const lab::Result pinged = ping({}, ip);
        EXPECT_EQ(pinged.status, 0) << ip << ": " << pinged.output;
        const lab::Result arp = lab::run({"arping", "-c", "1", "-W", "0.5", "-i", "kestrel-br0", ip});
        EXPECT_NE(arp.output.find(device_mac(k)), std::string::npos) << ip << " is device " << k << ": " << arp.output;
        const lab::Result page = lab::run({"curl", "-s", "--http0.9", "--max-time", "10", "http://" + ip + "/"});
        EXPECT_EQ(page.status, 0) << ip << ": " << page.output;
        EXPECT_EQ(page.output, "a device of the fleet\n") << ip;
    }
}

// The devices' ARP caches learn each other: device 1 from the others' requests for its address,
// each other device from device 1's reply (and from the requests it overhears). Device 1 is its
// own time server as well, which it never resolves: its own address stays out of its table.
TEST_F(FleetOnBridge, TheDevicesArpCachesLearnEachOtherAfterTheyTalk) {
    std::vector<std::string> first;
    const bool learned = lab::eventually(
        [&] {
            first = arp_table(1);
            return has_entry(first, 2) && has_entry(first, 3) && has_entry(first, 4) && has_entry(first, 5);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(500));
    std::string shown;
    for (const std::string& entry : first) shown += entry + "; ";
    EXPECT_TRUE(learned) << "device 1 shows the MACs of devices 2 to 5: " << shown;
    EXPECT_FALSE(has_entry(first, 1)) << shown;
    for (int k = 2; k <= kDevices; ++k) {
        const std::vector<std::string> table = arp_table(k);
        std::string listed;
        for (const std::string& entry : table) listed += entry + "; ";
        EXPECT_TRUE(has_entry(table, 1)) << "device " << k << " shows device 1's MAC: " << listed;
        EXPECT_FALSE(has_entry(table, k)) << "device " << k << " lists itself: " << listed;
    }
}

TEST_F(FleetOnBridge, StatusListsEveryDeviceWithItsAddressAndThatItAnswers) {
    const lab::Result status = lab::run(fleet("", {"status", "--dir", "fleet"}), std::chrono::seconds(30));
    ASSERT_EQ(status.status, 0) << status.output;
    std::istringstream lines(status.output);
    std::string line;
    std::getline(lines, line);  // the heading
    for (int k = 1; k <= kDevices; ++k) {
        ASSERT_TRUE(std::getline(lines, line)) << status.output;
        std::istringstream words(line);
        std::string number, tap, ip, mac, process, answer;
        words >> number >> tap >> ip >> mac >> process >> answer;
        EXPECT_EQ(number, std::to_string(k)) << line;
        EXPECT_EQ(tap, "kestrel-t" + std::to_string(k)) << line;
        EXPECT_EQ(ip, device_ip(k)) << line;
        EXPECT_EQ(mac, device_mac(k)) << line;
        EXPECT_EQ(process, "running") << line;
        EXPECT_EQ(answer, "answers") << line;
    }
}

TEST_F(FleetOnBridge, DownEndsEveryDeviceNormallyAndRemovesTheBridgeAndTheTaps) {
    std::vector<pid_t> pids;
    for (int k = 1; k <= kDevices; ++k) pids.push_back(std::stoi(read_file("fleet/device-" + std::to_string(k) + "/pid")));
    const lab::Result down = lab::run(fleet("", {"down", "--dir", "fleet"}), std::chrono::seconds(30));
    ASSERT_EQ(down.status, 0) << down.output;
    started_ = false;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_NE(kill(pids[i], 0), 0) << "device " << i + 1 << " still runs";
        // A normal end saves the flash and NIC.ini, and prints no error.
        const std::string folder = "fleet/device-" + std::to_string(i + 1);
        EXPECT_EQ(access((folder + "/NIC.ini").c_str(), F_OK), 0) << folder;
        EXPECT_EQ(read_file(folder + "/output.txt").find("kestrel"), std::string::npos) << read_file(folder + "/output.txt");
    }
    const lab::Result links = lab::run({"ip", "-o", "link"});
    EXPECT_EQ(links.output.find("kestrel-"), std::string::npos) << links.output;
    const lab::Result again = lab::run(fleet("", {"status", "--dir", "fleet"}));
    EXPECT_NE(again.status, 0) << "no fleet is left to show: " << again.output;
}

TEST_F(FleetOnBridge, ASecondFleetOnTheSameFolderOrNamesIsRefused) {
    const lab::Result again = lab::run(fleet("", {"up", "2", "--dir", "fleet"}));
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.output.find("there is a fleet in fleet already"), std::string::npos) << again.output;
    const lab::Result other = lab::run(fleet("", {"up", "2", "--dir", "other"}));
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.output.find("kestrel-br0 exists already"), std::string::npos) << other.output;
    EXPECT_EQ(ping({}, device_ip(1)).status, 0) << "the running fleet is untouched";
}

// --dhcp: the devices start with no address and get their fleet addresses from the fleet's
// dnsmasq, which down ends with the fleet.
TEST(FleetWithDhcp, EveryDeviceGetsItsFleetAddressByDhcp) {
    const std::string reason = lab::tap_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (lab::run({"sh", "-c", "command -v dnsmasq"}).status != 0)
        GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    const std::string error = lab::enter_private_namespace();
    ASSERT_TRUE(error.empty()) << error;
    const lab::Result up = lab::run(fleet("", {"up", "3", "--dhcp", "--dir", "fleet"}), std::chrono::seconds(45));
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("every device answers ping"), std::string::npos) << up.output;
    const std::string leases = read_file("fleet/dnsmasq.leases");
    const std::string server = read_file("fleet/dnsmasq.pid");
    for (int k = 1; k <= 3; ++k) {
        EXPECT_NE(leases.find(device_mac(k) + " " + device_ip(k) + " "), std::string::npos) << leases;
        EXPECT_EQ(ping({}, device_ip(k)).status, 0) << device_ip(k);
    }
    const lab::Result down = lab::run(fleet("", {"down", "--dir", "fleet"}), std::chrono::seconds(30));
    EXPECT_EQ(down.status, 0) << down.output;
    kill_leftovers("fleet", 1, 3);
    ASSERT_FALSE(server.empty());
    EXPECT_TRUE(lab::eventually([&] { return kill(std::stoi(server), 0) != 0; }, std::chrono::seconds(3)))
        << "the fleet's dnsmasq still runs";
}

// The fleet folder's state file is read as data: a value that is no name or number is refused
// before anything is run or removed.
TEST(FleetState, ADamagedStateFileIsRefusedAndNeverRun) {
    ASSERT_EQ(lab::run({"mkdir", "-p", "damaged"}).status, 0);
    {
        std::ofstream state("damaged/fleet.conf");
        state << "fleet_first=1\nfleet_count=1\nfleet_bridge=$(touch ran)\nfleet_vxlan=\nfleet_address=none\n";
    }
    for (const char* command : {"status", "down"}) {
        const lab::Result result = lab::run(fleet("", {command, "--dir", "damaged"}));
        EXPECT_NE(result.status, 0) << command;
        EXPECT_NE(result.output.find("damaged/fleet.conf is damaged"), std::string::npos) << command << ": " << result.output;
    }
    EXPECT_NE(access("ran", F_OK), 0) << "a value of the state file was run";
}

// Two hosts: namespaces A and B, a veth pair between them as the network that carries VXLAN,
// a fleet in each with its own device numbers and host address.
class FleetsOverVxlan : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::tap_unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const std::string tag = "kv" + std::to_string(getpid());
        a_ = tag + "a";
        b_ = tag + "b";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", a_},
            {"ip", "netns", "add", b_},
            {"ip", "netns", "exec", a_, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
             "net.ipv6.conf.default.disable_ipv6=1"},
            {"ip", "netns", "exec", b_, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
             "net.ipv6.conf.default.disable_ipv6=1"},
            {"ip", "link", "add", tag + "x", "netns", a_, "type", "veth", "peer", "name", tag + "y", "netns", b_},
            {"ip", "-n", a_, "addr", "add", "10.99.0.1/24", "dev", tag + "x"},
            {"ip", "-n", b_, "addr", "add", "10.99.0.2/24", "dev", tag + "y"},
            {"ip", "-n", a_, "link", "set", tag + "x", "up"},
            {"ip", "-n", b_, "link", "set", tag + "y", "up"},
        };
        for (const auto& argv : steps) {
            made_ = true;
            const lab::Result result = lab::run(argv);
            ASSERT_EQ(result.status, 0) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << result.output;
        }
    }

    void TearDown() override {
        if (!made_) return;
        for (const auto& [ns, dir, first] : {std::tuple{a_, std::string("fleet-a"), 1}, std::tuple{b_, std::string("fleet-b"), 3}}) {
            if (access((dir + "/fleet.conf").c_str(), F_OK) == 0) {
                const lab::Result down = lab::run(fleet(ns, {"down", "--dir", dir}), std::chrono::seconds(30));
                EXPECT_EQ(down.status, 0) << down.output;
            }
            kill_leftovers(dir, first, 2);
            lab::run({"ip", "netns", "del", ns});
        }
    }

    std::string a_, b_;
    bool made_ = false;
};

TEST_F(FleetsOverVxlan, DevicesOfBothHostsShareOneSegment) {
    const lab::Result up_a = lab::run(fleet(a_, {"up", "2", "--dir", "fleet-a", "--vxlan", "10.99.0.2"}), std::chrono::seconds(30));
    ASSERT_EQ(up_a.status, 0) << up_a.output;
    const lab::Result up_b = lab::run(
        fleet(b_, {"up", "2", "--dir", "fleet-b", "--first", "3", "--address", "192.168.0.2/23", "--vxlan", "10.99.0.1"}),
        std::chrono::seconds(30));
    ASSERT_EQ(up_b.status, 0) << up_b.output;

    const std::vector<std::string> in_a = {"ip", "netns", "exec", a_};
    const std::vector<std::string> in_b = {"ip", "netns", "exec", b_};
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(ping(in_a, device_ip(k)).status, 0) << "host A reaches device " << k;
        EXPECT_EQ(ping(in_b, device_ip(k)).status, 0) << "host B reaches device " << k;
    }
    // One segment: B's device 3 is resolved on A's bridge to its own MAC.
    std::vector<std::string> arping = in_a;
    arping.insert(arping.end(), {"arping", "-c", "1", "-W", "0.5", "-i", "kestrel-br0", device_ip(3)});
    const lab::Result resolved = lab::run(arping);
    EXPECT_NE(resolved.output.find(device_mac(3)), std::string::npos) << resolved.output;
}

}  // namespace

// An up that cannot be done leaves nothing behind: an address that is none is refused before
// anything is made (it once left the bridge and fleet.conf), and a step that fails after the
// bridge was made takes the bridge and the state file away again.
TEST(FleetScript, AnUpThatFailsLeavesNoBridgeAndNoFleetConf) {
    const std::string reason = lab::tap_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string error = lab::enter_private_namespace();
    ASSERT_TRUE(error.empty()) << error;
    struct Case {
        std::vector<std::string> arguments;
        const char* said;
    };
    const Case cases[] = {
        {{"up", "3", "--dir", "fleet", "--address", "300.1.1.1/23"}, "not '300.1.1.1/23'"},
        {{"up", "3", "--dir", "fleet", "--address", "192.168.0.1"}, "not '192.168.0.1'"},
        {{"up", "2", "--dir", "fleet", "--vxlan", "10.0.0.9", "--vxlan-dev", "kestrel-none0"}, "removing what was made"},
    };
    for (const Case& c : cases) {
        const lab::Result up = lab::run(fleet("", c.arguments), std::chrono::seconds(30));
        EXPECT_NE(up.status, 0) << up.output;
        EXPECT_NE(up.output.find(c.said), std::string::npos) << up.output;
        EXPECT_NE(lab::run({"ip", "link", "show", "kestrel-br0"}).status, 0) << "no bridge left: " << up.output;
        EXPECT_NE(lab::run({"ip", "link", "show", "kestrel-t1"}).status, 0) << "no TAP left: " << up.output;
        EXPECT_FALSE(std::filesystem::exists("fleet/fleet.conf")) << up.output;
    }
}
