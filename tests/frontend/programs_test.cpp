// One headless run of each built program, as a user or a script runs it: the printed title and
// port lines, the status LED blinking every 4 ticks, the exit status and the saved flash file.
// The programs run as child processes in this test's own temporary working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/trace_files.h"

namespace {

constexpr std::uintmax_t kFlashFileSize = 163840;

struct Program {
    const char* name;
    const char* path;
    const char* title;
    char led_port;    // the port letter of the status LED
    int led_bit;
    char last_port;   // the last port the board has
};

const Program kPrograms[] = {
    {"lm3s6965", KESTREL_SIMULATOR_LM3S6965, "Kestrel Demo project [LUMINARY LM3S6965 BOARD : 50.0MHz]", 'F', 0, 'G'},
    {"lm3s8962", KESTREL_SIMULATOR_LM3S8962, "Kestrel Demo project [LUMINARY LM3S8962 BOARD : 50.0MHz]", 'F', 0, 'G'},
    {"lm3s1968", KESTREL_SIMULATOR_LM3S1968, "Kestrel Demo project [LUMINARY LM3S1968 BOARD : 50.0MHz]", 'G', 2, 'H'},
};

// Names the program in test output instead of the record's bytes.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A child process with stdout and stderr in files of the working directory.
struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;

    // `dir`: the child's working directory (empty: this one's).
    Child(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
          const std::string& dir = "")
        : out_path(tag + ".out"), err_path(tag + ".err") {
        std::vector<char*> argv;
        std::vector<std::string> storage{path};
        storage.insert(storage.end(), args.begin(), args.end());
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // No display: without --headless the programs choose the headless front end too.
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("QT_QPA_PLATFORM");
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null_in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || null_in < 0) _exit(126);
            dup2(out, 1);
            dup2(err, 2);
            dup2(null_in, 0);
            if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // The exit status, or -1 after a signal or when the child did not end within the limit
    // (it is killed then).
    int wait(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (true) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0) return -1;
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }

    // Waits (at most 20 s) until the child has printed `lines` lines; false when it has not.
    bool printed(std::size_t lines) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lines_of(out()).size() < lines && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return lines_of(out()).size() >= lines;
    }
};

// One printed change: "%6u %s".
struct Change {
    unsigned tick;
    std::string text;
};

std::vector<Change> parse_changes(const std::vector<std::string>& lines) {
    std::vector<Change> changes;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_GE(line.size(), 8u) << "line " << i << ": '" << line << "'";
        if (line.size() < 8) continue;
        EXPECT_EQ(line[6], ' ') << "line " << i << ": '" << line << "'";
        changes.push_back({static_cast<unsigned>(std::stoul(line.substr(0, 6))), line.substr(7)});
    }
    return changes;
}

std::uintmax_t flash_file_size() {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size("FLASH_LM3SXXXX.ini", error);
    return error ? 0 : size;
}

class ProgramRun : public ::testing::TestWithParam<Program> {};

}  // namespace

TEST_P(ProgramRun, FortyFastTicksPrintTheTitleThePortsAndTheBlinkingLed) {
    const Program& program = GetParam();
    Child child(program.path, {"--headless", "--ticks", "40", "--fast"}, program.name);
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();

    const std::vector<std::string> lines = lines_of(child.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], program.title);
    const std::vector<Change> changes = parse_changes(lines);

    // Every port's line appears, each 16 characters of "PORT X  " and pin characters.
    std::map<char, std::vector<Change>> by_port;
    for (const Change& c : changes) {
        EXPECT_GE(c.tick, 1u);
        EXPECT_LE(c.tick, 40u);
        if (c.text.rfind("IP ", 0) == 0) continue;
        ASSERT_EQ(c.text.size(), 16u) << c.text;
        ASSERT_EQ(c.text.substr(0, 5), "PORT ") << c.text;
        EXPECT_EQ(c.text.substr(6, 2), "  ") << c.text;
        EXPECT_EQ(c.text.find_first_not_of("-Pp10^v", 8), std::string::npos) << c.text;
        by_port[c.text[5]].push_back(c);
    }
    for (char port = 'A'; port <= program.last_port; ++port)
        EXPECT_TRUE(by_port.count(port)) << "no line for port " << port;
    EXPECT_EQ(by_port.count(static_cast<char>(program.last_port + 1)), 0u) << "a port the board does not have";

    // The status LED: once it is an output it toggles every 4 ticks.
    const std::size_t led_column = 8 + 7 - static_cast<std::size_t>(program.led_bit);
    auto is_output = [](char pin) { return pin == '0' || pin == '1'; };
    std::vector<Change> led_changes;
    char shown = '\0';
    for (const Change& c : by_port[program.led_port]) {
        const char pin = c.text[led_column];
        if (is_output(shown) && is_output(pin) && pin != shown) led_changes.push_back(c);
        shown = pin;
    }
    ASSERT_GE(led_changes.size(), 8u) << "the status LED blinked too rarely";
    for (std::size_t i = 1; i < led_changes.size(); ++i) {
        EXPECT_EQ(led_changes[i].tick - led_changes[i - 1].tick, 4u)
            << led_changes[i - 1].tick << ": " << led_changes[i - 1].text << " -> " << led_changes[i].tick << ": "
            << led_changes[i].text;
        EXPECT_NE(led_changes[i].text[led_column], led_changes[i - 1].text[led_column]);
    }

    EXPECT_EQ(flash_file_size(), kFlashFileSize);
}

