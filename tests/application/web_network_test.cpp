// The device's own web pages from the default flash image (build/web/FLASH_LM3SXXXX.ini) in the
// hands of real peers on the other end of a veth pair, inside the test's private network
// namespace (tests/network/lab.h). The headless simulator runs with --restart, as
// scripts/run.sh runs it, so the device's resets start its firmware again in the same process.
//
// - Headless Chromium loads the menu page, follows its links and submits the network form and
//   the services form, each from a local copy of the page the device sent, with its base set to
//   the device and a line of script that types and submits (what a user does by hand).
// - curl follows the LED links of the inputs and outputs page while the test reads the port
//   lines of the headless output.
// - A TIME server of a few lines of Python on TCP port 37 serves the host's clock; the device
//   shows it as UTC + 1 h, compared with the host's clock.
// - The trial of a new address in real time: the trial lasts 120 s, and the simulator has no
//   speed between real time and --fast (which runs the 2400 ticks in a blink), so that test
//   takes about 130 s; each of the others takes a few seconds to about 25 s. Every wait is
//   bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr const char* kDeviceIp = "192.168.0.3";  // the default image's address
constexpr const char* kPeerIp = "192.168.0.1";
const std::string kBase = std::string("http://") + kDeviceIp;
constexpr const char* kMarkerByte = "\xA3";  // a value marker's first byte (U+00A3 in the DOM)

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
bool installed(const std::string& program) { return lab::run({"sh", "-c", "command -v " + program}).status == 0; }
std::string here(const std::string& name) { return (std::filesystem::current_path() / name).string(); }
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The first start tag of the DOM that contains every one of the attribute texts (as Chromium
// writes them: name="Ig"); empty when there is none.
std::string tag_with(const std::string& dom, const std::vector<std::string>& attributes) {
    for (std::size_t at = dom.find('<'); at != std::string::npos; at = dom.find('<', at + 1)) {
        const std::size_t end = dom.find('>', at);
        if (end == std::string::npos) break;
        const std::string tag = dom.substr(at, end - at + 1);
        bool all = true;
        for (const std::string& attribute : attributes) all = all && tag.find(attribute) != std::string::npos;
        if (all) return tag;
    }
    return {};
}
// The value attribute of the input named `name`.
std::string value_of(const std::string& dom, const std::string& name) {
    const std::string tag = tag_with(dom, {"name=\"" + name + "\""});
    std::smatch match;
    return std::regex_search(tag, match, std::regex("value=\"([^\"]*)\"")) ? match[1].str() : "(no value)";
}
bool is_checked(const std::string& dom, const std::vector<std::string>& attributes) {
    return tag_with(dom, attributes).find(" checked") != std::string::npos;
}
// The start tag of the button whose text is `text`.
std::string button(const std::string& dom, const std::string& text) {
    const std::size_t end = dom.find(">" + text + "</button>");
    if (end == std::string::npos) return {};
    const std::size_t start = dom.rfind("<button", end);
    return start == std::string::npos ? std::string() : dom.substr(start, end - start + 1);
}
bool is_disabled(const std::string& tag) { return tag.find(" disabled") != std::string::npos; }
// The text of the table cell after the header cell `header`.
std::string cell(const std::string& dom, const std::string& header) {
    std::smatch match;
    const std::regex pattern("<th>" + header + "</th><td>([^<]*)</td>");
    return std::regex_search(dom, match, pattern) ? match[1].str() : "(no " + header + ")";
}
// Seconds of an uptime text such as "0 Days 0:01:05".
long uptime_seconds(const std::string& text) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(R"((\d+) Days (\d+):(\d\d):(\d\d))"))) return -1;
    return std::stol(match[1]) * 86400 + std::stol(match[2]) * 3600 + std::stol(match[3]) * 60 + std::stol(match[4]);
}

