// The DHCP client of the headless simulator against dnsmasq on the other end of a veth pair,
// inside the test's private network namespace (tests/network/lab.h). dnsmasq runs in the
// foreground with its own configuration, lease, pid and log files in the test's working folder,
// DNS off, handing out 192.168.0.50 to .60 for two minutes (T1 after 60 s). The device starts
// with DHCP on in its settings.
//
// The relay test runs the server in a network namespace of its own (unshare -n) behind a second
// veth pair and takes about 15 s. The renewal test waits for T1 and takes about 70 s; the test of a server that goes away waits
// for the end of the two-minute lease and takes about 140 s; the others take 10 to 30 s (the
// first discovery goes out 3 to 7 s after the start, a declined address costs 10 to 14 s more;
// an address another host takes after the lease costs about 15 s until the next lease).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/lab.h"
#include "tests/support/frames.h"

namespace {

using std::chrono::seconds;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's path on PATH, or empty.
std::string program_path(const std::string& program) {
    const lab::Result where = lab::run({"sh", "-c", "command -v " + program});
    return where.status == 0 ? where.output.substr(0, where.output.find('\n')) : std::string();
}

struct Lease {
    int tick;             // the simulator's tick count of the line
    std::string address;
};
// The leased addresses the simulator's output showed with " (Resolved)", in order.
std::vector<Lease> resolved_addresses(const std::string& output, const std::string& mac = "02-00-00-00-00-03") {
    const std::regex line(R"((\d+) IP (\d+\.\d+\.\d+\.\d+) : )" + mac + R"( \(Resolved\))");
    std::vector<Lease> out;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoi((*it)[1]), (*it)[2]});
    return out;
}

// The last address text line the simulator printed.
std::string last_address_line(const std::string& output) {
    static const std::regex line(R"(\d+\.\d+\.\d+\.\d+ : [0-9a-f-]{17}[^\n]*)");
    std::string last;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        last = it->str();
    return last;
}