TEST_P(ProgramRun, ZeroTicksPrintsOnlyTheTitleAndSavesTheFlash) {
    const Program& program = GetParam();
    Child child(program.path, {"--ticks=0"}, program.name);
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
    EXPECT_EQ(child.out(), std::string(program.title) + "\n");
    EXPECT_EQ(flash_file_size(), kFlashFileSize);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramRun, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

TEST(ProgramOptions, BadCommandLinesExitWith64AndTheUsage) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"}, {"--ticks"}, {"--ticks", "x"}, {"--ticks", "-1"}, {"--ticks", "12z"}, {"--ticks=99999999999"},
        {"--busy-poll"}, {"--busy-poll", "-5"}, {"--busy-poll", "1ms"}, {"--busy-poll=1000001"},
        {"--seed"}, {"--seed", "x"}, {"--seed", "-1"}, {"--seed=18446744073709551616"},
    };
    int run = 0;
    for (const auto& args : bad) {
        Child child(KESTREL_SIMULATOR_LM3S6965, args, "bad" + std::to_string(run++));
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 64) << args[0];
        const std::string err = child.err();
        EXPECT_NE(err.find("Usage:"), std::string::npos) << args[0] << ": " << err;
        EXPECT_EQ(child.out(), "") << args[0];
    }
    EXPECT_EQ(flash_file_size(), 0u) << "a refused command line starts nothing";
}

namespace {

// The transaction ID of the first DHCP DISCOVER in a capture file the recorder wrote; 0 when
// there is none.
uint32_t first_dhcp_xid(const std::string& capture) {
    for (const test::TraceRecord& record : test::read_classic_trace(test::read_file_bytes(capture)).records) {
        const auto ip = test::parse_ipv4(record.frame);
        if (!ip || ip->protocol != 17 || ip->payload.size() < 8 + 8) continue;
        const test::Bytes& udp = ip->payload;
        if (udp[2] != 0 || udp[3] != 67) continue;  // to the server port
        return static_cast<uint32_t>(udp[12]) << 24 | udp[13] << 16 | udp[14] << 8 | udp[15];
    }
    return 0;
}

}  // namespace

// The random seed: from the host at every start (two runs of one flash image differ), fixed by
// --seed, and fixed for --fast runs, which repeat byte for byte. The device's DHCP DISCOVER
// shows it: its transaction ID is drawn from the generator.
TEST(ProgramStart, EveryStartHasItsOwnSeedUnlessFastOrSeedFixesIt) {
    for (const char* dir : {"one", "two"}) {
        std::filesystem::create_directory(dir);
        Child tool(KESTREL_FLASH_TOOL, {std::string(dir) + "/FLASH_LM3SXXXX.ini", "set-app", "--flags", "0x0A"},
                   std::string(dir) + "-tool");
        ASSERT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.err();  // HTTP server and DHCP
    }
    auto run = [](const std::string& dir, std::vector<std::string> extra, const std::string& capture) {
        std::vector<std::string> args{"--headless", "--ticks", "200", "--time-server", "0.0.0.0", "--capture", capture};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(KESTREL_SIMULATOR_LM3S6965, args, dir + "-" + capture, dir);
    };
    // Two paced starts at once, one in each folder.
    auto paced_one = run("one", {}, "paced.pcap");
    auto paced_two = run("two", {}, "paced.pcap");
    ASSERT_EQ(paced_one->wait(std::chrono::seconds(60)), 0) << paced_one->err();
    ASSERT_EQ(paced_two->wait(std::chrono::seconds(60)), 0) << paced_two->err();
    const uint32_t paced = first_dhcp_xid("one/paced.pcap");
    ASSERT_NE(paced, 0u) << "a DISCOVER within 10 s";
    ASSERT_NE(first_dhcp_xid("two/paced.pcap"), 0u);
    EXPECT_NE(first_dhcp_xid("two/paced.pcap"), paced) << "two starts of one image";

    const std::vector<std::pair<std::vector<std::string>, std::string>> fast = {
        {{"--fast"}, "fast1.pcap"}, {{"--fast"}, "fast2.pcap"}, {{"--fast", "--seed", "0"}, "seed0.pcap"},
        {{"--fast", "--seed", "1"}, "seed1.pcap"}, {{"--fast", "--seed=0x2"}, "seed2.pcap"}};
    for (const auto& [extra, capture] : fast) {
        auto child = run("one", extra, capture);
        ASSERT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->err();
    }
    EXPECT_EQ(test::read_file_bytes("one/fast1.pcap"), test::read_file_bytes("one/fast2.pcap")) << "fast runs repeat";
    EXPECT_NE(first_dhcp_xid("one/fast1.pcap"), 0u);
    EXPECT_EQ(test::read_file_bytes("one/seed0.pcap"), test::read_file_bytes("one/fast1.pcap"))
        << "a fast run's seed is 0";
    EXPECT_NE(first_dhcp_xid("one/seed1.pcap"), first_dhcp_xid("one/fast1.pcap"));
    EXPECT_NE(first_dhcp_xid("one/seed2.pcap"), first_dhcp_xid("one/seed1.pcap"));
}

