// The simulated flash and its host file. Every test runs in its own fresh working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chip/chip.h"
#include "chip/flash.h"
#include "tests/chip/chip_test_support.h"

namespace {

namespace fs = std::filesystem;

// Exercises the simulated flash from load to save: a power-on fills the array from the host file,
// programming and erasing alter it and mark it changed, and a save writes the window back. The
// helpers build recognisable contents and read both sides, the array and the file, so that each
// test can compare them byte by byte. Tests share the one global chip and the host file's name in
// the current directory, so they power on after preparing the file, and power on again to see what
// a save really kept.
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // Steps of 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one, so
    // byte 256 is seed + 1 and data loaded 256 bytes off is noticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// An ASSERT returns from the function it stands in, so a failure here is recorded but does not
// stop the calling test.
void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// A file that cannot be opened gives an empty vector, which then fails the caller's size or
// content comparison.
std::vector<uint8_t> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The range is half open: the byte at from is included, the byte at to is not.
std::vector<uint8_t> flash_bytes(uint32_t from, uint32_t to) {
    return std::vector<uint8_t>(chip().flash.begin() + from, chip().flash.begin() + to);
}

std::vector<uint8_t> erased(std::size_t size) { return std::vector<uint8_t>(size, 0xFF); }

uint32_t stored_word(uint32_t offset) {
    const uint8_t* p = flash_pointer(offset);
    // The top byte is widened to unsigned before the shift, since a value such as 0xA5 moved up by
    // 24 does not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST(FlashLoad, WithoutHostFileEveryByteIsErased) {
    chip_test::power_on();
    EXPECT_EQ(flash_bytes(0, FLASH_SIZE), erased(FLASH_SIZE));
    EXPECT_FALSE(flash_changed());
}

TEST(FlashLoad, ShortFileFillsTheStartOfTheWindow) {
    const auto content = pattern(1000, 3);
    write_file(FLASH_HOST_FILE, content);
    chip_test::power_on();
    EXPECT_EQ(flash_bytes(0, FLASH_WINDOW_START), erased(FLASH_WINDOW_START));
    EXPECT_EQ(flash_bytes(FLASH_WINDOW_START, FLASH_WINDOW_START + 1000), content);
    // The file's 1000 bytes must not shift or repeat: what follows them in the window stays 0xFF.
    EXPECT_EQ(flash_bytes(FLASH_WINDOW_START + 1000, FLASH_SIZE), erased(FLASH_WINDOW_SIZE - 1000));

    ASSERT_TRUE(flash_save());
    const auto saved = read_file(FLASH_HOST_FILE);
    // The save writes the whole window, so a short file grows to full size with 0xFF as padding.
    ASSERT_EQ(saved.size(), FLASH_WINDOW_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + 1000), content);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 1000, saved.end()), erased(FLASH_WINDOW_SIZE - 1000));
}

TEST(FlashLoad, LongFileLoadsOnlyTheWindow) {
    // The length has to exceed the window, because the expected bytes are cut from the front of
    // this content.
    const auto content = pattern(200000, 11);
    write_file(FLASH_HOST_FILE, content);
    chip_test::power_on();
    EXPECT_EQ(flash_bytes(0, FLASH_WINDOW_START), erased(FLASH_WINDOW_START));
    EXPECT_EQ(flash_bytes(FLASH_WINDOW_START, FLASH_SIZE),
              std::vector<uint8_t>(content.begin(), content.begin() + FLASH_WINDOW_SIZE));
}

TEST(FlashLoad, UnusableHostFilesLeaveTheFlashErased) {
    struct Case {
        const char* name;
        void (*make)();
    };
    const Case cases[] = {
        {"directory", [] { fs::create_directory(FLASH_HOST_FILE); }},
        {"FIFO without a writer", [] { ASSERT_EQ(mkfifo(FLASH_HOST_FILE, 0644), 0); }},
        {"empty file", [] { write_file(FLASH_HOST_FILE, {}); }},
    };
    for (const Case& c : cases) {
        // Clears what the previous case made, as a directory or FIFO left under the name would
        // spoil the next case.
        fs::remove_all(FLASH_HOST_FILE);
        c.make();
        // With the FIFO, an ordinary blocking open for reading would wait for a writer, so
        // returning at all is part of what this checks.
        chip_test::power_on();
        EXPECT_EQ(flash_bytes(0, FLASH_SIZE), erased(FLASH_SIZE)) << c.name;
    }
}

