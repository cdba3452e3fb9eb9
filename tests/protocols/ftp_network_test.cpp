// The FTP server of the headless simulator against real clients on the other end of a veth
// pair, all inside the test's private network namespace (tests/network/lab.h): Python's ftplib
// in passive and active mode, curl (passive uploads and downloads, an active download and an
// active upload) and lftp mirroring a folder of pages onto the device and back in both modes. A
// page uploaded by FTP is then served by the HTTP server byte for byte; SIGKILL in the middle of
// curl's stores leaves the flash image whole. Each test takes a few seconds (the kills about
// 15 s); every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/lab.h"

namespace {

using lab::kDeviceIp;
using std::chrono::seconds;

const std::string kLogin = std::string("ADMIN:") + KESTREL_DEFAULT_PASSWORD;
const std::string kUrl = "ftp://" + kLogin + "@" + kDeviceIp + "/";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 71) ^ (i >> 9) ^ (seed << 5));
    return out;
}
bool installed(const std::vector<std::string>& probe) { return lab::run(probe).status == 0; }

struct StoredFile {
    std::string name;  // as given to kestrel_flash add: the first character is the file's name
    std::string bytes;
};

// The ftplib client: stores two files, lists, fetches them back, asks their sizes, deletes one
// and fetches it again, then tries a wrong password. Prints one line per finding; the test
// compares them.
constexpr const char* kFtplibClient = R"(
import ftplib, io, sys, time
host, user, password, mode = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
first = open('first.bin', 'rb').read()
second = open('second.bin', 'rb').read()
f = ftplib.FTP()
f.connect(host, 21, timeout=10)
print('welcome', f.getwelcome())
print('login', f.login(user, password))
f.set_pasv(mode == 'passive')
print('stor', f.storbinary('STOR 1first.bin', io.BytesIO(first)))
print('stor', f.storbinary('STOR 2second.txt', io.BytesIO(second)))
lines = []
f.retrlines('LIST', lines.append)
for line in lines:
    print('list', line)
for name, content in (('1first.bin', first), ('2', second)):
    out = io.BytesIO()
    f.retrbinary('RETR ' + name, out.write)
    print('retr', name, 'same' if out.getvalue() == content else 'differs %d' % len(out.getvalue()))
print('size', f.size('1first.bin'), f.size('2second.txt'))
print('dele', f.delete('1first.bin'))
try:
    f.retrbinary('RETR 1first.bin', io.BytesIO().write)
    print('retr after dele succeeded')
except ftplib.error_perm as e:
    print('retr after dele', e)
print('quit', f.quit())
# The one control socket listens again once the last connection has finished closing, a moment
# after the client's close returns: a connection tried before that is refused.
g = ftplib.FTP()
for attempt in range(20):
    try:
        g.connect(host, 21, timeout=10)
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
try:
    g.login(user, password + 'x')
    print('wrong password accepted')
except ftplib.error_perm as e:
    print('wrong password', e)
g.close()
)";
// What the ftplib client finds when everything works.
constexpr const char* kFtplibFindings =
    "welcome 220 Welcome SAM7X FTP.\n"
    "login 230 Log OK.\n"
    "stor 226 OK.\n"
    "stor 226 OK.\n"
    "list -rwxrwxrwx 1 502 502 3000 Jan 1 2007  1.BIN\n"
    "list -rwxrwxrwx 1 502 502 4000 Jan 1 2007  2.TXT\n"
    "retr 1first.bin same\n"
    "retr 2 same\n"
    "size 3000 4000\n"
    "dele 250 Del OK.\n"
    "retr after dele 550 Denied.\n"
    "quit 221 Bye\n"
    "wrong password 530 Log BAD.\n";