// The TIME server (RFC 868): to every connection on port 37 it sends the seconds since 1900 as
// four big-endian bytes and closes; each count sent goes into sent.txt with the host's
// monotonic time of sending.
const char kTimeServer[] = R"PY(
import socket, struct, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], 37))
server.listen(4)
print("time server listening", flush=True)
while True:
    connection, peer = server.accept()
    count = (int(time.time()) + 2208988800) & 0xFFFFFFFF
    connection.sendall(struct.pack(">I", count))
    with open("sent.txt", "a") as f:
        f.write("%d %.3f %s\n" % (count, time.monotonic(), peer[0]))
    connection.close()
)PY";

class WebOnVeth : public ::testing::Test {
  protected:
    // The default image in the working folder, `peers` started in the namespace, then the
    // simulator with --restart on the device end, answering pings. False when the test is
    // skipped or could not start; it then ends.
    [[nodiscard]] bool start(const std::vector<std::string>& programs,
                             const std::vector<std::string>& time_servers = {"0.0.0.0"},
                             const std::function<void()>& peers = {}) {
        start_device(programs, time_servers, peers);
        return !IsSkipped() && !HasFatalFailure();
    }
    void start_device(const std::vector<std::string>& programs, const std::vector<std::string>& time_servers,
                      const std::function<void()>& peers) {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        for (const std::string& program : programs)
            if (!installed(program)) GTEST_SKIP() << "the program '" << program << "' is not installed";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        if (peers) {
            peers();
            if (HasFatalFailure()) return;
        }
        std::error_code error;
        std::filesystem::copy_file(KESTREL_WEB_IMAGE, "FLASH_LM3SXXXX.ini", error);
        ASSERT_FALSE(error) << "copying the default image " << KESTREL_WEB_IMAGE << ": " << error.message();
        std::vector<std::string> argv = {KESTREL_SIMULATOR, "--headless", "--restart", "--interface", network_->device()};
        for (const std::string& server : time_servers) argv.insert(argv.end(), {"--time-server", server});
        simulator_ = std::make_unique<lab::Background>(argv, "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        ASSERT_TRUE(lab::answers_ping(kDeviceIp, seconds(10))) << "the device never answered a ping\n" << output();
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0) << "the simulator ends normally on SIGTERM\n" << output();
        }
        simulator_.reset();
        time_server_.reset();
        network_.reset();
    }

    static std::string output() { return read_file("simulator.txt"); }
    // The simulator's process is still there (a --restart replaces the program, not the process).
    bool simulator_alive() const { return simulator_ && kill(simulator_->pid(), 0) == 0; }

    // What the device sends for `url` (its own header lines taken as the response's header).
    static std::string curl(const std::string& url) {
        const lab::Result r = lab::run({"curl", "-s", "--max-time", "10", "-o", "curl.out", url}, seconds(15));
        EXPECT_EQ(r.status, 0) << url << ": " << r.output;
        return read_file("curl.out");
    }

    // Headless Chromium's DOM of `url`, checked to have come.
    static std::string chromium(const std::string& url) {
        const lab::Result r = lab::chromium_dom(url);
        EXPECT_EQ(r.status, 0) << url << ": " << r.output << read_file("chromium.err");
        return r.output;
    }
    // The device's page `name` opened in Chromium from a local copy with its base at the device
    // and `script` run at its end (typing into its form and submitting it); the DOM of what the
    // device answered.
    static std::string submit_in_chromium(const std::string& name, const std::string& script) {
        std::string page = curl(kBase + "/" + name);
        const std::size_t head = page.find("<head>");
        const std::size_t body_end = page.rfind("</body>");
        if (head == std::string::npos || body_end == std::string::npos) {
            ADD_FAILURE() << name << " is no page:\n" << page;
            return {};
        }
        page.insert(body_end, "<script>" + script + "</script>");
        page.insert(head + 6, "<base href=\"" + kBase + "/\">");
        write_file("form.htm", page);
        return chromium("file://" + here("form.htm"));
    }

    // Waits until the headless output holds `count` reset texts and the device answers again.
    bool back_after_reset(std::size_t count, seconds limit) {
        const auto deadline = Clock::now() + limit;
        if (!lab::eventually([&] { return count_of(output(), "Kestrel Environment V1.3") >= count; }, limit)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return lab::answers_ping(kDeviceIp, std::max(left, std::chrono::milliseconds(1000)));
    }

    // The port lines of the headless output ("   123 PORT A  00000000"), the pin characters of
    // the last one of port `port`.
    static std::string last_port_line(char port) {
        std::istringstream in(output());
        std::string pins;
        const std::string label = std::string(" PORT ") + port + "  ";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(label);
            if (at != std::string::npos) pins = line.substr(at + label.size());
        }
        return pins;
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> time_server_;
    std::unique_ptr<lab::Background> simulator_;
};

