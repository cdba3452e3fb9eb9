// Parameter blocks: the temporary/valid cycle, block selection, deletion and the range rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "chip/chip.h"
#include "drivers/parameters.h"

namespace {

// Exercises a parameter store kept in two flash blocks of 2048 bytes, where new data is first
// written to a temporary block and then validated or deleted. Each block starts with two header
// bytes: 0x55 0xFF marks a temporary block, 0x55 0x55 a valid one, and 0xFF 0xFF is the erased
// state. Parameter offsets count from behind the header, so offset 4 is byte 6 of the block. The
// tests go through par_write, par_action and par_read, then check the raw flash, which starts
// erased for each test.
class Parameters : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint32_t inputs[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
        chip_power_on(inputs);
        // Gives a the values 0x10 to 0x27 and b 0x80 to 0x97. They share no value and contain
        // neither 0x00 nor 0xFF, so a cleared buffer, erased flash and the two data sets can't be
        // confused.
        for (uint8_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(0x10 + i);
            b[i] = static_cast<uint8_t>(0x80 + i);
        }
    }
    static const uint8_t* at(uint32_t offset) { return chip().flash.data() + offset; }
    static bool erased(uint32_t offset, uint32_t length) {
        return std::all_of(at(offset), at(offset) + length, [](uint8_t v) { return v == 0xFF; });
    }
    // Validation changes the second byte from 0xFF to 0x55, which only clears bits and so needs no
    // erase of the block.
    static std::array<uint8_t, 2> header(uint32_t block) { return {at(block)[0], at(block)[1]}; }
    // A valid block 1 holding `a` at parameter offset 4.
    void make_valid_block_1() {
        // A failing ASSERT leaves only this helper, not the test that called it. The data lands in
        // block 1 only if the store is still erased, so call this before other writes.
        ASSERT_EQ(par_write(PAR_TEMPORARY_REF | 4, a.data(), 24), 0);
        ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    }
    std::array<uint8_t, 24> a{}, b{};
    std::array<uint8_t, 24> out{};
};

TEST_F(Parameters, TheCurrentBlockIsTheTemporaryOneWhileThereIsOneElseTheValidOne) {
    EXPECT_EQ(par_read_current(4, out.data(), 24), -1) << "an erased store has neither";

    make_valid_block_1();  // a in the valid block
    // Cleared before each read, so that data left from an earlier one can't satisfy the
    // comparison.
    out.fill(0);
    EXPECT_EQ(par_read_current(4, out.data(), 24), 0);
    EXPECT_EQ(out, a);

    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | 4, b.data(), 24), 0);  // b on trial beside it
    out.fill(0);
    // The return value names the source: 0 for the valid block, PAR_TEMPORARY_REF for the
    // temporary one, -1 for none. A caller must therefore not treat every nonzero result as a
    // failure.
    EXPECT_EQ(par_read_current(4, out.data(), 24), PAR_TEMPORARY_REF);
    EXPECT_EQ(out, b);
    EXPECT_EQ(par_read_current(PAR_TEMPORARY_REF | 4, out.data(), 24), PAR_TEMPORARY_REF) << "bit 15 is ignored";

    ASSERT_EQ(par_action(PAR_DELETE_TEMPORARY), 0);  // the trial ends without confirmation
    out.fill(0);
    EXPECT_EQ(par_read_current(4, out.data(), 24), 0);
    EXPECT_EQ(out, a);
    // A valid block exists here, so the -1 comes from the range: 24 bytes from PAR_DATA_SIZE - 2
    // would run 22 bytes past the end.
    EXPECT_EQ(par_read_current(PAR_DATA_SIZE - 2, out.data(), 24), -1) << "beyond the block";
}