TEST(ProgramStart, FlashFileThatCannotBeReadStopsTheStartAndIsKept) {
    // The image's name taken by a directory with a file in it: it is there, but it cannot be
    // read as an image (a file without read permission is refused the same way; the flash
    // tests cover that one).
    std::filesystem::create_directory("FLASH_LM3SXXXX.ini");
    std::ofstream("FLASH_LM3SXXXX.ini/keep") << "stored";
    for (const Program& program : kPrograms) {
        Child child(program.path, {"--headless", "--ticks", "5", "--fast"}, program.name);
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 66) << program.name;
        const std::string err = child.err();
        EXPECT_NE(err.find("cannot read FLASH_LM3SXXXX.ini"), std::string::npos) << program.name << ": " << err;
        EXPECT_NE(err.find("not starting"), std::string::npos) << program.name << ": " << err;
        EXPECT_EQ(child.out(), "") << program.name << ": the firmware was started";
    }
    EXPECT_TRUE(std::filesystem::is_directory("FLASH_LM3SXXXX.ini"));
    EXPECT_EQ(read_file("FLASH_LM3SXXXX.ini/keep"), "stored");
}

// A flash file of the wrong kind is never turned into another: a read-only one would come back
// writable with new contents, a longer one cut to an image's length. The program says why and
// does not start; the file stays as it was, mode and bytes.
TEST(ProgramStart, FlashFileThatIsReadOnlyOrLongerThanTheFlashStopsTheStartAndIsKept) {
    struct Case {
        const char* what;
        std::size_t size;
        std::filesystem::perms mode;
        const char* message;
    };
    using std::filesystem::perms;
    const Case cases[] = {
        {"read-only", kFlashFileSize, perms::owner_read | perms::group_read | perms::others_read, "is read-only"},
        {"164,840 bytes", 164840, perms::owner_read | perms::owner_write, "holds 164840 bytes, more than the 163840"},
        {"one byte too many", kFlashFileSize + 1, perms::owner_read | perms::owner_write, "holds 163841 bytes"},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 10));
        std::filesystem::remove("FLASH_LM3SXXXX.ini");
        std::ofstream("FLASH_LM3SXXXX.ini", std::ios::binary) << bytes;
        std::filesystem::permissions("FLASH_LM3SXXXX.ini", c.mode);
        Child child(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "5", "--fast"}, "kind" + std::to_string(run++));
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 66) << c.what;
        EXPECT_NE(child.err().find(c.message), std::string::npos) << c.what << ": " << child.err();
        EXPECT_NE(child.err().find("not starting"), std::string::npos) << c.what << ": " << child.err();
        EXPECT_EQ(child.out(), "") << c.what << ": the firmware was started";
        EXPECT_TRUE(read_file("FLASH_LM3SXXXX.ini") == bytes) << c.what << ": the file changed";
        EXPECT_EQ(std::filesystem::status("FLASH_LM3SXXXX.ini").permissions(), c.mode) << c.what;
        std::filesystem::permissions("FLASH_LM3SXXXX.ini", perms::owner_read | perms::owner_write);
    }
}

// A flash file shorter than the flash (an image cut short by a copy, or an empty file) was
// refused with status 66. It is loaded with erased bytes after its end and extended to a whole
// image, losing nothing: the stored settings in its first bytes are used, and the saved file is
// the image the device had before the cut.
TEST(ProgramStart, FlashFileShorterThanTheFlashIsLoadedAndExtended) {
    // An image with network settings and a file in slot B, 1,400 bytes of text.
    std::ofstream("b.txt", std::ios::binary) << std::string(1400, 'b');
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"FLASH_LM3SXXXX.ini", "set-network", "--ip", "192.168.0.77"},
          std::vector<std::string>{"FLASH_LM3SXXXX.ini", "add", "Bb.txt", "b.txt"}}) {
        Child tool(KESTREL_FLASH_TOOL, command, "tool-" + command[1]);
        ASSERT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.err();
    }
    Child first(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "5", "--fast"}, "whole");
    ASSERT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
    const std::string whole = read_file("FLASH_LM3SXXXX.ini");
    ASSERT_EQ(whole.size(), kFlashFileSize);
    const std::size_t used = whole.find_last_not_of('\xFF') + 1;
    ASSERT_GT(used, 0x19000u - 0x18000u) << "the image holds the file";
    for (const std::size_t size : {used, used + 3000, std::size_t{0}}) {
        std::filesystem::remove("FLASH_LM3SXXXX.ini");
        std::ofstream("FLASH_LM3SXXXX.ini", std::ios::binary) << whole.substr(0, size);
        Child child(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "5", "--fast"}, "short" + std::to_string(size));
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << size << " bytes: " << child.err();
        EXPECT_NE(child.out(), "") << size << " bytes: the firmware was not started";
        const std::string now = read_file("FLASH_LM3SXXXX.ini");
        EXPECT_EQ(now.size(), kFlashFileSize) << size << " bytes: not extended to a whole image";
        if (size != 0) {
            EXPECT_TRUE(now == whole) << size << " bytes: the extended image differs from the one before the cut";
        }
    }
}

