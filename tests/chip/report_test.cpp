// Front-end records (LM3S6965 board): exact bytes, order, appending, the address text and the
// bounds of the 10,000-byte buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/ports.h"
#include "chip/report.h"
#include "tests/chip/chip_test_support.h"

namespace {

constexpr int kPortF = 5;


void append_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        chip_test::power_on();
        report();  // the power-on port change
        buffer.assign(FRONT_END_BUFFER_SIZE, 0);
    }

    int32_t report() { return report_changes(buffer.data()); }

    // Port F active with PF0 an output driven low.
    static void drive_pf0_low() {
        chip_test::activate_port(kPortF);
        chip().gpio[kPortF].GPIODIR = 0x01;
        chip().gpio[kPortF].GPIODEN = 0x0F;
        chip().gpio[kPortF].GPIODATA = 0xFE;
    }

    // Heap storage of exactly the buffer's size, so a step past its end is caught by ASan too.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(FRONT_END_BUFFER_SIZE, 0);
};

TEST_F(Report, NoChangeWritesNothing) {
    EXPECT_EQ(report(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(FRONT_END_BUFFER_SIZE, 0));
}

TEST_F(Report, PortRecordHoldsEveryPortMostSignificantByteFirst) {
    drive_pf0_low();
    ASSERT_EQ(report(), 1);

    std::vector<uint8_t> expected = {REPORT_PORT_STATES, 84};
    for (int p = 0; p < 7; ++p) {
        append_be32(expected, p == kPortF ? 0xFE : 0xFF);  // inactive ports show their latch
        append_be32(expected, p == kPortF ? 0x01 : 0x00);
        append_be32(expected, 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 86), expected);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 86, buffer.end()),
              std::vector<uint8_t>(FRONT_END_BUFFER_SIZE - 86, 0));
    EXPECT_EQ(pending_changes(), 0u);
}

TEST_F(Report, PortRecordComesBeforeAddressRecord) {
    report_set_address_text("10.0.0.7 : 00-11-22-33-44-55 (Resolved)");
    drive_pf0_low();
    signal_address_change();
    EXPECT_EQ(pending_changes(), CHANGE_ADDRESS_TEXT);
    ASSERT_EQ(report(), 1);

    EXPECT_EQ(buffer[0], REPORT_PORT_STATES);
    const uint8_t* address = buffer.data() + 2 + buffer[1];
    const std::string text = "10.0.0.7 : 00-11-22-33-44-55 (Resolved)";
    EXPECT_EQ(address[0], REPORT_ADDRESS_TEXT);
    EXPECT_EQ(address[1], 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address + 2), 40), text + '\0');
    EXPECT_EQ(address[42], 0) << "the records end here";
    EXPECT_EQ(pending_changes(), 0u);
}

TEST_F(Report, RecordsOfEarlierTicksStayAndNewOnesFollow) {
    report_set_address_text("10.0.0.7 : 00-11-22-33-44-55");
    signal_address_change();
    ASSERT_EQ(report(), 1);
    EXPECT_EQ(buffer[0], REPORT_ADDRESS_TEXT) << "an address change alone writes only its record";
    EXPECT_EQ(buffer[1], 29);
    drive_pf0_low();
    ASSERT_EQ(report(), 1);  // the front end did not clear the buffer
    EXPECT_EQ(buffer[0], REPORT_ADDRESS_TEXT);
    EXPECT_EQ(buffer[31], REPORT_PORT_STATES);
    EXPECT_EQ(append_record(buffer.data()), buffer.data() + 31 + 86);
}

// Fills the buffer with 255-byte records (type 9, never produced by the chip) so that only
// `free_bytes` bytes, the end marker included, are left at its end.
void fill_buffer(std::vector<uint8_t>& buffer, uint32_t free_bytes) {
    uint32_t at = 0;
    const uint32_t stop = FRONT_END_BUFFER_SIZE - free_bytes;
    while (at < stop) {
        const uint32_t step = std::min<uint32_t>(257, stop - at);
        ASSERT_GE(step, 2u);
        buffer[at] = 9;
        buffer[at + 1] = static_cast<uint8_t>(step - 2);
        at += step;
    }
}

TEST_F(Report, FullBufferIsNotOverrunAndTheChangeWaits) {
    fill_buffer(buffer, 86);  // room for the port record, not for its end marker
    const std::vector<uint8_t> before = buffer;
    drive_pf0_low();
    EXPECT_EQ(report(), 0);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(pending_changes(), CHANGE_PORTS);

    std::fill(buffer.begin(), buffer.end(), 0);  // the front end reads and clears
    ASSERT_EQ(report(), 1);
    EXPECT_EQ(buffer[0], REPORT_PORT_STATES);
    EXPECT_EQ(pending_changes(), 0u);
}

TEST_F(Report, ExactRoomTakesTheRecord) {
    fill_buffer(buffer, 87);
    drive_pf0_low();
    EXPECT_EQ(report(), 1);
    EXPECT_EQ(buffer[FRONT_END_BUFFER_SIZE - 87], REPORT_PORT_STATES);
    EXPECT_EQ(buffer[FRONT_END_BUFFER_SIZE - 1], 0);
}

TEST_F(Report, RecordsRunningPastTheEndAreNeverFollowed) {
    // A buffer with no end marker: the walk stops at its end and nothing is written.
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    EXPECT_EQ(append_record(buffer.data()), nullptr);
    drive_pf0_low();
    signal_address_change();
    EXPECT_EQ(report(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(FRONT_END_BUFFER_SIZE, 0xFF));
    EXPECT_EQ(pending_changes(), CHANGE_PORTS | CHANGE_ADDRESS_TEXT);
}

TEST(AppendRecord, StepsOverRecordsToTheEndMarker) {
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0);
    EXPECT_EQ(append_record(buffer.data()), buffer.data());
    buffer[0] = 7;
    buffer[1] = 3;
    buffer[5] = 14;
    buffer[6] = 0;
    EXPECT_EQ(append_record(buffer.data()), buffer.data() + 7);
}

}  // namespace
