// The serial console with the whole firmware, through the simulation entry: the start banner
// on the host's serial sink, the commands typed in with SIM_UART0_RX, and a burst of log lines
// that overflows the driver's ring. Built once per board kind: the LM3S1968 has the console
// without the network lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "chip/host_interface.h"
#include "drivers/serial_driver.h"
#include "kernel/queues.h"
#include "kernel/sim_entry.h"
#include "tcpip/network_parameters.h"
#include "tests/support/device.h"

namespace {

// `context` is the fixture's `serial` string. Bytes are appended by `count`, since no zero byte
// ends them, so output piles up over the ticks until a test or `answer` clears it.
void record_serial(void* context, uint8_t port, const uint8_t* bytes, uint16_t count) {
    EXPECT_EQ(port, 0) << "only UART 0 is modelled";
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// Splits CR LF ended lines; a last line without its CR LF is kept as it is.
std::vector<std::string> lines_of(const std::string& text) {
    // "a\r\n\r\nb" gives "a", "" and "b". A text that ends in CR LF adds no empty last entry,
    // because `at` then equals the size and the loop stops; an empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

#if KESTREL_HAS_ETHERNET
std::string dotted(const uint8_t* a) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}
#endif

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink is set before the start so that bytes sent during the start are recorded too.
        set_host_serial_sink(record_serial, &serial);
        title = device.start();
    }
    // The sink holds a pointer to `serial`, which is destroyed before `device` (reverse order of
    // declaration), so it must be detached first.
    void TearDown() override { set_host_serial_sink(nullptr, nullptr); }

    void type(const std::string& bytes) {
        // The entry takes the count through a pointer, so it needs a variable that lives through
        // the call. Chunks must stay below 65536 bytes or the cast cuts the count.
        uint16_t length = static_cast<uint16_t>(bytes.size());
        SimArgs args{&length, const_cast<char*>(bytes.data()), 0};
        EXPECT_EQ(simulation_entry(SIM_UART0_RX, args), 0);
    }
    // What the device answers to the typed chunks within three ticks.
    std::vector<std::string> answer(const std::vector<std::string>& chunks) {
        // Output still waiting from earlier would be counted as part of the answer, so tests let
        // the device run before they call this.
        serial.clear();
        // The chunks go in back to back, with no tick between them.
        for (const std::string& chunk : chunks) type(chunk);
        device.run(3);
        return lines_of(serial);
    }

    test::Device device;
    std::string title;
    std::string serial;
};

TEST_F(Console, TheBannerComesFirstAtTheLineRate) {
    EXPECT_EQ(serial, "") << "the banner waits in the UART for the first tick";
    device.run(1);
    const std::string banner = title + " firmware " + FIRMWARE_VERSION_TEXT;
    // This also guards the `size() - 2` at the end of the test, which would wrap around on a
    // shorter text.
    ASSERT_GE(serial.size(), banner.size() + 2);
    EXPECT_EQ(serial.substr(0, banner.size() + 2), banner + "\r\n");
    device.run(10);
    const std::vector<std::string> log = lines_of(serial);
    bool address_logged = false;
    // `rfind` with position 0 can match only at the start of the line, so this is a "starts with"
    // test.
    for (const std::string& line : log) address_logged |= line.rfind("address ", 0) == 0;
#if KESTREL_HAS_ETHERNET
    EXPECT_TRUE(address_logged) << "the first run's address is logged";
#else
    EXPECT_FALSE(address_logged) << "no network lines on the LM3S1968";
#endif
    EXPECT_EQ(serial.substr(serial.size() - 2), "\r\n") << "every log line is ended";
}