class DhcpOnVeth : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        dnsmasq_path_ = program_path("dnsmasq");
        if (dnsmasq_path_.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
        // The factory flags with DHCP on.
        const lab::Result flags = lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "set-app", "--flags", "0x5F"});
        ASSERT_EQ(flags.status, 0) << flags.output;
    }

    void TearDown() override {
        for (auto* simulator : {&simulator_, &second_simulator_})
            if (*simulator) {
                EXPECT_EQ((*simulator)->stop(), 0) << "the simulator ends normally on SIGTERM";
                simulator->reset();
            }
        dnsmasq_.reset();
        network_.reset();
    }

    void start_dnsmasq(const std::vector<std::string>& extra = {}) {
        const std::string folder = std::filesystem::current_path().string();
        std::vector<std::string> argv = {dnsmasq_path_, "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                                         "--user=root", "--group=root",
                                         "--interface=" + server_interface(), "--bind-interfaces",
                                         "--dhcp-range=192.168.0.50,192.168.0.60,255.255.254.0,2m",
                                         "--dhcp-leasefile=" + folder + "/dnsmasq.leases",
                                         "--pid-file=" + folder + "/dnsmasq.pid", "--log-dhcp",
                                         "--log-facility=" + folder + "/dnsmasq.log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        dnsmasq_ = std::make_unique<lab::Background>(argv, "dnsmasq.out");
        ASSERT_TRUE(dnsmasq_->running());
        ASSERT_TRUE(lab::eventually([] { return read_file("dnsmasq.log").find("DHCP, IP range") != std::string::npos; },
                                    seconds(5)))
            << "dnsmasq did not start: " << read_file("dnsmasq.out") << read_file("dnsmasq.log");
    }

    void start_simulator() {
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface", network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
    }

    // The server's side on a bridge: the veth pair's peer end and a second pair's end on it, the
    // server's address on the bridge; a second device with its own MAC and flash in the folder
    // "second", on the second pair's other end.
    void build_bridge_for_a_second_device() {
        const std::string pid = std::to_string(getpid());
        bridge_ = "kbr" + pid;
        second_device_ = "kdb" + pid;
        const std::string second_port = "kpb" + pid;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "addr", "flush", "dev", network_->peer()},
            {"ip", "link", "add", bridge_, "type", "bridge", "forward_delay", "0"},
            {"ip", "link", "set", network_->peer(), "master", bridge_},
            {"ip", "link", "add", second_port, "type", "veth", "peer", "name", second_device_},
            {"ethtool", "-K", second_port, "tx", "off"},
            {"ethtool", "-K", second_device_, "tx", "off"},
            {"ip", "link", "set", second_port, "master", bridge_},
            {"ip", "link", "set", second_port, "up"},
            {"ip", "link", "set", second_device_, "up"},
            {"ip", "addr", "add", "192.168.0.1/23", "broadcast", "192.168.1.255", "dev", bridge_},
            {"ip", "link", "set", bridge_, "up"},
        };
        for (const auto& argv : steps) {
            const lab::Result r = lab::run(argv);
            ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << " " << argv[2] << " " << argv[3] << ": " << r.output;
        }
        std::filesystem::create_directory("second");
        std::filesystem::copy_file("FLASH_LM3SXXXX.ini", "second/FLASH_LM3SXXXX.ini");
        const lab::Result mac = lab::run({KESTREL_FLASH_TOOL, "second/FLASH_LM3SXXXX.ini", "set-network", "--mac", kSecondMac});
        ASSERT_EQ(mac.status, 0) << mac.output;
    }
    void start_second_simulator() {
        second_simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{"/bin/sh", "-c", "cd second && exec \"$@\"", "sh", KESTREL_SIMULATOR, "--headless",
                                     "--time-server", "0.0.0.0", "--interface", second_device_},
            "second/simulator.txt");
        ASSERT_TRUE(second_simulator_->running());
    }
    std::string server_interface() const { return bridge_.empty() ? network_->peer() : bridge_; }
    static constexpr const char* kSecondMac = "02:00:00:00:00:04";

    // Waits for a " (Resolved)" line; the lease, or an empty address after the limit.
    Lease wait_for_lease(std::chrono::milliseconds limit) {
        Lease lease{0, {}};
        lab::eventually(
            [&] {
                const auto leased = resolved_addresses(read_file("simulator.txt"));
                if (leased.empty()) return false;
                lease = leased.back();
                return true;
            },
            limit);
        return lease;
    }

    lab::Result ping(const std::string& address) {
        return lab::run({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "-I", server_interface(), address});
    }

    std::string diagnostics() { return "\nsimulator:\n" + read_file("simulator.txt") + "\ndnsmasq:\n" + read_file("dnsmasq.log"); }

    std::string dnsmasq_path_;
    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> dnsmasq_;
    std::unique_ptr<lab::Background> simulator_;
    std::unique_ptr<lab::Background> second_simulator_;
    std::string bridge_, second_device_;
};