class FtpOnVeth : public ::testing::Test {
  protected:
    // The image with the device's identity; then the simulator on the device end, answering
    // pings. False when the test is skipped or could not start; the test then ends.
    // `files`: {name as given to kestrel_flash add, content} stored in the image first.
    [[nodiscard]] bool start(const std::vector<std::string>& required_peer, const std::vector<StoredFile>& files = {}) {
        start_device(required_peer, files);
        return !IsSkipped() && !HasFatalFailure();
    }
    void start_device(const std::vector<std::string>& required_peer, const std::vector<StoredFile>& files) {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (!installed(required_peer)) GTEST_SKIP() << "the peer is not installed: " << required_peer.back();
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
        for (const StoredFile& file : files) {
            write_file("stored.tmp", file.bytes);
            const lab::Result added = lab::flash_tool(KESTREL_FLASH_TOOL, {"add", file.name, "stored.tmp"});
            ASSERT_EQ(added.status, 0) << added.output;
        }
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
    // The simulator on the device end (behind the lossy link when loss_percent_ is 0 or more),
    // answering pings.
    void start_simulator() {
        std::string adapter = network_->device();
        if (loss_percent_ >= 0) {
            lossy_ = std::make_unique<lab::LossyLink>(KESTREL_LOSS_FORWARDER, *network_, loss_percent_);
            ASSERT_TRUE(lossy_->ok()) << lossy_->error();
            adapter = lossy_->adapter();
        }
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--time-server", "0.0.0.0", "--interface", adapter},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        ASSERT_TRUE(lab::answers_ping(kDeviceIp, std::chrono::seconds(10))) << "the device never answered a ping";
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0);
        }
        simulator_.reset();
        lossy_.reset();
        network_.reset();
    }
    // The ftplib client in `mode` ("passive" or "active") with its two files.
    static lab::Result run_ftplib_client(const std::string& mode) {
        write_file("client.py", kFtplibClient);
        write_file("first.bin", pattern(3000, 1));
        write_file("second.bin", pattern(4000, 2));
        return lab::run({"/usr/bin/python3", "client.py", kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD, mode}, seconds(90));
    }
    static lab::Result curl(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lab::run(argv, seconds(20));
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::LossyLink> lossy_;
    std::unique_ptr<lab::Background> simulator_;
    int loss_percent_ = -1;  // with 0 or more, the simulator sits behind the lossy link
};

class FtplibModes : public FtpOnVeth, public ::testing::WithParamInterface<const char*> {};

TEST_P(FtplibModes, StoresListsRetrievesSizesAndDeletes) {
    if (!start({"/usr/bin/python3", "-c", "import ftplib"})) return;
    const lab::Result r = run_ftplib_client(GetParam());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, kFtplibFindings);
}

INSTANTIATE_TEST_SUITE_P(Ftp, FtplibModes, ::testing::Values("passive", "active"));

// ftplib replacing a stored page and failing: a STOR too large for the room before the next
// file (refused with 550) and a STOR whose data connection the client resets halfway. Each
// time the old page stays as it was (both once left no file in the slot).
constexpr const char* kFailedReplacementClient = R"(
import ftplib, io, socket, struct, sys, time
host, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
old = open('old.bin', 'rb').read()
f = ftplib.FTP()
f.connect(host, 21, timeout=10)
f.login(user, password)
def reply(action):
    try:
        return action()
    except ftplib.error_perm as e:
        return str(e)
    except OSError:
        # The device refused in the middle of the data: its reply is still to be read.
        try:
            return f.getresp()
        except ftplib.error_perm as e:
            return str(e)
def check(what):
    out = io.BytesIO()
    f.retrbinary('RETR 1', out.write)
    print(what, 'old page' if out.getvalue() == old else 'differs %d' % len(out.getvalue()))
print('too large', reply(lambda: f.storbinary('STOR 1.htm', io.BytesIO(b'x' * 9000)))[:3])
check('after too large')
data = f.transfercmd('STOR 1.htm')
data.sendall(b'y' * 3000)
time.sleep(0.5)
data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
data.close()
print('reset', reply(f.voidresp)[:3])
check('after reset')
f.quit()
)";

TEST_F(FtpOnVeth, FailedReplacementsKeepTheOldFile) {
    const std::string old = pattern(2000, 4);
    if (!start({"/usr/bin/python3", "-c", "import ftplib"}, {{"1net.htm", old}, {"2next.htm", pattern(100, 5)}})) return;
    write_file("client.py", kFailedReplacementClient);
    write_file("old.bin", old);
    const lab::Result r = lab::run({"/usr/bin/python3", "client.py", kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD}, seconds(60));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "too large 550\n"
              "after too large old page\n"
              "reset 550\n"
              "after reset old page\n");
}

// Frames lost each way on the link: lost replies (several of them in flight on the control
// connection at times) and lost data frames are sent again, and every transfer still arrives
// byte for byte, every reply in its order.
TEST_F(FtpOnVeth, FtplibThroughALinkThatLosesFramesFindsEverythingAsWithout) {
    loss_percent_ = 10;
    if (!start({"/usr/bin/python3", "-c", "import ftplib"})) return;
    const lab::Result r = run_ftplib_client("passive");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, kFtplibFindings);
}

