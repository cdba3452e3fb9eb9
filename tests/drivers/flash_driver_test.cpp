// Flash driver: page erase, byte programming by read-modify-write of words, reads, and the
// array's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "chip/chip.h"
#include "drivers/flash_driver.h"

namespace {

// Exercises the flash driver on the simulated chip, whose array is fully erased again before each
// test. Most tests prepare the array through fill or flash_write, run a driver call and compare
// the bytes in chip().flash, reached through at and all without going through the driver. The FMA
// register serves as a trace of the last command: it shows which address was handled last, and a
// planted 0x1234 that survives proves that no command was issued.
class FlashDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint32_t inputs[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
        chip_power_on(inputs);  // fresh working directory: no host file, flash erased
    }
    static uint8_t* at(uint32_t offset) { return chip().flash.data() + offset; }
    // Sets bytes directly in the array, so unlike programming it can also turn 0 bits back into 1.
    static void fill(uint32_t offset, uint32_t length, uint8_t value) { std::memset(at(offset), value, length); }
    static bool all(uint32_t offset, uint32_t length, uint8_t value) {
        return std::all_of(at(offset), at(offset) + length, [value](uint8_t b) { return b == value; });
    }
};

TEST_F(FlashDriver, EraseCoversEveryStartedPageAndAtLeastOne) {
    struct Case {
        uint32_t address, length, first_page, pages;
    };
    // Pages are 1024 bytes. From 0x18000, 2048 bytes end exactly on a page edge and take two
    // pages, while one byte more starts a third. A length of 0 still erases one page.
    const Case cases[] = {
        {0x18400, 0, 0x18400, 1},
        {0x18000, 2048, 0x18000, 2},
        {0x18000, 2049, 0x18000, 3},
        {0x18123, 1, 0x18000, 1},  // aligned down to its page
        {0x18400, 1024, 0x18400, 1},
    };
    for (const Case& k : cases) {
        // Refilled for each case, as the previous erase left 0xFF behind. The zeroed range runs
        // from 0x17C00 to 0x19C00, so there is at least one page below and several above the
        // erased ones to reveal an erase that goes too far.
        fill(0x17C00, 0x2000, 0x00);
        EXPECT_EQ(flash_erase(k.address, k.length), 0);
        const uint32_t end = k.first_page + k.pages * 1024;
        EXPECT_TRUE(all(k.first_page, k.pages * 1024, 0xFF)) << std::hex << k.address << " " << std::dec << k.length;
        EXPECT_TRUE(all(0x17C00, k.first_page - 0x17C00, 0x00)) << std::hex << k.address << ": below untouched";
        EXPECT_TRUE(all(end, 0x19C00 - end, 0x00)) << std::hex << k.address << ": above untouched";
    }
}

TEST_F(FlashDriver, EraseStopsAtTheEndOfTheArray) {
    fill(0x3F800, 0x800, 0x00);
    // The length asks for four pages, but only the one at 0x3FC00 is left in the array.
    flash_erase(0x3FC00, 4096);
    EXPECT_TRUE(all(0x3FC00, 1024, 0xFF));
    EXPECT_TRUE(all(0x3F800, 1024, 0x00));
    EXPECT_EQ(chip().flash_ctrl.FMA, 0x3FC00u) << "no command beyond the last page";

    chip().flash_ctrl.FMA = 0x1234;
    flash_erase(FLASH_SIZE, 0);
    // In 32 bits 0xFFFFFC00 + 2048 wraps to 0x400, which looks like an end inside the array, so
    // the start address itself has to be checked.
    flash_erase(0xFFFFFC00, 2048);
    EXPECT_EQ(chip().flash_ctrl.FMA, 0x1234u) << "an address beyond the array erases nothing";
}

TEST_F(FlashDriver, CommandIsIssuedWithKeyAndCompletes) {
    flash_command(FLASH_CMD_PROGRAM, 0x20000, 0x11223344);
    EXPECT_EQ(chip().flash_ctrl.FMA, 0x20000u);
    EXPECT_EQ(chip().flash_ctrl.FMD, 0x11223344u);
    EXPECT_EQ(chip().flash_ctrl.FMC, 0xA4420000u) << "key written, command bit cleared by the controller";
    // The word is stored little-endian: the low byte 0x44 at the lowest address, the high byte
    // 0x11 three bytes on.
    EXPECT_EQ(*at(0x20000), 0x44);
    EXPECT_EQ(*at(0x20003), 0x11);
}

TEST_F(FlashDriver, WriteAcrossAWordBoundaryProgramsBothWordsLittleEndian) {
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(flash_write(0x19000 + 2, data, 3), 0);
    // 0xA1 and 0xB2 fill bytes 2 and 3 of the word at 0x19000, and 0xC3 is byte 0 of the word at
    // 0x19004. The 0xFF bytes are erased neighbours that were programmed along with them.
    const std::array<uint8_t, 8> expected = {0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at(0x19000)));
}

