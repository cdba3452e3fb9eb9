// What differs between the boards: title, identification registers, the ports the report and
// the description know about. Built once per board.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/pin_description.h"
#include "chip/ports.h"
#include "chip/report.h"
#include "tests/chip/chip_test_support.h"

namespace {

// Checks the board-dependent parts of the chip model against one row of expected values. The
// build's board macro picks both the suite name and the row, so the same test bodies run for each
// board with its own numbers. Tests that touch chip state or reports power the chip on first,
// because that sets the registers and makes the first report due. The port count in the row also
// drives the record length and the bounds checked.
struct BoardExpectation {
    const char* title;
    uint32_t did1, dc2, dc3, dc4;
    int ports;
    // describe_pin of port index 7 (port H), column 4, no outputs.
    const char* port_h_bit3;
};

// One suite name per board, so that the three programs' tests have distinct names.
#if defined(KESTREL_BOARD_LM3S6965)
#define BOARD_SUITE Lm3s6965Board
constexpr BoardExpectation kExpected = {"Kestrel Demo project [LUMINARY LM3S6965 BOARD : 50.0MHz]",
                                        0x1073402E, 0x030F5317, 0x0F0F87FF, 0x5000007F, 7, "Port H"};
#elif defined(KESTREL_BOARD_LM3S8962)
#define BOARD_SUITE Lm3s8962Board
constexpr BoardExpectation kExpected = {"Kestrel Demo project [LUMINARY LM3S8962 BOARD : 50.0MHz]",
                                        0x1073402E, 0x030F5317, 0x0F0F87FF, 0x5000007F, 7, "Port H"};
#elif defined(KESTREL_BOARD_LM3S1968)
#define BOARD_SUITE Lm3s1968Board
constexpr BoardExpectation kExpected = {"Kestrel Demo project [LUMINARY LM3S1968 BOARD : 50.0MHz]",
                                        0x10B8402E, 0x070F5337, 0x0FFFB7FF, 0x000000FF, 8,
                                        "Port H Bit 3 Pin: 83 {PH3/Fault} Input"};
#endif

TEST(BOARD_SUITE, TitleNamesBoardAndClock) {
    // The filler leaves no zero byte in the buffer, so the comparison depends on board_title
    // writing its own terminator.
    char title[BOARD_TITLE_SIZE];
    std::fill(std::begin(title), std::end(title), '#');
    board_title(title);
    EXPECT_STREQ(title, kExpected.title);
}

TEST(BOARD_SUITE, IdentificationRegistersAtPowerOn) {
    chip_test::power_on();
    EXPECT_EQ(chip().sysctl.DID1, kExpected.did1);
    EXPECT_EQ(chip().sysctl.DC2, kExpected.dc2);
    EXPECT_EQ(chip().sysctl.DC3, kExpected.dc3);
    EXPECT_EQ(chip().sysctl.DC4, kExpected.dc4);
}

TEST(BOARD_SUITE, PortRecordHasOneEntryPerPort) {
    chip_test::power_on();
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0);
    ASSERT_EQ(report_changes(buffer.data()), 1);  // power-on is a change
    EXPECT_EQ(buffer[0], REPORT_PORT_STATES);
    // Each port takes 12 bytes after a two-byte head. Seven ports give a length of 84 and a
    // closing zero at index 86, eight give 96 and index 98.
    EXPECT_EQ(buffer[1], 12 * kExpected.ports);
    EXPECT_EQ(buffer[2 + 12 * kExpected.ports], 0);
    // Ports count from 1 here, so the port count itself names the last port. It reads 0xFF because
    // power_on drives every input high by default.
    EXPECT_EQ(port_pin_states(kExpected.ports), 0xFFu) << "the last port";
    EXPECT_EQ(port_pin_states(kExpected.ports + 1), 0u) << "past the last port";
}

TEST(BOARD_SUITE, PortHIsDescribedOnlyWhereItExists) {
    std::array<uint32_t, board::kPortCount> outputs{}, peripherals{};
    char text[100];
    // Columns run against the bit numbers: column 4 is bit 3, and column 7 is bit 0.
    describe_pin(text, 7, 4, outputs.data(), peripherals.data());
    EXPECT_STREQ(text, kExpected.port_h_bit3);
}

#if defined(KESTREL_BOARD_LM3S1968)
TEST(BOARD_SUITE, PortHTakesInputsAndReportsThem) {
    chip_test::power_on();
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0);
    // This report uses up the power-on change, so the next one can only come from the input
    // applied below.
    report_changes(buffer.data());
    std::fill(buffer.begin(), buffer.end(), 0);

    chip_test::activate_port(7);
    apply_port_input(7, 7);  // PH0
    ASSERT_EQ(report_changes(buffer.data()), 1);
    const uint8_t* port_h = buffer.data() + 2 + 7 * 12;
    // Only bit 0 has gone low from the all-high start, which turns 0xFF into 0xFE.
    EXPECT_EQ(port_h[3], 0xFE);
}
#endif

}  // namespace
