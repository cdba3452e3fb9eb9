// UART 0's host side with the firmware in-process: the hub hands the device's bytes to every
// listener, --serial pty is a raw terminal joined to UART 0 both ways (a terminal program may
// come and go; a full terminal buffer drops bytes instead of holding the device up), and
// --serial FILE appends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "chip/host_interface.h"
#include "frontend/host/serial_port.h"
#include "frontend/run/front_end_loop.h"
#include "kernel/sim_entry.h"

namespace {

// A listener is the pair of this static function and a Recorder's address as its context, so one
// function serves several recorders. The address is handed to the hub, which is why a recorder has
// to be unlistened before it goes out of scope.
struct Recorder {
    std::string bytes;
    static void record(void* context, uint8_t port, const uint8_t* data, uint16_t count) {
        if (port == 0) static_cast<Recorder*>(context)->bytes.append(reinterpret_cast<const char*>(data), count);
    }
};

class SerialPort : public ::testing::Test {
  protected:
    void SetUp() override { loop_.start(); }
    // Runs even when an ASSERT has left the test early, so an open port does not leak into the
    // next test. Tests that close the port themselves cause a second close here, which must be
    // harmless.
    void TearDown() override { serial_port_close(); }

    void ticks(int count) {
        // A failing ASSERT returns from this helper only; the calling test carries on with its
        // next line.
        for (int i = 0; i < count; ++i) ASSERT_FALSE(loop_.tick().ended);
    }