// ---- The pages in a browser ---------------------------------------------------------------

// Every page the menu links to, with what shows that its markers were filled in with the
// device's own values.
struct PageCase {
    const char* link;
    const char* title;
    std::vector<std::pair<std::string, std::string>> cells;   // header cell, its value
    std::vector<std::pair<std::string, std::string>> inputs;  // input name, its value
};

const PageCase kPages[] = {
    {"0index.htm", "Kestrel",
     {{"Device name", "Kestrel Number 1"}, {"Software", "V1.3.005"}, {"Serial number", "00-00"},
      {"MAC address", "00-00-00-00-00-00"}, {"IP address", kDeviceIp}, {"Subnet mask", "255.255.254.0"},
      {"Gateway", kPeerIp}, {"Time of day", "00:00:00"}},
     {}},
    {"1net.htm", "Kestrel network",
     {{"Assigned address", "0.0.0.0"}, {"Assigned mask", "0.0.0.0"}},
     {{"c", "00-00-00-00-00-00"}, {"Ii", kDeviceIp}, {"Is", "255.255.254.0"}, {"Ig", kPeerIp}}},
    {"2serv.htm", "Kestrel services",
     {{"Login user name", "ADMIN"}},
     {{"N", "Kestrel Number 1"}, {"FH", "80"}, {"FL", "20"}, {"nT", "23"}}},
    {"3stat.htm", "Kestrel statistics", {{"Time of day", "00:00:00"}, {"receive errors", "0"}}, {}},
    {"4io.htm", "Kestrel inputs and outputs", {}, {}},
    {"5mail.htm", "Kestrel e-mail",
     {{"Test e-mails requested", "0"}, {"Mail server address", "0.0.0.0"}},
     {{"X3", "mail.example.com"}}},
    {"6up.htm", "Kestrel upload", {}, {}},
};