TEST(FlashSave, OnlyTheWindowIsSaved) {
    chip_test::power_on();
    // This word lies just below the window. It changes the array but must not reach the file, so
    // it reads as erased after the next power-on.
    flash_program_word(FLASH_WINDOW_START - 4, 0);  // the program's own area
    flash_program_word(FLASH_WINDOW_START, 0x44332211);
    ASSERT_TRUE(flash_save());

    auto expected = erased(FLASH_WINDOW_SIZE);
    // The word 0x44332211 is stored low byte first, so the file begins 11 22 33 44.
    expected[0] = 0x11, expected[1] = 0x22, expected[2] = 0x33, expected[3] = 0x44;
    EXPECT_EQ(read_file(FLASH_HOST_FILE), expected);

    // Powering on again replaces the array with what the file holds, which separates saved words
    // from those that were only in memory.
    chip_test::power_on();
    EXPECT_EQ(stored_word(FLASH_WINDOW_START - 4), 0xFFFFFFFFu);
    EXPECT_EQ(stored_word(FLASH_WINDOW_START), 0x44332211u);
}

TEST(FlashSave, WritesOnlyWhenChangedAndLeavesNoTemporaryFile) {
    chip_test::power_on();
    flash_save_if_changed();
    EXPECT_FALSE(fs::exists(FLASH_HOST_FILE)) << "nothing changed, nothing written";

    flash_program_word(0x20000, 0x0);
    EXPECT_TRUE(flash_changed());
    flash_save_if_changed();
    EXPECT_FALSE(flash_changed());
    ASSERT_EQ(fs::file_size(FLASH_HOST_FILE), FLASH_WINDOW_SIZE);
    struct stat info {};
    ASSERT_EQ(stat(FLASH_HOST_FILE, &info), 0);
    EXPECT_EQ(info.st_mode & 0600, 0600u) << "read and write for the user";
    // The directory is the test's own, so any entry besides the image would be a leftover of the
    // save.
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename(), FLASH_HOST_FILE) << "left behind: " << entry.path();
}

TEST(FlashSave, StaleTemporaryFilesDoNotHarmTheImage) {
    const auto content = pattern(FLASH_WINDOW_SIZE, 5);
    write_file(FLASH_HOST_FILE, content);
    // Left by saves that were killed halfway, by this process id and by another one.
    const std::string own = std::string(FLASH_HOST_FILE) + ".tmp-" + std::to_string(getpid());
    const std::string other = std::string(FLASH_HOST_FILE) + ".tmp-999999";
    // Both leftovers differ from the image in length and content, so a save that appended to one
    // or reused its bytes would show up below.
    write_file(own, pattern(5000, 1));
    write_file(other, pattern(5000, 2));

    chip_test::power_on();
    EXPECT_EQ(flash_bytes(FLASH_WINDOW_START, FLASH_SIZE), content);
    ASSERT_TRUE(flash_save());
    EXPECT_EQ(read_file(FLASH_HOST_FILE), content);
    // Only the file with this process's id has to be gone. The other one is left unchecked.
    EXPECT_FALSE(fs::exists(own));
}

// A host file that is there but cannot be read is never taken for an erased flash that the end of
// the run saves over it: the flash starts erased, the error is kept, and no save replaces the file.
bool unreadable_file_is_left_alone(int expected_error) {
    // The caller puts the unusable file in place first, because the load error is set during this
    // power-on.
    chip_test::power_on();
    bool ok = flash_load_error() == expected_error && flash_host_file_check().error == expected_error;
    ok = ok && flash_bytes(0, FLASH_SIZE) == erased(FLASH_SIZE);
    flash_program_word(0x20000, 0);  // a change that would be saved
    testing::internal::CaptureStderr();
    // Both ways of saving are tried, the direct one and the one that depends on the change flag.
    // An earlier mismatch skips the direct save, and the result is false anyway.
    ok = ok && !flash_save();
    flash_save_if_changed();
    const std::string errors = testing::internal::GetCapturedStderr();
    return ok && errors.find("FLASH_LM3SXXXX.ini could not be read at start") != std::string::npos;
}