TEST_F(FlashDriver, BytesOutsideTheWrittenRangeKeepTheirContent) {
    const uint8_t first[2] = {0x11, 0x22};
    const uint8_t second[5] = {1, 2, 3, 4, 5};
    flash_write(0x19000, first, 2);
    flash_write(0x19007, first, 1);
    // Bytes 2 to 6 share their two words with data already programmed at 0, 1 and 7, so the driver
    // has to merge the old content into each word.
    flash_write(0x19002, second, 5);
    const std::array<uint8_t, 9> expected = {0x11, 0x22, 1, 2, 3, 4, 5, 0x11, 0xFF};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at(0x19000)));
}

TEST_F(FlashDriver, WriteOverProgrammedBytesKeepsTheAnd) {
    const uint8_t first[4] = {0xF0, 0x0F, 0xAA, 0xFF};
    const uint8_t second[4] = {0x3C, 0x3C, 0x55, 0x00};
    flash_write(0x1A001, first, 4);
    flash_write(0x1A001, second, 4);
    // Programming can only clear bits: 0xF0 & 0x3C = 0x30, 0x0F & 0x3C = 0x0C, 0xAA & 0x55 = 0 and
    // 0xFF & 0x00 = 0. Getting 1 bits back takes an erase.
    const std::array<uint8_t, 6> expected = {0xFF, 0x30, 0x0C, 0x00, 0x00, 0xFF};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at(0x1A000)));
}

TEST_F(FlashDriver, WriteOfZeroBytesChangesNothing) {
    fill(0x1B000, 8, 0x5A);
    // With length 0 no source byte is needed, hence the null pointer. A command is issued all the
    // same, for the word that 0x1B002 rounds down to.
    flash_write(0x1B002, nullptr, 0);
    EXPECT_TRUE(all(0x1B000, 8, 0x5A));
    EXPECT_EQ(chip().flash_ctrl.FMA, 0x1B000u) << "the word is programmed with its own content";
}

TEST_F(FlashDriver, WriteAtTheEndOfTheArrayIsCutThere) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only the values 1, 2 and 3 fit; 4 to 8 are dropped. The byte at FLASH_SIZE - 4 belongs to
    // the same last word and must stay erased.
    flash_write(FLASH_SIZE - 3, data, sizeof(data));
    EXPECT_EQ(*at(FLASH_SIZE - 4), 0xFF);
    EXPECT_EQ(*at(FLASH_SIZE - 3), 1);
    EXPECT_EQ(*at(FLASH_SIZE - 1), 3);
    EXPECT_EQ(chip().flash_ctrl.FMA, FLASH_SIZE - 4) << "no word beyond the last one is programmed";

    chip().flash_ctrl.FMA = 0x1234;
    flash_write(FLASH_SIZE, data, sizeof(data));
    // 0xFFFFFFFE + 8 wraps to 6 in 32 bits, so a test of the end address alone would let this
    // write through.
    flash_write(0xFFFFFFFE, data, sizeof(data));
    EXPECT_EQ(chip().flash_ctrl.FMA, 0x1234u) << "an address beyond the array programs nothing";
}

TEST_F(FlashDriver, ReadFromTheWindowCopiesTheSimulatedFlash) {
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    flash_write(0x20001, data, 5);
    uint8_t out[7] = {};
    // Reads one byte more on either side than was written, to catch an offset error in the copy.
    flash_read(0x20000, out, sizeof(out));
    const uint8_t expected[7] = {0xFF, 9, 8, 7, 6, 5, 0xFF};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
}

// The program is not in the simulated array on the host: an address below 0x18000 is a flash
// address there as well (reading it as a host address would crash the simulator).
TEST_F(FlashDriver, ReadBelowTheWindowReadsTheArrayNotHostMemory) {
    // Starts as zeros, so the 0xFF bytes found later can only come from the read.
    uint8_t out[4] = {};
    flash_read(0x100, out, sizeof(out));
    EXPECT_EQ(std::memcmp(out, "\xFF\xFF\xFF\xFF", 4), 0);
    const uint8_t data[2] = {0x12, 0x34};
    flash_write(0x101, data, 2);
    flash_read(0x100, out, sizeof(out));
    const uint8_t expected[4] = {0xFF, 0x12, 0x34, 0xFF};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
}

TEST_F(FlashDriver, ReadNeverPassesTheEndOfTheArray) {
    *at(FLASH_SIZE - 2) = 0x01;
    *at(FLASH_SIZE - 1) = 0x02;
    std::vector<uint8_t> out(10, 0x00);
    // Two of the six bytes lie in the array and four past its end. The zeros preset in the last
    // four places of the buffer show that the read stops after six.
    flash_read(FLASH_SIZE - 2, out.data(), 6);
    const std::vector<uint8_t> expected = {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected) << "bytes past the end read as erased; the rest of the buffer is untouched";
}

TEST_F(FlashDriver, HostAddressesReadHostMemory) {
    const uint8_t host[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t out[4] = {};
    // The driver picks the source by the address alone: a host pointer passed as an integer is
    // read as ordinary memory.
    flash_read(reinterpret_cast<uintptr_t>(host), out, 4);
    EXPECT_EQ(std::memcmp(out, host, 4), 0);
}

}  // namespace
