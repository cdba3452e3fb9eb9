// Simulated ports (LM3S6965 board, ports A to G): change detection, shown values, input
// toggling and the pin description line.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "chip/chip.h"
#include "chip/pin_description.h"
#include "chip/ports.h"
#include "tests/chip/chip_test_support.h"

namespace {

using chip_test::activate_port;

// These are zero-based indices into the chip's port arrays, with port A at 0. The port_* query
// functions count from 1 instead, so port F is index 5 here but number 6 in port_pin_states(6).
constexpr int kPortB = 1, kPortD = 3, kPortF = 5;

class Ports : public ::testing::Test {
  protected:
    void SetUp() override {
        chip_test::power_on();
        scan_ports();  // power-on itself is a change (shadows start at 0): take it out of the way
        // Only a second scan that returns 0 proves the shadows have caught up; otherwise a test
        // expecting CHANGE_PORTS could pass on the power-on change.
        ASSERT_EQ(scan_ports(), 0u);
    }
};

TEST_F(Ports, FirmwareOutputWriteIsReportedAndShown) {
    activate_port(kPortF);
    GpioPort& f = chip().gpio[kPortF];
    f.GPIODIR = 0x01;
    f.GPIODEN = 0x0F;
    // The data register holds 0xFF after power-on, so this drives PF0 low. Bits 0 to 3 are
    // digitally enabled and show the register (0xE), bits 4 to 7 show the latch (0xF), hence 0xFE
    // below.
    f.GPIODATA &= ~1u;
    EXPECT_EQ(scan_ports(), CHANGE_PORTS);
    EXPECT_EQ(port_pin_states(6), 0xFEu);
    EXPECT_EQ(port_output_mask(6), 0x01u);
    EXPECT_EQ(scan_ports(), 0u) << "a stable port reports nothing";
}

TEST_F(Ports, ShownLevelsMixDataRegisterAndOutsideLevel) {
    activate_port(kPortD);
    GpioPort& d = chip().gpio[kPortD];
    d.GPIODIR = 0xFF;
    d.GPIODEN = 0x0F;
    // Data and outside level are opposites, so each shown bit reveals its source: the enabled low
    // half reads 0 from the register and the high half reads 1 from the latch, which makes 0xF0.
    // The output mask follows GPIODIR alone and stays 0xFF.
    d.GPIODATA = 0x00;
    chip().port_latch[kPortD] = 0xFF;
    EXPECT_EQ(port_pin_states(4), 0xF0u);
    EXPECT_EQ(port_output_mask(4), 0xFFu);
}

TEST_F(Ports, InactivePortShowsItsLatchAndNoOutputs) {
    GpioPort& a = chip().gpio[0];
    a.GPIODIR = 0xFF;
    a.GPIODEN = 0xFF;
    a.GPIODATA = 0x00;
    chip().port_latch[0] = 0x5A;
    EXPECT_EQ(port_pin_states(1), 0x5Au);
    EXPECT_EQ(port_output_mask(1), 0u);
    // Clocked but held in reset is inactive as well.
    activate_port(0);
    chip().sysctl.SRCR2 |= GPIO_PORT_BIT(0);
    EXPECT_EQ(port_pin_states(1), 0x5Au);
    EXPECT_EQ(port_output_mask(1), 0u);
}

TEST_F(Ports, PortNumbersOutsideTheBoardShowNothing) {
    // The loop also activates index 7, one past the board's last port. Number 8 therefore has to
    // show nothing because the board lacks it, not because it is unclocked.
    for (int p = 0; p < 8; ++p) activate_port(p);
    for (int number : {0, 8, -1, 100}) {
        EXPECT_EQ(port_pin_states(number), 0u) << number;
        EXPECT_EQ(port_output_mask(number), 0u) << number;
        EXPECT_EQ(port_peripheral_mask(number), 0u) << number;
    }
    EXPECT_EQ(port_pin_states(7), 0xFFu) << "port G is the last port";
}

TEST_F(Ports, OutsideLevelReachesInputPinsOnlyAndIsReportedTwice) {
    // Ports are scanned whether or not they are active.
    for (bool active : {true, false}) {
        // Without a fresh power-on the second round would still find port D active from the first.
        SetUp();
        SCOPED_TRACE(active ? "active" : "inactive");
        if (active) activate_port(kPortD);
        GpioPort& d = chip().gpio[kPortD];
        // Pins 0 to 3 are outputs holding 0x05 and pins 4 to 7 are inputs. Latch and data agree at
        // 0x05, so the scans below settle before the outside level changes.
        d.GPIODIR = 0x0F;
        d.GPIODATA = 0x05;
        chip().port_latch[kPortD] = 0x05;
        scan_ports();
        ASSERT_EQ(scan_ports(), 0u);
        // The new level also tries to pull the outputs to 0. The scan merges by direction, (0x05 &
        // 0x0F) | (0xA0 & 0xF0) = 0xA5, and writes the result to both the data register and the
        // latch.
        chip().port_latch[kPortD] = 0xA0;
        EXPECT_EQ(scan_ports(), CHANGE_PORTS);
        EXPECT_EQ(d.GPIODATA, 0xA5u) << "outputs keep their value, inputs take the latch";
        EXPECT_EQ(chip().port_latch[kPortD], 0xA5);
        EXPECT_EQ(scan_ports(), CHANGE_PORTS) << "the shadows still hold the old value";
        EXPECT_EQ(scan_ports(), 0u);
    }
}

TEST_F(Ports, InputToggleFlipsLatchAndDataOfAnInputPin) {
    activate_port(kPortB);
    apply_port_input(kPortB, 0);  // column 0 is bit 7
    EXPECT_EQ(chip().port_latch[kPortB], 0x7F);
    EXPECT_EQ(chip().gpio[kPortB].GPIODATA, 0x7Fu);
    EXPECT_EQ(scan_ports(), CHANGE_PORTS);
    apply_port_input(kPortB, 7);  // bit 0
    EXPECT_EQ(chip().port_latch[kPortB], 0x7E);
    // A second request on the same pin restores it, so the call flips the level and does not set
    // it to a fixed value: 0x7E becomes 0x7F again.
    apply_port_input(kPortB, 7);
    EXPECT_EQ(chip().port_latch[kPortB], 0x7F);
}

TEST_F(Ports, InputToggleIgnoresOutputsInactivePortsAndBadRequests) {
    activate_port(kPortB);
    // Bit 7 is the pin of column 0, which makes the first request below hit an output. This write
    // is also the one change that the scan at the end reports.
    chip().gpio[kPortB].GPIODIR = 0x80;
    struct Request {
        int port, column;
    };
    const Request ignored[] = {{kPortB, 0},  // output pin
                               {kPortD, 3},  // inactive port
                               {7, 0}, {8, 0}, {-1, 0},          // no such port on this board
                               {kPortB, 8}, {kPortB, -1}, {kPortB, 1000}};
    const auto latches = chip().port_latch;
    for (const Request& r : ignored) {
        apply_port_input(r.port, r.column);
        // Every port is compared after each request, so a bad index that lands on a neighbouring
        // port fails too.
        for (int p = 0; p < board::kPortCount; ++p) {
            ASSERT_EQ(chip().port_latch[p], latches[p]) << r.port << "/" << r.column;
            ASSERT_EQ(chip().gpio[p].GPIODATA, 0xFFu) << r.port << "/" << r.column;
        }
    }
    EXPECT_EQ(scan_ports(), CHANGE_PORTS) << "only the direction change";
    EXPECT_EQ(scan_ports(), 0u);
}

// Here port counts from 0 and column runs from bit 7 down to bit 0, so port 5, column 7 is PF0.
struct DescribeCase {
    int port, column;
    uint32_t port_f_outputs;
    const char* expected;
};

TEST(DescribePin, WritesTheDescriptionLine) {
    // The direction comes from the mask bit of the described pin: column 4 is bit 3, so mask 0x08
    // turns PF3 into an output. A pin that is not available ends in NA without names or direction.
    const DescribeCase cases[] = {
        {5, 7, 0x01, "Port F Bit 0 Pin: 47 {PF0/PWM0} Output"},
        {5, 7, 0x00, "Port F Bit 0 Pin: 47 {PF0/PWM0} Input"},
        {5, 4, 0x08, "Port F Bit 3 Pin: 59 {PF3/LED0} Output"},
        {6, 0, 0x00, "Port G Bit 7 Pin: NA"},
        {3, 0, 0x00, "Port D Bit 7 Pin: 100 {PD7/CCP1} Input"},
        {0, 8, 0x00, "Port A"},   // column past the last pin
        {0, -1, 0x00, "Port A"},  // column before the first pin
        {7, 3, 0x00, "Port H"},   // a port name this board has no pins for
        {8, 0, 0x00, "?????"},
        {9, 0, 0x00, "?????"},
        {-1, 0, 0x00, "?????"},
    };
    for (const DescribeCase& c : cases) {
        // Exactly one mask per port of the board, as the front end passes them.
        std::array<uint32_t, board::kPortCount> outputs{};
        std::array<uint32_t, board::kPortCount> peripherals{};
        outputs[kPortF] = c.port_f_outputs;
        // describe_pin may use the first 100 bytes, and the last 8 are guards. Filling with '#'
        // and not zeros keeps a missing terminator from going unnoticed.
        char buffer[100 + 8];
        std::memset(buffer, '#', sizeof buffer);
        describe_pin(buffer, c.port, c.column, outputs.data(), peripherals.data());
        EXPECT_STREQ(buffer, c.expected) << c.port << "/" << c.column;
        for (std::size_t i = 100; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "guard byte " << i;
    }
}

}  // namespace