TEST_F(Console, CommandsAnswerOnTheSamePort) {
    device.run(10);
    const std::vector<std::string> help = {"help    this list", "status  uptime, address and DHCP state",
                                           "ip      address, mask, gateway, DNS and MAC"};
    // The whole list is compared, so an echo of the typed text or a prompt would fail here.
    EXPECT_EQ(answer({"help\r"}), help);
    EXPECT_EQ(answer({"he", "lp\r\n"}), help) << "a line typed in pieces, CR LF ended";
    EXPECT_EQ(answer({"  help \n"}), help) << "spaces around the command";
    // "hex" loses its x to the backspace, then "lp" makes it "help".
    EXPECT_EQ(answer({"hex\blp\r"}), help) << "backspace takes the last character back";
    EXPECT_EQ(answer({"reboot\r"}), std::vector<std::string>{"error: unknown command (try help)"});
    // Exactly one error is expected: the rest of the long line must not be answered as a second
    // command.
    EXPECT_EQ(answer({std::string(100, 'a') + "\r"}), std::vector<std::string>{"error: line too long"});
    EXPECT_EQ(answer({"\r\n\r\n"}), std::vector<std::string>{}) << "empty lines are no command";

    SimArgs none;
    simulation_entry(SIM_UART0_HELLO, none);  // the menu's 14 bytes, no line end
    // A lone CR on an empty buffer would give no answer, as the check above shows.
    EXPECT_EQ(answer({"\r"}), std::vector<std::string>{"error: unknown command (try help)"})
        << "the hello text reached the line buffer";

    const std::vector<std::string> status = answer({"status\r"});
    ASSERT_FALSE(status.empty());
    // Only the start is checked, as the seconds depend on the ticks run so far.
    EXPECT_EQ(status[0].rfind("uptime ", 0), 0u) << status[0];
    const std::vector<std::string> ip = answer({"ip\r"});
#if KESTREL_HAS_ETHERNET
    const NetworkParameters& p = network_parameters;
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[1], "address " + dotted(p.ip_address));
    EXPECT_EQ(status[2], "DHCP off") << "the default settings take no DHCP";
    char mac[32];
    std::snprintf(mac, sizeof(mac), "mac %02x-%02x-%02x-%02x-%02x-%02x", p.mac_address[0], p.mac_address[1],
                  p.mac_address[2], p.mac_address[3], p.mac_address[4], p.mac_address[5]);
    EXPECT_EQ(ip, (std::vector<std::string>{"address " + dotted(p.ip_address), "mask " + dotted(p.subnet_mask),
                                            "gateway " + dotted(p.default_gateway), "dns " + dotted(p.dns_server),
                                            mac}));
#else
    // `status[0]` stands for itself here, so this checks the second line and that there are just
    // two.
    EXPECT_EQ(status, (std::vector<std::string>{status[0], "no network on this board"}));
    EXPECT_EQ(ip, std::vector<std::string>{"no network on this board"});
#endif
}

TEST_F(Console, TheUptimeCountsTicks) {
    // `answer` adds 3 ticks: 203 ticks at 20 a second are 10.15 s, still shown as 10.
    device.run(200);  // 10 s
    const std::vector<std::string> status = answer({"status\r"});
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], "uptime 10 s");
}

TEST_F(Console, ALogBurstDropsWholeLinesWithACountAndTheDeviceGoesOn) {
    // The banner and the start's log lines must leave the ring first, or they would take room from
    // the burst and mix with its lines.
    device.run(10);
    serial.clear();
    const int kLines = 200;
    int taken = 0;
    for (int i = 0; i < kLines; ++i) {
        char text[32];
        // The padded number keeps every line at 14 characters, 16 bytes with CR LF, which the
        // dropped byte count below relies on.
        std::snprintf(text, sizeof(text), "burst line %03d", i);
        if (debug_line(text) != 0) ++taken;
    }
    const SerialStatistics& stats = serial_statistics();
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, kLines) << "200 lines of 16 bytes overflow the 1 KiB ring";
    // The counters are compared as totals, so a write dropped before the burst would fail here as
    // well.
    EXPECT_EQ(stats.dropped_writes, static_cast<uint32_t>(kLines - taken));
    EXPECT_EQ(stats.dropped_bytes, static_cast<uint32_t>((kLines - taken) * 16));
    device.run(5);
    const std::vector<std::string> log = lines_of(serial);
    // The loop below indexes `log` up to `taken`, so a wrong size must end the test. A line cut
    // short at the end would count as an extra entry.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(taken)) << "whole lines only";
    for (int i = 0; i < taken; ++i) {
        char text[32];
        std::snprintf(text, sizeof(text), "burst line %03d", i);
        // Matching entry i with number i means the lines taken are 0 to `taken` - 1: after the
        // first drop no later line got in.
        EXPECT_EQ(log[static_cast<std::size_t>(i)], text) << "the first lines, in order";
    }
    EXPECT_EQ(answer({"help\r"}).size(), 3u) << "the console still answers";
    EXPECT_EQ(serial_pending(), 0u);
}

}  // namespace
