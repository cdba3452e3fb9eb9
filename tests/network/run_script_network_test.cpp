// scripts/run.sh as a new user runs it, in a fresh network namespace of this test's own (as a
// fresh machine has no test network): it makes the host-only TAP network, installs the default
// image and runs the device headless on it, which then serves its menu page and its not-found
// page to curl; --down removes the TAP. Also: the built-in not-found page of an image without
// one, the refusal when the host already uses 192.168.0.0/23, the address the script prints
// (the one the running device has, leased by DHCP too; none for a program that does not
// start). The programs come from this build (KESTREL_PREBUILT: no set-up, no build).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/network/lab.h"

namespace {

const std::string kRunScript = std::string(KESTREL_SOURCE_DIR) + "/scripts/run.sh";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> run_script(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/env", std::string("KESTREL_BUILD_DIR=") + KESTREL_BUILD_DIR, "KESTREL_RUN_DIR=run",
                                     "KESTREL_PREBUILT=1", kRunScript};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// curl's exit status, the HTTP status and the body of one GET.
struct Fetched {
    int status = -1;
    std::string code;
    std::string body;
};

Fetched fetch(const std::string& url, bool fail_on_error) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "5", "-o", "body.out", "-w", "%{http_code}"};
    if (fail_on_error) argv.push_back("-f");
    argv.push_back(url);
    std::filesystem::remove("body.out");
    const lab::Result result = lab::run(argv);
    return {result.status, result.output, read_file("body.out")};
}

class RunScript : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = lab::tap_unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const std::string error = lab::enter_private_namespace();
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(lab::run({"ip", "link", "set", "lo", "up"}).status, 0);
    }

    // run.sh headless in the background until the device answers "/" (or 15 s have passed).
    bool start() {
        device_ = std::make_unique<lab::Background>(
            run_script({"--headless", "--ticks", "1200", "--time-server", "0.0.0.0"}), "run.txt");
        return lab::eventually([] { return fetch("http://192.168.0.3/", false).status == 0; }, std::chrono::seconds(15),
                               std::chrono::milliseconds(200));
    }

    std::unique_ptr<lab::Background> device_;
};

}  // namespace

TEST_F(RunScript, MakesTheHostOnlyNetworkAndTheDeviceServesItsMenuAndNotFoundPages) {
    ASSERT_TRUE(start()) << read_file("run.txt");
    const Fetched menu = fetch("http://192.168.0.3/", false);
    EXPECT_EQ(menu.code, "200");
    EXPECT_NE(menu.body.find("<a href=\"1net.htm\">Network</a>"), std::string::npos) << menu.body;
    EXPECT_NE(menu.body.find("Kestrel Number 1"), std::string::npos) << "the device name filled in";

    // The image's own not-found page: printed without -f, reported as 404 with it.
    const Fetched missing = fetch("http://192.168.0.3/nosuch", false);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.code, "404");
    EXPECT_NE(missing.body.find("The page you asked for is not stored on this device."), std::string::npos) << missing.body;
    const Fetched failed = fetch("http://192.168.0.3/nosuch", true);
    EXPECT_EQ(failed.status, 22) << "curl -f reports the 404";
    EXPECT_EQ(failed.code, "404");

    // Where to reach it, once the running device has its address. The script's lines and the
    // program's own output come from two processes on two streams, so only their presence is
    // checked here; AStartThatFailsPrintsNoAddress shows that nothing comes before a start.
    EXPECT_TRUE(lab::eventually([] { return read_file("run.txt").find("  FTP    curl") != std::string::npos; },
                                std::chrono::seconds(5)));
    const std::string printed = read_file("run.txt");
    for (const char* line : {"  open   http://192.168.0.3/", "  ping   192.168.0.3", "  FTP    curl -u ADMIN ftp://192.168.0.3/"}) {
        const std::size_t at = printed.find(line);
        EXPECT_NE(at, std::string::npos) << line << " in:\n" << printed;
    }
    EXPECT_NE(printed.find("IP 192.168.0.3"), std::string::npos) << "the device's address line, in:\n" << printed;
    EXPECT_EQ(printed.find("on no network"), std::string::npos) << printed;

    EXPECT_EQ(device_->stop(), 0);
    // A second run finds the TAP and keeps it; --down removes it.
    ASSERT_TRUE(start()) << read_file("run.txt");
    EXPECT_EQ(read_file("run.txt").find("making the host-only network"), std::string::npos) << read_file("run.txt");
    EXPECT_EQ(device_->stop(), 0);
    const lab::Result down = lab::run(run_script({"--down"}));
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_NE(lab::run({"ip", "link", "show", "kestrel-tap0"}).status, 0) << "the TAP is gone";
}

TEST_F(RunScript, AnImageWithoutNotFoundPageAnswersTheBuiltIn404) {
    std::filesystem::create_directory("run");
    // An image with the device's address and no files at all.
    const lab::Result made = lab::run({KESTREL_FLASH_TOOL, "run/FLASH_LM3SXXXX.ini", "set-network", "--ip", "192.168.0.3"});
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(start()) << read_file("run.txt");
    for (const char* path : {"/", "/nosuch"}) {
        const Fetched page = fetch(std::string("http://192.168.0.3") + path, false);
        EXPECT_EQ(page.status, 0) << path;
        EXPECT_EQ(page.code, "404") << path;
        EXPECT_NE(page.body.find("Kestrel</font> - Error 404"), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find('\0'), std::string::npos) << "no zero byte";
        EXPECT_EQ(fetch(std::string("http://192.168.0.3") + path, true).status, 22) << path;
    }
}