TEST_F(WebOnVeth, ChromiumFollowsTheMenusLinksAndEveryPageShowsTheDevicesLiveValues) {
    if (!start({"chromium", "curl"})) return;
    const std::string menu = chromium(kBase + "/");
    EXPECT_EQ(menu.find(kMarkerByte), std::string::npos) << "a marker was left in the menu\n" << menu;
    EXPECT_EQ(menu.find("Cache-Control"), std::string::npos) << "the page's header lines were shown as text";
    const long first_uptime = uptime_seconds(cell(menu, "Up time"));
    EXPECT_GE(first_uptime, 0) << cell(menu, "Up time");

    // The links as the menu gives them; each page of the table must be among them.
    std::vector<std::string> links;
    const std::regex link_pattern("<a href=\"([^\"]+)\">");
    for (std::sregex_iterator it(menu.begin(), menu.end(), link_pattern), end; it != end; ++it) links.push_back((*it)[1]);
    for (const PageCase& page : kPages)
        EXPECT_NE(std::find(links.begin(), links.end(), page.link), links.end()) << "the menu links " << page.link;

    for (const PageCase& page : kPages) {
        SCOPED_TRACE(page.link);
        const std::string dom = chromium(kBase + "/" + page.link);
        EXPECT_NE(dom.find(std::string("<title>") + page.title + "</title>"), std::string::npos) << dom;
        EXPECT_EQ(dom.find(kMarkerByte), std::string::npos) << "a marker was left\n" << dom;
        for (const auto& [header, value] : page.cells) EXPECT_EQ(cell(dom, header), value) << dom;
        for (const auto& [name, value] : page.inputs) EXPECT_EQ(value_of(dom, name), value) << dom;
    }

    // Live values: the counters count this very traffic, the ARP table holds this peer, the
    // memory figures are the firmware's, and the uptime goes on.
    const std::string stat = chromium(kBase + "/3stat.htm");
    EXPECT_GT(std::stol("0" + cell(stat, "frames received")), 10) << stat;
    EXPECT_GT(std::stol("0" + cell(stat, "TCP sent")), 10) << stat;
    std::smatch ether;
    const std::string link_text = lab::run({"ip", "-o", "link", "show", "dev", network_->peer()}).output;
    ASSERT_TRUE(std::regex_search(link_text, ether, std::regex("link/ether ([0-9a-f:]{17})"))) << link_text;
    std::string peer_mac = ether[1];
    std::replace(peer_mac.begin(), peer_mac.end(), ':', '-');
    EXPECT_NE(stat.find(std::string("<td>") + kPeerIp + "</td><td>" + peer_mac + "</td>"), std::string::npos)
        << "the peer in the ARP table\n" << stat;
    EXPECT_TRUE(std::regex_search(stat, std::regex("<td>0x[0-9a-f]{4} / 0x[0-9a-f]{4}</td>"))) << stat;
    const std::string io = chromium(kBase + "/4io.htm");
    EXPECT_EQ(count_of(io, "style=\"background-color:gray\""), 16u) << "the 16 LEDs, all off\n" << io;
    EXPECT_TRUE(is_checked(io, {"name=\"P0\"", "value=\"o\""}) && is_checked(io, {"name=\"P1\"", "value=\"o\""}) &&
                is_checked(io, {"name=\"P2\"", "value=\"i\""}) && is_checked(io, {"name=\"P3\"", "value=\"i\""}))
        << "pins 0 and 1 outputs, 2 and 3 inputs\n" << io;
    // (Pin 0 is the status LED, which blinks.)
    EXPECT_TRUE(is_checked(io, {"name=\"O1\""})) << "output 1 high\n" << io;

    const long last_uptime = uptime_seconds(cell(chromium(kBase + "/0index.htm"), "Up time"));
    EXPECT_GT(last_uptime, first_uptime) << "the uptime counts";
}

