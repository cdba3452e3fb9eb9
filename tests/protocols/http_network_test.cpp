// The HTTP server of the headless simulator against real clients on the other end of a veth
// pair, all inside the test's private network namespace (tests/network/lab.h): curl, plain
// kernel sockets, headless Chromium, and a client played frame by frame on a raw socket that can
// fall silent. Covered: files of the frame-boundary sizes byte for byte, four downloads at once,
// Basic authentication with the login set by kestrel_flash, a multipart upload read back,
// clients that reset in the middle of a download, a reader that stops reading for a while,
// clients that vanish without a word (the sockets come back after the poll's timeouts), SIGKILL
// in the middle of uploads and of saves of the services form (the image stays whole), and the
// shipped page rendered by a browser.
//
// The simulator runs paced in real time (50 ms ticks, a TCP poll every second), so the tests
// that wait for the poll's timeouts take long: about 17 s for the pausing reader and about 45 s
// for the vanished clients; every other test takes a few seconds. Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "application/app_task.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "tests/network/lab.h"
#include "tests/network/socket_client.h"
#include "tests/support/frames.h"

namespace {

using lab::SocketClient;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using lab::kDeviceIp;
const std::string kBase = std::string("http://") + kDeviceIp;
constexpr std::size_t kBigSize = 60 * 1024;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
// Bytes that differ from file to file (seed); no frame-sized stretch recurs elsewhere in a file,
// so a frame sent twice or out of place shows. They begin with a byte that cannot start
// "HTTP/", so curl --http0.9 takes them as a body.
std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 71) ^ (i >> 9) ^ (seed << 5));
    if (size > 0 && out[0] == 'H') out[0] = 'h';
    return out;
}
bool installed(const std::string& program) { return lab::run({"sh", "-c", "command -v " + program}).status == 0; }

struct StoredFile {
    std::string name;  // as given to kestrel_flash add: the first character is the file's name
    std::string bytes;
};
const std::vector<StoredFile>& big_file() {
    static const std::vector<StoredFile> files = {{"Bbig.bin", pattern(kBigSize)}};
    return files;
}

// A TCP client on a kernel socket of the test's namespace. A small receive buffer lets a test
// stall the device's sending by not reading.

// A client played frame by frame on a raw socket, from an address of the subnet that the
// namespace's kernel does not own (192.168.0.9, MAC 02:00:00:00:00:09): the kernel drops what
// the device sends there, so this client can fall silent at any moment, as one does that leaves
// the network without a word. It answers the device's ARP requests for its address.
class SilentPeer {
  public:
    struct Connection {
        uint16_t port = 0;
        uint32_t next = 0;         // our next sequence number
        uint32_t device_next = 0;  // the device's next sequence number (what we acknowledge)
        std::size_t data = 0;      // data bytes received in order
        int segments_after_silence = 0;
        bool reset = false;
        double reset_after = 0;  // seconds from the start of the silence
    };

    explicit SilentPeer(const std::string& adapter) : port_(adapter) {}
    bool ok() const { return port_.ok(); }

    // The device learns our address from an ARP request for its own.
    bool announce() {
        if (!port_.send(test::arp_request(kMac, kIp, kDevice))) return false;
        return !port_.receive([](const test::Bytes& f) {
                        const auto arp = test::parse_arp(f);
                        return arp && arp->opcode == 2 && arp->sender_ip == kDevice;
                    },
                    seconds(3))
                    .empty();
    }

    // SYN (with MSS 1460), the device's SYN|ACK, our ACK.
    bool open(Connection& c, uint16_t window) {
        c.next = 1000;
        send(c, 0x02, {}, window, {0x02, 0x04, 0x05, 0xB4});
        c.next += 1;
        bool answered = false;
        pump({&c}, seconds(3), [&] { return answered; }, [&](Connection& to, const Segment& s) {
            if (s.flags == 0x12 && s.acknowledgement == to.next) {
                to.device_next = s.sequence + 1;
                answered = true;
            }
        });
        if (answered) send(c, 0x10, {}, window);
        return answered;
    }

    // A segment with ACK (and `flags`), carrying `data`; advances our sequence number.
    void send(Connection& c, uint8_t flags, const std::string& data, uint16_t window, const test::Bytes& options = {}) {
        test::Bytes segment(20 + options.size(), 0);
        put16(segment, 0, c.port);
        put16(segment, 2, 80);
        put32(segment, 4, c.next);
        put32(segment, 8, c.device_next);
        segment[12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
        segment[13] = static_cast<uint8_t>(flags | (c.device_next != 0 ? 0x10 : 0));
        put16(segment, 14, window);
        std::copy(options.begin(), options.end(), segment.begin() + 20);
        segment.insert(segment.end(), data.begin(), data.end());
        test::Bytes pseudo(kIp.begin(), kIp.end());
        pseudo.insert(pseudo.end(), kDevice.begin(), kDevice.end());
        pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(segment.size() >> 8), static_cast<uint8_t>(segment.size())});
        pseudo.insert(pseudo.end(), segment.begin(), segment.end());
        put16(segment, 16, test::internet_checksum(pseudo));
        test::Ipv4Fields ip;
        ip.source = kIp;
        ip.destination = kDevice;
        ip.protocol = test::kProtocolTcp;
        port_.send(test::ipv4_frame(kDeviceMac, kMac, ip, segment));
        c.next += static_cast<uint32_t>(data.size());
    }

    struct Segment {
        uint16_t destination_port = 0;
        uint32_t sequence = 0, acknowledgement = 0;
        uint8_t flags = 0;
        std::size_t data = 0;
    };
    // Takes the device's segments to our connections for up to `limit` or until `done`, answering
    // ARP requests for our address on the way; in-order data moves device_next.
    void pump(const std::vector<Connection*>& connections, milliseconds limit, const std::function<bool()>& done,
              const std::function<void(Connection&, const Segment&)>& each) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const test::Bytes frame = port_.receive([](const test::Bytes&) { return true; }, std::min(left, milliseconds(100)));
            if (frame.empty()) continue;
            if (const auto arp = test::parse_arp(frame)) {
                if (arp->opcode == 1 && arp->target_ip == kIp)
                    port_.send(test::arp_reply(arp->sender_mac, kMac, kIp, arp->sender_mac, arp->sender_ip));
                continue;
            }
            const auto ip = test::parse_ipv4(frame);
            if (!ip || ip->protocol != test::kProtocolTcp || ip->destination != kIp || ip->payload.size() < 20) continue;
            const test::Bytes& t = ip->payload;
            Segment s;
            s.destination_port = get16(t, 2);
            s.sequence = get32(t, 4);
            s.acknowledgement = get32(t, 8);
            s.flags = t[13];
            const std::size_t header = static_cast<std::size_t>(t[12] >> 4) * 4;
            s.data = t.size() > header ? t.size() - header : 0;
            for (Connection* c : connections) {
                if (c->port != s.destination_port) continue;
                if (s.data > 0 && s.sequence == c->device_next) {
                    c->device_next += static_cast<uint32_t>(s.data);
                    c->data += s.data;
                }
                each(*c, s);
            }
        }
    }

  private:
    static void put16(test::Bytes& b, std::size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }
    static void put32(test::Bytes& b, std::size_t at, uint32_t v) {
        put16(b, at, static_cast<uint16_t>(v >> 16));
        put16(b, at + 2, static_cast<uint16_t>(v));
    }
    static uint16_t get16(const test::Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
    static uint32_t get32(const test::Bytes& b, std::size_t at) {
        return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
    }

    static constexpr test::Mac kMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    static constexpr test::Ipv4 kIp{192, 168, 0, 9};
    static constexpr test::Mac kDeviceMac = test::kDeviceMac;
    static constexpr test::Ipv4 kDevice = test::kDeviceIp;
    lab::RawPort port_;
};