// A symbolically linked flash file stays a link: the saves replace the file it leads to (its
// permissions kept), through a temporary file beside that one.
TEST(ProgramStart, SymbolicallyLinkedFlashFileIsSavedThroughTheLink) {
    std::filesystem::create_directory("images");
    std::ofstream("images/device.ini", std::ios::binary) << std::string(kFlashFileSize, '\xFF');
    std::filesystem::permissions("images/device.ini", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read);
    std::filesystem::create_symlink("images/device.ini", "FLASH_LM3SXXXX.ini");
    struct stat before {};
    ASSERT_EQ(stat("images/device.ini", &before), 0);
    Child child(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "5", "--fast"}, "linked");
    ASSERT_EQ(child.wait(std::chrono::seconds(10)), 0) << child.err();
    EXPECT_TRUE(std::filesystem::is_symlink("FLASH_LM3SXXXX.ini")) << "the link was replaced by a file";
    struct stat after {};
    ASSERT_EQ(stat("images/device.ini", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the target was not saved";
    EXPECT_EQ(after.st_size, static_cast<off_t>(kFlashFileSize));
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the target's permissions";
    for (const auto& entry : std::filesystem::directory_iterator("images"))
        EXPECT_EQ(entry.path().filename(), "device.ini") << "left behind: " << entry.path();
}

// Two programs in one folder would each save their stale flash over the other's: the second
// one ends at once with status 73, naming the first one's process id, before it reads anything.
TEST(ProgramStart, SecondProgramInTheSameFolderIsRefused) {
    Child first(KESTREL_SIMULATOR_LM3S6965, {"--headless"}, "first");
    ASSERT_TRUE(first.printed(1)) << "the first program did not start";
    for (const Program& program : kPrograms) {
        Child second(program.path, {"--headless", "--ticks", "5", "--fast"}, std::string("second-") + program.name);
        EXPECT_EQ(second.wait(std::chrono::seconds(10)), 73) << program.name;
        EXPECT_NE(second.err().find("another simulator (process " + std::to_string(first.pid) + ")"), std::string::npos)
            << program.name << ": " << second.err();
        EXPECT_EQ(second.out(), "") << program.name << ": the firmware was started";
    }
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
    // Once the first has ended, the folder is free again.
    Child next(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "5", "--fast"}, "next");
    EXPECT_EQ(next.wait(std::chrono::seconds(10)), 0) << next.err();
}

// A final save that fails ends the run with status 74 and the message, never as a success.
TEST(ProgramEnd, AFailedFinalSaveEndsWithStatus74) {
    // The save's temporary file cannot be made: a directory holds its name.
    Child paced(KESTREL_SIMULATOR_LM3S6965, {"--headless"}, "paced");
    ASSERT_TRUE(paced.printed(1)) << "the program did not start";
    const std::string temporary = "FLASH_LM3SXXXX.ini.tmp-" + std::to_string(paced.pid);
    std::filesystem::create_directory(temporary);
    kill(paced.pid, SIGTERM);
    EXPECT_EQ(paced.wait(std::chrono::seconds(10)), 74);
    EXPECT_NE(paced.err().find("cannot write FLASH_LM3SXXXX.ini"), std::string::npos) << paced.err();
    std::filesystem::remove(temporary);
}