TEST_F(WebOnVeth, ChromiumSubmitsTheNetworkAndServicesFormsAndTheSettingsOutliveARestart) {
    if (!start({"chromium", "curl"})) return;

    // The network form: a new gateway and 100 Mbit/s full duplex. Settings that change the
    // network are tried first: the answer shows them, the device resets within 2 s and comes
    // back with them on trial, and the page then offers the confirmation.
    std::string dom = submit_in_chromium(
        "1net.htm",
        "var f = document.forms[0]; f.Ig.value = '192.168.0.254';"
        "f.querySelector('[name=E][value=F]').checked = true; f.querySelector('[name=E][value=D]').checked = true;"
        "f.submit();");
    EXPECT_EQ(value_of(dom, "Ig"), "192.168.0.254") << dom;
    EXPECT_TRUE(is_checked(dom, {"name=\"E\"", "value=\"F\""}) && is_checked(dom, {"name=\"E\"", "value=\"D\""}) &&
                !is_checked(dom, {"name=\"E\"", "value=\"A\""}))
        << dom;
    ASSERT_TRUE(back_after_reset(1, seconds(15))) << "the device resets for the trial and comes back\n" << output();
    dom = chromium(kBase + "/1net.htm");
    EXPECT_EQ(value_of(dom, "Ig"), "192.168.0.254") << dom;
    EXPECT_EQ(value_of(dom, "Ii"), kDeviceIp) << dom;
    EXPECT_TRUE(is_checked(dom, {"name=\"E\"", "value=\"F\""}) && is_checked(dom, {"name=\"E\"", "value=\"D\""})) << dom;
    EXPECT_FALSE(is_disabled(button(dom, "Confirm the new settings"))) << "on trial\n" << dom;
    EXPECT_TRUE(is_disabled(button(dom, "Save"))) << dom;
    // Confirmed with the page's second form.
    dom = submit_in_chromium("1net.htm", "document.forms[1].submit();");
    EXPECT_TRUE(is_disabled(button(dom, "Confirm the new settings"))) << "the trial is over\n" << dom;
    EXPECT_FALSE(is_disabled(button(dom, "Save"))) << dom;

    // The services form: a device name, the FTP server off, a limit and the service port. These
    // change nothing of the network: saved at once, no reset.
    dom = submit_in_chromium("2serv.htm",
                             "var f = document.forms[0]; f.N.value = 'Bench Seven'; f.SF.checked = false;"
                             "f.FH.value = '42'; f.nT.value = '2323'; f.submit();");
    const auto expect_services = [](const std::string& page) {
        EXPECT_EQ(value_of(page, "N"), "Bench Seven") << page;
        EXPECT_EQ(value_of(page, "FH"), "42") << page;
        EXPECT_EQ(value_of(page, "nT"), "2323") << page;
        EXPECT_FALSE(is_checked(page, {"name=\"SF\""})) << page;
        EXPECT_TRUE(is_checked(page, {"name=\"Ss\""})) << "the other flags stay\n" << page;
    };
    expect_services(dom);
    expect_services(chromium(kBase + "/2serv.htm"));
    EXPECT_EQ(count_of(output(), "Kestrel Environment V1.3"), 1u) << "no reset for the services\n" << output();
    // The FTP server has stopped: its port is closed (curl: could not connect).
    EXPECT_EQ(lab::run({"curl", "-s", "--max-time", "5", "ftp://" + std::string(kDeviceIp) + "/"}, seconds(10)).status, 7);

    // The menu's reset link: the device starts again from its saved flash, in the same process.
    const pid_t pid = simulator_->pid();
    chromium(kBase + "/0index.htm?A=4");
    ASSERT_TRUE(back_after_reset(2, seconds(15))) << output();
    EXPECT_TRUE(simulator_alive());
    EXPECT_EQ(simulator_->pid(), pid);
    expect_services(chromium(kBase + "/2serv.htm"));
    dom = chromium(kBase + "/1net.htm");
    EXPECT_EQ(value_of(dom, "Ig"), "192.168.0.254") << "the confirmed settings stay\n" << dom;
    EXPECT_TRUE(is_disabled(button(dom, "Confirm the new settings"))) << "no trial after the restart\n" << dom;
    EXPECT_EQ(cell(chromium(kBase + "/0index.htm"), "Device name"), "Bench Seven");
    EXPECT_EQ(lab::run({"curl", "-s", "--max-time", "5", "ftp://" + std::string(kDeviceIp) + "/"}, seconds(10)).status, 7)
        << "the FTP server stays off";
}

// ---- The LEDs and the port lines ----------------------------------------------------------