// A routed office LAN: the server sits on another subnet (10.0.0.2, in a network namespace of
// its own behind a second veth pair), a dnsmasq relay agent on the unit's subnet (192.168.0.1)
// forwards. The relay hands the OFFER and the ACK on from its own address with the server
// identifier 10.0.0.2; the fault: the unit dropped every ACK whose source was not the server
// identifier and never got an address. busybox's udhcpc gets a lease through the same relay
// for comparison (the figures are printed).
TEST_F(DhcpOnVeth, ALeaseComesThroughARelayAgentFromAServerOnAnotherSubnet) {
    const std::string udhcpc = program_path("udhcpc");
    const std::string folder = std::filesystem::current_path().string();
    const std::string pid = std::to_string(getpid());
    const std::string near_end = "kra" + pid, far_end = "krb" + pid;
    // The server's namespace: it waits for its end of the pair, then configures it and runs
    // dnsmasq in the foreground.
    const std::string server_script =
        "for i in $(seq 50); do ip link show " + far_end + " >/dev/null 2>&1 && break; sleep 0.1; done; "
        "ip link set lo up && ip addr add 10.0.0.2/24 dev " + far_end + " && ip link set " + far_end + " up && "
        "ip route add 192.168.0.0/23 via 10.0.0.1 && exec " + dnsmasq_path_ +
        " --keep-in-foreground --conf-file=/dev/null --port=0 --user=root --group=root --interface=" + far_end +
        " --bind-interfaces --dhcp-range=192.168.0.50,192.168.0.60,255.255.254.0,2m --dhcp-leasefile=" + folder +
        "/server.leases --pid-file=" + folder + "/server.pid --log-dhcp --log-facility=" + folder + "/server.log";
    lab::Background server({"/usr/bin/unshare", "-n", "sh", "-c", server_script}, "server.out");
    ASSERT_TRUE(server.running());
    const auto namespace_of = [](const std::string& process) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + process + "/ns/net", error).string();
    };
    ASSERT_TRUE(lab::eventually([&] { return namespace_of(std::to_string(server.pid())) != namespace_of("self"); }, seconds(5)))
        << "the server's namespace was not made: " << read_file("server.out");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "add", near_end, "type", "veth", "peer", "name", far_end},
          {"ip", "link", "set", far_end, "netns", std::to_string(server.pid())},
          {"ip", "addr", "add", "10.0.0.1/24", "dev", near_end}, {"ip", "link", "set", near_end, "up"}}) {
        const lab::Result r = lab::run(argv);
        ASSERT_EQ(r.status, 0) << argv[1] << " " << argv[2] << ": " << r.output;
    }
    ASSERT_TRUE(lab::eventually([] { return read_file("server.log").find("DHCP, IP range") != std::string::npos; }, seconds(5)))
        << "the server did not start: " << read_file("server.out") << read_file("server.log");
    dnsmasq_ = std::make_unique<lab::Background>(
        std::vector<std::string>{dnsmasq_path_, "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
                                 "--group=root", "--interface=" + network_->peer(), "--bind-interfaces",
                                 "--dhcp-relay=192.168.0.1,10.0.0.2", "--pid-file=" + folder + "/dnsmasq.pid",
                                 "--log-dhcp", "--log-facility=" + folder + "/dnsmasq.log"},
        "dnsmasq.out");
    ASSERT_TRUE(lab::eventually([] { return read_file("dnsmasq.log").find("DHCP relay") != std::string::npos; }, seconds(5)))
        << "the relay did not start: " << read_file("dnsmasq.out") << read_file("dnsmasq.log");

    start_simulator();
    const Lease lease = wait_for_lease(seconds(30));
    const std::string everything = diagnostics() + "\nserver:\n" + read_file("server.log");
    ASSERT_FALSE(lease.address.empty()) << "no lease through the relay" << everything;
    EXPECT_NE(read_file("server.log").find("DHCPACK(" + far_end + ") " + lease.address + " 02:00:00:00:00:03"),
              std::string::npos)
        << everything;
    EXPECT_EQ(ping(lease.address).status, 0) << everything;
    // The first DISCOVER waits 4 s and up to 3 s more: device ticks, 20 a second.
    std::printf("the unit: a lease through the relay at tick %d (%.1f s after the start)\n", lease.tick, lease.tick / 20.0);

    if (udhcpc.empty()) GTEST_SKIP() << "udhcpc is not installed (Debian package udhcpc): no comparison";
    const auto start = std::chrono::steady_clock::now();
    const lab::Result client = lab::run({udhcpc, "-f", "-q", "-n", "-i", network_->device(), "-s", "/bin/true", "-t", "5", "-T", "2"},
                                        seconds(20));
    EXPECT_EQ(client.status, 0) << client.output;
    std::printf("udhcpc: a lease through the relay %.1f s after its start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(DhcpOnVeth, TheLeasedAddressIsShownWithinTenSecondsAndAnswersPing) {
    start_dnsmasq();
    start_simulator();
    const Lease lease = wait_for_lease(seconds(20));
    const std::string& address = lease.address;
    ASSERT_FALSE(address.empty()) << "no leased address" << diagnostics();
    // Device time, so that a loaded machine's slower ticks do not count: 10 s are 200 ticks,
    // and the first DISCOVER waits a random part of up to 3 s more, different at every start.
    EXPECT_LE(lease.tick, 260) << diagnostics();
    std::printf("leased %s at tick %d\n", address.c_str(), lease.tick);
    EXPECT_NE(read_file("simulator.txt").find(" (Resolving)"), std::string::npos) << diagnostics();
    EXPECT_NE(read_file("dnsmasq.leases").find("02:00:00:00:00:03 " + address), std::string::npos)
        << read_file("dnsmasq.leases");
    const lab::Result answer = ping(address);
    EXPECT_EQ(answer.status, 0) << answer.output << diagnostics();
    const lab::Result old = ping(lab::kDeviceIp);
    EXPECT_NE(old.status, 0) << "the configured address is given up: " << old.output;
}