class HttpOnVeth : public ::testing::Test {
  protected:
    // The image: the device's identity, the shipped index page as file 0, the given files and
    // optionally application settings; then the simulator on the device end, answering pings.
    // False when the test is skipped or could not start; the test then ends.
    [[nodiscard]] bool start(const std::vector<StoredFile>& files = big_file(),
                             const std::vector<std::string>& set_app = {}) {
        start_device(files, set_app);
        return !IsSkipped() && !HasFatalFailure();
    }
    void start_device(const std::vector<StoredFile>& files, const std::vector<std::string>& set_app) {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (!installed("curl")) GTEST_SKIP() << "the program 'curl' is not installed";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
        ASSERT_NO_FATAL_FAILURE(tool({"add", "0index.htm", std::string(KESTREL_WEB_DIR) + "/0index.htm"}));
        for (const StoredFile& file : files) {
            write_file("stored.tmp", file.bytes);
            ASSERT_NO_FATAL_FAILURE(tool({"add", file.name, "stored.tmp"}));
        }
        if (!set_app.empty()) {
            std::vector<std::string> arguments = {"set-app"};
            arguments.insert(arguments.end(), set_app.begin(), set_app.end());
            ASSERT_NO_FATAL_FAILURE(tool(arguments));
        }
        std::string adapter = network_->device();
        if (loss_percent_ >= 0) {
            lossy_ = std::make_unique<lab::LossyLink>(KESTREL_LOSS_FORWARDER, *network_, loss_percent_, fin_drops_);
            ASSERT_TRUE(lossy_->ok()) << lossy_->error();
            adapter = lossy_->adapter();
        }
        adapter_ = adapter;
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
    // The simulator on the device's adapter, answering pings (through a lossy link, a few may go).
    void start_simulator() {
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface", adapter_}, "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        ASSERT_TRUE(lab::answers_ping(kDeviceIp, std::chrono::seconds(10))) << "the device never answered a ping";
    }
    void tool(const std::vector<std::string>& arguments) {
        const lab::Result r = lab::flash_tool(KESTREL_FLASH_TOOL, arguments);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0);
        }
        simulator_.reset();
        lossy_.reset();
        network_.reset();
    }

    // curl into a file; returns its -w output (the status code and what else is asked).
    static lab::Result curl(const std::vector<std::string>& options, const std::string& url, const std::string& out,
                            const std::string& format = "%{http_code}") {
        std::vector<std::string> argv = {"curl", "-s", "--http0.9", "--max-time", "10", "-o", out, "-w", format};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        return lab::run(argv, std::chrono::seconds(15));
    }

    // Four curl processes started at once, fetching names[i] into "parallel<i>.out".
    static std::vector<lab::Result> curl_four_at_once(const std::vector<std::string>& names) {
        std::vector<std::future<lab::Result>> running;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string url = kBase + "/" + names[i];
            const std::string out = "parallel" + std::to_string(i) + ".out";
            running.push_back(std::async(std::launch::async, [url, out] { return curl({}, url, out); }));
        }
        std::vector<lab::Result> results;
        for (auto& r : running) results.push_back(r.get());
        return results;
    }
    // Right after a flood: a client's download of the 60 KiB file, whole; the seconds from now
    // until its connection was established (curl sends its SYN again by itself), or 99.
    static double connect_seconds_after_flood() {
        const lab::Result r = curl({"--max-time", "10"}, kBase + "/B", "after_flood.out", "%{time_connect}");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_file("after_flood.out") == big_file()[0].bytes);
        return r.status == 0 ? std::stod(r.output) : 99;
    }

    // Four downloads of the 60 KiB file at once, each whole: every HTTP socket is listening.
    static void expect_four_sockets_serve() {
        const std::vector<lab::Result> results = curl_four_at_once({"B", "B", "B", "B"});
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].status, 0) << "download " << i << ": " << results[i].output;
            EXPECT_TRUE(read_file("parallel" + std::to_string(i) + ".out") == big_file()[0].bytes)
                << "download " << i << " is not the stored file";
        }
    }

    // The stored page as it must arrive: its own header lines, then its body as stored up to
    // the first value marker, and from there on every marker filled in by the web interface.
    static void expect_filled_in(const std::string& received, const std::string& stored) {
        const std::size_t first_marker = stored.find('\xA3');
        EXPECT_EQ(received.substr(0, first_marker), stored.substr(0, first_marker))
            << "the page's own header lines, then its body";
        EXPECT_EQ(received.find('\xA3'), std::string::npos) << "every marker filled in\n" << received;
        EXPECT_NE(received.find("V1.3.005"), std::string::npos) << received;
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> simulator_;
    std::unique_ptr<lab::LossyLink> lossy_;
    std::string adapter_;       // the simulator's adapter
    int loss_percent_ = -1;     // with 0 or more, the simulator sits behind the lossy forwarder
    int fin_drops_ = 0;         // the forwarder drops the device's first FINs, this many
};

TEST_F(HttpOnVeth, PagesAndALargeFileArriveWhole) {
    if (!start()) return;
    const std::string page = read_file(std::string(KESTREL_WEB_DIR) + "/0index.htm");
    lab::Result r = curl({"-D", "headers.txt"}, kBase + "/", "index.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200");
    expect_filled_in(read_file("headers.txt") + read_file("index.out"), page);

    // Five fetches of the 60 KiB file, which has no header lines of its own.
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        r = curl({}, kBase + "/B", "big.out", "%{http_code} %{speed_download} %{time_total}");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file("big.out"), big_file()[0].bytes) << "fetch " << i;
        const double speed = std::stod(r.output.substr(r.output.find(' ') + 1));
        if (speed > best) best = speed;
    }
    std::printf("60 KiB file over the veth pair and the capture bridge: best of 5 %.1f MB/s\n", best / 1e6);
}

// The frame boundaries: one byte, one whole frame, one byte more, two frames in flight and one
// byte more, and a file of many frames.
TEST_F(HttpOnVeth, FilesOfFrameBoundarySizesArriveByteForByte) {
    const std::vector<StoredFile> files = {
        {"1one.bin", pattern(1, 1)},       {"2frame.bin", pattern(1400, 2)}, {"3frame.bin", pattern(1401, 3)},
        {"4pair.bin", pattern(2800, 4)},   {"5pair.bin", pattern(2801, 5)},  {"Bbig.bin", pattern(kBigSize, 6)},
    };
    if (!start(files)) return;
    for (const StoredFile& file : files) {
        SCOPED_TRACE(file.name + ", " + std::to_string(file.bytes.size()) + " bytes");
        const std::string url = kBase + "/" + file.name.substr(0, 1);
        const lab::Result r = curl({}, url, "file.out", "%{size_download}");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, std::to_string(file.bytes.size()));
        EXPECT_TRUE(read_file("file.out") == file.bytes) << "the received bytes differ from the stored ones";
    }
}

// Four connections at once share the server's one transmit buffer: four different files, so that
// a frame built for one connection and sent on another shows.
TEST_F(HttpOnVeth, FourDownloadsAtOnceEachArriveWhole) {
    const std::size_t size = 30000;  // four of them fit into the file area
    const std::vector<StoredFile> files = {
        {"1first.bin", pattern(size, 11)},
        {"9second.bin", pattern(size, 12)},
        {"Hthird.bin", pattern(size, 13)},
        {"Pfourth.bin", pattern(size, 14)},
    };
    if (!start(files)) return;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<lab::Result> results = curl_four_at_once({"1", "9", "H", "P"});
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(results[i].status, 0) << files[i].name << ": " << results[i].output;
            EXPECT_TRUE(read_file("parallel" + std::to_string(i) + ".out") == files[i].bytes)
                << files[i].name << " did not arrive as stored";
        }
    }
}