TEST_F(WebOnVeth, AnLedLinkOfTheInputsAndOutputsPageTogglesItsPortLineInTheHeadlessOutput) {
    if (!start({"curl"})) return;
    // Pin characters are written bit 7 first: A0 is the last character of port A's line, D7
    // the first of port D's.
    struct Case {
        const char* led;
        char port;
        std::size_t column;
    };
    for (const Case& c : {Case{"A0", 'A', 7}, Case{"D7", 'D', 0}}) {
        SCOPED_TRACE(c.led);
        const std::string page = curl(kBase + "/4io.htm");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(page, match, std::regex(std::string("href=\"([^\"]+)\">") + c.led + "</a>")))
            << page;
        const std::string link = match[1];
        ASSERT_TRUE(lab::eventually([&] { return last_port_line(c.port).size() == 8; }, seconds(5))) << output();
        const std::string before = last_port_line(c.port);
        ASSERT_EQ(before[c.column], '0') << "an LED starts off: " << before;

        // On: the answer shows it red, and the port line changes in that pin only.
        std::string answer = curl(kBase + "/" + link);
        std::string expected = before;
        expected[c.column] = '1';
        EXPECT_TRUE(lab::eventually([&] { return last_port_line(c.port) == expected; }, seconds(5)))
            << "expected PORT " << c.port << "  " << expected << "\n" << output();
        EXPECT_NE(answer.find("style=\"background-color:red \" href=\"" + link + "\">" + c.led + "</a>"), std::string::npos)
            << answer;
        // Off again with the same link.
        answer = curl(kBase + "/" + link);
        EXPECT_TRUE(lab::eventually([&] { return last_port_line(c.port) == before; }, seconds(5)))
            << "expected PORT " << c.port << "  " << before << "\n" << output();
    }
}

// ---- The time of day from a TIME server ---------------------------------------------------

// The seconds of a time of day "hh:mm:ss"; -1 when it is none.
long time_of_day_seconds(const std::string& text) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(R"((\d\d):(\d\d):(\d\d))"))) return -1;
    return std::stol(match[1]) * 3600 + std::stol(match[2]) * 60 + std::stol(match[3]);
}

TEST_F(WebOnVeth, ALocalTimeServerSetsTheTimeOfDayOnTheStatisticsPage) {
    const auto time_server = [this] {
        write_file("time_server.py", kTimeServer);
        time_server_ = std::make_unique<lab::Background>(
            std::vector<std::string>{"/usr/bin/python3", "time_server.py", kPeerIp}, "time_server.txt");
        ASSERT_TRUE(lab::eventually(
            [] { return read_file("time_server.txt").find("time server listening") != std::string::npos; }, seconds(10)))
            << "the time server did not start: " << read_file("time_server.txt");
    };
    if (!start({"curl", "/usr/bin/python3"}, {kPeerIp}, time_server)) return;
    ASSERT_TRUE(lab::eventually([] { return !read_file("sent.txt").empty(); }, seconds(15)))
        << "the device never asked the time server\n" << read_file("time_server.txt");
    uint64_t count = 0;
    double sent_at = 0;
    std::string client;
    std::istringstream(read_file("sent.txt")) >> count >> sent_at >> client;
    EXPECT_EQ(client, kDeviceIp);
    // The host's own clock, UTC + 1 h, in seconds of the day: what the device must show.
    const auto host_time_of_day = [] {
        const auto since_1970 = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch());
        return static_cast<long>((since_1970.count() + 3600) % 86400);
    };
    const auto text_of = [](long s) {
        char text[16];
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
        return std::string(text);
    };

    // Twice, two seconds apart: the time shown is the host's time of the request, within the
    // second that the count (whole seconds) and the page's way take.
    for (int look = 0; look < 2; ++look) {
        if (look > 0) std::this_thread::sleep_for(seconds(2));
        const long before = host_time_of_day();
        const std::string page = curl(kBase + "/3stat.htm");
        const long after = host_time_of_day();
        const long shown = time_of_day_seconds(cell(page, "Time of day"));
        ASSERT_GE(shown, 0) << page;
        // shown in [before - 1, after + 1], on the clock face of a day
        const long from_earliest = (shown - (before - 1) + 86400) % 86400;
        const long window = (after - before + 86400) % 86400 + 2;
        EXPECT_LE(from_earliest, window)
            << "shown " << cell(page, "Time of day") << ", the host's clock (UTC + 1 h) " << text_of(before)
            << " to " << text_of(after);
    }
    EXPECT_EQ(count_of(read_file("sent.txt"), "\n"), 1u) << "one time asked\n" << read_file("sent.txt");
}

// ---- The trial of new network settings over the network -----------------------------------