// A disk that fills during the run (a 16 KiB file system of its own, in a private mount
// namespace): the pin log stops with a message, and a flash file on a full disk cannot be saved;
// both end the run with status 74.
TEST(ProgramEnd, AFullDiskEndsTheRunWithStatus74AndTheMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no private mount namespace (unshare -m)";
    const std::string program = KESTREL_SIMULATOR_LM3S6965;
    // Twenty broadcast frames of 1,514 bytes, 60 ms apart: 30 KB for the capture file.
    std::vector<test::TraceRecord> records;
    for (uint32_t i = 0; i < 20; ++i) {
        test::TraceRecord record;
        record.seconds = 1700000000;
        record.microseconds = i * 60000;
        record.frame = test::Bytes(1514, static_cast<uint8_t>(i));
        for (int b = 0; b < 6; ++b) record.frame[static_cast<std::size_t>(b)] = 0xFF;
        record.frame[12] = 0x88;
        record.frame[13] = 0xB5;  // an EtherType for local experiments
        records.push_back(record);
    }
    test::write_file("frames.pcap", test::trace_bytes(records));
    struct Case {
        const char* what;
        const char* size;    // of the small file system in the folder "small"
        std::string script;  // run in that folder
        const char* message;
    };
    std::filesystem::create_directory("small");
    const Case cases[] = {
        {"pin log", "16k", "exec " + program + " --headless --fast --ticks 20000 --pin-log pins.vcd",
         "cannot write the pin log pins.vcd"},
        {"capture", "16k", "exec " + program + " --headless --fast --ticks 100 --playback ../frames.pcap --capture out.pcap",
         "cannot write the capture file out.pcap: No space left on device"},
        {"flash save", "200k",
         "head -c 163840 /dev/zero | tr '\\0' '\\377' > FLASH_LM3SXXXX.ini && exec " + program + " --headless --fast --ticks 5",
         "cannot write FLASH_LM3SXXXX.ini: No space left on device"},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string script = std::string("mount -t tmpfs -o size=") + c.size + " none small && cd small && " + c.script;
        Child child("/usr/bin/unshare", {"-m", "sh", "-c", script}, "disk" + std::to_string(run++));
        EXPECT_EQ(child.wait(std::chrono::seconds(60)), 74) << c.what << ": " << child.err();
        EXPECT_NE(child.err().find(c.message), std::string::npos) << c.what << ": " << child.err();
    }
}