    // Reads fd, ticking the device, until `text` has come or 100 ticks have run.
    std::string read_until(int fd, const std::string& text) {
        std::string seen;
        // The search covers everything gathered so far, so a text split over two reads or two
        // ticks is still found. If it never comes, the caller gets what did arrive and can print
        // it.
        for (int i = 0; i < 100 && seen.find(text) == std::string::npos; ++i) {
            ticks(1);
            pollfd wait{fd, POLLIN, 0};
            // Drains the descriptor until it has been quiet for 20 ms, so a silent device costs
            // about 2 seconds over the 100 ticks.
            while (poll(&wait, 1, 20) > 0) {
                char buffer[512];
                const ssize_t got = read(fd, buffer, sizeof buffer);
                // poll also reports a hang-up or an error as ready; without this break the inner
                // loop would spin on a descriptor that yields no more bytes.
                if (got <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return seen;
    }

    FrontEndLoop loop_;
};

}  // namespace

TEST_F(SerialPort, EveryListenerGetsTheDeviceBytesAndTheTableHasItsBound) {
    Recorder first, second;
    ASSERT_TRUE(serial_listen(Recorder::record, &first));
    ASSERT_TRUE(serial_listen(Recorder::record, &second));
    EXPECT_FALSE(serial_listen(Recorder::record, &first)) << "a listener is there once";
    Recorder more[SERIAL_LISTENERS_MAX];
    int added = 0;
    // first and second already hold two places, so of these SERIAL_LISTENERS_MAX attempts the last
    // two must be refused.
    for (Recorder& extra : more) added += serial_listen(Recorder::record, &extra) ? 1 : 0;
    EXPECT_EQ(added, SERIAL_LISTENERS_MAX - 2) << "the table holds SERIAL_LISTENERS_MAX listeners";
    // This also removes the two that were never added, so unlistening an unknown pair has to be
    // harmless.
    for (Recorder& extra : more) serial_unlisten(Recorder::record, &extra);

    SimArgs restart{};
    simulation_entry(SIM_RESTART, restart);  // the banner again
    ticks(3);
    // second leaves after the banner but before the typing, so its bytes should be exactly the
    // beginning of what first collects.
    serial_unlisten(Recorder::record, &second);
    const std::string typed = "help\r";
    {
        // serial_type_locked expects its caller to hold this lock. The block ends the hold before
        // the next ticks, since a timed_mutex cannot be taken twice by one thread.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        serial_type_locked(reinterpret_cast<const uint8_t*>(typed.data()), typed.size());
    }
    ticks(3);
    serial_unlisten(Recorder::record, &first);
    EXPECT_NE(first.bytes.find("firmware V1.3.005\r\n"), std::string::npos) << first.bytes;
    EXPECT_NE(first.bytes.find("help    this list\r\n"), std::string::npos) << first.bytes;
    EXPECT_EQ(second.bytes.find("help    this list"), std::string::npos) << "a removed listener got bytes";
    EXPECT_EQ(first.bytes.compare(0, second.bytes.size(), second.bytes), 0) << "both saw the same bytes";
}

TEST_F(SerialPort, ThePtyIsRawAndJoinedToUartZeroBothWays) {
    std::string note, error;
    ASSERT_TRUE(serial_port_open({SerialTarget::pty, ""}, note, error)) << error;
    const std::string path = serial_port_pty_path();
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(note, "UART0 on " + path);

    // The far end the program keeps is raw: no echo, no line editing, no CR/LF translation.
    termios mode{};
    ASSERT_EQ(tcgetattr(serial_port_pty_slave(), &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(mode.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(mode.c_oflag & OPOST, 0u);
    EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    const int terminal = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(write(terminal, "ip\r", 3), 3);
    // The address and mask lines come before "mac " in the answer, so both are complete once it
    // has been seen.
    const std::string answer = read_until(terminal, "mac ");
    EXPECT_NE(answer.find("address 192.168.0.3\r\nmask 255.255.254.0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("ip\r"), std::string::npos) << "what was typed came back: " << answer;
    close(terminal);

    // With no terminal program attached the device goes on: bytes beyond the terminal's buffer
    // are dropped, the sink never waits.
    const std::string block(4096, 'z');
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        for (int i = 0; i < 64; ++i)
            host_serial_transmit(0, reinterpret_cast<const uint8_t*>(block.data()), 256);
        // With the loop above this makes 1088 calls of 256 bytes, 278528 bytes in all, with nobody
        // reading. The time check below fails if the sink waits for room, and the drop count shows
        // that the buffer really overflowed.
        for (int i = 0; i < 1024; ++i)
            host_serial_transmit(0, reinterpret_cast<const uint8_t*>(block.data()), 256);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_GT(serial_port_dropped(), 0u);

    // A terminal program that comes later still reaches the device.
    const int again = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    // Without this the buffer could still be full when the device answers, and the answer itself
    // would be dropped.
    tcflush(again, TCIFLUSH);  // what waited in the buffer (the z's)
    ASSERT_EQ(write(again, "status\r", 7), 7);
    const std::string status = read_until(again, "DHCP ");
    EXPECT_NE(status.find("uptime "), std::string::npos) << status.substr(0, 200);
    close(again);

    serial_port_close();
    EXPECT_EQ(serial_port_pty_path(), "");
    EXPECT_EQ(serial_port_pty_master(), -1);
}

TEST_F(SerialPort, AFileTargetAppendsAndTheProgramsOwnFilesAreRefused) {
    const char* name = "serial_port_test.log";
    std::FILE* file = std::fopen(name, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("kept\n", file);
    // Closing writes the buffered text out before the port opens the same file, so "kept" is sure
    // to come first.
    std::fclose(file);

    std::string note, error;
    ASSERT_TRUE(serial_port_open({SerialTarget::file, name}, note, error)) << error;
    EXPECT_EQ(note, "");
    SimArgs restart{};
    // The restart comes after the port is open, so the banner has a file to go to.
    simulation_entry(SIM_RESTART, restart);
    ticks(3);
    // The port is closed before the file is read back, so nothing it wrote is still on its way.
    serial_port_close();
    file = std::fopen(name, "rb");
    ASSERT_NE(file, nullptr);
    char buffer[256] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const std::string text(buffer, got);
    // Only the beginning matters, so 255 bytes are enough: "kept" still in front proves the file
    // was not truncated, and the banner right behind it proves the appending.
    EXPECT_EQ(text.rfind("kept\nKestrel Demo project", 0), 0u) << text;
    std::remove(name);

    for (const char* own : {"NIC.ini", "FLASH_LM3SXXXX.ini"}) {
        const bool existed = access(own, F_OK) == 0;
        // Opening with "ab" creates the missing file without changing one that is there. The
        // refusal is thus tested on an existing file, and only a file made here is removed
        // afterwards.
        if (!existed) std::fclose(std::fopen(own, "ab"));
        EXPECT_FALSE(serial_port_open({SerialTarget::file, own}, note, error)) << own;
        EXPECT_NE(error.find("one of the program's own files"), std::string::npos) << error;
        if (!existed) std::remove(own);
    }
    // A directory cannot be opened for writing, so this covers a target that fails to open rather
    // than one refused by name.
    EXPECT_FALSE(serial_port_open({SerialTarget::file, "/"}, note, error));
}

TEST(SerialChoice, TheValuesOfSerialAreReadAndAnEmptyOrOptionLikeOneRefused) {
    struct Case {
        const char* value;
        bool ok;
        SerialTarget target;
        const char* path;
    };
    // Only the exact words select a special target: "./pty" has a path in front and so names an
    // ordinary file.
    const Case cases[] = {
        {"stdout", true, SerialTarget::standard_output, ""},
        {"pty", true, SerialTarget::pty, ""},
        {"uart0.log", true, SerialTarget::file, "uart0.log"},
        {"./pty", true, SerialTarget::file, "./pty"},
        {"", false, SerialTarget::none, ""},
        {nullptr, false, SerialTarget::none, ""},
        {"--fast", false, SerialTarget::none, ""},
    };
    for (const Case& c : cases) {
        SerialChoice choice;
        std::string error;
        // The null case needs its own word here, because a null char pointer must not be streamed
        // into the message.
        EXPECT_EQ(serial_choice_parse(c.value, choice, error), c.ok) << (c.value ? c.value : "null");
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            // After a refusal only the error text counts; target and path are not compared, so
            // their values in those rows have no effect.
            continue;
        }
        EXPECT_EQ(choice.target, c.target) << c.value;
        EXPECT_EQ(choice.path, c.path) << c.value;
    }
}