// A unit booting with DHCP on sends from 0.0.0.0 until it is bound (before, its DISCOVER,
// REQUEST and ARP requests carried the stored 192.168.0.3, and neighbours' caches pointed at
// it), its menu page then shows the leased address, not the stored one, and a burst of datagrams
// to a closed port draws only a few ICMP errors (before, one for each).
TEST_F(DhcpOnVeth, BootMessagesLeaveFromNoAddressTheMenuPageShowsTheLeaseAndIcmpErrorsAreLimited) {
    std::filesystem::remove("FLASH_LM3SXXXX.ini");
    std::filesystem::copy_file(KESTREL_WEB_IMAGE, "FLASH_LM3SXXXX.ini");
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "set-network", "--mac", "02:00:00:00:00:03"},
          std::vector<std::string>{KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "set-app", "--flags", "0x5F"}}) {
        const lab::Result r = lab::run(step);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    start_dnsmasq();
    simulator_ = std::make_unique<lab::Background>(
        std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface",
                                 network_->device(), "--capture", "boot.pcap"},
        "simulator.txt");
    ASSERT_TRUE(simulator_->running());
    const Lease lease = wait_for_lease(seconds(20));
    ASSERT_FALSE(lease.address.empty()) << "no leased address" << diagnostics();
    ASSERT_NE(lease.address, lab::kDeviceIp) << "dnsmasq's range is .50 to .60";

    // Every DHCP message and ARP request before the lease leaves from no address.
    const lab::Result early = lab::run({"tshark", "-r", "boot.pcap", "-Y",
                                        "eth.src == 02:00:00:00:00:03 && (dhcp.option.dhcp == 1 || dhcp.option.dhcp == 3 || "
                                        "arp.opcode == 1)",
                                        "-T", "fields", "-e", "ip.src", "-e", "arp.src.proto_ipv4", "-e", "dhcp.option.dhcp"});
    ASSERT_EQ(early.status, 0) << early.output;
    int messages = 0;
    std::istringstream rows(early.output);
    for (std::string row; std::getline(rows, row);) {
        if (row.find_first_not_of(" \t") == std::string::npos || row.rfind("Running as", 0) == 0) continue;  // tshark's note
        ++messages;
        EXPECT_EQ(row.find(lab::kDeviceIp), std::string::npos) << "a frame from the stored address: " << row;
        if (row.find(lease.address) != std::string::npos) continue;  // after the lease: its own address
        EXPECT_NE(row.find("0.0.0.0"), std::string::npos) << row;
    }
    EXPECT_GE(messages, 2) << "a DISCOVER and a REQUEST at least\n" << early.output;

    // The menu page shows the address in use.
    const lab::Result page = lab::run({"curl", "-s", "-m", "5", "http://" + lease.address + "/"});
    ASSERT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find(lease.address), std::string::npos) << page.output;
    EXPECT_EQ(page.output.find(lab::kDeviceIp), std::string::npos) << "the stored address on the menu page\n" << page.output;

    // 50 datagrams to a closed port within a few milliseconds: a burst of five errors at most.
    const lab::Result sent = lab::run(
        {"/usr/bin/python3", "-c",
         "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "for i in range(50): s.sendto(b'x', (sys.argv[1], 9))\n",
         lease.address});
    ASSERT_EQ(sent.status, 0) << sent.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const lab::Result errors = lab::run({"tshark", "-r", "boot.pcap", "-Y",
                                         "eth.src == 02:00:00:00:00:03 && icmp.type == 3", "-T", "fields", "-e", "frame.number"});
    ASSERT_EQ(errors.status, 0) << errors.output;
    std::istringstream numbers(errors.output);
    int count = 0;
    for (std::string row; std::getline(numbers, row);)
        if (!row.empty() && row.find_first_not_of("0123456789") == std::string::npos) ++count;
    EXPECT_GE(count, 1) << "the closed port is told";
    EXPECT_LE(count, 6) << "no ICMP error for each of 50 datagrams";
}