TEST_F(Parameters, FirstTemporaryWriteErasesBothBlocksAndWritesBlock1) {
    // Filled with 0x12, the blocks are neither erased nor marked. The write has to erase them
    // first, since programming over 0x12 could not set the missing 1 bits.
    std::memset(chip().flash.data() + PARAM_BLOCK_1, 0x12, 2 * PARAM_BLOCK_SIZE);  // no block marks
    ASSERT_EQ(par_find_block(true), 0);
    ASSERT_EQ(par_find_block(false), 0);

    EXPECT_EQ(par_write(PAR_TEMPORARY_REF | 4, a.data(), 24), 0);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), at(0x18000 + 6)));
    EXPECT_EQ(header(PARAM_BLOCK_1), (std::array<uint8_t, 2>{0x55, 0xFF}));
    EXPECT_TRUE(erased(PARAM_BLOCK_1 + 2, 4));
    // The data occupies bytes 6 to 29 of the block (6 + 24 = 30), so everything from 30 on must be
    // erased.
    EXPECT_TRUE(erased(PARAM_BLOCK_1 + 30, PARAM_BLOCK_SIZE - 30));
    EXPECT_TRUE(erased(PARAM_BLOCK_2, PARAM_BLOCK_SIZE));

    EXPECT_EQ(par_find_block(false), 1);
    EXPECT_EQ(par_read(4, out.data(), 24), -1) << "no valid block yet";
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | 4, out.data(), 24), 0);
    EXPECT_EQ(out, a);

    EXPECT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    EXPECT_EQ(header(PARAM_BLOCK_1), (std::array<uint8_t, 2>{0x55, 0x55}));
    EXPECT_EQ(par_read(4, out.data(), 24), 0);
    EXPECT_EQ(out, a);
    // The same block changed its state from temporary to valid; nothing was copied, so no
    // temporary block remains.
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | 4, out.data(), 24), -1);
}

TEST_F(Parameters, TemporaryCopyGoesBesideTheValidBlockAndValidatingSwapsThem) {
    make_valid_block_1();
    EXPECT_EQ(par_write(PAR_TEMPORARY_REF | 4, b.data(), 24), 0);
    // 0x18800 is the start of block 2, 0x800 after block 1. The temporary copy takes whichever
    // block is not valid.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), at(0x18800 + 6)));
    EXPECT_EQ(header(PARAM_BLOCK_2), (std::array<uint8_t, 2>{0x55, 0xFF}));
    EXPECT_EQ(par_read(4, out.data(), 24), 0);
    EXPECT_EQ(out, a) << "the valid copy is untouched while the new one is on trial";
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | 4, out.data(), 24), 0);
    EXPECT_EQ(out, b);

    EXPECT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    // The old block has to go once the new one is valid: it frees the space for the next temporary
    // copy and leaves a single valid block to find.
    EXPECT_TRUE(erased(PARAM_BLOCK_1, PARAM_BLOCK_SIZE)) << "the previous valid block is erased";
    EXPECT_EQ(par_find_block(true), 2);
    EXPECT_EQ(par_read(4, out.data(), 24), 0);
    EXPECT_EQ(out, b);

    // And back: the next temporary copy goes to block 1.
    EXPECT_EQ(par_write(PAR_TEMPORARY_REF | 4, a.data(), 24), 0);
    EXPECT_EQ(par_find_block(false), 1);
}

TEST_F(Parameters, SecondTemporaryWriteGoesIntoTheSameTemporaryBlock) {
    // As the application saves: the network block, then the application block after it.
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | 4, a.data(), 24), 0);
    // Offset 28 is 4 + 24, right behind the first data. As a temporary block already exists it
    // must not be erased again, or the first 24 bytes would be lost.
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | 28, b.data(), 24), 0);
    EXPECT_EQ(par_find_block(false), 1);
    EXPECT_TRUE(erased(PARAM_BLOCK_2, PARAM_BLOCK_SIZE));
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | 4, out.data(), 24), 0);
    EXPECT_EQ(out, a);
    EXPECT_EQ(par_read(PAR_TEMPORARY_REF | 28, out.data(), 24), 0);
    EXPECT_EQ(out, b);
}

TEST_F(Parameters, ActionsWithoutTheirBlockFailAndChangeNothing) {
    for (int action : {0, 1, 2, 3, 4, -1}) {
        EXPECT_EQ(par_action(action), -1) << "action " << action;
        EXPECT_TRUE(erased(PARAM_BLOCK_1, 2 * PARAM_BLOCK_SIZE)) << "action " << action;
    }
    make_valid_block_1();
    // Validating turned the only temporary block into the valid one, so both actions on a
    // temporary block now find nothing.
    EXPECT_EQ(par_action(PAR_VALIDATE_TEMPORARY), -1);
    EXPECT_EQ(par_action(PAR_DELETE_TEMPORARY), -1);
    EXPECT_EQ(par_read(4, out.data(), 24), 0);
    EXPECT_EQ(out, a);
}