TEST_F(HttpOnVeth, LoginSetByTheToolIsDemanded) {
    if (!start(big_file(), {"--flags", "0x7D", "--user", "curl", "--password", "pass9"})) return;
    lab::Result r = curl({}, kBase + "/", "denied.out");
    EXPECT_EQ(r.output, "401") << r.output;
    r = curl({"-u", "curl:wrong"}, kBase + "/", "denied.out");
    EXPECT_EQ(r.output, "401") << r.output;
    r = curl({"-u", "curl:pass9", "-D", "headers.txt"}, kBase + "/", "index.out");
    EXPECT_EQ(r.output, "200") << r.output;
    expect_filled_in(read_file("headers.txt") + read_file("index.out"), read_file(std::string(KESTREL_WEB_DIR) + "/0index.htm"));
}

// The Authorization header as clients may write it (RFC 9110: field name and scheme in any
// case): curl's own, and lower-case, upper-case and spaced variants given with -H.
TEST_F(HttpOnVeth, TheAuthorizationFieldAndSchemeAreTakenInAnyCase) {
    if (!start(big_file(), {"--flags", "0x7D", "--user", "curl", "--password", "pass9"})) return;
    const std::string value = "Y3VybDpwYXNzOQ==";  // "curl:pass9"
    for (const std::string& header : {"authorization: basic " + value, "AUTHORIZATION: BASIC " + value,
                                      "Authorization:   Basic  " + value}) {
        const lab::Result r = curl({"-H", header}, kBase + "/", "index.out");
        EXPECT_EQ(r.output, "200") << header;
    }
}

// Wrong passwords cost time: after three from one address the 401 comes only after a growing
// delay (the address's request is not acknowledged until then), while another address of the
// subnet is served at once meanwhile.
TEST_F(HttpOnVeth, WrongPasswordsFromOneAddressAreAnsweredOnlyAfterAGrowingDelay) {
    if (!start(big_file(), {"--flags", "0x7D", "--user", "curl", "--password", "pass9"})) return;
    const lab::Result second = lab::run({"ip", "address", "add", "192.168.0.2/23", "dev", network_->peer()});
    ASSERT_EQ(second.status, 0) << second.output;
    const auto wrong = [] {
        const auto begin = Clock::now();
        const lab::Result r = curl({"-u", "curl:guess", "--interface", "192.168.0.1"}, kBase + "/", "denied.out");
        EXPECT_EQ(r.output, "401") << r.output;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    for (int i = 0; i < 3; ++i) EXPECT_LT(wrong(), 0.5) << "failure " << i + 1 << " is answered at once";
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
        // Meanwhile, from the other address, the right password is served at once.
        auto waiting = std::async(std::launch::async, wrong);
        std::this_thread::sleep_for(milliseconds(200));
        const auto begin = Clock::now();
        const lab::Result r = curl({"-u", "curl:pass9", "--interface", "192.168.0.2"}, kBase + "/", "index.out");
        EXPECT_EQ(r.output, "200") << r.output;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 1.0) << "another address waits for nothing";
        took.push_back(waiting.get());
        std::printf("wrong password %d answered after %.2f s\n", i + 4, took.back());
    }
    EXPECT_GE(took[0], 1.0);
    EXPECT_GE(took[1], 2.0);
    EXPECT_GE(took[2], 4.0);
}