// Runs the same check for three causes, each with its own error code: EISDIR for a directory,
// EINVAL for a FIFO and EACCES for missing permission. Afterwards the object under that name must
// still be what it was.
TEST(FlashLoad, FileThatCannotBeReadIsNeverWrittenOver) {
    // A directory and a FIFO of that name.
    fs::create_directory(FLASH_HOST_FILE);
    EXPECT_TRUE(unreadable_file_is_left_alone(EISDIR));
    EXPECT_TRUE(fs::is_directory(FLASH_HOST_FILE));
    fs::remove(FLASH_HOST_FILE);
    ASSERT_EQ(mkfifo(FLASH_HOST_FILE, 0600), 0);
    EXPECT_TRUE(unreadable_file_is_left_alone(EINVAL));
    EXPECT_TRUE(fs::is_fifo(FLASH_HOST_FILE));
    fs::remove(FLASH_HOST_FILE);

    // A stored image without read permission. Root reads every file, so a root run checks it
    // in a child that has dropped to the unprivileged user, in a folder that user may write to
    // (where the save's rename would succeed).
    const auto content = pattern(FLASH_WINDOW_SIZE, 9);
    write_file(FLASH_HOST_FILE, content);
    ASSERT_EQ(chmod(FLASH_HOST_FILE, 0), 0);
    bool left_alone = false;
    if (geteuid() != 0) {
        left_alone = unreadable_file_is_left_alone(EACCES);
    } else {
        // The folder is opened to all users so that its permissions cannot be what stops the save.
        // Only the refusal to save then keeps the image intact.
        ASSERT_EQ(chmod(".", 0777), 0);
        // Dropping root cannot be undone in the process, so a child does it and the tests that
        // follow keep their rights.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, since after setuid the process no longer has the right to
            // change it. Exit code 2 is kept for this step, apart from 0 for left alone and 1 for
            // a failed check.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            // _exit ends the child without running the exit handlers it inherited from the test
            // program. The exit code carries the result, as the child's memory is not shared with
            // the parent.
            _exit(unreadable_file_is_left_alone(EACCES) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop to the unprivileged user";
        left_alone = WEXITSTATUS(status) == 0;
    }
    EXPECT_TRUE(left_alone);
    // Read permission has to come back before the content can be compared.
    ASSERT_EQ(chmod(FLASH_HOST_FILE, 0600), 0);
    EXPECT_EQ(read_file(FLASH_HOST_FILE), content) << "the stored image was replaced";
}

TEST(FlashSave, FailureReportsOnceUntilASaveSucceeds) {
    chip_test::power_on();
    // Made after the power-on, so the load found no file and kept no error. The saves below are
    // therefore really attempted and fail on writing.
    fs::create_directory(FLASH_HOST_FILE);  // the image's name is taken by a directory

    testing::internal::CaptureStderr();
    EXPECT_FALSE(flash_save());
    EXPECT_FALSE(flash_save());
    flash_program_word(0x20000, 0);
    flash_save_if_changed();
    std::string errors = testing::internal::GetCapturedStderr();
    // A search limited to position 0 means the output must begin with this text. The single
    // newline then shows that three failed saves gave one message.
    EXPECT_EQ(errors.rfind("kestrel: cannot write FLASH_LM3SXXXX.ini: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(flash_changed()) << "the change still waits to be saved";
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename(), FLASH_HOST_FILE) << "left behind: " << entry.path();

    fs::remove(FLASH_HOST_FILE);
    // This success clears the change flag and also re-arms the message for the next failure.
    EXPECT_TRUE(flash_save());
    EXPECT_FALSE(flash_changed());

    // After a success, the next failure is reported again.
    fs::remove(FLASH_HOST_FILE);
    fs::create_directory(FLASH_HOST_FILE);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(flash_save());
    errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST(FlashSave, VanishedWorkingDirectoryFailsCleanly) {
    chip_test::power_on();
    // The absolute path is taken while the directory still exists, as it is needed at the end to
    // get back out.
    const fs::path gone = fs::current_path() / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    fs::remove(gone);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(flash_save());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("kestrel: cannot write FLASH_LM3SXXXX.ini: "), std::string::npos) << errors;
    // Returns to a directory that exists, so that later relative file names work again.
    ASSERT_EQ(chdir(gone.parent_path().c_str()), 0);
}

TEST(FlashErase, LastPageOnly) {
    chip_test::power_on();
    // Filling the array directly does not set the change flag, and the zeros make any erased byte
    // stand out as 0xFF.
    chip().flash.fill(0x00);
    flash_erase_page(flash_pointer(FLASH_SIZE - FLASH_PAGE_SIZE));
    EXPECT_EQ(flash_bytes(FLASH_SIZE - FLASH_PAGE_SIZE, FLASH_SIZE), erased(FLASH_PAGE_SIZE));
    EXPECT_EQ(flash_bytes(0, FLASH_SIZE - FLASH_PAGE_SIZE),
              std::vector<uint8_t>(FLASH_SIZE - FLASH_PAGE_SIZE, 0x00));
    EXPECT_TRUE(flash_changed());
}

TEST(FlashErase, LocationsOutsideTheArrayAreIgnored) {
    chip_test::power_on();
    chip().flash.fill(0x00);
    uint8_t elsewhere[FLASH_PAGE_SIZE] = {};
    // Three kinds of foreign location: the address one past the array, a buffer elsewhere and
    // null. None may alter the flash or set the change flag.
    flash_erase_page(flash_pointer(0) + FLASH_SIZE);  // just past the end
    flash_erase_page(elsewhere);
    flash_erase_page(nullptr);
    EXPECT_EQ(flash_bytes(0, FLASH_SIZE), std::vector<uint8_t>(FLASH_SIZE, 0x00));
    EXPECT_EQ(elsewhere[0], 0);
    EXPECT_FALSE(flash_changed());

    // A location inside a page erases that whole page, as the chip does.
    flash_erase_page(flash_pointer(0x20000 + 100));
    EXPECT_EQ(flash_bytes(0x20000, 0x20000 + FLASH_PAGE_SIZE), erased(FLASH_PAGE_SIZE));
    // The bytes on either side of the page stay zero, so the erase neither starts early nor runs
    // over.
    EXPECT_EQ(chip().flash[0x20000 - 1], 0x00);
    EXPECT_EQ(chip().flash[0x20000 + FLASH_PAGE_SIZE], 0x00);
}

TEST(FlashProgram, StoresTheAndOfOldAndNewLittleEndian) {
    chip_test::power_on();
    struct Step {
        uint32_t offset, data, expected_word;
    };
    // The steps build on each other: the second gives 0x12345678 & 0xFFFF00FF = 0x12340078, and
    // the third must leave that as it is.
    const Step steps[] = {
        {0x20000, 0x12345678, 0x12345678},
        {0x20000, 0xFFFF00FF, 0x12340078},  // only clears bits
        {0x20000, 0xFFFFFFFF, 0x12340078},  // a 1 over a 0 stays 0
        {0x20007, 0xA5A5A5A5, 0xA5A5A5A5},  // rounded down to the word at 0x20004
        {FLASH_SIZE - 1, 0x0000FFFF, 0x0000FFFF},  // the last word
    };
    for (const Step& s : steps) {
        flash_program_word(s.offset, s.data);
        // The mask rounds the offset down as the programming does, so 0x20007 is read back at
        // 0x20004.
        EXPECT_EQ(stored_word(s.offset & ~3u), s.expected_word) << std::hex << s.offset;
    }
    // Single bytes are checked as well, so the byte order does not rest on stored_word alone.
    EXPECT_EQ(chip().flash[0x20004], 0xA5);
    EXPECT_EQ(chip().flash[0x20000], 0x78);
    EXPECT_EQ(chip().flash[0x20003], 0x12);
}

TEST(FlashProgram, OffsetsOutsideTheArrayAreIgnored) {
    chip_test::power_on();
    // FLASH_SIZE + 3 rounds down to FLASH_SIZE, which is still outside. The two largest offsets
    // would show a bounds check that wraps or treats them as negative.
    for (uint32_t offset : {FLASH_SIZE, FLASH_SIZE + 3, 0x80000000u, 0xFFFFFFFFu}) flash_program_word(offset, 0);
    EXPECT_EQ(flash_bytes(0, FLASH_SIZE), erased(FLASH_SIZE));
    EXPECT_FALSE(flash_changed());
}

TEST(FlashController, PerformsKeyedCommandsAndClearsTheirBits) {
    chip_test::power_on();
    FlashController& fc = chip().flash_ctrl;

    // Address and data are set before the command, because flash_controller_execute acts on the
    // registers as they stand when it is called.
    fc.FMA = 0x30000;
    fc.FMD = 0x0BADF00D;
    fc.FMC = FMC_WRKEY | FMC_WRITE;
    flash_controller_execute();
    EXPECT_EQ(stored_word(0x30000), 0x0BADF00Du);
    EXPECT_EQ(fc.FMC & (FMC_WRITE | FMC_ERASE), 0u);

    // Without the key nothing happens, and the driver's wait still ends.
    fc.FMA = 0x30004;
    // The upper half holds a wrong key. The command bit must be cleared all the same, or a driver
    // polling it would never finish.
    fc.FMC = 0x12340000 | FMC_WRITE;
    flash_controller_execute();
    EXPECT_EQ(stored_word(0x30004), 0xFFFFFFFFu);
    EXPECT_EQ(fc.FMC & (FMC_WRITE | FMC_ERASE), 0u);

    // Erasing needs only an address within the page, and the word programmed at its start must go
    // back to 0xFF.
    fc.FMA = 0x30000 + 8;  // inside the page
    fc.FMC = FMC_WRKEY | FMC_ERASE;
    flash_controller_execute();
    EXPECT_EQ(stored_word(0x30000), 0xFFFFFFFFu);
    EXPECT_EQ(fc.FMC & (FMC_WRITE | FMC_ERASE), 0u);

    // An offset outside the array is ignored.
    chip().flash.fill(0);
    for (uint32_t command : {FMC_WRITE, FMC_ERASE}) {
        fc.FMA = FLASH_SIZE;
        fc.FMC = FMC_WRKEY | command;
        flash_controller_execute();
    }
    EXPECT_EQ(flash_bytes(0, FLASH_SIZE), std::vector<uint8_t>(FLASH_SIZE, 0));
}

TEST(FlashLocations, PointerAndOffsetAreInverse) {
    EXPECT_EQ(flash_pointer(0), chip().flash.data());
    EXPECT_EQ(flash_offset(flash_pointer(0x3FFFF)), 0x3FFFFu);
    EXPECT_TRUE(flash_contains(flash_pointer(0), FLASH_SIZE));
    // The last four bytes fit exactly, and one byte more runs past the end.
    EXPECT_TRUE(flash_contains(flash_pointer(FLASH_SIZE - 4), 4));
    EXPECT_FALSE(flash_contains(flash_pointer(FLASH_SIZE - 4), 5));
    // The address before the array is formed as an integer, because pointer arithmetic to before
    // an array's start is undefined in C++.
    EXPECT_FALSE(flash_contains(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(flash_pointer(0)) - 1), 1));
    // In 32 bits, 16 + 0xFFFFFFFF wraps to 15, so a check that simply added offset and size would
    // accept this range.
    EXPECT_FALSE(flash_contains(flash_pointer(16), 0xFFFFFFFFu));
}

}  // namespace
