// The HTTP server of the headless simulator against curl on the other end of a veth pair, all
// inside the test's private network namespace (tests/network/lab.h): the shipped index page,
// a 60 KiB file without header lines (an HTTP/0.9-style answer), Basic authentication with the
// login set by kestrel_flash, and a multipart upload read back. The time curl reports for the
// 60 KiB file is printed for the record; it is not a pass condition.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/network/lab.h"

namespace {

constexpr const char* kDeviceIp = "192.168.0.3";
const std::string kBase = std::string("http://") + kDeviceIp;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return out;
}

class HttpOnVeth : public ::testing::Test {
  protected:
    // The image: the device's identity, the shipped index page, a 60 KiB file, and optionally
    // application settings.
    void start(const std::vector<std::string>& set_app = {}) {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        tool({"set-network", "--mac", "02:00:00:00:00:03", "--ip", kDeviceIp, "--mask", "255.255.254.0", "--gateway",
              "192.168.0.1"});
        tool({"add", "0index.htm", std::string(KESTREL_WEB_DIR) + "/0index.htm"});
        write_file("big.bin", pattern(60 * 1024));
        tool({"add", "Bbig.bin", "big.bin"});
        if (!set_app.empty()) {
            std::vector<std::string> arguments = {"set-app"};
            arguments.insert(arguments.end(), set_app.begin(), set_app.end());
            tool(arguments);
        }
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--interface", network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        const bool up = lab::eventually(
            [&] { return lab::run({"ping", "-n", "-c", "1", "-W", "1", kDeviceIp}).status == 0; },
            std::chrono::seconds(10), std::chrono::milliseconds(0));
        ASSERT_TRUE(up) << "the device never answered a ping";
    }
    void tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {KESTREL_FLASH_TOOL, "FLASH_LM3SXXXX.ini"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const lab::Result r = lab::run(argv);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0);
        }
        simulator_.reset();
        network_.reset();
    }

    // curl into a file; returns its -w output (the status code and what else is asked).
    lab::Result curl(const std::vector<std::string>& options, const std::string& url, const std::string& out,
                     const std::string& format = "%{http_code}") {
        std::vector<std::string> argv = {"curl", "-s", "--http0.9", "--max-time", "10", "-o", out, "-w", format};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        return lab::run(argv, std::chrono::seconds(15));
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> simulator_;
};

TEST_F(HttpOnVeth, PagesAndALargeFileArriveWhole) {
    start();
    const std::string page = read_file(std::string(KESTREL_WEB_DIR) + "/0index.htm");
    lab::Result r = curl({"-D", "headers.txt"}, kBase + "/", "index.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200");
    EXPECT_EQ(read_file("headers.txt") + read_file("index.out"), page) << "the page's own header lines, then its body";

    // Five fetches of the 60 KiB file, which has no header lines of its own.
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        r = curl({}, kBase + "/B", "big.out", "%{http_code} %{speed_download} %{time_total}");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file("big.out"), pattern(60 * 1024)) << "fetch " << i;
        const double speed = std::stod(r.output.substr(r.output.find(' ') + 1));
        if (speed > best) best = speed;
    }
    std::printf("60 KiB file over the veth pair and the capture bridge: best of 5 %.1f MB/s\n", best / 1e6);
}

TEST_F(HttpOnVeth, LoginSetByTheToolIsDemanded) {
    start({"--flags", "0x7D", "--user", "curl", "--password", "pass9"});
    lab::Result r = curl({}, kBase + "/", "denied.out");
    EXPECT_EQ(r.output, "401") << r.output;
    r = curl({"-u", "curl:wrong"}, kBase + "/", "denied.out");
    EXPECT_EQ(r.output, "401") << r.output;
    r = curl({"-u", "curl:pass9", "-D", "headers.txt"}, kBase + "/", "index.out");
    EXPECT_EQ(r.output, "200") << r.output;
    EXPECT_EQ(read_file("headers.txt") + read_file("index.out"), read_file(std::string(KESTREL_WEB_DIR) + "/0index.htm"));
}

TEST_F(HttpOnVeth, MultipartUploadIsStoredAndServed) {
    start();
    const std::string gif = "GIF89a" + pattern(5000);
    write_file("picture.gif", gif);
    lab::Result r = curl({"-H", "Expect:", "-F", "file=@picture.gif;type=image/gif"}, kBase + "/Ga.gif", "answer.out");
    ASSERT_EQ(r.status, 0) << r.output;
    r = curl({}, kBase + "/G", "picture.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file("picture.out"), gif);
}

}  // namespace