TEST_F(HttpOnVeth, MultipartUploadIsStoredAndServed) {
    if (!start()) return;
    const std::string gif = "GIF89a" + pattern(5000);
    write_file("picture.gif", gif);
    lab::Result r = curl({"-H", "Expect:", "-F", "file=@picture.gif;type=image/gif"}, kBase + "/Xa.gif", "answer.out");
    ASSERT_EQ(r.status, 0) << r.output;
    r = curl({}, kBase + "/X", "picture.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file("picture.out"), gif);

    // Slot G lies under the 60 KiB file B: an upload there would run over it, and is refused.
    r = curl({"-H", "Expect:", "-F", "file=@picture.gif;type=image/gif"}, kBase + "/Ga.gif", "refused.out");
    ASSERT_EQ(r.status, 0) << r.output;
    r = curl({}, kBase + "/B", "big.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("big.out") == big_file()[0].bytes) << "file B was changed by the upload to G";
}

// curl's uploads as RFC 7578 lets them be written are stored byte for byte: a form field after
// the file, a quoted boundary, a boundary with a parameter after it, a closing delimiter
// without CRLF (the stored length once came out short or long by the bytes these change).
TEST_F(HttpOnVeth, MultipartVariantsFromCurlAreStoredByteForByte) {
    if (!start()) return;
    const std::string gif = "GIF89a" + pattern(3000, 3);
    write_file("picture.gif", gif);
    const std::string part = "Content-Disposition: form-data; name=\"f\"; filename=\"p.gif\"\r\nContent-Type: image/gif\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string body;  // sent as it is with --data-binary, when not empty
    };
    const Case cases[] = {
        {"a form field after the file", {"-F", "file=@picture.gif;type=image/gif", "-F", "note=a few words"}, ""},
        {"a quoted boundary", {"-H", "Content-Type: multipart/form-data; boundary=\"qqq\""},
         "--qqq\r\n" + part + gif + "\r\n--qqq--\r\n"},
        {"a parameter after the boundary", {"-H", "Content-Type: multipart/form-data; boundary=ppp; charset=utf-8"},
         "--ppp\r\n" + part + gif + "\r\n--ppp--\r\n"},
        {"no CRLF after the closing delimiter", {"-H", "Content-Type: multipart/form-data; boundary=ppp"},
         "--ppp\r\n" + part + gif + "\r\n--ppp--"},
    };
    char name = 'W';
    for (const Case& c : cases) {
        std::vector<std::string> options = {"-H", "Expect:"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        if (!c.body.empty()) {
            write_file("body.bin", c.body);
            options.insert(options.end(), {"--data-binary", "@body.bin"});
        }
        lab::Result r = curl(options, kBase + "/" + std::string(1, name) + "a.gif", "answer.out");
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.output;
        r = curl({}, kBase + "/" + std::string(1, name), "picture.out");
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.output;
        EXPECT_TRUE(read_file("picture.out") == gif) << c.what << ": " << read_file("picture.out").size() << " bytes stored";
        ++name;
    }
}

// An upload over a stored page that the client cuts halfway, by a reset or by a FIN: the old
// page stays as it was (both once left no file in the slot).
TEST_F(HttpOnVeth, UploadCutHalfwayKeepsTheOldFile) {
    const std::string old = pattern(2500);
    if (!start({{"5old.htm", old}})) return;
    const std::string data = "GIF89a" + pattern(6000);
    const std::string boundary = "----KestrelCut";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.gif\"\r\n"
                             "Content-Type: image/gif\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    const std::string head = "POST /5a.gif HTTP/1.1\r\nHost: k\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (const bool reset : {true, false}) {
        SocketClient client;
        ASSERT_TRUE(client.request(head + body.substr(0, 3000))) << reset;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first chunks are stored
        if (reset) {
            client.reset_connection();
        } else {
            client.half_close();
            client.read(1, std::chrono::seconds(3));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const lab::Result r = curl({}, kBase + "/5", "five.out");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_file("five.out") == old) << (reset ? "reset" : "FIN") << ": the old page is gone ("
                                                  << read_file("five.out").size() << " bytes)";
    }
}

// All four HTTP sockets busy with downloads that the clients reset after reading the first
// bytes: two stalled by a small receive buffer while the device is still sending, two whose
// kernel has taken in the whole file while the device waits for their FIN. The resets free
// every socket at once.
TEST_F(HttpOnVeth, ClientsResettingInTheMiddleLeaveEverySocketServing) {
    if (!start()) return;
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (const int buffer : {2048, 2048, 0, 0}) {
        clients.push_back(std::make_unique<SocketClient>(buffer));
        ASSERT_TRUE(clients.back()->request("GET /B HTTP/1.0\r\n\r\n")) << "connection " << clients.size();
    }
    for (auto& client : clients) {
        client->read(1000, seconds(3));
        ASSERT_GE(client->received.size(), 1000u) << "the first bytes of the download";
        EXPECT_TRUE(client->received == big_file()[0].bytes.substr(0, client->received.size()));
        EXPECT_FALSE(client->ended);
    }
    for (std::size_t i = 2; i < 4; ++i) {
        SocketClient& c = *clients[i];
        EXPECT_TRUE(lab::eventually([&] { return c.received.size() + c.unread() == kBigSize; }, seconds(3)))
            << "the whole file has not come to the kernel of client " << i;
    }
    for (auto& client : clients) client->reset_connection();

    // The next client is served at once, and so are four at a time.
    const lab::Result next = curl({}, kBase + "/B", "next.out");
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(read_file("next.out") == big_file()[0].bytes);
    expect_four_sockets_serve();
}

// A client that stops reading (its receive window falls to 0) is waited for, however long the
// pause: the device probes the window and carries on when the client reads again.
TEST_F(HttpOnVeth, AReaderThatPausesGetsTheWholeFile) {
    if (!start()) return;
    SocketClient client(2048);
    ASSERT_TRUE(client.request("GET /B HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(seconds(12));  // past the first window probes
    client.read(kBigSize + 1, seconds(30));
    EXPECT_FALSE(client.reset) << "the device gave up on a reader that paused, after " << client.received.size()
                               << " bytes";
    EXPECT_TRUE(client.ended) << "the connection is closed after the file";
    EXPECT_EQ(client.received.size(), kBigSize);
    EXPECT_TRUE(client.received == big_file()[0].bytes);
}

// Four clients that fall silent in the middle of a download hold all four sockets; no reset
// ever comes from them. Two leave data unacknowledged, two have acknowledged everything with a
// window of 0. The poll's retransmission and probe timeouts end each connection with a reset,
// after about 32 s and 42 s, and every socket listens again.
TEST_F(HttpOnVeth, VanishedClientsFreeTheirSocketsAfterThePollsTimeouts) {
    if (!start()) return;
    SilentPeer peer(network_->peer());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.announce()) << "the device did not answer the silent peer's ARP request";
    std::vector<SilentPeer::Connection> connections(4);
    std::vector<SilentPeer::Connection*> all;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        connections[i].port = static_cast<uint16_t>(41000 + i);
        all.push_back(&connections[i]);
        ASSERT_TRUE(peer.open(connections[i], 2920)) << "connection " << i << " was not accepted";
    }
    for (auto& c : connections) peer.send(c, 0x18, "GET /B HTTP/1.0\r\n\r\n", 2920);
    // The first frames of each download, as far as the window of 2920 bytes lets them come.
    auto quiet_since = Clock::now();
    peer.pump(all, seconds(5), [&] { return Clock::now() - quiet_since > milliseconds(500); },
              [&](SilentPeer::Connection&, const SilentPeer::Segment& s) {
                  if (s.data > 0) quiet_since = Clock::now();
              });
    for (const auto& c : connections) ASSERT_GT(c.data, 0u) << "port " << c.port << " got no data";
    for (std::size_t i = 2; i < 4; ++i) peer.send(connections[i], 0x10, {}, 0);  // all taken, window 0

    // Held: a new client finds no listening socket; its SYN is dropped (curl's time runs out),
    // not refused with a reset.
    const lab::Result waited = lab::run({"curl", "-s", "--max-time", "3", "-o", "refused.out", kBase + "/B"}, seconds(5));
    EXPECT_EQ(waited.status, 28) << "curl could connect, or was refused, while all four sockets were held: "
                                 << waited.output;

    const auto silence = Clock::now();
    auto all_reset = [&] {
        for (const auto& c : connections)
            if (!c.reset) return false;
        return true;
    };
    peer.pump(all, seconds(60), all_reset, [&](SilentPeer::Connection& c, const SilentPeer::Segment& s) {
        if (c.reset) return;
        if ((s.flags & 0x04) != 0) {
            c.reset = true;
            c.reset_after = std::chrono::duration<double>(Clock::now() - silence).count();
        } else if (s.data > 0) {
            ++c.segments_after_silence;
        }
    });
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& c = connections[i];
        EXPECT_TRUE(c.reset) << "port " << c.port << (i < 2 ? " (data unacknowledged)" : " (window 0)")
                             << ": no reset within 60 s; the device sent " << c.segments_after_silence
                             << " segments with data to it meanwhile";
        EXPECT_GT(c.segments_after_silence, 0) << "port " << c.port << ": the device did not try again";
        std::printf("port %u (%s): reset after %.1f s, %d tries meanwhile\n", c.port,
                    i < 2 ? "data unacknowledged" : "window 0", c.reset_after, c.segments_after_silence);
    }
    expect_four_sockets_serve();
}

// The shipped page in a browser: its header lines are taken as the response's header, the
// text is in the DOM, with the live values in place of the markers.
TEST_F(HttpOnVeth, HeadlessChromiumRendersTheStoredPage) {
    if (!installed("chromium")) GTEST_SKIP() << "the program 'chromium' is not installed";
    if (!start()) return;
    const lab::Result r = lab::chromium_dom(kBase + "/");
    ASSERT_EQ(r.status, 0) << r.output << read_file("chromium.err");
    const std::string& dom = r.output;
    for (const char* text : {"<title>Kestrel</title>", "<h1>Kestrel</h1>", "Device status, filled in as the page is sent.",
                             "<th>Device name</th>", "<th>Time of day</th>"}) {
        EXPECT_NE(dom.find(text), std::string::npos) << "missing: " << text << "\n" << dom;
    }
    for (const char* value : {"Kestrel Number 1", "V1.3.005", "192.168.0.3"})
        EXPECT_NE(dom.find(value), std::string::npos) << "missing value " << value << "\n" << dom;
    EXPECT_EQ(dom.find("\xC2\xA3"), std::string::npos) << "a marker was left in the page\n" << dom;
    EXPECT_EQ(dom.find("Cache-Control"), std::string::npos) << "the page's header lines were shown as text";
}

}  // namespace

// ---- Load, loss and faults ------------------------------------------------------------------

// A client that half-closes right after its request (shutdown(SHUT_WR), as some HTTP/1.0 clients
// and scripts do) gets the whole file, then the device's FIN (it once got 2,800 bytes and a
// reset).
TEST_F(HttpOnVeth, AClientThatHalfClosesAfterItsRequestGetsTheWholeFile) {
    if (!start()) return;
    SocketClient client;
    ASSERT_TRUE(client.request("GET /B HTTP/1.0\r\n\r\n"));
    client.half_close();
    client.read(kBigSize + 1, seconds(20));
    EXPECT_TRUE(client.received == big_file()[0].bytes) << client.received.size() << " bytes";
    EXPECT_TRUE(client.ended);
    EXPECT_FALSE(client.reset);
}

// 10 % of the frames lost each way (the forwarder between two veth pairs): the 60 KiB download
// still completes byte for byte.
TEST_F(HttpOnVeth, DownloadThroughALinkLosingTenPercentCompletesByteForByte) {
    loss_percent_ = 10;
    if (!start()) return;
    const auto began = Clock::now();
    const lab::Result r = curl({"--max-time", "40"}, kBase + "/B", "lossy.out");
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("lossy.out") == big_file()[0].bytes);
    std::printf("60 KiB through 10 %% loss each way: %lld ms\n", static_cast<long long>(took.count()));
}

