// kestrel_flash, run as a user runs it, and the firmware reading what it wrote: the device must
// come up with the written identity from the valid block, with everything else in the image
// kept, and bad input must leave the file as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "chip/chip.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "tcpip/network_parameters.h"
#include "tests/support/device.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests look into the image file by offset while the firmware headers give chip addresses, so
// the start of the window is taken off. The two constants below count from the start of a block
// and step over its two mark bytes.
constexpr uint32_t kBlock1 = PARAM_BLOCK_1 - FLASH_WINDOW_START;
constexpr uint32_t kBlock2 = PARAM_BLOCK_2 - FLASH_WINDOW_START;
constexpr uint32_t kNetwork = 2 + NETWORK_PARAMETERS_OFFSET;  // within a block
constexpr uint32_t kApp = 2 + APP_PARAMETERS_OFFSET;

// Runs the tool with these arguments after the image name and `input` on its standard input;
// returns its exit status.
int run_tool_with_input(const std::vector<std::string>& arguments, const std::string& input) {
    // The pipe becomes the child's standard input. The parent writes all of `input` and closes its
    // end before it waits, so a tool that reads past the input sees end of file and does not hang.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    // argv[0] is the tool and argv[1] the image, the place where run_command looks for the path.
    // The pointers in `argv` point into the strings of `all`, which therefore must not change once
    // they are taken.
    std::vector<std::string> all = {KESTREL_FLASH_TOOL, FLASH_HOST_FILE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        // The child gives up both pipe ends after the dup2. If it kept the writing end open, its
        // own read of standard input would never reach end of file.
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and
        // buffered output copied from the test process, and 127 differs from the statuses 0, 1 and
        // 64 that the tests expect.
        _exit(127);
    }
    close(pipe_fds[0]);
    const bool written = write(pipe_fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(pipe_fds[1]);
    int status = 0;
    // The test of `child < 0` comes first because waitpid(-1) would wait for any child. A tool
    // killed by a signal also gives -1, which no real exit status can equal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || !written) return -1;
    return WEXITSTATUS(status);
}

int run_tool(const std::vector<std::string>& arguments) { return run_tool_with_input(arguments, ""); }

Bytes read_image() {
    // A missing file yields an empty vector, not an error, so the tests compare the size or the
    // content afterwards.
    std::ifstream in(FLASH_HOST_FILE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_image(const Bytes& image) {
    std::ofstream out(FLASH_HOST_FILE, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

Bytes network_block(uint16_t options, const Bytes& mac, const Bytes& ip, const Bytes& mask, const Bytes& gateway,
                    const Bytes& dns) {
    // The options go low byte first: 0x0118 is stored as 0x18, 0x01. The MAC follows at offset 2,
    // the IP address at 8, the mask at 12, the gateway at 16 and the DNS server at 20.
    Bytes out{static_cast<uint8_t>(options), static_cast<uint8_t>(options >> 8)};
    for (const Bytes* part : {&mac, &ip, &mask, &gateway, &dns}) out.insert(out.end(), part->begin(), part->end());
    return out;
}

const std::vector<std::string> kLanSettings = {"set-network", "--mac", "02:00:00:00:00:03", "--ip", "192.168.0.3", "--mask",
                                               "255.255.254.0", "--gateway", "192.168.0.1", "--dns", "192.168.0.1"};

TEST(FlashTool, NewImageBringsTheDeviceUpWithTheWrittenIdentityAndDefaultApplication) {
    ASSERT_EQ(run_tool({"set-network", "--mac", "02:00:00:00:00:07", "--ip", "10.1.2.3", "--mask", "255.255.255.0",
                        "--gateway", "10.1.2.1", "--dns", "10.1.2.53"}),
              0);
    // The tool creates the whole window and not just the parameter block, since an image of
    // another size is refused later.
    ASSERT_EQ(std::filesystem::file_size(FLASH_HOST_FILE), FLASH_WINDOW_SIZE);

    test::Device device;
    device.start();
    uint8_t stored[NETWORK_PARAMETERS_SIZE];
    ASSERT_EQ(par_read(NETWORK_PARAMETERS_OFFSET, stored, sizeof stored), 0) << "a valid block";
    // The same offset with PAR_TEMPORARY_REF asks for the temporary block. A failure here shows
    // that the settings were written as final ones.
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, stored, sizeof stored), -1)
        << "no temporary block to override it";
    device.run(3);

    const uint8_t mac[6] = {2, 0, 0, 0, 0, 7}, ip[4] = {10, 1, 2, 3}, mask[4] = {255, 255, 255, 0},
                  gateway[4] = {10, 1, 2, 1}, dns[4] = {10, 1, 2, 53};
    EXPECT_EQ(std::memcmp(network_parameters.mac_address, mac, 6), 0);
    EXPECT_EQ(std::memcmp(network_parameters.ip_address, ip, 4), 0);
    EXPECT_EQ(std::memcmp(network_parameters.subnet_mask, mask, 4), 0);
    EXPECT_EQ(std::memcmp(network_parameters.default_gateway, gateway, 4), 0);
    EXPECT_EQ(std::memcmp(network_parameters.dns_server, dns, 4), 0);
    // The address registers take the MAC low byte first: 02:00:00:00 becomes 0x00000002 in MACIA0,
    // and the last two bytes 00:07 become 0x0700 in MACIA1.
    EXPECT_EQ(chip().mac.MACIA0, 0x00000002u);
    EXPECT_EQ(chip().mac.MACIA1, 0x0700u);
    EXPECT_EQ(app_state(), APP_NORMAL) << "the settings are not on trial";

    // set-network was given no application settings, so what the device runs with must equal the
    // firmware's own defaults byte for byte.
    Bytes defaults(app_parameters_size());
    app_parameters_defaults(defaults.data());
    EXPECT_EQ(Bytes(app_live(), app_live() + app_parameters_size()), defaults);
}

TEST(FlashTool, ExistingImageKeepsEveryOtherByteAndTheValidBlockItsPlace) {
    Bytes image(FLASH_WINDOW_SIZE, 0xFF);
    // The low byte of i * 7 differs between neighbouring bytes, so data that was shifted or erased
    // would show up in the comparison.
    for (std::size_t i = 0x1000; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);  // files
    // Block 2 valid with its own parameters and application bytes; block 1 a temporary copy.
    image[kBlock2] = image[kBlock2 + 1] = 0x55;
    const Bytes stored = network_block(0x0118, {2, 0, 0, 0, 0, 5}, {172, 16, 0, 5}, {255, 255, 0, 0},
                                       {172, 16, 0, 1}, {172, 16, 0, 2});
    std::copy(stored.begin(), stored.end(), image.begin() + kBlock2 + kNetwork);
    // The values count up from 0xA0 and wrap to 0 at i = 96. They are no real settings, so a tool
    // that replaced them with defaults would fail the comparison.
    for (uint32_t i = 0; i < 158; ++i) image[kBlock2 + kApp + i] = static_cast<uint8_t>(0xA0 + i);
    // Only the first mark byte is set and the second stays 0xFF. That makes the block temporary,
    // where 0x55 in both bytes makes block 2 valid.
    image[kBlock1] = 0x55;
    std::fill(image.begin() + kBlock1 + 2, image.begin() + kBlock1 + 100, 0x11);
    write_image(image);

    ASSERT_EQ(run_tool({"set-network", "--ip", "172.16.0.9"}), 0);
    const Bytes written = read_image();
    ASSERT_EQ(written.size(), image.size());

    // The expected image is built from the old one with just two changes, so the single comparison
    // covers the marks, the application bytes and the files too.
    Bytes expected = image;
    std::fill(expected.begin() + kBlock1, expected.begin() + kBlock1 + PARAM_BLOCK_SIZE, 0xFF);
    expected[kBlock2 + kNetwork + 8 + 3] = 9;  // the last byte of the IP address
    EXPECT_TRUE(written == expected) << "only the IP address changed and the temporary block is erased";
}

TEST(FlashTool, BadInputIsRefusedAndLeavesTheFileAsItWas) {
    // Each row breaks one rule: no option at all, a short or malformed MAC, a group address, a
    // byte over 255, too few or too many parts, a leading blank, a mask with a gap, options beyond
    // 16 bits or negative, a missing value, an unknown option, an unknown command.
    const std::vector<std::vector<std::string>> refused = {
        {"set-network"},
        {"set-network", "--mac", "02:00:00:00:00"},
        {"set-network", "--mac", "02:00:00:00:00:0g"},
        {"set-network", "--mac", "ff:ff:ff:ff:ff:ff"},
        {"set-network", "--ip", "192.168.0.256"},
        {"set-network", "--ip", "192.168.0"},
        {"set-network", "--ip", "192.168.0.3.4"},
        {"set-network", "--ip", " 192.168.0.3"},
        {"set-network", "--mask", "255.0.255.0"},
        {"set-network", "--options", "0x10000"},
        {"set-network", "--options", "-1"},
        {"set-network", "--dns"},
        {"set-network", "--colour", "blue"},
        {"set-mood"},
    };
    for (const auto& arguments : refused) {
        std::string text;
        for (const std::string& a : arguments) text += a + " ";
        EXPECT_EQ(run_tool(arguments), 64) << text;
        // A successful run would create the image, so its absence shows that the input was refused
        // before anything was saved. This needs a start without an image file.
        EXPECT_FALSE(std::filesystem::exists(FLASH_HOST_FILE)) << text;
    }

    ASSERT_EQ(run_tool(kLanSettings), 0);
    const Bytes before = read_image();
    EXPECT_EQ(run_tool({"set-network", "--ip", "1.2.3"}), 64);
    EXPECT_EQ(read_image(), before);

    // Well-formed settings on a file of the wrong size give status 1, while bad arguments give 64.
    // The 1000 bytes must survive because the tool cannot know what they are.
    write_image(Bytes(1000, 0x55));
    EXPECT_EQ(run_tool(kLanSettings), 1) << "not a flash image";
    EXPECT_EQ(read_image(), Bytes(1000, 0x55));
}

}  // namespace

// A password given on the command line stands in the process list and the shell's history;
// "--password -" takes it from standard input instead.
TEST(FlashTool, PasswordCanComeFromStandardInput) {
    // The line end belongs to the input and not to the password. The seven characters left are one
    // short of the field, so '&' lands in the eighth byte.
    ASSERT_EQ(run_tool_with_input({"set-app", "--user", "bob", "--password", "-"}, "s3cret7\n"), 0);
    const Bytes image = read_image();
    const uint8_t* app = image.data() + kBlock1 + kApp;
    EXPECT_EQ(Bytes(app + app_field::password, app + app_field::password + 8),
              (Bytes{'s', '3', 'c', 'r', 'e', 't', '7', '&'}));
    EXPECT_EQ(run_tool_with_input({"set-app", "--password", "-"}, ""), 64) << "no line to read";
}

// Copies of one image share its MAC, and the default one is 00:00:00:00:00:00: --mac random gives
// each copy a locally administered station address of its own, which the device then uses.
TEST(FlashTool, MacRandomWritesALocallyAdministeredStationAddressOfItsOwn) {
    std::vector<Bytes> macs;
    for (int copy = 0; copy < 8; ++copy) {
        // Without the removal the next run would change the existing image instead of making a new
        // copy. The image of the last round stays for the device below.
        std::filesystem::remove(FLASH_HOST_FILE);
        ASSERT_EQ(run_tool({"set-network", "--mac", "random"}), 0);
        const Bytes image = read_image();
        ASSERT_EQ(image.size(), FLASH_WINDOW_SIZE);
        const Bytes mac(image.begin() + kBlock1 + kNetwork + 2, image.begin() + kBlock1 + kNetwork + 8);
        EXPECT_EQ(mac[0] & 0x02, 0x02) << "locally administered";
        EXPECT_EQ(mac[0] & 0x01, 0x00) << "a station's, not a group's";
        EXPECT_EQ(std::count(macs.begin(), macs.end(), mac), 0) << "every copy has its own";
        macs.push_back(mac);
    }
    test::Device device;
    device.start();
    device.run(3);
    EXPECT_EQ(Bytes(network_parameters.mac_address, network_parameters.mac_address + 6), macs.back())
        << "the device opens with the written address";
}

// The factory flags 0x5D hold 0x01 (the mail server login), which the help did not name: every
// bit of the factory value has its line in the help.
TEST(FlashTool, HelpNamesEveryBitOfTheFactoryFlags) {
    std::FILE* pipe = popen((std::string(KESTREL_FLASH_TOOL) + " --help").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char chunk[256];
    // fread may return less than a full chunk, so only a count of 0 ends the loop. The output is
    // read to its end before pclose collects the exit status.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) != 0;) help.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0);
    const unsigned factory = app_setting('f').number;
    // The value is pinned here so that a change of the factory flags stops the test and the help
    // gets looked at again.
    ASSERT_EQ(factory, 0x5Du);
    for (unsigned bit = 0x01; bit <= 0x80; bit <<= 1) {
        // 0x5D is 0101 1101 in binary, so the lines for 0x01, 0x04, 0x08, 0x10 and 0x40 are looked
        // for, while 0x02, 0x20 and 0x80 are skipped.
        if ((factory & bit) == 0) continue;
        char line[16];
        // The leading line break ties the match to the start of a help line. The spacing must stay
        // equal to the row format in usage_text.
        std::snprintf(line, sizeof line, "\n  0x%02X  ", bit);
        EXPECT_NE(help.find(line), std::string::npos) << "bit " << bit << " in:\n" << help;
    }
    EXPECT_NE(help.find("mail server"), std::string::npos) << "0x01 says what it does";
}
