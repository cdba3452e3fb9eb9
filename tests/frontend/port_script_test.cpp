// The port simulation script driven the way the loop drives it: the start command, then one
// step per pass before the tick. ETH events are seen on their way into the device through the
// frame path's record hook (a board without Ethernet receives none of them). Built for a network
// board and for the LM3S1968.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/host/frame_path.h"
#include "frontend/host/serial_port.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/loop_pass.h"
#include "frontend/replay/port_script.h"
#include "tests/support/trace_files.h"

namespace {

using test::Bytes;

// One frame seen on its way into the device and the pass it arrived in. The defaulted comparison
// covers both members, so comparing two lists checks order, timing and every byte.
struct Delivery {
    int pass;
    Bytes frame;
    bool operator==(const Delivery&) const = default;
};

// Shared by the record hook, which stamps each frame with it, and run_script, which advances it.
// The hook is a plain function pointer and cannot carry the fixture, so this state lives outside
// it.
int current_pass = 0;
std::vector<Delivery>& delivered() {
    static std::vector<Delivery> frames;
    return frames;
}

// Copies the bytes, so an entry does not depend on the caller's buffer after the hook returns.
// Frames the device sends are ignored.
void record(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    if (direction == FrameDirection::received) delivered().push_back({current_pass, Bytes(frame, frame + length)});
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Delivery. It prints only the length: two frames of equal size and pass look the same in a
// failure message even when their bytes differ.
void PrintTo(const Delivery& d, std::ostream* out) { *out << "pass " << d.pass << ", " << d.frame.size() << " bytes"; }

class PortScript : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_.start();
        set_frame_record_hook(record);
        // Lets the started loop settle for five ticks; the clear that follows discards whatever
        // arrived meanwhile, so a test sees only its own frames.
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(loop_.tick().ended);
        delivered().clear();
    }
    // The hook outlives the fixture, so it is taken out here.
    void TearDown() override { set_frame_record_hook(nullptr); }

    // Writes port.sim, gives the start command (pass 0), then runs passes until the script ends
    // or `limit` passes are done. Returns the deliveries with their passes.
    std::vector<Delivery> run_script(const std::string& text, int limit = 200) {
        test::write_file(SCRIPT_HOST_FILE, Bytes(text.begin(), text.end()));
        delivered().clear();
        current_pass = 0;
        pass_.start_port_script();
        // The counter is the global one, so that the hook sees the pass being run. The condition
        // is tested before each pass, so a script that ends in pass 0 runs none.
        for (current_pass = 1; current_pass <= limit && script_running(); ++current_pass)
            EXPECT_FALSE(pass_.run().tick.ended);
        // EXPECT rather than ASSERT: a fatal assertion needs a function returning void.
        EXPECT_FALSE(script_running()) << "the script did not end within " << limit << " passes";
        return delivered();
    }

    FrontEndLoop loop_;
    // Built from loop_, so it must be declared after it.
    LoopPass pass_{loop_};
};

// What the device receives from the script on this board.
std::vector<Delivery> on_board(std::vector<Delivery> deliveries) {
    // Without Ethernet the expected list is empty, but the script must still run to its end.
    if (!board::kHasEthernet) deliveries.clear();
    return deliveries;
}

const Bytes kA{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x01};
const Bytes kB{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0x02};
const Bytes kC{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0x03};

}  // namespace