// The device's FIN after a page is lost twice on the link: it goes again with the retries of
// data, the third copy is acknowledged, and the connection ends cleanly (curl has the whole
// page and exits 0; no reset crosses the link). A FIN repeated only once ended such a page in a
// reset; and the ACK of the client's FIN|ACK that took both FINs carried our FIN's own number,
// so the client's kernel answered it and drew a reset from the block listening again.
TEST_F(HttpOnVeth, AFinLostTwiceStillEndsTheConnectionCleanly) {
    if (!installed("tshark")) GTEST_SKIP() << "tshark is not installed";
    loss_percent_ = 0;
    fin_drops_ = 2;
    const std::string body(5000, 'f');
    if (!start({{"Ffin.txt", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body}})) return;
    // Resets on the client's side of the link, for as long as the page can take.
    auto resets = std::async(std::launch::async, [&] {
        return lab::run({"tshark", "-n", "-i", network_->peer(), "-a", "duration:25", "-f",
                         "tcp port 80 and tcp[13] & 4 != 0", "-T", "fields", "-e", "tcp.flags", "-e", "ip.src", "-e",
                         "tcp.srcport", "-e", "tcp.seq_raw", "-e", "frame.time_relative"},
                        seconds(35));
    });
    std::this_thread::sleep_for(seconds(3));  // tshark is capturing
    const auto began = Clock::now();
    const lab::Result r = curl({"--max-time", "20"}, kBase + "/F", "fin.out");
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("fin.out") == body);
    const lab::Result captured = resets.get();
    std::size_t reset_count = 0;
    for (std::size_t at = captured.output.find("0x"); at != std::string::npos; at = captured.output.find("0x", at + 1))
        ++reset_count;
    EXPECT_EQ(reset_count, 0u) << captured.output;
    EXPECT_NE(read_file("forwarder.txt").find("dropped a FIN"), std::string::npos) << "the forwarder dropped the FIN";
    std::printf("page with its FIN lost twice: %.2f s, %zu resets\n", took, reset_count);
}

// Four slow clients that never finish their request line hold every HTTP socket: a fifth is
// refused at once (no socket listens) instead of hanging, and is served once they go.
TEST_F(HttpOnVeth, SlowClientsOnAllFourSocketsThenANormalClientIsServedOnceTheyGo) {
    if (!start()) return;
    std::vector<std::unique_ptr<SocketClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<SocketClient>());
        ASSERT_TRUE(slow.back()->request("GET")) << "slow client " << i;
    }
    std::this_thread::sleep_for(milliseconds(300));
    const lab::Result refused = curl({"--max-time", "5"}, kBase + "/B", "refused.out");
    EXPECT_NE(refused.status, 0) << "a fifth connection while four requests are unfinished";
    slow.clear();  // they close (FIN)
    const bool served = lab::eventually(
        [] { return curl({"--max-time", "5"}, kBase + "/B", "served.out").status == 0; }, seconds(15), milliseconds(200));
    EXPECT_TRUE(served);
    EXPECT_TRUE(read_file("served.out") == big_file()[0].bytes);
}

// 100 clients in a row, each reset in the middle of its download: afterwards all four HTTP
// sockets listen again and serve four downloads at once.
TEST_F(HttpOnVeth, HundredClientsResettingInTheMiddleLeaveAllFourSocketsListening) {
    if (!start()) return;
    for (int i = 0; i < 100; ++i) {
        SocketClient client;
        ASSERT_TRUE(client.request("GET /B HTTP/1.0\r\n\r\n")) << "client " << i;
        client.read(1000 + static_cast<std::size_t>(i) * 500, seconds(5));
        ASSERT_GE(client.received.size(), 1000u) << "client " << i;
        client.reset_connection();
    }
    std::this_thread::sleep_for(milliseconds(200));
    expect_four_sockets_serve();
}

// A SYN flood from spoofed sources of the link (each wants an ARP answer that never comes) for
// 10 s: a normal client connects within 2 s after it.
TEST_F(HttpOnVeth, SynFloodFromSpoofedSourcesThenANormalClientIsServedWithin2s) {
    if (!start()) return;
    lab::RawPort port(network_->peer());
    ASSERT_TRUE(port.ok());
    const auto device_mac = test::kDeviceMac;
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    const auto flood_end = Clock::now() + seconds(10);
    int sent = 0;
    while (Clock::now() < flood_end) {
        for (int burst = 0; burst < 20; ++burst) {
            const uint32_t r = next();
            // A source inside the link's 192.168.0.0/23, away from the peer and the device.
            const test::Ipv4 source{192, 168, 1, static_cast<uint8_t>(1 + r % 250)};
            const test::Mac mac{0x02, 0x66, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16), 0, 1};
            std::vector<uint8_t> tcp(20, 0);
            const uint16_t source_port = static_cast<uint16_t>(1024 + (r >> 12) % 60000);
            tcp[0] = static_cast<uint8_t>(source_port >> 8);
            tcp[1] = static_cast<uint8_t>(source_port);
            tcp[3] = 80;
            for (int k = 0; k < 4; ++k) tcp[4 + k] = static_cast<uint8_t>(next());
            tcp[12] = 0x50;
            tcp[13] = 0x02;  // SYN
            tcp[14] = 0x20;
            std::vector<uint8_t> pseudo(source.begin(), source.end());
            pseudo.insert(pseudo.end(), test::kDeviceIp.begin(), test::kDeviceIp.end());
            pseudo.insert(pseudo.end(), {0, 6, 0, 20});
            pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
            const uint16_t sum = test::internet_checksum(pseudo);
            tcp[16] = static_cast<uint8_t>(sum >> 8);
            tcp[17] = static_cast<uint8_t>(sum);
            test::Ipv4Fields ip;
            ip.source = source;
            ip.destination = test::kDeviceIp;
            ip.protocol = test::kProtocolTcp;
            port.send(test::ipv4_frame(device_mac, mac, ip, tcp));
            ++sent;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    const double connected = connect_seconds_after_flood();
    EXPECT_LE(connected, 2.0) << sent << " SYNs in 10 s";
    std::printf("%d spoofed SYNs in 10 s; connected %.2f s after the flood\n", sent, connected);
}

// hping3's flood of SYNs from random sources (most off the link: their SYN|ACKs go to the
// gateway, which answers ARP, so nothing frees the half-open connections but their retries):
// ping answers throughout, and the web server connects a client within 2 s of the flood's end,
// because the half-open connection that has waited longest gives way to a new SYN.
TEST_F(HttpOnVeth, HpingFloodFromRandomSourcesThenServedWithin2sAndPingAnswersThroughout) {
    if (!installed("hping3")) GTEST_SKIP() << "hping3 is not installed (scripts/setup.sh installs it)";
    if (!start()) return;
    // SIGINT after 5 s ends the flood; hping3 then prints what it sent.
    auto flood = std::async(std::launch::async, [&] {
        return lab::run({"timeout", "-s", "INT", "5", "hping3", "--flood", "--rand-source", "-S", "-p", "80", "-I",
                         network_->peer(), kDeviceIp},
                        seconds(10));
    });
    std::this_thread::sleep_for(seconds(2));
    const lab::Result during = lab::run({"ping", "-n", "-c", "5", "-i", "0.2", "-W", "1", kDeviceIp}, seconds(5));
    EXPECT_EQ(during.status, 0) << "no echo reply during the flood: " << during.output;
    const lab::Result flooded = flood.get();
    EXPECT_NE(flooded.output.find("packets transmitted"), std::string::npos) << flooded.output;
    const double connected = connect_seconds_after_flood();
    std::printf("hping3: %s\n", flooded.output.c_str());
    EXPECT_LE(connected, 2.0);
    std::printf("hping3 flood for 5 s: connected %.2f s after its end\n", connected);
    EXPECT_TRUE(lab::answers_ping(kDeviceIp, seconds(2)));
}

// ab with eight concurrent clients against the four connections: a SYN while all four are busy
// is dropped like one for a full listen backlog, the client sends it again, and no request fails
// (a reset for each of them failed most of 500 requests).
TEST_F(HttpOnVeth, AbWithEightConcurrentClientsCompletesEveryRequest) {
    if (!installed("ab")) GTEST_SKIP() << "ab is not installed (scripts/setup.sh installs apache2-utils)";
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(2000, 'k');
    if (!start({{"Dab.txt", page}})) return;
    const auto begun = Clock::now();
    const lab::Result ab = lab::run({"ab", "-n", "500", "-c", "8", "-s", "30", kBase + "/D"}, seconds(150));
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    ASSERT_EQ(ab.status, 0) << ab.output;
    EXPECT_NE(ab.output.find("Complete requests:      500"), std::string::npos) << ab.output;
    EXPECT_NE(ab.output.find("Failed requests:        0"), std::string::npos) << ab.output;
    EXPECT_EQ(ab.output.find("Non-2xx"), std::string::npos) << ab.output;
    std::printf("ab -n 500 -c 8: %.1f s\n", took);
}

// Eight separate ab processes, one request at a time each, against the four connections:
// every handshake completes from the SYN cache, and one that finds the four busy waits for the
// next that frees (its client sends its request again) instead of its SYN waiting for the
// client's one-second retry: no request takes a second.
TEST_F(HttpOnVeth, EightSeparateAbClientsAtOnceNeverWaitASecond) {
    if (!installed("ab")) GTEST_SKIP() << "ab is not installed (scripts/setup.sh installs apache2-utils)";
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(2000, 'k');
    if (!start({{"Dab.txt", page}})) return;
    std::vector<std::future<lab::Result>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [] {
            return lab::run({"ab", "-n", "200", "-c", "1", "-s", "10", kBase + "/D"}, seconds(150));
        }));
    long longest = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const lab::Result ab = clients[i].get();
        SCOPED_TRACE("ab " + std::to_string(i));
        ASSERT_EQ(ab.status, 0) << ab.output;
        EXPECT_NE(ab.output.find("Complete requests:      200"), std::string::npos) << ab.output;
        EXPECT_NE(ab.output.find("Failed requests:        0"), std::string::npos) << ab.output;
        EXPECT_EQ(ab.output.find("Non-2xx"), std::string::npos) << ab.output;
        // "100%    123 (longest request)"
        const std::size_t at = ab.output.find("(longest request)");
        ASSERT_NE(at, std::string::npos) << ab.output;
        const std::size_t line = ab.output.rfind("100%", at);
        ASSERT_NE(line, std::string::npos);
        const long ms = std::stol(ab.output.substr(line + 4, at - line - 4));
        EXPECT_LT(ms, 1000) << ab.output;
        longest = std::max(longest, ms);
    }
    std::printf("8 x ab -n 200 -c 1: longest request %ld ms\n", longest);
}