TEST(ProgramOptions, HelpListsEveryOption) {
    Child child(KESTREL_SIMULATOR_LM3S6965, {"--help"}, "help");
    ASSERT_EQ(child.wait(std::chrono::seconds(10)), 0);
    const std::string out = child.out();
    for (const char* option : {"--headless", "--ticks N", "--fast", "--port-script", "--playback FILE",
                               "--capture FILE", "--pin-log FILE", "--busy-poll USEC", "--help"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    EXPECT_NE(out.find("32805"), std::string::npos) << "the port script's window command";
}

TEST(ProgramSignals, SigtermEndsAPacedRunNormallyAndSavesTheFlash) {
    const auto started = std::chrono::steady_clock::now();
    Child child(KESTREL_SIMULATOR_LM3S6965, {}, "paced");
    // Wait for the title and a few paced ticks (their port lines), then ask the program to end.
    ASSERT_TRUE(child.printed(3)) << "the paced run printed nothing in time: " << child.out();
    const auto sent = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << child.err();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - sent, std::chrono::seconds(2));
    EXPECT_EQ(flash_file_size(), kFlashFileSize);

    // Paced ticks: no more than one per 50 ms since the program started.
    const std::vector<Change> changes = parse_changes(lines_of(child.out()));
    ASSERT_FALSE(changes.empty());
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
    EXPECT_LE(changes.back().tick, static_cast<unsigned>(elapsed_ms / 50 + 1))
        << "more ticks than the 50 ms pacing allows in " << elapsed_ms << " ms";
}

// --- Record and replay --------------------------------------------------------------------------

namespace {

struct Answers {
    test::ReadTrace trace;
    const test::TraceRecord* arp_reply = nullptr;
    const test::TraceRecord* echo_reply = nullptr;
};

// The ARP reply and the echo reply among the recorded frames.
Answers find_answers(const test::Bytes& file) {
    Answers answers;
    answers.trace = test::read_classic_trace(file);
    for (const test::TraceRecord& record : answers.trace.records) {
        const auto arp = test::parse_arp(record.frame);
        if (arp && arp->opcode == 2 && arp->target_mac == test::kTracePeerMac) answers.arp_reply = &record;
        const auto ip = test::parse_ipv4(record.frame);
        if (!ip || ip->destination != test::kTracePeerIp) continue;
        const auto icmp = test::parse_icmp(ip->payload);
        if (icmp && icmp->type == 0 && icmp->identifier == test::kTraceEchoIdentifier &&
            icmp->data == test::example_echo_data())
            answers.echo_reply = &record;
    }
    return answers;
}

int64_t microseconds(const test::TraceRecord& record) {
    return static_cast<int64_t>(record.seconds) * 1000000 + record.microseconds;
}

std::vector<std::string> replay_args(const std::string& trace, const std::string& out) {
    // No time server: the device's only frames are its answers to the trace.
    return {"--headless", "--fast", "--ticks", "120", "--time-server", "0.0.0.0", "--playback", trace, "--capture", out};
}

}  // namespace

TEST(ReplayRun, ThePlayedTraceIsAnsweredOneSecondApartAndTwoRunsRecordTheSameBytes) {
    test::write_file("ping.pcapng", test::trace_bytes(test::example_trace_records(), test::TraceFormat::pcapng));
    for (const std::string& trace : {std::string(KESTREL_EXAMPLE_TRACE), std::string("ping.pcapng")}) {
        Child first(KESTREL_SIMULATOR_LM3S6965, replay_args(trace, "first.pcap"), "first");
        ASSERT_EQ(first.wait(std::chrono::seconds(30)), 0) << first.err();
        const test::Bytes recorded = test::read_file_bytes("first.pcap");
        const Answers answers = find_answers(recorded);
        ASSERT_TRUE(answers.trace.valid) << trace << ": the capture file does not parse";
        EXPECT_EQ(answers.trace.link_type, 1u) << "Ethernet";
        ASSERT_EQ(answers.trace.records.size(), 4u) << trace << ": two frames in, two answers out";
        ASSERT_NE(answers.arp_reply, nullptr) << trace;
        ASSERT_NE(answers.echo_reply, nullptr) << trace;
        EXPECT_EQ(microseconds(*answers.echo_reply) - microseconds(*answers.arp_reply), 1000000) << trace;
        // Simulated time: the first frame arrives in the first tick.
        EXPECT_EQ(answers.trace.records[0].seconds, 946684800u);
        EXPECT_EQ(answers.trace.records[0].microseconds, 50000u);

        Child second(KESTREL_SIMULATOR_LM3S6965, replay_args(trace, "second.pcap"), "second");
        ASSERT_EQ(second.wait(std::chrono::seconds(30)), 0) << second.err();
        EXPECT_EQ(test::read_file_bytes("second.pcap"), recorded) << trace << ": two runs differ";
    }
}

TEST(ReplayRun, TsharkReadsTheRecordedFile) {
    const char* tshark = "/usr/bin/tshark";
    if (access(tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    Child run(KESTREL_SIMULATOR_LM3S6965, replay_args(KESTREL_EXAMPLE_TRACE, "out.pcap"), "run");
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
    Child reader(tshark, {"-n", "-r", "out.pcap", "-T", "fields", "-e", "frame.protocols", "-e", "icmp.type"},
                 "tshark");
    ASSERT_EQ(reader.wait(std::chrono::seconds(60)), 0) << reader.err();
    EXPECT_EQ(lines_of(reader.out()), (std::vector<std::string>{"eth:ethertype:arp\t", "eth:ethertype:arp\t",
                                                                "eth:ethertype:ip:icmp:data\t8",
                                                                "eth:ethertype:ip:icmp:data\t0"}))
        << reader.out();
}

TEST(ReplayRun, ThePortScriptDrivesTheDeviceFromTheCommandLine) {
    // The example trace's ARP request as a script line, 100 ms after the start.
    const test::Bytes request = test::example_trace_records()[0].frame;
    std::string script = "/ who has 192.168.0.3?\n+100 ETH-0";
    char hex[4];
    for (uint8_t byte : request) {
        std::snprintf(hex, sizeof hex, " %02x", byte);
        script += hex;
    }
    script += "\n";
    test::write_file("port.sim", test::Bytes(script.begin(), script.end()));
    Child run(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--fast", "--ticks", "20", "--time-server", "0.0.0.0",
                                           "--port-script", "--capture", "out.pcap"}, "script");
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
    const Answers answers = find_answers(test::read_file_bytes("out.pcap"));
    ASSERT_EQ(answers.trace.records.size(), 2u);
    EXPECT_EQ(answers.trace.records[0].frame, request);
    ASSERT_NE(answers.arp_reply, nullptr);
    // +100 ms: the third advance call, in the second pass before its tick, one tick of
    // simulated time after the start.
    EXPECT_EQ(answers.arp_reply->microseconds, 50000u);
}

TEST(ReplayRun, FilesThatCannotBeReadOrWrittenExitWith64AndTheReason) {
    test::write_file("wifi.pcap", test::trace_bytes(test::example_trace_records(), test::TraceFormat::classic_micro, 105));
    test::write_file("notes.txt", test::Bytes{'n', 'o', 't', 'e', 's', '\n'});
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--playback", "missing.pcap"}, "missing.pcap"},
        {{"--playback", "wifi.pcap"}, "not an Ethernet capture"},
        {{"--playback=notes.txt"}, "notes.txt"},
        {{"--playback"}, "--playback needs a capture file"},
        {{"--capture", "no/such/folder/out.pcap"}, "no/such/folder/out.pcap"},
        {{"--pin-log", "no/such/folder/pins.vcd"}, "no/such/folder/pins.vcd"},
        // A file that takes no byte: refused at once, not found out at the end.
        {{"--capture", "/dev/full"}, "/dev/full: No space left on device"},
        {{"--pin-log", "/dev/full"}, "/dev/full: No space left on device"},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--headless", "--ticks", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(KESTREL_SIMULATOR_LM3S6965, args, "refused" + std::to_string(run++));
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 64) << c.args[0];
        EXPECT_NE(child.err().find(c.reason), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "") << c.args[0];
    }
    EXPECT_EQ(flash_file_size(), 0u) << "a refused file starts nothing";
}

