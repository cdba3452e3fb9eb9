// The DHCP and DNS clients of the headless simulator against peers that lie, inside the test's
// private network namespace (tests/network/lab.h): a DHCP server of the test's own that offers
// addresses no host can have or leases of no time, a DNS server whose every answer names itself
// as the name server to ask, and an attacker (scapy, run with /usr/bin/python3) that floods the
// device with DNS answers for guessed IDs and ports while it looks a name up, or forges one
// datagram from the gateway's address (which must not re-point the device's ARP entry). The peers are
// small Python programs written here; the DNS lookups are those of the test e-mail, typed into
// the shipped e-mail page with curl. Each test takes 15 to 25 s; every wait is bounded.
#include <gtest/gtest.h>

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

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPeerIp = "192.168.0.1";
constexpr const char* kGoodOffer = "192.168.0.77";
constexpr const char* kMailServerName = "mail.kestrel.test";
constexpr const char* kForgedAddress = "192.168.0.66";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A DHCP server on the peer's port 67. Every message it gets is one line of its log: seconds
// since its start and the type (REQUEST with the address asked for). Each DISCOVER gets an
// offer of 192.168.0.77, in mode "offers" after six offers of addresses no host can have; a
// REQUEST for 192.168.0.77 gets an ACK with a lease of 120 s, of 0 s ("lease0") or an option 51
// without bytes ("empty"). In mode "nak" every REQUEST gets a NAK with its xid instead, as a host
// that sees the broadcast REQUEST can forge it; in mode "ack-nak" the ACK and then such a NAK.
const char kDhcpServer[] = R"PY(
import socket, struct, sys, time
interface, mode, log_path = sys.argv[1:4]
GOOD = bytes([192, 168, 0, 77])
SERVER = bytes([192, 168, 0, 1])
UNUSABLE = [[255, 255, 255, 255], [0, 0, 0, 0], [224, 0, 0, 1], [127, 0, 0, 1], [0, 1, 2, 3], [240, 0, 0, 1]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
s.bind(("0.0.0.0", 67))
start = time.monotonic()

def log(line):
    with open(log_path, "a") as f:
        f.write("%.2f %s\n" % (time.monotonic() - start, line))

def options(data):
    found, at = {}, 240
    while at + 1 < len(data) and data[at] != 255:
        if data[at] == 0:
            at += 1
            continue
        found[data[at]] = data[at + 2:at + 2 + data[at + 1]]
        at += 2 + data[at + 1]
    return found

def lease(seconds):
    return bytes([51, 4]) + struct.pack(">I", seconds)

def reply(request, kind, yiaddr, extra):
    m = bytearray(240)
    m[0:3] = bytes([2, 1, 6])
    m[4:8] = request[4:8]
    m[10:12] = b"\x80\x00"
    m[16:20] = yiaddr
    m[20:24] = SERVER
    m[28:44] = request[28:44]
    m[236:240] = b"\x63\x82\x53\x63"
    m += bytes([53, 1, kind, 54, 4]) + SERVER + bytes([1, 4, 255, 255, 254, 0]) + extra + b"\xff"
    m += bytes(max(0, 300 - len(m)))
    s.sendto(bytes(m), ("255.255.255.255", 68))

print("DHCP server listening", flush=True)
while True:
    data, source = s.recvfrom(2048)
    if len(data) < 240 or data[0] != 1:
        continue
    o = options(data)
    kind = o.get(53, b"\0")[0]
    if kind == 1:
        log("DISCOVER")
        if mode == "offers":
            for address in UNUSABLE:
                reply(data, 2, bytes(address), lease(120))
        reply(data, 2, GOOD, lease(120))
    elif kind == 3:
        asked = o.get(50) or data[12:16]
        log("REQUEST " + ".".join(str(b) for b in asked))
        if mode in ("nak", "ack-nak"):
            if mode == "ack-nak":
                reply(data, 5, GOOD, lease(120))
            reply(data, 6, bytes(4), b"")
            log("NAK")
        elif asked == GOOD:
            reply(data, 5, GOOD, {"offers": lease(120), "lease0": lease(0), "empty": bytes([51, 0])}[mode])
    else:
        log("TYPE %d" % kind)
)PY";