// hping3's trickle of forged SYNs from random sources at 10, 100 and 1,000 a second: each SYN
// takes an entry of the SYN cache, never a block, so a real client's page loads within 2 s at
// every rate (before the cache, ten forged SYNs a second held the four blocks and failed about
// one page load in four).
TEST_F(HttpOnVeth, PagesLoadWithin2sUnderForgedSynTrickles) {
    if (!installed("hping3")) GTEST_SKIP() << "hping3 is not installed (scripts/setup.sh installs it)";
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(3000, 'p');
    if (!start({{"Ppage.txt", page}})) return;
    struct Rate {
        const char* interval;  // hping3 -i
        int per_second;
    } rates[] = {{"u100000", 10}, {"u10000", 100}, {"u1000", 1000}};
    constexpr int kLoads = 8;
    std::string table = "SYNs/s  loads  failed  slowest (s)\n";
    for (const Rate& rate : rates) {
        SCOPED_TRACE(rate.per_second);
        // SIGINT after the loads end it; hping3 then prints what it sent.
        auto flood = std::async(std::launch::async, [&] {
            return lab::run({"timeout", "-s", "INT", std::to_string(kLoads * 2 + 4), "hping3", "-i", rate.interval, "-S",
                             "--rand-source", "-p", "80", "-I", network_->peer(), kDeviceIp},
                            seconds(kLoads * 2 + 10));
        });
        std::this_thread::sleep_for(seconds(3));  // the forged SYNs fill the cache first
        int failed = 0;
        double slowest = 0;
        for (int i = 0; i < kLoads; ++i) {
            const lab::Result r = curl({"--max-time", "2"}, kBase + "/P", "trickle.out", "%{time_total}");
            const bool whole = r.status == 0 && read_file("trickle.out") == page.substr(page.find("\r\n\r\n") + 4);
            EXPECT_TRUE(whole) << "load " << i << ": curl " << r.status << " " << r.output;
            if (!whole) ++failed;
            if (r.status == 0) slowest = std::max(slowest, std::stod(r.output));
        }
        const lab::Result flooded = flood.get();
        EXPECT_NE(flooded.output.find("packets transmitted"), std::string::npos) << flooded.output;
        EXPECT_LT(slowest, 2.0);
        char row[80];
        std::snprintf(row, sizeof row, "%6d  %5d  %6d  %11.3f\n", rate.per_second, kLoads, failed, slowest);
        table += row;
        std::this_thread::sleep_for(seconds(1));
    }
    std::printf("%s", table.c_str());
}

// Four clients that connect and send nothing, or only the start of a request line: their
// connections are closed after the request deadline of 10 s, and a normal request is served
// then (before, the four held the server for the idle time-out of 120 s and a fifth was reset).
TEST_F(HttpOnVeth, FourIdleConnectionsThenANormalRequestIsServedAfterTheDeadline) {
    if (!start()) return;
    std::vector<std::unique_ptr<SocketClient>> idle;
    for (const char* text : {"", "", "GET /", "GET"}) {
        idle.push_back(std::make_unique<SocketClient>());
        ASSERT_TRUE(idle.back()->request(text)) << "idle client " << idle.size();
    }
    const auto begun = Clock::now();
    const lab::Result served = curl({"--max-time", "20"}, kBase + "/B", "served.out", "%{time_connect}");
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    ASSERT_EQ(served.status, 0) << served.output;
    EXPECT_TRUE(read_file("served.out") == big_file()[0].bytes);
    EXPECT_LT(took, 15.0);
    for (auto& client : idle) {
        client->read(1, seconds(1));
        EXPECT_TRUE(client->ended && !client->reset) << "an idle client's connection is closed (FIN)";
        EXPECT_TRUE(client->received.empty());
    }
    std::printf("four idle connections: a fifth request served after %.1f s\n", took);
}

// An attacker on the link who knows the ports of a running download sends 300 resets with
// random sequence numbers, in the client's name, while the client has stopped reading (its
// small receive buffer full, the device waiting on a closed window): none of them is exact, so
// the download goes on when the client reads again and arrives byte for byte (before, the first
// reset cut it).
TEST_F(HttpOnVeth, ResetsWithWrongSequenceNumbersDoNotCutADownload) {
    if (lab::run({"/usr/bin/python3", "-c", "import scapy.all"}).status != 0)
        GTEST_SKIP() << "scapy for /usr/bin/python3 is not installed (scripts/setup.sh installs python3-scapy)";
    if (!start()) return;
    // The attacker gets ready first (scapy takes a while to load), then waits for the port.
    const std::string attacker = R"(
import os, random, sys, time
from scapy.all import Ether, IP, TCP, sendp, conf
conf.verb = 0
iface, mac, device = sys.argv[1:4]
open("attacker.ready", "w").close()
while not os.path.exists("download.port"):
    time.sleep(0.01)
time.sleep(0.05)
port = int(open("download.port").read())
resets = [Ether(dst=mac) / IP(src="192.168.0.1", dst=device) /
          TCP(sport=port, dport=80, flags="R" if i % 2 else "RA",
              seq=random.getrandbits(32), ack=random.getrandbits(32), window=0)
          for i in range(300)]
sendp(resets, iface=iface, inter=0.002)
print("sent", len(resets))
)";
    auto attack = std::async(std::launch::async, [&] {
        return lab::run({"/usr/bin/python3", "-c", attacker, network_->peer(), lab::kDeviceMac, kDeviceIp}, seconds(40));
    });
    ASSERT_TRUE(lab::eventually([] { return std::filesystem::exists("attacker.ready"); }, seconds(30)));
    SocketClient client(2048);
    ASSERT_TRUE(client.request("GET /B HTTP/1.0\r\n\r\n"));
    client.read(1000, seconds(2));  // the download runs
    ASSERT_FALSE(client.ended);
    write_file("download.port", std::to_string(client.local_port()));
    const lab::Result attacked = attack.get();
    EXPECT_NE(attacked.output.find("sent 300"), std::string::npos) << attacked.output;
    EXPECT_FALSE(client.ended) << "the download was cut";
    client.read(kBigSize + 1, seconds(20));
    EXPECT_TRUE(client.ended && !client.reset) << "the device closed the download normally";
    EXPECT_TRUE(client.received == big_file()[0].bytes) << "the download is not the stored file: "
                                                        << client.received.size() << " bytes";
}