TEST_F(DhcpOnVeth, TheLeaseIsRenewedAtT1AndKept) {
    start_dnsmasq();
    start_simulator();
    const std::string address = wait_for_lease(seconds(20)).address;
    ASSERT_FALSE(address.empty()) << "no leased address" << diagnostics();
    const std::string ack = "DHCPACK(" + server_interface() + ") " + address + " 02:00:00:00:00:03";
    auto acks = [&] {
        const std::string log = read_file("dnsmasq.log");
        int n = 0;
        for (auto at = log.find(ack); at != std::string::npos; at = log.find(ack, at + 1)) ++n;
        return n;
    };
    ASSERT_EQ(acks(), 1) << diagnostics();
    // T1 is 60 s after the ACK; the renewal is a unicast REQUEST with the address in ciaddr.
    ASSERT_TRUE(lab::eventually([&] { return acks() >= 2; }, seconds(70), std::chrono::milliseconds(500)))
        << "no renewal" << diagnostics();
    const std::string log = read_file("dnsmasq.log");
    EXPECT_NE(log.find("DHCPREQUEST(" + network_->peer() + ") " + address + " 02:00:00:00:00:03"), std::string::npos);
    lab::eventually([&] { return last_address_line(read_file("simulator.txt")).find("(Resolved)") != std::string::npos; },
                    seconds(2));
    EXPECT_EQ(last_address_line(read_file("simulator.txt")), address + " : 02-00-00-00-00-03 (Resolved)")
        << diagnostics();
    EXPECT_EQ(resolved_addresses(read_file("simulator.txt")).back().address, address) << "the same address is kept";
    const lab::Result answer = ping(address);
    EXPECT_EQ(answer.status, 0) << answer.output;
}

// dnsmasq keeps 192.168.0.50 for the device (a host entry), but the host holds it already and
// dnsmasq does not check before offering it (--no-ping), so the device's probe has to find the
// holder; after the decline dnsmasq offers an address of its range instead.
TEST_F(DhcpOnVeth, AnAddressAnotherHostHoldsIsDeclinedAndTheNextOneTaken) {
    const lab::Result held = lab::run({"ip", "addr", "add", "192.168.0.50/23", "dev", network_->peer()});
    ASSERT_EQ(held.status, 0) << held.output;
    start_dnsmasq({"--no-ping", "--dhcp-host=02:00:00:00:00:03,192.168.0.50"});
    start_simulator();
    const std::string address = wait_for_lease(seconds(30)).address;
    ASSERT_FALSE(address.empty()) << "no address taken" << diagnostics();
    EXPECT_NE(address, "192.168.0.50");
    EXPECT_NE(read_file("dnsmasq.log").find("DHCPDECLINE(" + network_->peer() + ") 192.168.0.50 02:00:00:00:00:03"),
              std::string::npos)
        << diagnostics();
    const lab::Result answer = ping(address);
    EXPECT_EQ(answer.status, 0) << answer.output;
}