// --capture and --pin-log once truncated whatever they were given: the flash file (every page
// and setting gone, and a later start refused with 66), its lock, another device's flash file;
// a FIFO without a reader blocked the start for good. Each is refused now with status 64 and
// the reason, and left as it was; a new, an empty or an earlier output of the same kind is
// written.
TEST(ReplayRun, OutputFilesNeverReplaceTheProgramsOwnFilesOrFilesOfAnotherKind) {
    Child first(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--ticks", "0"}, "first");
    ASSERT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
    std::filesystem::create_directory("other");
    std::ofstream("other/FLASH_LM3SXXXX.ini", std::ios::binary) << std::string(kFlashFileSize, '\x5A');
    std::ofstream("notes.txt") << "notes\n";
    std::filesystem::create_symlink("FLASH_LM3SXXXX.ini", "link.pcap");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const std::string flash = read_file("FLASH_LM3SXXXX.ini");
    ASSERT_EQ(flash.size(), kFlashFileSize);
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"FLASH_LM3SXXXX.ini", "own file FLASH_LM3SXXXX.ini"},
        {"./FLASH_LM3SXXXX.ini.lock", "own file FLASH_LM3SXXXX.ini.lock"},
        {"link.pcap", "own file FLASH_LM3SXXXX.ini"},
        {"other/FLASH_LM3SXXXX.ini", "exists and is not a"},
        {"notes.txt", "exists and is not a"},
        {"fifo", "fifo is a FIFO"},
        {"control.sock", "own file control.sock"},
    };
    int run = 0;
    for (const char* option : {"--capture", "--pin-log"}) {
        for (const Case& c : cases) {
            Child child(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--fast", "--ticks", "5", "--control", "control.sock", option, c.file},
                        "output" + std::to_string(run++));
            EXPECT_EQ(child.wait(std::chrono::seconds(10)), 64) << option << " " << c.file;
            EXPECT_NE(child.err().find(c.reason), std::string::npos) << option << " " << c.file << ": " << child.err();
            EXPECT_EQ(child.out(), "") << option << " " << c.file;
        }
    }
    EXPECT_TRUE(read_file("FLASH_LM3SXXXX.ini") == flash) << "the flash file changed";
    EXPECT_LT(read_file("FLASH_LM3SXXXX.ini.lock").size(), 16u) << "the lock file holds a process id, no output";
    EXPECT_EQ(read_file("other/FLASH_LM3SXXXX.ini"), std::string(kFlashFileSize, '\x5A'));
    EXPECT_EQ(read_file("notes.txt"), "notes\n");
    EXPECT_FALSE(std::filesystem::exists("control.sock")) << "an output file was made in the socket's place";

    std::ofstream("empty.pcap").flush();
    std::ofstream("empty.vcd").flush();
    for (int pass = 0; pass < 2; ++pass) {  // the second pass replaces the first one's files
        Child child(KESTREL_SIMULATOR_LM3S6965,
                    {"--headless", "--fast", "--ticks", "5", "--capture", "empty.pcap", "--pin-log", "empty.vcd"},
                    "accepted" + std::to_string(pass));
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << child.err();
    }
    EXPECT_EQ(read_file("empty.pcap").substr(0, 4), std::string("\xD4\xC3\xB2\xA1", 4)) << "a pcap file";
    EXPECT_EQ(read_file("empty.vcd").rfind("$version", 0), 0u);
}

TEST(ReplayRun, ThePinLogShowsTheStatusLedTogglingEveryFourTicks) {
    Child run(KESTREL_SIMULATOR_LM3S6965, {"--headless", "--fast", "--ticks", "60", "--pin-log", "pins.vcd"}, "pins");
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
    const std::vector<std::string> lines = lines_of(read_file("pins.vcd"));

    // The LED's level signal: the first PF0 variable of scope PORT_F (its direction follows in
    // the inner scope "direction").
    std::string code;
    std::vector<std::string> scopes;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string keyword, kind, width, id, name;
        words >> keyword;
        if (keyword == "$scope") {
            words >> kind >> name;
            scopes.push_back(name);
        } else if (keyword == "$upscope") {
            scopes.pop_back();
        } else if (keyword == "$var" && code.empty() && !scopes.empty() && scopes.back() == "PORT_F") {
            words >> kind >> width >> id >> name;
            if (name.rfind("PF0/", 0) == 0) code = id;
        }
    }
    ASSERT_FALSE(code.empty()) << "no signal for PF0";
    ASSERT_TRUE(scopes.empty()) << "scopes are not closed";

    unsigned long long time = 0;
    std::vector<std::pair<unsigned long long, char>> levels;
    for (const std::string& line : lines) {
        if (line.size() > 1 && line[0] == '#') time = std::stoull(line.substr(1));
        if (line.size() == code.size() + 1 && line.substr(1) == code) levels.emplace_back(time, line[0]);
    }
    ASSERT_GE(levels.size(), 10u) << "the LED changed too rarely";
    for (std::size_t i = 2; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].first - levels[i - 1].first, 200u) << "at " << levels[i].first << " ms";
        EXPECT_NE(levels[i].second, levels[i - 1].second);
    }
}