// The initial sequence numbers of 1,000 connections (SYNs from one client's ports, each answered
// with SYN|ACK, then reset): no constant step between them, no common divisor (before: steps of
// 12,500, the ticks between the SYNs times 12,500).
TEST_F(HttpOnVeth, InitialSequenceNumbersOfAThousandConnectionsShowNoStep) {
    if (!start()) return;
    SilentPeer peer(network_->peer());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.announce());
    std::vector<uint32_t> isns;
    for (int round = 0; round < 250; ++round) {
        std::vector<SilentPeer::Connection> batch(4);
        std::vector<SilentPeer::Connection*> all;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].port = static_cast<uint16_t>(20000 + round * 4 + static_cast<int>(i));
            batch[i].next = 1000;
            all.push_back(&batch[i]);
            peer.send(batch[i], 0x02, {}, 2920);
            batch[i].next = 1001;
        }
        int answered = 0;
        peer.pump(all, seconds(3), [&] { return answered == 4; }, [&](SilentPeer::Connection& c, const SilentPeer::Segment& s) {
            if (s.flags != 0x12 || c.device_next != 0) return;
            c.device_next = s.sequence + 1;
            isns.push_back(s.sequence);
            ++answered;
        });
        ASSERT_EQ(answered, 4) << "round " << round;
        for (auto& c : batch) {
            c.device_next = 0;  // a bare RST with the exact sequence number
            peer.send(c, 0x04, {}, 0);
        }
    }
    std::set<uint32_t> steps;
    uint32_t divisor = 0;
    for (std::size_t i = 1; i < isns.size(); ++i) {
        const uint32_t step = isns[i] - isns[i - 1];
        steps.insert(step);
        divisor = std::gcd(divisor, step);
    }
    EXPECT_GE(steps.size(), isns.size() - 10) << "steps repeat";
    EXPECT_LT(divisor, 16u) << "every step a multiple of " << divisor;
    std::printf("%zu initial sequence numbers: %zu different steps, common divisor %u\n", isns.size(), steps.size(),
                divisor);
}

namespace {

// The image a killed simulator left: the files it lists (their names' first characters), after
// checking that file B is there as stored and that the parameter blocks hold the device's
// identity.
std::vector<char> stored_names_after_kill(int round) {
    const lab::Result list = lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "list"});
    EXPECT_EQ(list.status, 0) << list.output;
    std::vector<char> names;
    std::istringstream lines(list.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line[0]);
    EXPECT_EQ(lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "extract", "B", "b.out"}).status, 0);
    EXPECT_TRUE(read_file("b.out") == big_file()[0].bytes) << "round " << round << ": file B changed";
    const lab::Result network = lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "show-network"});
    EXPECT_NE(network.output.find(kDeviceIp), std::string::npos) << "round " << round << ": " << network.output;
    return names;
}

}  // namespace

// SIGKILL at random moments of uploads never leaves a damaged or half-written image: after each
// kill the image holds the parameter blocks with the device's identity, the stored files as they
// were, and the uploaded file either whole or not at all.
TEST_F(HttpOnVeth, KillsDuringUploadsNeverLeaveAHalfWrittenImage) {
    if (!start()) return;
    const std::string upload = pattern(20000, 9);
    write_file("upload.bin", upload);
    uint32_t state = 99;
    int complete = 0;
    for (int round = 0; round < 6; ++round) {
        state = state * 1103515245u + 12345u;
        auto uploading = std::async(std::launch::async, [] {
            return curl({"-H", "Expect:", "-F", "file=@upload.bin;type=application/octet-stream"}, kBase + "/50.bin",
                        "upload_answer.out");
        });
        std::this_thread::sleep_for(milliseconds(50 + state % 900));
        kill(simulator_->pid(), SIGKILL);
        simulator_->stop();
        simulator_.reset();
        uploading.get();

        const std::vector<char> names = stored_names_after_kill(round);
        if (HasFailure()) return;
        const bool stored = std::find(names.begin(), names.end(), '5') != names.end();
        const std::vector<char> expected = stored ? std::vector<char>{'0', '5', 'B'} : std::vector<char>{'0', 'B'};
        EXPECT_EQ(names, expected) << "round " << round;
        if (stored) {
            ASSERT_EQ(lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "extract", "5", "5.out"}).status, 0);
            EXPECT_TRUE(read_file("5.out") == upload) << "round " << round << ": a half-written file";
            ++complete;
        }
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
    std::printf("%d of 6 uploads were complete when the simulator was killed\n", complete);
}