// Two units on one LAN, powered up a second apart: each takes the answers to its own messages
// only (its transaction IDs, its MAC in chaddr), so both have an address of their own soon.
TEST_F(DhcpOnVeth, TwoDevicesStartedASecondApartGetAnAddressEach) {
    ASSERT_NO_FATAL_FAILURE(build_bridge_for_a_second_device());
    start_dnsmasq();
    start_simulator();
    std::this_thread::sleep_for(seconds(1));
    start_second_simulator();
    Lease first{0, {}}, second{0, {}};
    lab::eventually(
        [&] {
            const auto a = resolved_addresses(read_file("simulator.txt"));
            const auto b = resolved_addresses(read_file("second/simulator.txt"), "02-00-00-00-00-04");
            if (a.empty() || b.empty()) return false;
            first = a.back();
            second = b.back();
            return true;
        },
        seconds(20));
    const std::string both = diagnostics() + "\nsecond device:\n" + read_file("second/simulator.txt");
    ASSERT_FALSE(first.address.empty()) << "the first device has no address" << both;
    ASSERT_FALSE(second.address.empty()) << "the second device has no address" << both;
    EXPECT_NE(first.address, second.address) << both;
    EXPECT_EQ(read_file("dnsmasq.log").find("DHCPDECLINE"), std::string::npos) << both;
    EXPECT_EQ(ping(first.address).status, 0);
    EXPECT_EQ(ping(second.address).status, 0);
}