// A DNS server on the peer address whose every answer has no answer record and, in the
// authority section, an A record of its own address. Every query is one line of its log:
// seconds since the first query, the query's source port and ID.
const char kReferringDnsServer[] = R"PY(
import socket, sys, time
address, log_path = sys.argv[1:3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 53))
print("DNS server listening", flush=True)
first = None
while True:
    data, (host, port) = s.recvfrom(2048)
    now = time.monotonic()
    first = now if first is None else first
    with open(log_path, "a") as f:
        f.write("%.3f %d %d\n" % (now - first, port, data[0] << 8 | data[1]))
    at = 12
    while at < len(data) and data[at] != 0:
        at += 1 + data[at]
    question = data[12:at + 5]
    answer = (data[0:2] + b"\x81\x80\x00\x01\x00\x00\x00\x01\x00\x00" + question +
              b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04" + socket.inet_aton(address))
    s.sendto(answer, (host, port))
)PY";

// An attacker beside the path: for the given seconds it sends the device DNS answers for the
// name with the forged address, from the DNS server's address and port 53, with the ID the
// device once used for every query (0xAAAA) or a random one, to port 53 or a random port. It
// watches what the device sends meanwhile and prints, at the end, how many answers it sent,
// the source port and ID of every query it saw, and how many frames went towards the forged
// address (an ARP request for it, or IP to it).
const char kDnsAttacker[] = R"PY(
import random, sys, time
from scapy.all import ARP, DNS, DNSQR, DNSRR, IP, UDP, AsyncSniffer, Ether, sendp
interface, device_mac, device_ip, server_ip, name, forged, duration = sys.argv[1:8]
queries, towards_forged = [], []

def watch(p):
    if p.haslayer(DNS) and p.haslayer(IP) and p[IP].src == device_ip and p[UDP].dport == 53:
        queries.append("%d/%d" % (p[UDP].sport, p[DNS].id))
    if (p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst == forged) or (p.haslayer(IP) and p[IP].dst == forged):
        towards_forged.append(p.summary())

sniffer = AsyncSniffer(iface=interface, prn=watch, store=False)
sniffer.start()
time.sleep(0.5)
answers = []
for _ in range(300):
    ident = 0xAAAA if random.random() < 0.5 else random.randrange(65536)
    port = 53 if random.random() < 0.5 else random.randrange(1024, 65536)
    answers.append(Ether(dst=device_mac) / IP(src=server_ip, dst=device_ip) / UDP(sport=53, dport=port) /
                   DNS(id=ident, qr=1, rd=1, ra=1, qd=DNSQR(qname=name),
                       an=DNSRR(rrname=name, type="A", ttl=300, rdata=forged)))
print("attacker ready", flush=True)
sent, end = 0, time.monotonic() + float(duration)
while time.monotonic() < end:
    sendp(answers, iface=interface, verbose=False)
    sent += len(answers)
sniffer.stop()
print("sent %d queries %s towards_forged %d" % (sent, ",".join(queries), len(towards_forged)), flush=True)
)PY";

// One UDP datagram from the gateway's address (the peer's, 192.168.0.1) to a closed port of the
// device, sent from a MAC that is not the gateway's; prints the Ethernet destination of the
// device's port-unreachable answer ("answered to MAC", or "no answer" after 2 s).
const char kGatewayForger[] = R"PY(
import sys, time
from scapy.all import ICMP, IP, UDP, AsyncSniffer, Ether, Raw, sendp
interface, device_mac, device_ip, gateway_ip = sys.argv[1:5]
answers = []
def watch(p):
    if p.haslayer(ICMP) and p[IP].src == device_ip and p[ICMP].type == 3:
        answers.append(p[Ether].dst)
sniffer = AsyncSniffer(iface=interface, prn=watch, store=False)
sniffer.start()
time.sleep(0.3)
sendp(Ether(src="02:66:66:66:66:66", dst=device_mac) / IP(src=gateway_ip, dst=device_ip) /
      UDP(sport=5353, dport=4444) / Raw(b"forged"), iface=interface, verbose=False)
end = time.monotonic() + 2
while not answers and time.monotonic() < end:
    time.sleep(0.05)
sniffer.stop()
print("answered to %s" % answers[0] if answers else "no answer", flush=True)
)PY";

// A page listing the device's ARP table, one line "MAC IP" per entry (the value markers of the
// seven cache entries; "- - " where there is none), served as stored.
std::string arp_page() {
    std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    for (char entry = 'b'; entry <= 'h'; ++entry) page += std::string("\xA3vA") + entry + " \xA3va" + entry + "\n";
    return page;
}

class LyingPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (lab::run({"curl", "--version"}).status != 0) GTEST_SKIP() << "the program 'curl' is not installed";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0) << "the simulator ends normally on SIGTERM";
        }
        simulator_.reset();
        peer_.reset();
        attacker_.reset();
        network_.reset();
    }

    static void tool(const std::vector<std::string>& arguments) {
        const lab::Result r = lab::flash_tool(KESTREL_FLASH_TOOL, arguments);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void start_simulator() {
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface",
                                     network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
    }
    // A Python peer of this file, started once it says that it listens.
    static std::unique_ptr<lab::Background> start_python(const std::string& script, const std::string& source,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& ready) {
        write_file(script, source);
        std::vector<std::string> argv = {"/usr/bin/python3", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto peer = std::make_unique<lab::Background>(argv, script + ".out");
        EXPECT_TRUE(lab::eventually([&] { return read_file(script + ".out").find(ready) != std::string::npos; },
                                    seconds(15)))
            << script << " did not start: " << read_file(script + ".out");
        return peer;
    }

    // The e-mail page asked with the form's fields in its query.
    static std::string page(const std::string& query) {
        const lab::Result r = lab::run(
            {"curl", "-s", "--max-time", "10", "-o", "page.out", std::string("http://") + lab::kDeviceIp + "/5mail.htm?" + query},
            seconds(15));
        EXPECT_EQ(r.status, 0) << r.output;
        return read_file("page.out");
    }
    // The device with the e-mail page, answering ping; the mail server's name stored.
    void start_mail_device() {
        ASSERT_NO_FATAL_FAILURE(tool({"add", "5mail.htm", std::string(KESTREL_WEB_DIR) + "/5mail.htm"}));
        ASSERT_NO_FATAL_FAILURE(tool({"set-app", "--flags", "0x5C"}));
        ASSERT_NO_FATAL_FAILURE(start_simulator());
        ASSERT_TRUE(lab::answers_ping(lab::kDeviceIp, seconds(10))) << "the device never answered a ping";
        page(std::string("X3=") + kMailServerName + "&X2=device%40kestrel.test&es=1");
    }

    // The DHCP device against the DHCP server of this file in the mode: the lines of the
    // server's log once the device shows a lease (or after 20 s), and the lease's line.
    std::string dhcp_lease_from(const std::string& mode) {
        peer_ = start_python("dhcp_server.py", kDhcpServer, {network_->peer(), mode, "dhcp.log"}, "listening");
        tool({"set-app", "--flags", "0x5F"});
        start_simulator();
        static const std::regex resolved(R"(\d+ IP (\d+\.\d+\.\d+\.\d+) : 02-00-00-00-00-03 \(Resolved\))");
        std::string address;
        lab::eventually(
            [&] {
                const std::string output = read_file("simulator.txt");
                std::smatch found;
                if (!std::regex_search(output, found, resolved)) return false;
                address = found[1].str();
                return true;
            },
            seconds(20));
        return address;
    }
    static std::vector<std::string> logged(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(read_file("dhcp.log")))
            if (line.find(kind) != std::string::npos) out.push_back(line);
        return out;
    }
    std::string diagnostics() {
        return "\nsimulator:\n" + read_file("simulator.txt") + "\nDHCP server:\n" + read_file("dhcp.log") +
               read_file("dhcp_server.py.out");
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> simulator_;
    std::unique_ptr<lab::Background> peer_;
    std::unique_ptr<lab::Background> attacker_;
};

// Offers of 255.255.255.255, 0.0.0.0, 224.0.0.1, 127.0.0.1, 0.1.2.3 and 240.0.0.1 come first to
// every DISCOVER: the device asks for none of them and takes the usable offer behind them.
TEST_F(LyingPeers, OffersOfAddressesNoHostCanHaveAreIgnored) {
    const std::string address = dhcp_lease_from("offers");
    ASSERT_EQ(address, kGoodOffer) << diagnostics();
    const auto requests = logged("REQUEST");
    ASSERT_FALSE(requests.empty()) << diagnostics();
    for (const std::string& request : requests)
        EXPECT_NE(request.find(std::string("REQUEST ") + kGoodOffer), std::string::npos) << request << diagnostics();
}

// NAKs with the right xid, as any host that sees the broadcast REQUEST can send them. A NAK
// before the ACK restarts the discovery after 10 to 14 s; a NAK after the ACK does not take the
// lease (the fault: it ended the address probe in a discovery at once, a loop that kept the unit
// off the network). busybox's udhcpc against the NAKing server for comparison (printed).
TEST_F(LyingPeers, ForgedNaksKeepTheWaitAfterANakAndDoNotTakeATakenLease) {
    dhcp_lease_from("nak");
    ASSERT_TRUE(lab::eventually([&] { return logged("DISCOVER").size() >= 3; }, seconds(40))) << diagnostics();
    const auto seconds_of = [](const std::string& line) { return std::stod(line.substr(0, line.find(' '))); };
    const auto naks = logged("NAK");
    const auto discovers = logged("DISCOVER");
    ASSERT_GE(naks.size(), 2u) << diagnostics();
    for (std::size_t i = 0; i + 1 < discovers.size() && i < naks.size(); ++i) {
        const double wait = seconds_of(discovers[i + 1]) - seconds_of(naks[i]);
        std::printf("the unit: the DISCOVER after NAK %zu came %.2f s after it\n", i + 1, wait);
        EXPECT_GE(wait, 9.9) << diagnostics();
        EXPECT_LE(wait, 14.5) << diagnostics();
    }
    ASSERT_EQ(simulator_->stop(), 0);
    simulator_.reset();

    const std::string udhcpc = lab::run({"sh", "-c", "command -v udhcpc"}).output;
    if (!udhcpc.empty()) {
        std::filesystem::remove("dhcp.log");
        lab::run({"udhcpc", "-f", "-i", network_->device(), "-s", "/bin/true", "-t", "20", "-T", "1"}, seconds(10));
        const auto theirs = logged("DISCOVER");
        const auto their_naks = logged("NAK");
        for (std::size_t i = 0; i + 1 < theirs.size() && i < their_naks.size(); ++i)
            std::printf("udhcpc: the DISCOVER after NAK %zu came %.2f s after it\n", i + 1,
                        seconds_of(theirs[i + 1]) - seconds_of(their_naks[i]));
    }

    peer_.reset();
    std::filesystem::remove("dhcp.log");
    const std::string address = dhcp_lease_from("ack-nak");
    ASSERT_EQ(address, kGoodOffer) << "the ACK that came before the NAK is kept" << diagnostics();
    std::this_thread::sleep_for(seconds(15));
    EXPECT_EQ(logged("DISCOVER").size(), 1u) << "no new discovery after the forged NAK" << diagnostics();
    EXPECT_TRUE(lab::answers_ping(kGoodOffer, seconds(5))) << diagnostics();
}

// A lease of 0 s, or an option 51 without bytes, counts as a lease of 60 s: after the ACK the
// device sends nothing until T1 (30 s), where it used to send a REQUEST on every tick.
TEST_F(LyingPeers, ALeaseOfNoTimeGetsNoRequestStorm) {
    for (const std::string mode : {"lease0", "empty"}) {
        SCOPED_TRACE(mode);
        if (mode != "lease0") {
            ASSERT_EQ(simulator_->stop(), 0);
            peer_.reset();
            std::filesystem::remove("dhcp.log");
        }
        const std::string address = dhcp_lease_from(mode);
        ASSERT_EQ(address, kGoodOffer) << diagnostics();
        std::this_thread::sleep_for(seconds(10));
        EXPECT_EQ(logged("REQUEST").size(), 1u) << "only the REQUEST that won the lease" << diagnostics();
        EXPECT_EQ(logged("DISCOVER").size(), 1u) << diagnostics();
    }
}

// A DNS server that names itself as the name server to ask in every answer is asked six times,
// 2 s apart, by the lookup (where it used to be asked again at the rate of its answers).
TEST_F(LyingPeers, ADnsServerReferringToItselfIsAskedNoFasterThanTheRetryTimer) {
    peer_ = start_python("dns_server.py", kReferringDnsServer, {kPeerIp, "dns.log"}, "listening");
    ASSERT_NO_FATAL_FAILURE(start_mail_device());
    page("M=user%40example.org");
    ASSERT_TRUE(lab::eventually([] { return !read_file("dns.log").empty(); }, seconds(5))) << "no query";
    std::this_thread::sleep_for(milliseconds(11500));
    const std::vector<std::string> log = lines_of(read_file("dns.log"));
    std::vector<double> times;
    for (const std::string& line : log) {
        const double at = std::stod(line);
        if (at < 11.5) times.push_back(at);
    }
    std::string first_lines;
    for (std::size_t i = 0; i < log.size() && i < 12; ++i) first_lines += log[i] + "\n";
    EXPECT_EQ(times.size(), 6u) << "queries in 11.5 s; the first:\n" << first_lines;
    std::size_t too_soon = 0;
    for (std::size_t i = 1; i < times.size(); ++i) too_soon += times[i] - times[i - 1] < 1.8;
    EXPECT_EQ(too_soon, 0u) << "queries less than 1.8 s after the one before; the first:\n" << first_lines;
}

// The device's entry for its gateway comes from ARP (the peer's kernel asks for the device before
// its first ping); one datagram forged from the gateway's address by another MAC leaves it as it
// was, where it used to re-point it to the forger (who would then get the DNS queries and mail).
TEST_F(LyingPeers, ADatagramForgedFromTheGatewaysAddressLeavesItsArpEntry) {
    if (lab::run({"/usr/bin/python3", "-c", "import scapy.all"}).status != 0)
        GTEST_SKIP() << "the Python package scapy is not installed (Debian: python3-scapy)";
    write_file("arp.txt", arp_page());
    write_file("forger.py", kGatewayForger);
    ASSERT_NO_FATAL_FAILURE(tool({"add", "arp.htm", "arp.txt"}));
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    ASSERT_TRUE(lab::answers_ping(lab::kDeviceIp, seconds(10))) << "the device never answered a ping";
    // The peer's MAC as the tools write it (ip link), and as the device's page does.
    const lab::Result link = lab::run({"ip", "-o", "link", "show", "dev", network_->peer()});
    static const std::regex ether(R"(link/ether ([0-9a-f:]{17}))");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(link.output, found, ether)) << link.output;
    const std::string gateway_colons = found[1].str();
    std::string gateway_mac = gateway_colons;
    for (char& c : gateway_mac) c = c == ':' ? '-' : c;
    auto table = [] {
        const lab::Result r = lab::run({"curl", "-s", "--http0.9", "--max-time", "5",
                                        std::string("http://") + lab::kDeviceIp + "/arp.htm"},
                                       seconds(10));
        std::string text = r.output;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string entry = gateway_mac + " " + kPeerIp;
    const std::string before = table();
    ASSERT_NE(before.find(entry), std::string::npos) << "the gateway learned by ARP:\n" << before;

    attacker_ = std::make_unique<lab::Background>(
        std::vector<std::string>{"/usr/bin/python3", "forger.py", network_->peer(), lab::kDeviceMac, lab::kDeviceIp,
                                 kPeerIp},
        "forger.out");
    ASSERT_TRUE(lab::eventually([] { return read_file("forger.out").find("answer") != std::string::npos; }, seconds(15)))
        << read_file("forger.out");
    // The device's answer to the forged datagram goes where ARP said the gateway is.
    EXPECT_NE(read_file("forger.out").find("answered to " + gateway_colons), std::string::npos) << read_file("forger.out");
    const std::string after = table();
    EXPECT_NE(after.find(entry), std::string::npos) << "the gateway's entry as it was:\n" << after;
    EXPECT_EQ(after.find("02-66-66-66-66-66"), std::string::npos) << after;
}

// The device looks the mail server up while the attacker floods it with forged answers for
// guessed IDs and ports, and no true answer comes: the lookup fails, the forged address is
// never used, and the queries the attacker saw came from a random port with a random ID.
TEST_F(LyingPeers, ForgedDnsAnswersWithGuessedIdsAreNotUsed) {
    if (lab::run({"/usr/bin/python3", "-c", "import scapy.all"}).status != 0)
        GTEST_SKIP() << "the Python package scapy is not installed (Debian: python3-scapy)";
    ASSERT_NO_FATAL_FAILURE(start_mail_device());
    attacker_ = start_python("attacker.py", kDnsAttacker,
                             {network_->peer(), lab::kDeviceMac, lab::kDeviceIp, kPeerIp, kMailServerName,
                              kForgedAddress, "14"},
                             "attacker ready");
    page("M=user%40example.org");
    ASSERT_TRUE(lab::eventually([] { return read_file("attacker.py.out").find("sent ") != std::string::npos; },
                                seconds(30)))
        << read_file("attacker.py.out");
    const std::string report = read_file("attacker.py.out");
    std::printf("%s", report.substr(report.find("sent ")).c_str());
    static const std::regex summary(R"(sent (\d+) queries ([0-9/,]*) towards_forged (\d+))");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(report, found, summary)) << report;
    EXPECT_GE(std::stoi(found[1]), 1000) << "the attacker sent answers";
    EXPECT_EQ(found[3], "0") << "the device used the forged address\n" << report;
    const std::string shown = page("");
    EXPECT_EQ(shown.find(kForgedAddress), std::string::npos) << shown;
    // The lookup's six queries, none from port 53 or with ID 0xAAAA.
    std::vector<std::pair<int, int>> queries;
    static const std::regex query(R"((\d+)/(\d+))");
    const std::string list = found[2];
    for (auto it = std::sregex_iterator(list.begin(), list.end(), query); it != std::sregex_iterator(); ++it)
        queries.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
    EXPECT_EQ(queries.size(), 6u) << report;
    for (const auto& [port, id] : queries) {
        EXPECT_NE(port, 53);
        EXPECT_NE(id, 0xAAAA);
    }
}

}  // namespace