TEST_F(PortScript, EventsRunAtTheirTimes) {
    struct Case {
        const char* what;
        const char* script;
        std::vector<Delivery> expected;
    };
    // A pass covers 50 ms and each delay is cut to whole passes on its own. In the second case
    // +49, +50 and +149 wait 0, 1 and 2 passes, which gives passes 0, 0, 1 and 3; dividing the
    // summed 248 ms would give 4. A value ends at its eighth digit and its low byte is kept:
    // 123456a5a6 yields a5, then a6.
    const Case cases[] = {
        {"two +0 events run in the same pass",
         "+0 ETH-0 a1 a2 a3 a4 a5 a6 01\n+0 ETH-0 b1 b2 b3 b4 b5 b6 02\n", {{0, kA}, {0, kB}}},
        {"+49 runs with the previous event, +50 one pass later, +149 two passes after that",
         "+0 ETH-0 a1 a2 a3 a4 a5 a6 01\n+49 ETH-0 b1 b2 b3 b4 b5 b6 02\n+50 ETH-0 c1 c2 c3 c4 c5 c6 03\n"
         "+149 ETH-0 a1 a2 a3 a4 a5 a6 01\n",
         {{0, kA}, {0, kB}, {1, kC}, {3, kA}}},
        {":1000 after :2000 is overdue and runs at once",
         ":2000 ETH-0 a1 a2 a3 a4 a5 a6 01\n:1000 ETH-0 b1 b2 b3 b4 b5 b6 02\n+100 ETH-0 c1 c2 c3 c4 c5 c6 03\n",
         {{40, kA}, {40, kB}, {42, kC}}},
        {"lower-case keywords, comments, any separators, a value complete at its 8th digit",
         "/ a comment with +5 and :7 in it\n"
         "+100 eth-0 a1,a2:a3-a4 123456a5a6 01 / +1 ETH-0 ff\n"
         "  +0   Eth-0 123456b1 b2 b3 b4 b5 b6 0002\n",
         {{2, kA}, {2, kB}}},
        {"PORT, UART and SPI events deliver no frame",
         "+0 PORT-0 1\n+0 UART-1 41 42\n+0 SPI-0 01 02\n+50 ETH-0 a1 a2 a3 a4 a5 a6 01\n", {{1, kA}}},
        {"a letter in a time number ends the script", "+0 ETH-0 a1 a2 a3 a4 a5 a6 01\n+1x0 ETH-0 b1\n+0 ETH-0 c1\n",
         {{0, kA}}},
        {"a line without a keyword is skipped", "+0 hello world\n+0 ETH-0 a1 a2 a3 a4 a5 a6 01\n", {{0, kA}}},
        {"a command cut off after its dash does not take the next line",
         "+0 ETH-\n+50 ETH-0 a1 a2 a3 a4 a5 a6 01\n", {{1, kA}}},
        {"a time marker alone on its line does not take the next line",
         "+0\n+50 ETH-0 a1 a2 a3 a4 a5 a6 01\n", {{1, kA}}},
        // The last line of a file without a newline keeps its last value (it once lost it).
        {"the last value of a last line without a newline is kept", "+0 ETH-0 a1 a2 a3 a4 a5 a6 01 ff",
         {{0, Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x01, 0xFF}}}},
        {"a value at its eighth digit right before the end of the file is kept once",
         "+0 ETH-0 a1 a2 a3 a4 a5 a6 000001", {{0, kA}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_script(c.script), on_board(c.expected)) << c.what;
    }
}

// What UART 0 sends, with the pass that sent it.
struct SerialRecord {
    std::string bytes;
    std::vector<int> passes;  // the pass of each byte
    static void record(void* context, uint8_t port, const uint8_t* data, uint16_t count) {
        auto* self = static_cast<SerialRecord*>(context);
        if (port != 0) return;
        self->bytes.append(reinterpret_cast<const char*>(data), count);
        self->passes.insert(self->passes.end(), count, current_pass);
    }
};

TEST_F(PortScript, UartZeroTypesOnTheConsoleAndUartOneIsIgnored) {
    SerialRecord sent;
    ASSERT_TRUE(serial_listen(SerialRecord::record, &sent));
    // "help" CR on UART 1 first (ignored), then on UART 0 at 100 ms.
    const std::string script = "+0 UART-1 68 65 6c 70 0d\n+100 UART-0 68 65 6c 70 0d / help\n";
    run_script(script);
    for (int i = 0; i < 3; ++i, ++current_pass) EXPECT_FALSE(pass_.run().tick.ended);
    serial_unlisten(SerialRecord::record, &sent);

    const std::string list = "help    this list\r\nstatus  uptime, address and DHCP state\r\n"
                             "ip      address, mask, gateway, DNS and MAC\r\n";
    EXPECT_EQ(sent.bytes, list) << "the console answers help typed on UART 0 once, and nothing else";
    ASSERT_FALSE(sent.passes.empty());
    EXPECT_GE(sent.passes.front(), 2) << "the answer came before the event's time";
}