// True once a ping to `address` is answered from that address, trying for at most `limit`. The
// device also answers a ping for another address that reaches its MAC (from its own address),
// and the peer's neighbour cache still gives the old address the device's MAC during the trial:
// a bare answer does not say which address the device has.
bool answers_from(const std::string& address, std::chrono::milliseconds limit) {
    return lab::eventually(
        [&] {
            const lab::Result r = lab::run({"ping", "-n", "-c", "1", "-W", "1", address});
            return r.status == 0 && r.output.find("bytes from " + address + ":") != std::string::npos;
        },
        limit, std::chrono::milliseconds(0));
}

TEST_F(WebOnVeth, ANewAddressFromTheNetworkFormRunsOnTrialAndFallsBackAfter120sWhileTheProgramRuns) {
    if (!start({"curl"})) return;
    constexpr const char* kTrialIp = "192.168.0.9";
    const auto answers = [](const char* address) { return answers_from(address, seconds(2)); };
    // The network form's fields as a browser sends them, with the address changed.
    const std::string form = curl(kBase + "/1net.htm");
    for (const char* field : {"name=c ", "name=Ii ", "name=Is ", "name=Ig ", "name=em value=1", "name=es value=1"})
        ASSERT_NE(form.find(field), std::string::npos) << field << " in\n" << form;
    const std::string answer = curl(kBase + "/1net.htm?c=00-00-00-00-00-00&Ii=" + kTrialIp +
                                    "&Is=255.255.254.0&Ig=192.168.0.1&E=A&em=1&es=1");
    EXPECT_NE(answer.find(std::string("name=Ii value=\"") + kTrialIp + "\""), std::string::npos) << answer;
    const pid_t pid = simulator_->pid();

    // Within 2 s the device resets and comes back on the new address, on trial.
    ASSERT_TRUE(lab::eventually([] { return count_of(output(), "Kestrel Environment V1.3") >= 1; }, seconds(10)))
        << output();
    ASSERT_TRUE(answers_from(kTrialIp, seconds(15))) << "on trial at the new address\n" << output();
    const auto on_trial = Clock::now();
    // The address line is printed at the end of the tick that set the address; a ping may be
    // answered before that tick ends.
    EXPECT_TRUE(lab::eventually([&] { return output().find(std::string("IP ") + kTrialIp) != std::string::npos; },
                                seconds(2)))
        << output();
    EXPECT_FALSE(answers(kDeviceIp)) << "the old address is gone during the trial";
    const std::string trial_page = curl(std::string("http://") + kTrialIp + "/1net.htm");
    EXPECT_FALSE(is_disabled(button(trial_page, "Confirm the new settings"))) << trial_page;

    // Nobody confirms: the device stays on trial, then falls back after 120 s.
    std::this_thread::sleep_until(on_trial + seconds(100));
    EXPECT_TRUE(answers(kTrialIp)) << "still on trial after 100 s\n" << output();
    ASSERT_TRUE(answers_from(kDeviceIp, seconds(45))) << "back at the old address\n" << output();
    const auto back = std::chrono::duration_cast<seconds>(Clock::now() - on_trial).count();
    EXPECT_GE(back, 112) << "the trial lasts 120 s";
    EXPECT_LE(back, 135) << "the trial lasts 120 s";

    // The same program, its output going on: two resets, the old address last.
    EXPECT_TRUE(simulator_alive());
    EXPECT_EQ(simulator_->pid(), pid);
    const std::string text = output();
    EXPECT_EQ(count_of(text, "Kestrel Environment V1.3"), 2u) << text;
    EXPECT_GT(text.rfind(std::string("IP ") + kDeviceIp), text.rfind(std::string("IP ") + kTrialIp)) << text;
    EXPECT_FALSE(answers(kTrialIp));
    const std::string page = curl(kBase + "/1net.htm");
    EXPECT_NE(page.find(std::string("name=Ii value=\"") + kDeviceIp + "\""), std::string::npos) << page;
    EXPECT_TRUE(is_disabled(button(page, "Confirm the new settings"))) << "no trial now\n" << page;
}

}  // namespace