TEST_F(Parameters, DeletingTheTemporaryBlockKeepsTheValidOne) {
    make_valid_block_1();
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | 4, b.data(), 24), 0);
    EXPECT_EQ(par_action(PAR_DELETE_TEMPORARY), 0);
    EXPECT_TRUE(erased(PARAM_BLOCK_2, PARAM_BLOCK_SIZE));
    EXPECT_EQ(par_read(4, out.data(), 24), 0);
    EXPECT_EQ(out, a);

    EXPECT_EQ(par_action(PAR_DELETE_VALID), 0);
    EXPECT_TRUE(erased(PARAM_BLOCK_1, PARAM_BLOCK_SIZE));
    EXPECT_EQ(par_read(4, out.data(), 24), -1);
}

TEST_F(Parameters, EmptyBlockWriteDeletesOrMarksAnEmptyValidBlock) {
    make_valid_block_1();
    // A length of 0 means no data, only an erase. The offset then decides about the header: 5
    // leaves the block erased, while 0 in the next call marks it valid though it holds no
    // parameters.
    EXPECT_EQ(par_block_write(1, 5, nullptr, 0), 0);
    EXPECT_TRUE(erased(PARAM_BLOCK_1, PARAM_BLOCK_SIZE)) << "offset not 0: deleted, no mark";

    EXPECT_EQ(par_block_write(2, 0, nullptr, 0), 0);
    EXPECT_EQ(header(PARAM_BLOCK_2), (std::array<uint8_t, 2>{0x55, 0x55}));
    EXPECT_TRUE(erased(PARAM_BLOCK_2 + 2, PARAM_BLOCK_SIZE - 2));
    EXPECT_EQ(par_find_block(true), 2);
}

// Without the range rule a write at offset 2040 would run into block 2's header and make
// the erased block look in use.
TEST_F(Parameters, AccessBeyondTheParameterBytesIsRefused) {
    make_valid_block_1();
    const std::array<uint8_t, 24> before = out;
    EXPECT_EQ(par_read(2040, out.data(), 10), -1);
    // 0x7FFF is the largest offset that leaves bit 15, the temporary flag, clear.
    EXPECT_EQ(par_read(0x7FFF, out.data(), 1), -1);
    EXPECT_EQ(out, before) << "nothing copied";

    std::array<uint8_t, 2 * PARAM_BLOCK_SIZE> flash_before{};
    std::copy(at(PARAM_BLOCK_1), at(PARAM_BLOCK_1) + flash_before.size(), flash_before.begin());
    // The 2048 bytes less the header leave 2046 for parameters. 2040 + 10 = 2050 and 2037 + 10 =
    // 2047 are both too long, the second by a single byte.
    EXPECT_EQ(par_write(PAR_TEMPORARY_REF | 2040, a.data(), 10), -1);
    EXPECT_EQ(par_write(2037, a.data(), 10), -1);
    // This call also asks for an erase of both blocks, so the range has to be checked before
    // erasing; otherwise a refused write would still destroy the valid data.
    EXPECT_EQ(par_block_write(1 | PAR_ERASE_BOTH, 2040, a.data(), 10), -1);
    EXPECT_TRUE(std::equal(flash_before.begin(), flash_before.end(), at(PARAM_BLOCK_1))) << "nothing erased or written";

    // The last parameter bytes themselves are fine.
    EXPECT_EQ(par_write(2036, b.data(), 10), 0);
    // 2036 + 2 header bytes = 2038, and ten bytes from there fill the block exactly to 2048.
    // Without PAR_TEMPORARY_REF the write went into the valid block in place.
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 10, at(PARAM_BLOCK_1 + 2038)));
    EXPECT_TRUE(erased(PARAM_BLOCK_2, PARAM_BLOCK_SIZE));
    EXPECT_EQ(par_read(2036, out.data(), 10), 0);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 10, out.begin()));
}

}  // namespace