TEST_F(RunScript, RefusesWhenTheHostUses192168023AndSaysHowToChooseAnother) {
    ASSERT_EQ(lab::run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}).status, 0);
    ASSERT_EQ(lab::run({"ip", "addr", "add", "192.168.1.20/24", "dev", "lan0"}).status, 0);
    const lab::Result refused = lab::run(run_script({"--headless", "--ticks", "5"}));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("192.168.0.0/23 is in use on this host (on: lan0)"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("scripts/run.sh --address 10.23.0.1/23"), std::string::npos) << refused.output;
    EXPECT_NE(lab::run({"ip", "link", "show", "kestrel-tap0"}).status, 0) << "no TAP made";
    EXPECT_FALSE(std::filesystem::exists("run/network.conf"));

    // Another network, as the message says: the device gets its third address.
    device_ = std::make_unique<lab::Background>(
        run_script({"--headless", "--ticks", "1200", "--time-server", "0.0.0.0", "--address", "10.23.0.1/23"}), "run.txt");
    EXPECT_TRUE(lab::eventually([] { return fetch("http://10.23.0.3/", false).code == "200"; }, std::chrono::seconds(15),
                                std::chrono::milliseconds(200)))
        << read_file("run.txt");
}

// The device takes its address by DHCP (an image with 0.0.0.0 and DHCP on) from a dnsmasq on the
// host-only TAP, which leases it 192.168.0.51 alone: the script prints that address, as the
// device has it, and not the image's or the network's default one.
TEST_F(RunScript, PrintsTheAddressTheDeviceLeasedByDhcp) {
    if (lab::run({"sh", "-c", "command -v dnsmasq"}).status != 0)
        GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    std::filesystem::create_directory("run");
    std::filesystem::copy_file(std::string(KESTREL_BUILD_DIR) + "/web/FLASH_LM3SXXXX.ini", "run/FLASH_LM3SXXXX.ini");
    const lab::Result network = lab::run({KESTREL_FLASH_TOOL, "run/FLASH_LM3SXXXX.ini", "set-network", "--ip", "0.0.0.0",
                                          "--mask", "255.255.254.0", "--gateway", "192.168.0.1", "--dns", "192.168.0.1"});
    ASSERT_EQ(network.status, 0) << network.output;
    const lab::Result dhcp_on = lab::run({KESTREL_FLASH_TOOL, "run/FLASH_LM3SXXXX.ini", "set-app", "--flags", "0x5F"});
    ASSERT_EQ(dhcp_on.status, 0) << dhcp_on.output;
    // The TAP the script would make, made first so that the DHCP server can listen on it.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "tuntap", "add", "kestrel-tap0", "mode", "tap"},
          std::vector<std::string>{"ip", "addr", "add", "192.168.0.1/23", "broadcast", "192.168.1.255", "dev", "kestrel-tap0"},
          std::vector<std::string>{"ip", "link", "set", "kestrel-tap0", "up"}})
        ASSERT_EQ(lab::run(command).status, 0);
    lab::Background server({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                            "--interface=kestrel-tap0", "--bind-interfaces", "--except-interface=lo",
                            "--dhcp-range=192.168.0.51,192.168.0.51,255.255.254.0,1h", "--dhcp-authoritative",
                            "--dhcp-leasefile=dnsmasq.leases", "--pid-file="},
                           "dnsmasq.txt");
    device_ = std::make_unique<lab::Background>(
        run_script({"--headless", "--ticks", "1200", "--time-server", "0.0.0.0"}), "run.txt");
    EXPECT_TRUE(lab::eventually([] { return read_file("run.txt").find("  FTP    curl") != std::string::npos; },
                                std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << read_file("run.txt") << read_file("dnsmasq.txt");
    const std::string printed = read_file("run.txt");
    EXPECT_NE(printed.find("  open   http://192.168.0.51/"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(leased by DHCP)"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("http://192.168.0.3/"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("http://0.0.0.0/"), std::string::npos) << printed;
    EXPECT_EQ(fetch("http://192.168.0.51/", false).code, "200") << "the printed address is the device's";
}

// A second start in the folder of a running device ends at once (exit 73: the first one holds
// the flash file): it prints nothing about reaching a device, neither its own nor the first one's.
TEST_F(RunScript, AStartThatFailsPrintsNoAddress) {
    ASSERT_TRUE(start()) << read_file("run.txt");
    const lab::Result second = lab::run(run_script({"--headless", "--ticks", "1200", "--time-server", "0.0.0.0"}),
                                        std::chrono::seconds(15));
    EXPECT_EQ(second.status, 73) << second.output;
    EXPECT_NE(second.output.find("another simulator"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("http://"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("ping   "), std::string::npos) << second.output;
    EXPECT_EQ(device_->stop(), 0);
}