// curl: upload and download in passive mode (after its EPSV is refused), download in active
// mode; the uploaded page is then served by the HTTP server as it was stored.
TEST_F(FtpOnVeth, CurlInBothModesAndThePageIsServedOverHttp) {
    if (!start({"sh", "-c", "command -v curl"})) return;
    std::string page = "<html><body>";
    for (int i = 0; i < 60; ++i) page += "<p>line " + std::to_string(i) + " of the page loaded by FTP</p>\n";
    page += "</body></html>\n";
    write_file("0page.htm", page);
    lab::Result r = curl({"-T", "0page.htm", kUrl});
    ASSERT_EQ(r.status, 0) << r.output;
    r = curl({"-o", "passive.out", kUrl + "0.HTM"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("passive.out") == page) << "passive download";
    r = curl({"--disable-eprt", "-P", "192.168.0.1", "-o", "active.out", kUrl + "0page.htm"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("active.out") == page) << "active download";
    r = curl({"--disable-epsv", "-P", "192.168.0.1", "--disable-eprt", "-T", "0page.htm", kUrl + "1copy.htm"});
    EXPECT_EQ(r.status, 0) << "active upload: " << r.output;
    r = curl({kUrl});
    ASSERT_EQ(r.status, 0) << r.output;
    // The listing comes in ASCII mode, which curl hands over with its local line ends.
    const std::string line = "-rwxrwxrwx 1 502 502 " + std::to_string(page.size()) + " Jan 1 2007  ";
    EXPECT_EQ(r.output, line + "0.HTM\n" + line + "1.HTM\n");

    // A name beyond the file area is refused and nothing is stored.
    r = curl({"-T", "0page.htm", kUrl + "index.htm"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("550"), std::string::npos) << r.output;

    r = curl({"--http0.9", "-o", "http.out", std::string("http://") + kDeviceIp + "/"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("http.out") == page) << "the HTTP server serves the page as uploaded";
}

class LftpModes : public FtpOnVeth, public ::testing::WithParamInterface<const char*> {};

TEST_P(LftpModes, MirrorsAFolderOfPagesOntoTheDeviceAndBack) {
    if (!start({"sh", "-c", "command -v lftp"})) return;
    namespace fs = std::filesystem;
    fs::create_directory("pages");
    struct Page {
        std::string name;   // as uploaded
        std::string shown;  // as the device lists it
        std::string bytes;
    };
    const std::vector<Page> pages = {
        {"0index.htm", "0.HTM", pattern(3000, 3)},
        {"1style.css", "1.CSS", pattern(900, 4)},
        {"4code.js", "4.JS", pattern(120, 5)},
        {"Alogo.gif", "A.GIF", pattern(6000, 6)},
    };
    for (const Page& p : pages) write_file("pages/" + p.name, p.bytes);
    const std::string script = std::string("set net:max-retries 2; set net:timeout 10; set cmd:fail-exit yes; ") +
                               "set ftp:passive-mode " + (std::string(GetParam()) == "passive" ? "on" : "off") + "; " +
                               "open -u ADMIN," + KESTREL_DEFAULT_PASSWORD + " " + kDeviceIp +
                               "; mirror -R --no-perms pages .; mirror . back; bye";
    const lab::Result r = lab::run({"lftp", "-c", script}, seconds(90));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const Page& p : pages) {
        EXPECT_TRUE(fs::exists("back/" + p.shown)) << p.shown << " was not mirrored back";
        EXPECT_TRUE(read_file("back/" + p.shown) == p.bytes) << p.name << " came back changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Ftp, LftpModes, ::testing::Values("passive", "active"));

// SIGKILL at random moments while curl stores a file never leaves a half-written image: after
// each kill the image holds the parameter blocks with the device's identity, files 0 and B as
// they were stored, and file 5 either whole (this round's upload, or the one stored before
// it) or not at all. Each round stores other bytes, so a file of one store mixed with
// another's shows. A first store, not killed, measures how long a store takes on this
// machine; each kill lands at a pseudo-random moment within 1.2 times that.
TEST_F(FtpOnVeth, KillsDuringStoresNeverLeaveAHalfWrittenImage) {
    const std::vector<StoredFile> files = {{"0index.htm", pattern(3000, 1)}, {"Bbig.bin", pattern(60 * 1024, 2)}};
    if (!start({"sh", "-c", "command -v curl"}, files)) return;
    auto tool = [](const std::vector<std::string>& arguments) { return lab::flash_tool(KESTREL_FLASH_TOOL, arguments); };
    constexpr std::size_t kUploadSize = 24000;  // slots 5 to A: 24 KiB up to file B
    write_file("upload.bin", pattern(kUploadSize, 9));
    const auto started = std::chrono::steady_clock::now();
    // curl stores what it reads from a pipe that gives the file 1000 bytes every 20 ms (about
    // 0.5 s), so a store spans several ticks, and so several saves of the host file, as a store
    // over a slow link does. A store cut by the kill ends at curl's time limit.
    auto store = [](const std::string& seconds_allowed) {
        return lab::run({"sh", "-c",
                         "i=0; while [ $i -lt 24 ]; do dd if=upload.bin bs=1000 skip=$i count=1 status=none; "
                         "sleep 0.02; i=$((i+1)); done | curl -sS --max-time " + seconds_allowed + " -T - " + kUrl +
                             "5five.bin"},
                        seconds(10));
    };
    const lab::Result first = store("8");
    const auto store_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(first.status, 0) << first.output;
    std::string stored_before = read_file("upload.bin");  // file 5 after the last round; empty: none
    uint32_t state = 21;
    int complete = 0;
    for (int round = 0; round < 6; ++round) {
        state = state * 1103515245u + 12345u;
        const std::string upload = pattern(kUploadSize, 10 + static_cast<unsigned>(round));
        write_file("upload.bin", upload);
        // Killed no later than 1.2 times the first store's time: curl gives up 1 s after that.
        const std::string allowed = std::to_string(store_time.count() * 12 / 10000 + 1);
        auto storing = std::async(std::launch::async, [&store, allowed] { return store(allowed); });
        std::this_thread::sleep_for(store_time * static_cast<int>((state >> 8) % 120) / 100);
        kill(simulator_->pid(), SIGKILL);
        simulator_->stop();
        simulator_.reset();
        storing.get();

        const lab::Result list = tool({"list"});
        ASSERT_EQ(list.status, 0) << list.output;
        std::vector<char> names;
        std::istringstream lines(list.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) names.push_back(line[0]);
        const bool stored = std::find(names.begin(), names.end(), '5') != names.end();
        const std::vector<char> expected = stored ? std::vector<char>{'0', '5', 'B'} : std::vector<char>{'0', 'B'};
        EXPECT_EQ(names, expected)
            << "round " << round << ":\n" << list.output;
        for (const StoredFile& file : files) {
            ASSERT_EQ(tool({"extract", file.name.substr(0, 1), "kept.out"}).status, 0);
            EXPECT_TRUE(read_file("kept.out") == file.bytes) << "round " << round << ": file " << file.name[0] << " changed";
        }
        std::string five;
        if (stored) {
            ASSERT_EQ(tool({"extract", "5", "5.out"}).status, 0);
            five = read_file("5.out");
            EXPECT_TRUE(five == upload || (!stored_before.empty() && five == stored_before))
                << "round " << round << ": a half-written file of " << five.size() << " bytes";
            if (five == upload) ++complete;
        }
        stored_before = five;
        const lab::Result network = tool({"show-network"});
        EXPECT_NE(network.output.find(kDeviceIp), std::string::npos) << "round " << round << ": " << network.output;
        if (HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start_simulator());
    }
    std::printf("a store took %lld ms; %d of 6 stores were complete when the simulator was killed\n",
                static_cast<long long>(store_time.count()), complete);
}

// ftplib sessions back to back, each a login, a RETR and QUIT: none is refused, although each
// next one's SYN comes while the last one's connection is still closing (before, about one in
// six got a reset).
TEST_F(FtpOnVeth, HundredSessionsBackToBackAllSucceed) {
    const std::string page = pattern(1500, 4);
    if (!start({"/usr/bin/python3", "-c", "import ftplib"}, {{"3page.bin", page}})) return;
    write_file("page.bin", page);
    const std::string client = R"(
import ftplib, io, sys, time
host, user, password = sys.argv[1:4]
page = open('page.bin', 'rb').read()
failed = 0
begun = time.monotonic()
for i in range(100):
    try:
        f = ftplib.FTP()
        f.connect(host, 21, timeout=10)
        f.login(user, password)
        out = io.BytesIO()
        f.retrbinary('RETR 3', out.write)
        f.quit()
        if out.getvalue() != page:
            failed += 1
            print('session', i, 'got', len(out.getvalue()), 'bytes')
    except Exception as e:
        failed += 1
        print('session', i, type(e).__name__, e)
print('failed', failed, 'in %.1f s' % (time.monotonic() - begun))
)";
    const lab::Result r =
        lab::run({"/usr/bin/python3", "-c", client, kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD}, seconds(150));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("failed 0 in"), std::string::npos) << r.output;
    std::printf("%s", r.output.c_str());
}

// One client logs in and stays idle; another asks: the idle one is closed (its next command
// finds the connection ended) and the new one is served within a few seconds, not after the
// idle time-out of 60 s.
TEST_F(FtpOnVeth, AnIdleClientGivesWayToTheNextOne) {
    if (!start({"/usr/bin/python3", "-c", "import ftplib"})) return;
    const std::string client = R"(
import ftplib, sys, time
host, user, password = sys.argv[1:4]
idle = ftplib.FTP()
idle.connect(host, 21, timeout=10)
idle.login(user, password)
begun = time.monotonic()
second = ftplib.FTP()
second.connect(host, 21, timeout=20)
print('second', second.login(user, password), 'after %.1f s' % (time.monotonic() - begun))
try:
    idle.voidcmd('NOOP')
    print('idle client still served')
except (EOFError, OSError, ftplib.Error) as e:
    print('idle client ended')
second.quit()
)";
    const lab::Result r =
        lab::run({"/usr/bin/python3", "-c", client, kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD}, seconds(60));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("second 230 Log OK."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("idle client ended"), std::string::npos) << r.output;
    const std::size_t after = r.output.find("after ");
    ASSERT_NE(after, std::string::npos) << r.output;
    EXPECT_LT(std::stod(r.output.substr(after + 6)), 15.0) << r.output;
    std::printf("%s", r.output.c_str());
}

// The client's side of the link carries at most 576 bytes a packet, so its kernel announces MSS
// 536: every segment the device sends must fit, or the veth drops it. HTTP pages and FTP files,
// listings and replies of 1,457-byte frames once came only as far as their first segment.
TEST_F(FtpOnVeth, ClientsBehindAnMtuOf576GetWholePagesAndFiles) {
    std::string page = "<html><body>";
    for (int i = 0; i < 120; ++i) page += "<p>line " + std::to_string(i) + " of a page behind a small MTU</p>\n";
    page += "</body></html>\n";
    const std::string file = pattern(5000, 6);
    if (!start({"/usr/bin/python3", "-c", "import ftplib"}, {{"0page.htm", page}, {"5file.bin", file}})) return;
    if (!installed({"sh", "-c", "command -v curl"})) GTEST_SKIP() << "curl is not installed";
    const lab::Result mtu = lab::run({"ip", "link", "set", "dev", network_->peer(), "mtu", "576"});
    ASSERT_EQ(mtu.status, 0) << mtu.output;

    lab::Result r = curl({"--http0.9", "-o", "http.out", std::string("http://") + kDeviceIp + "/"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("http.out") == page) << "HTTP: " << read_file("http.out").size() << " of " << page.size();

    const std::string client = R"(
import ftplib, io, sys
host, user, password = sys.argv[1:4]
f = ftplib.FTP()
f.connect(host, 21, timeout=10)
f.login(user, password)
out = io.BytesIO()
f.retrbinary('RETR 5', out.write)
open('ftp.out', 'wb').write(out.getvalue())
lines = []
f.retrlines('LIST', lines.append)
print('\n'.join(lines))
print(f.quit())
)";
    r = lab::run({"/usr/bin/python3", "-c", client, kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD}, seconds(60));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file("ftp.out") == file) << "FTP: " << read_file("ftp.out").size() << " of " << file.size();
    EXPECT_EQ(r.output, "-rwxrwxrwx 1 502 502 " + std::to_string(page.size()) + " Jan 1 2007  0.HTM\n" +
                            "-rwxrwxrwx 1 502 502 5000 Jan 1 2007  5.BIN\n221 Bye\n");
}

// Commands written at once arrive in one segment (so do those that Linux sends again together
// after a loss): each is answered. Once only the first was, and the client waited for ever.
TEST_F(FtpOnVeth, ThreeCommandsInOneWriteGetThreeReplies) {
    if (!start({"/usr/bin/python3", "-c", "import socket"})) return;
    const std::string client = R"(
import socket, sys, time
host, user, password = sys.argv[1:4]
s = socket.create_connection((host, 21), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
received = b''
def lines():
    return received.count(b'\r\n')
deadline = time.monotonic() + 10
while lines() < 1 and time.monotonic() < deadline:
    received += s.recv(1000)
s.sendall(('USER %s\r\nPASS %s\r\nPWD\r\n' % (user, password)).encode())
try:
    while lines() < 4 and time.monotonic() < deadline:
        chunk = s.recv(1000)
        if not chunk:
            break
        received += chunk
except socket.timeout:
    pass
sys.stdout.write(received.decode())
s.close()
)";
    const lab::Result r =
        lab::run({"/usr/bin/python3", "-c", client, kDeviceIp, "ADMIN", KESTREL_DEFAULT_PASSWORD}, seconds(30));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "220 Welcome SAM7X FTP.\r\n331 Enter pass.\r\n230 Log OK.\r\n257 \"/\"\r\n");
}

}  // namespace