TEST_F(PortScript, AShortFrameIsDeliveredAndTheControllerDropsIt) {
    // Empties the receive count first, so that the zero checked below can only concern the short
    // frame.
    while (frame_count_down_receive() > 0) {
    }
    // The hook sees the frame before the controller drops it, so the delivery is still recorded.
    EXPECT_EQ(run_script("+0 eth-0 0a 0b\n"), on_board({{0, Bytes{0x0A, 0x0B}}}));
    EXPECT_EQ(frame_count_down_receive(), 0) << "the controller stored a 2-byte frame";
}

TEST_F(PortScript, AtMost1024BytesAreTakenAndTheRestOfTheLineMakesNoEvents) {
    std::string line = "+0 ETH-0";
    // 1030 values, six more than are taken.
    for (int i = 0; i < 1030; ++i) line += " 5a";
    // The marker and command behind the surplus values would add a frame ff if they were parsed.
    // The next line must work normally again.
    line += ":+0 ETH-0 ff\n+0 ETH-0 a1 a2 a3 a4 a5 a6 01\n";
    EXPECT_EQ(run_script(line), on_board({{0, Bytes(1024, 0x5A)}, {0, kA}}));
}

TEST_F(PortScript, TheScriptTimeFollowsRelativeAndAbsoluteMarkers) {
    test::write_file(SCRIPT_HOST_FILE, Bytes{'+', '1', '0', '0', ' ', 'P', 'O', 'R', 'T', '-', '0', '\n',
                                             ':', '5', '0', ' ', 'P', 'O', 'R', 'T', '-', '0', '\n',
                                             '+', '2', '0', '0', '0', ' ', 'C', 'A', 'N', '-', '0', '\n'});
    // Steps the script directly, without passes or ticks. The start reads +100, which leaves two
    // steps to wait.
    script_step(true);
    EXPECT_EQ(script_time(), 100u);
    script_step(false);
    script_step(false);  // :50 is overdue: it runs with +100, then +2000 waits
    // 100 + 2000: the overdue :50 does not set the script time back, otherwise this would be 2050.
    EXPECT_EQ(script_time(), 2100u);
    EXPECT_TRUE(script_running());
}

TEST_F(PortScript, TheStartWithoutPortSimOrDuringARunChangesNothing) {
    script_step(true);
    EXPECT_FALSE(script_running()) << "no port.sim: nothing starts";

    test::write_file(SCRIPT_HOST_FILE, Bytes{'+', '5', '0', '0', ' ', 'E', 'T', 'H', '-', '0', ' ', '1', '\n'});
    script_step(true);
    ASSERT_TRUE(script_running());
    // +500 is ten steps. If these nine starts counted, the event would run during the next nine
    // steps and the check for no deliveries would fail.
    for (int i = 0; i < 9; ++i) script_step(true);  // ignored: the countdown does not move
    for (int i = 0; i < 9; ++i) script_step(false);
    EXPECT_TRUE(delivered().empty());
    script_step(false);
    // The tenth real step delivers the one-byte frame and, with nothing left to read, ends the
    // script.
    EXPECT_EQ(delivered().size(), board::kHasEthernet ? 1u : 0u);
    EXPECT_FALSE(script_running());
}

TEST_F(PortScript, GarbageScriptsEndWithoutHarm) {
    // Fixed seeds make the bytes the same in each run, so a failure can be repeated.
    for (uint32_t seed : {1u, 7u, 1234u}) {
        std::string text;
        uint32_t state = seed;
        for (int i = 0; i < 4000; ++i) {
            // Unsigned arithmetic wraps by definition; the byte is taken from bits 16 to 23. Any
            // value can occur, including zero and newline.
            state = state * 1103515245u + 12345u;
            text += static_cast<char>(state >> 16);
        }
        // Random digits can form long delays, hence the much higher limit. The check is inside
        // run_script: no tick may end the loop and the script must finish.
        run_script(text, 100000);
    }
}