// The server goes away for its two-minute lease: the device keeps the address until the lease
// ends (renewing at T1, rebinding at T2 without an answer), then has none, and once the server
// is back it has a lease again within its first discovery.
TEST_F(DhcpOnVeth, WithTheServerGoneTheAddressEndsWithItsLeaseAndComesBackWithTheServer) {
    start_dnsmasq();
    start_simulator();
    const Lease lease = wait_for_lease(seconds(20));
    ASSERT_FALSE(lease.address.empty()) << "no leased address" << diagnostics();
    ASSERT_EQ(dnsmasq_->stop(), 0);
    std::filesystem::rename("dnsmasq.log", "dnsmasq-before.log");

    static const std::regex no_address(R"((\d+) IP 0\.0\.0\.0 : 02-00-00-00-00-03)");
    int lost_tick = 0;
    ASSERT_TRUE(lab::eventually(
        [&] {
            const std::string output = read_file("simulator.txt");
            for (auto it = std::sregex_iterator(output.begin(), output.end(), no_address); it != std::sregex_iterator(); ++it)
                if (std::stoi((*it)[1]) > lease.tick) {
                    lost_tick = std::stoi((*it)[1]);
                    return true;
                }
            return false;
        },
        seconds(135), std::chrono::milliseconds(250)))
        << "the address never went" << diagnostics();
    // The lease runs 120 s from the REQUEST; the address was shown after the 2-s probe. Device
    // ticks, so that a loaded machine's slower ticks do not count.
    std::printf("the address went %d ticks after it was shown\n", lost_tick - lease.tick);
    EXPECT_GE(lost_tick - lease.tick, 2400 - 60) << "the address went before the lease's end" << diagnostics();
    EXPECT_LE(lost_tick - lease.tick, 2400) << "the address outlived its lease" << diagnostics();
    const std::string while_gone = read_file("simulator.txt");
    EXPECT_NE(while_gone.find(lease.address + " : 02-00-00-00-00-03 (Rebinding)"), std::string::npos) << while_gone;

    start_dnsmasq();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(lab::eventually([&] { return resolved_addresses(read_file("simulator.txt")).size() >= 2; },
                                seconds(20), std::chrono::milliseconds(250)))
        << "no new lease after the server came back" << diagnostics();
    std::printf("a new lease %.1f s after the server came back\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    EXPECT_EQ(ping(resolved_addresses(read_file("simulator.txt")).back().address).status, 0);
}

// Another host claims the leased address after the lease (arping -U from the server's side; the
// address is not put on that interface, or the server's kernel would drop the release as coming
// from one of its own addresses). The first gratuitous ARP is answered by one announcement of
// the device and the address is kept; the second, a second later, makes the device give the
// address up: "0.0.0.0 ... (Address conflict)" on the headless output, a DHCPRELEASE at dnsmasq,
// and after the usual wait a new discovery and a new lease (the claimer does not answer the
// probe, so it may be the same address). The time from the conflict to the new lease is printed.
TEST_F(DhcpOnVeth, AnAddressAnotherHostTakesAfterTheLeaseIsDefendedOnceThenGivenUp) {
    start_dnsmasq();
    start_simulator();
    const Lease lease = wait_for_lease(seconds(20));
    const std::string address = lease.address;
    ASSERT_FALSE(address.empty()) << "no leased address" << diagnostics();
    lab::RawPort watch(network_->peer());
    ASSERT_TRUE(watch.ok());
    test::Ipv4 ip{};
    ASSERT_EQ(std::sscanf(address.c_str(), "%hhu.%hhu.%hhu.%hhu", &ip[0], &ip[1], &ip[2], &ip[3]), 4);
    const auto announcement = [&](const std::vector<uint8_t>& frame) {
        const auto arp = test::parse_arp(frame);
        return arp && arp->opcode == 1 && arp->sender_mac == test::kDeviceMac && arp->sender_ip == ip &&
               arp->target_ip == ip;
    };
    // Every announcement of the device within the time given.
    const auto announcements_within = [&](std::chrono::milliseconds limit) {
        int n = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!watch.receive(announcement, left).empty()) ++n;
        }
        return n;
    };
    const std::vector<std::string> claim = {"arping", "-q", "-U", "-c", "1", "-i", network_->peer(), "-S", address, address};

    lab::Result first = lab::run(claim, seconds(5));
    EXPECT_EQ(announcements_within(seconds(2)), 1) << "one announcement answers the first claim" << first.output;
    EXPECT_EQ(last_address_line(read_file("simulator.txt")), address + " : 02-00-00-00-00-03 (Resolved)")
        << "the address is kept after one claim" << diagnostics();

    const auto conflict_at = std::chrono::steady_clock::now();
    lab::Result second = lab::run(claim, seconds(5));
    const std::string given_up = "0.0.0.0 : 02-00-00-00-00-03 (Address conflict)";
    ASSERT_TRUE(lab::eventually([&] { return read_file("simulator.txt").find(given_up) != std::string::npos; }, seconds(3)))
        << "the second claim within 10 s takes the address" << second.output << diagnostics();
    EXPECT_EQ(announcements_within(seconds(1)), 0) << "no second defence within 10 s";
    EXPECT_TRUE(lab::eventually(
        [&] {
            return read_file("dnsmasq.log").find("DHCPRELEASE(" + network_->peer() + ") " + address + " 02:00:00:00:00:03") !=
                   std::string::npos;
        },
        seconds(3)))
        << "the lease is released" << diagnostics();

    const auto next = [&] {
        const auto leased = resolved_addresses(read_file("simulator.txt"));
        return leased.size() >= 2 ? leased.back() : Lease{0, {}};
    };
    ASSERT_TRUE(lab::eventually([&] { return !next().address.empty(); }, seconds(40)))
        << "a new lease after the conflict" << diagnostics();
    const Lease again = next();
    const std::string output = read_file("simulator.txt");
    const std::regex conflict_line(R"((\d+) IP 0\.0\.0\.0 : 02-00-00-00-00-03 \(Address conflict\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, conflict_line)) << output;
    const int conflict_tick = std::stoi(m[1]);
    std::printf("conflict at tick %d, new lease %s at tick %d: %.1f s of device time, %.1f s of wall time\n",
                conflict_tick, again.address.c_str(), again.tick, (again.tick - conflict_tick) / 20.0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - conflict_at).count());
    EXPECT_EQ(ping(again.address).status, 0) << diagnostics();
}

}  // namespace