namespace {

// The settings a save of the services form writes, as the valid parameter block of an image
// holds them.
struct SavedSettings {
    std::string device_name;
    int limit_h = 0, limit_l = 0, flags = 0;
    bool operator==(const SavedSettings&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SavedSettings& s) {
    return out << "{" << s.device_name << ", " << s.limit_h << ", " << s.limit_l << ", flags " << s.flags << "}";
}

// The image's parameter blocks: exactly one valid block and no temporary one (a save of the
// services form never leaves new settings on trial), whose application settings are read.
std::optional<SavedSettings> saved_settings(const std::string& image) {
    constexpr uint32_t blocks[2] = {PARAM_BLOCK_1 - FLASH_WINDOW_START, PARAM_BLOCK_2 - FLASH_WINDOW_START};
    if (image.size() != FLASH_WINDOW_SIZE) return std::nullopt;
    std::optional<SavedSettings> found;
    for (const uint32_t block : blocks) {
        const auto in_use = static_cast<uint8_t>(image[block]), valid = static_cast<uint8_t>(image[block + 1]);
        if (in_use == 0xFF && valid == 0xFF) continue;  // erased
        if (in_use != PAR_MARK || valid != PAR_MARK || found) return std::nullopt;
        const char* app = image.data() + block + (PARAM_BLOCK_SIZE - PAR_DATA_SIZE) + APP_PARAMETERS_OFFSET;
        SavedSettings s;
        s.device_name.assign(app + app_field::device_name, strnlen(app + app_field::device_name, 21));
        s.limit_h = static_cast<uint8_t>(app[app_field::limit_h]);
        s.limit_l = static_cast<uint8_t>(app[app_field::limit_l]);
        s.flags = static_cast<uint8_t>(app[app_field::app_flags]);
        found = s;
    }
    return found;
}

}  // namespace

// SIGKILL at random moments while the services form is saved again and again, with two sets of
// settings in turn (each request changes the device name, both limits and the FTP flag, and
// saves twice): after each kill the image holds one valid parameter block with the device's
// identity and the settings of before, or of one whole save, never a mix; the stored files
// are as they were.
TEST_F(HttpOnVeth, KillsDuringParameterSavesLeaveTheSettingsOfOneWholeSave) {
    if (!start()) return;
    const std::optional<SavedSettings> before = saved_settings(read_file("FLASH_LM3SXXXX.ini"));
    ASSERT_TRUE(before) << "the image holds one valid parameter block";
    const SavedSettings alpha{"Alpha", 41, 21, APP_FLAG_FTP | APP_FLAG_HTTP};
    const SavedSettings bravo{"Bravo", 62, 12, APP_FLAG_HTTP};
    // Limits first: the device name's field saves at once, the form's action saves again.
    const std::string forms = "'" + kBase + "/0?FH=41&FL=21&N=Alpha&SF=on&A=2' '" + kBase + "/0?FH=62&FL=12&N=Bravo&A=2'";
    write_file("saves.sh", "for i in $(seq 60); do for url in " + forms +
                               "; do [ -e stop ] && exit 0; curl -s --max-time 1 -o /dev/null "
                               "\"$url\"; done; done\n");
    uint32_t state = 7;
    int saved = 0;
    for (int round = 0; round < 6; ++round) {
        state = state * 1103515245u + 12345u;
        std::filesystem::remove("stop");
        auto saving = std::async(std::launch::async, [] { return lab::run({"sh", "saves.sh"}, seconds(20)); });
        std::this_thread::sleep_for(milliseconds(200 + state % 800));
        kill(simulator_->pid(), SIGKILL);
        simulator_->stop();
        simulator_.reset();
        write_file("stop", "");
        saving.get();

        const std::vector<char> names = stored_names_after_kill(round);
        EXPECT_EQ(names, (std::vector<char>{'0', 'B'})) << "round " << round;
        const std::optional<SavedSettings> now = saved_settings(read_file("FLASH_LM3SXXXX.ini"));
        ASSERT_TRUE(now) << "round " << round << ": not one valid parameter block";
        EXPECT_TRUE(*now == *before || *now == alpha || *now == bravo) << "round " << round << ": " << *now;
        if (*now == alpha || *now == bravo) ++saved;
        if (HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
    std::printf("%d of 6 kills came after a save of the form\n", saved);
}

namespace {

// A GIF-looking file of `size` bytes for uploads (the device stores any bytes).
std::string gif_bytes(std::size_t size, unsigned seed) {
    std::string bytes = "GIF89a" + pattern(size - 6, seed);
    return bytes;
}

}  // namespace

// A stalled upload once kept every save off the flash file until it ended: a device name saved on
// the services page meanwhile (answered 200) was not in the file, and was lost after kill -9
// and after SIGTERM (which ended with status 74). Now the name reaches the file at once, and
// the file keeps the upload's slot as it was (the old file 5), after kill -9 and after SIGTERM
// (status 0) alike.
TEST_F(HttpOnVeth, SettingSavedDuringAStalledUploadReachesTheFlashFileBesideTheOldFile) {
    const std::string old = gif_bytes(3000, 21);
    std::vector<StoredFile> files = big_file();
    files.push_back({"5old.gif", old});
    files.push_back({"2serv.htm", read_file(std::string(KESTREL_WEB_DIR) + "/2serv.htm")});
    if (!start(files)) return;
    // The multipart body: curl streams it from a pipe that stalls for 12 s after its first
    // 2,500 bytes (the file part has begun: the device is writing file 5).
    const std::string data = gif_bytes(6000, 22);
    write_file("body.bin", "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.gif\"\r\n"
                           "Content-Type: image/gif\r\n\r\n" + data + "\r\n--bnd--\r\n");
    const std::string length = std::to_string(read_file("body.bin").size());
    write_file("stalled.sh", "{ head -c 2500 body.bin; sleep 12; tail -c +2501 body.bin; } | curl -s --max-time 20 -o "
                             "stalled_answer.out -X POST -T - -H 'Expect:' -H 'Transfer-Encoding:' -H 'Content-Length: " +
                                 length + "' -H 'Content-Type: multipart/form-data; boundary=bnd' " + kBase + "/5.gif\n");
    for (const bool sigkill : {true, false}) {
        const std::string name = sigkill ? "Trickle9" : "Sigterm9";
        auto uploading = std::async(std::launch::async, [] { return lab::run({"sh", "stalled.sh"}, seconds(35)); });
        std::this_thread::sleep_for(seconds(4));
        EXPECT_EQ(uploading.wait_for(seconds(0)), std::future_status::timeout) << "the upload ended before the save";
        const lab::Result saved = curl({}, kBase + "/2serv.htm?N=" + name, "serv.out");
        EXPECT_EQ(saved.output, "200") << name;
        // The save reaches the file within the tick; give the paced simulator a moment.
        bool in_file = lab::eventually(
            [&] {
                const std::optional<SavedSettings> now = saved_settings(read_file("FLASH_LM3SXXXX.ini"));
                return now && now->device_name == name;
            },
            seconds(3), milliseconds(100));
        EXPECT_TRUE(in_file) << name << ": the name saved during the upload is not in the flash file";
        if (sigkill) {
            kill(simulator_->pid(), SIGKILL);
            simulator_->stop();
        } else {
            EXPECT_EQ(simulator_->stop(), 0) << "SIGTERM in the middle of an upload\n" << read_file("simulator.txt");
        }
        simulator_.reset();
        uploading.get();
        const std::optional<SavedSettings> after = saved_settings(read_file("FLASH_LM3SXXXX.ini"));
        ASSERT_TRUE(after) << name << ": not one valid parameter block";
        EXPECT_EQ(after->device_name, name) << (sigkill ? "after kill -9" : "after SIGTERM");
        ASSERT_EQ(lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "extract", "5", "5.out"}).status, 0) << name;
        EXPECT_TRUE(read_file("5.out") == old) << name << ": the old file 5 changed: " << read_file("5.out").size()
                                               << " bytes, the upload's whole: " << (read_file("5.out") == data);
        EXPECT_EQ(lab::run({KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini", "extract", "B", "b.out"}).status, 0);
        EXPECT_TRUE(read_file("b.out") == big_file()[0].bytes) << name << ": file B changed";
        if (HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
}

// An upload whose answer page (the name's second character, here 'a') is not stored was
// answered 404 although its file was stored. The exact command a user types: the answer is 200
// with the menu page (file 0), and the file is there.
TEST_F(HttpOnVeth, UploadWhoseAnswerPageIsMissingIsAnswered200WithTheMenuPage) {
    if (!start()) return;
    const std::string picture = gif_bytes(2000, 23);
    write_file("picture.gif", picture);
    const lab::Result r = lab::run({"sh", "-c",
                                    "curl -s --max-time 20 -o answer.out -w '%{http_code}' "
                                    "-F 'file=@picture.gif;type=image/gif' http://" +
                                        std::string(kDeviceIp) + "/9a.gif"},
                                   seconds(25));
    EXPECT_EQ(r.output, "200") << read_file("answer.out");
    EXPECT_NE(read_file("answer.out").find("<h1>Kestrel</h1>"), std::string::npos) << "not the menu page:\n"
                                                                                   << read_file("answer.out");
    ASSERT_EQ(curl({}, kBase + "/9", "stored.out").status, 0);
    EXPECT_TRUE(read_file("stored.out") == picture) << "the file was not stored";
}

// A file that spans slots: file A of 61,440 bytes covers slots A to P, among them slot E of the
// not-found page. Every missing name was answered with 102,395 bytes of A's content as raw
// bytes without a status line (a browser showed the file's bytes as text). Now Chromium gets
// the built-in 404 page for them, curl its status, and A is served whole.
TEST_F(HttpOnVeth, MissingNamesBesideAFileSpanningSlotsGetTheBuiltIn404InChromium) {
    if (!installed("chromium")) GTEST_SKIP() << "the program 'chromium' is not installed";
    std::string big(61440, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);  // text: shows in the DOM
    if (!start({{"Along.txt", big}})) return;
    for (const char* name : {"/5", "/Z", "/nosuch"}) {
        EXPECT_EQ(curl({}, kBase + name, "missing.out").output, "404") << name;
        EXPECT_TRUE(read_file("missing.out").find("Error 404") != std::string::npos) << name;
        EXPECT_LT(read_file("missing.out").size(), 2000u) << name << ": the answer holds file A's bytes";
    }
    const lab::Result r = lab::chromium_dom(kBase + "/nosuch");
    ASSERT_EQ(r.status, 0) << r.output << read_file("chromium.err");
    EXPECT_NE(r.output.find("Kestrel No file"), std::string::npos) << "not the built-in 404 page:\n" << r.output.substr(0, 2000);
    EXPECT_EQ(r.output.find(big.substr(4096 * 4, 64)), std::string::npos) << "file A's content shown as the page";
    ASSERT_EQ(curl({}, kBase + "/A", "a.out").status, 0);
    EXPECT_TRUE(read_file("a.out") == big) << "file A";
}