TEST(ReplayRun, TheExampleTraceInTheTreeIsTheHelpersOwn) {
    EXPECT_EQ(test::read_file_bytes(KESTREL_EXAMPLE_TRACE), test::trace_bytes(test::example_trace_records()))
        << "examples/ping.pcap differs from what tests/support/make_example_trace writes";
}

// A device on no network says so once at the start (on stderr, the port lines keep stdout) and
// names what gives it one; --no-network does the same whatever NIC.ini names. The LM3S1968 has
// no Ethernet and says nothing about a network.
TEST(ProgramNetwork, ARunOnNoNetworkSaysSoOnceAndNamesTheOptions) {
    std::ofstream("NIC.ini") << '1';  // an adapter that --no-network leaves alone
    struct Case {
        const Program& program;
        std::vector<std::string> args;
        bool says_so;
    };
    const Case cases[] = {
        {kPrograms[0], {"--headless", "--ticks", "10", "--fast", "--no-network"}, true},
        {kPrograms[1], {"--headless", "--ticks", "10", "--fast", "--no-network"}, true},
        {kPrograms[2], {"--headless", "--ticks", "10", "--fast", "--no-network"}, false},
    };
    for (const Case& k : cases) {
        Child child(k.program.path, k.args, k.program.name);
        ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << k.program.name << ": " << child.err();
        const std::string err = child.err();
        const std::size_t at = err.find("The device is on no network");
        if (!k.says_so) {
            EXPECT_EQ(at, std::string::npos) << k.program.name << ": " << err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << k.program.name << ": " << err;
        EXPECT_EQ(err.find("The device is on no network", at + 1), std::string::npos) << "once: " << err;
        for (const char* option : {"scripts/run.sh", "--tap NAME", "--interface NAME", "LAN menu"})
            EXPECT_NE(err.find(option), std::string::npos) << option << " named: " << err;
        EXPECT_EQ(lines_of(child.out()).at(0), k.program.title) << "stdout keeps the program's lines";
    }
    EXPECT_EQ(read_file("NIC.ini"), "1") << "--no-network keeps NIC.ini as it is";
}

// Copies of the default image all have MAC 00:00:00:00:00:00, which a Linux bridge drops: units
// stayed "(Resolving)" without a word. A run on a network warns at its start (stderr) and names
// the flash tool's command; a unit with its own address, and a run on no network, get no
// warning. The network is a veth pair in a private network namespace (root only).
TEST(ProgramNetwork, AZeroMacOnANetworkIsWarnedOfAtTheStartWithTheCommandThatSetsOne) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    if (system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no private network namespace (unshare -n)";
    const std::string on_veth =
        std::string("ip link add kx0 type veth peer name kx1 && ip link set kx0 up && ip link set kx1 up && exec ") +
        KESTREL_SIMULATOR_LM3S6965 + " --headless --ticks 10 --fast --time-server 0.0.0.0 --interface kx0";
    const std::string on_nothing =
        std::string(KESTREL_SIMULATOR_LM3S6965) + " --headless --ticks 10 --fast --time-server 0.0.0.0 --no-network";
    struct Case {
        const char* what;
        const char* mac;  // written with the flash tool first; null: no flash file (the defaults)
        const std::string& command;
        bool warned;
    };
    const Case cases[] = {
        {"the default image's zero MAC on a network", nullptr, on_veth, true},
        {"a unit's own MAC on a network", "02:00:00:00:00:03", on_veth, false},
        {"the zero MAC on no network", nullptr, on_nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("FLASH_LM3SXXXX.ini");
        if (c.mac != nullptr) {
            Child tool(KESTREL_FLASH_TOOL, {"FLASH_LM3SXXXX.ini", "set-network", "--mac", c.mac}, "tool");
            ASSERT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.err();
        }
        Child child("/usr/bin/unshare", {"-n", "sh", "-c", c.command}, "mac");
        ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
        const std::string err = child.err();
        const std::size_t at = err.find("MAC address is 00:00:00:00:00:00");
        if (!c.warned) {
            EXPECT_EQ(err.find("MAC address is"), std::string::npos) << err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("MAC address is", at + 1), std::string::npos) << "once: " << err;
        EXPECT_NE(err.find("kestrel_flash FLASH_LM3SXXXX.ini set-network --mac random"), std::string::npos) << err;
        EXPECT_EQ(lines_of(child.out()).at(0), kPrograms[0].title) << "stdout keeps the program's lines";
    }
}

TEST(ProgramNetwork, AnAdapterThatDoesNotExistEndsWith64BeforeTheStart) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless", "--interface", "kestrel-none0"},
                                                 std::vector<std::string>{"--interface", "kestrel-none0"},
                                                 std::vector<std::string>{"--no-network", "--tap", "kestrel-none0"}}) {
        Child child(KESTREL_SIMULATOR_LM3S6965, args, "missing");
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 64) << args.size();
        EXPECT_EQ(child.out(), "") << "nothing started";
    }
}
