// Flash file system against the chip model's flash: slots and names, the length word's
// meanings, listing walk and extents, the single write context, the erasing of old files
// under a new one, and the refusals that keep every access inside the file area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "chip/flash.h"
#include "drivers/flash_driver.h"
#include "filesystem/file_system.h"

namespace {

using Bytes = std::vector<uint8_t>;

// i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block of 256 by one, so data
// misplaced by a whole block is noticed as well.
Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// The helpers either go through the file system (store, read_all) or reach directly into the
// modelled flash (at, put_word, word, erased), so a test can prepare states, or check bytes,
// without relying on the functions it tests.
class FileSystem : public ::testing::Test {
  protected:
    // Tests that loop over a case table call this again themselves, so that one case's files do
    // not carry over into the next.
    void SetUp() override {
        const uint32_t inputs[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
        chip_power_on(inputs);  // fresh working directory: the flash is erased
    }
    // Not bounds-checked, and it bypasses the flash programming rules. FS_END is passed too, but
    // just as the end of a range.
    static uint8_t* at(uint32_t address) { return chip().flash.data() + address; }
    static bool erased(uint32_t address, uint32_t length) {
        return std::all_of(at(address), at(address) + length, [](uint8_t b) { return b == 0xFF; });
    }
    static void put_word(uint32_t address, uint32_t value) {
        // Low byte first, as the length word is stored: 1234 (0x04D2) becomes D2 04 00 00.
        for (int i = 0; i < 4; ++i) at(address)[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    static uint32_t word(uint32_t address) {
        // The top byte is cast before the shift because it would otherwise be promoted to a signed
        // int, and 0xFF << 24 does not fit in one.
        return at(address)[0] | (at(address)[1] << 8) | (at(address)[2] << 16) | (static_cast<uint32_t>(at(address)[3]) << 24);
    }
    // Writes a whole file in chunks of at most `chunk` bytes and closes it.
    static uint32_t store(char name, const Bytes& content, uint8_t type, uint16_t chunk = 1400) {
        // `name` is a single character without a terminator. That is enough because the slot
        // depends on the first character alone.
        const uint32_t file = fs_file_address(&name);
        for (std::size_t done = 0; done < content.size(); done += chunk) {
            const auto n = static_cast<uint16_t>(std::min<std::size_t>(chunk, content.size() - done));
            fs_write_chunk(file, content.data() + done, n);
        }
        return fs_close_file(file, &type);
    }
    // A missing host file gives an empty string instead of an error, so callers should check the
    // size before they compare.
    static std::string host_file() {
        std::ifstream in(FLASH_HOST_FILE, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reads 1000 bytes at a time to exercise offsets inside the file. A read that returns 0 ends
    // the loop instead of repeating forever, and the final resize makes the shortfall visible as a
    // mismatch.
    static Bytes read_all(uint32_t file) {
        Bytes out(fs_file_length(file));
        uint32_t done = 0;
        while (done < out.size()) {
            const uint16_t n = fs_read(file, done, out.data() + done, 1000);
            if (n == 0) break;
            done += n;
        }
        out.resize(done);
        return out;
    }
};

TEST_F(FileSystem, NamesSelectSlotsByTheirFirstCharacter) {
    struct Case {
        const char* name;
        uint32_t address;
    };
    // Digits map to slots 0 to 9, capitals to 10 to 35 and small letters from 36 on. Slot 38 ('c')
    // is the last inside the area, so 'd' lands exactly on FS_END. A space lies 16 below '0', and
    // -16 wraps in a byte to 240. Such addresses are returned as they are; the refusal comes
    // later, in the functions that use them.
    const Case cases[] = {
        {"0index.htm", FS_START},         {"9", FS_START + 9 * FS_SLOT},   {"A", FS_START + 10 * FS_SLOT},
        {"Z", FS_START + 35 * FS_SLOT},   {"a", FS_START + 36 * FS_SLOT},  {"c", FS_START + 38 * FS_SLOT},
        {"d", FS_END},                    {"z", FS_START + 61 * FS_SLOT},  {" ", FS_START + 240 * FS_SLOT},
    };
    for (const Case& k : cases) EXPECT_EQ(fs_file_address(k.name), k.address) << k.name;

    struct SlotCase {
        uint32_t address;
        char name;
    };
    // The way back works for addresses anywhere in a slot: 9 * 1024 divided by the 4096-byte slot
    // gives 2. Outside the area the answer is the null character.
    const SlotCase slots[] = {
        {FS_START, '0'},  {FS_START + 9 * 1024, '2'},  {FS_START + 10 * FS_SLOT, 'A'},  {FS_START + 36 * FS_SLOT, 'a'},
        {FS_END - 1, 'c'}, {FS_START - 1, '\0'},        {FS_END, '\0'},
    };
    for (const SlotCase& k : slots) EXPECT_EQ(fs_slot_char(k.address), k.name) << std::hex << k.address;
}

TEST_F(FileSystem, AnErasedAreaHasNoFiles) {
    // Preset to a value that cannot be mistaken for a result, to show that the length is set to 0
    // when nothing is found.
    uint32_t length = 99;
    uint8_t type = 99;
    EXPECT_EQ(fs_find_next_file(0, &length, &type), 0u);
    EXPECT_EQ(length, 0u);
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabc")) EXPECT_EQ(fs_file_length(fs_file_address(&c)), 0u) << c;
}

TEST_F(FileSystem, TheLengthWordIsReadAsStated) {
    put_word(FS_START + 3 * FS_PAGE, 0);  // occupied, no valid header
    EXPECT_EQ(fs_file_length(FS_START + 3 * FS_PAGE), 1024u);
    put_word(FS_START + 5 * FS_PAGE, 1234);
    EXPECT_EQ(fs_file_length(FS_START + 5 * FS_PAGE), 1234u);
    // The header takes 5 bytes, so content starting at 0x3FC05 can have at most 0x3FB = 1019 bytes
    // before the flash ends at 0x40000.
    put_word(0x3FC00, 0x00100000);  // limited so that the content ends at the last flash byte
    EXPECT_EQ(fs_file_length(0x3FC00), 0x3FFFBu - 0x3FC00u);

    uint32_t length = 0;
    uint8_t type = 0;
    // Address 0 means a search from the start of the area; passing a found file's address
    // continues behind that file.
    EXPECT_EQ(fs_find_next_file(0, &length, &type), FS_START + 3 * FS_PAGE);
    EXPECT_EQ(length, 1024u);
    // Its extent is two pages: the scan resumes at page 5.
    EXPECT_EQ(fs_find_next_file(FS_START + 3 * FS_PAGE, &length, &type), FS_START + 5 * FS_PAGE);
    // The extent is the content plus the 5 header bytes, rounded up to whole 1024-byte pages: 1019
    // + 5 = 1024 still fits one page, 1020 + 5 = 1025 needs two, and 3000 + 5 = 3005 needs three.
    EXPECT_EQ(fs_extent(0), 1024u);
    EXPECT_EQ(fs_extent(1019), 1024u);
    EXPECT_EQ(fs_extent(1020), 2048u);
    EXPECT_EQ(fs_extent(3000), 3072u);
}

// A slot whose address lies inside a longer file holds no file: file A of 61,440 bytes covers
// slots A to P, and slot E (the not-found page's) once read A's content as a length word of
// 102,395, so every missing name was answered with raw bytes of A. Lengths, reads and deletes
// see only the files of the walk from the start of the area.
TEST_F(FileSystem, SlotInsideALongerFileHoldsNoFile) {
    Bytes big(61440);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(0x11 + (i % 7));  // never 0xFF
    ASSERT_EQ(store('A', big, FILE_BIN), big.size());
    const Bytes after = pattern(300, 4);
    ASSERT_EQ(store('Q', after, FILE_TXT), after.size());
    struct Case {
        char name;
        uint32_t length;  // what fs_file_length says
    };
    const Case cases[] = {
        {'A', 61440},  // the long file itself
        {'B', 0},      // the first slot it covers
        {'E', 0},      // the not-found page's slot
        {'P', 0},      // the last slot it covers: its extent (61 pages) ends 1 KiB into P
        {'Q', 300},    // the first slot after it, with a file of its own
        {'R', 0},      // erased
        {'9', 0},      // before it, erased
    };
    for (const Case& k : cases) {
        const uint32_t file = fs_file_address(&k.name);
        EXPECT_EQ(fs_file_length(file), k.length) << k.name;
        uint8_t byte = 0;
        EXPECT_EQ(fs_read(file, 0, &byte, 1), k.length != 0 ? 1 : 0) << k.name;
        if (k.length == 0) {
            EXPECT_EQ(fs_delete_file(file), -1) << k.name << ": deleted a file that is not there";
        }
    }
    EXPECT_EQ(read_all(fs_file_address("A")), big) << "a refused delete changed file A";
    EXPECT_EQ(read_all(fs_file_address("Q")), after);
    // An address inside the file that is no slot start, and the same with A gone.
    EXPECT_EQ(fs_file_length(fs_file_address("A") + 7 * FS_PAGE), 0u);
    ASSERT_EQ(fs_delete_file(fs_file_address("A")), 0);
    EXPECT_EQ(fs_file_length(fs_file_address("E")), 0u) << "erased with A";
}

TEST_F(FileSystem, FileWrittenInChunksIsListedAndReadBack) {
    const Bytes content = pattern(3000, 1);
    const uint32_t file = fs_file_address("0");
    // The return value is the total written to the open file so far, not the size of this chunk. A
    // refused chunk is therefore recognised by an unchanged total.
    EXPECT_EQ(fs_write_chunk(file, content.data(), 1000), 1000u);
    EXPECT_EQ(fs_write_chunk(file, content.data() + 1000, 0), 1000u) << "an empty chunk writes nothing";
    // The length word is written at closing time. Until then it reads as erased, which means no
    // file.
    EXPECT_EQ(fs_file_length(file), 0u) << "not visible before it is closed";
    EXPECT_EQ(fs_write_chunk(file, content.data() + 1000, 1000), 2000u);
    EXPECT_EQ(fs_write_chunk(file, content.data() + 2000, 1000), 3000u);
    const uint8_t type = FILE_GIF;
    EXPECT_EQ(fs_close_file(file, &type), 3000u);
    EXPECT_FALSE(fs_write_in_progress());

    EXPECT_EQ(word(FS_START), 3000u);
    EXPECT_EQ(at(FS_START)[4], FILE_GIF);
    EXPECT_EQ(read_all(file), content);

    // 3000 + 5 bytes occupy pages 0 to 2, so the search must resume at page 3. If it resumed
    // earlier, it would take content bytes on page 1 or 2 for a length word and report a file that
    // does not exist.
    put_word(FS_START + 3 * FS_PAGE, 0);  // shows where the next scan starts
    uint32_t length = 0;
    uint8_t found_type = 0;
    EXPECT_EQ(fs_find_next_file(0, &length, &found_type), FS_START);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(found_type, FILE_GIF);
    EXPECT_EQ(fs_find_next_file(FS_START, &length, &found_type), FS_START + 3 * FS_PAGE);
    EXPECT_EQ(fs_find_next_file(FS_START + 3 * FS_PAGE, &length, &found_type), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(FileSystem, ReadCopiesWithinTheContentOnly) {
    const Bytes content = pattern(100, 9);
    store('5', content, FILE_TXT);
    const uint32_t file = fs_file_address("5");
    uint8_t out[200];
    // The filler shows whether the read writes behind the 10 bytes it reports; 50 are asked for at
    // offset 90 of a 100-byte file.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(fs_read(file, 90, out, 50), 10u);
    EXPECT_TRUE(std::equal(out, out + 10, content.begin() + 90));
    EXPECT_EQ(out[10], 0xEE);
    EXPECT_EQ(fs_read(file, 100, out, 50), 0u) << "offset at the end";
    EXPECT_EQ(fs_read(file, 5000, out, 50), 0u) << "offset beyond the end";
    EXPECT_EQ(fs_read(fs_file_address("6"), 0, out, 50), 0u) << "no file";
}

TEST_F(FileSystem, NewFileErasesTheWholeOldFileOfItsSlot) {
    store('0', pattern(6000, 3), FILE_BIN);  // runs six pages, into slot 1
    const Bytes fresh = pattern(100, 50);
    EXPECT_EQ(store('0', fresh, FILE_HTM), 100u);
    EXPECT_EQ(read_all(FS_START), fresh);
    // The new file needs one page, but the old one had six, two of them in slot 1. Any page left
    // over would be read as a file of its own, because a file may begin at any page.
    EXPECT_TRUE(erased(FS_START + FS_PAGE, 5 * FS_PAGE)) << "no stale bytes or header behind the new file";
    uint32_t length = 0;
    uint8_t type = 0;
    EXPECT_EQ(fs_find_next_file(FS_START, &length, &type), 0u);
}

// A write never runs over another stored file: it may fill its room up to the next file to the
// byte, a chunk beyond that is refused, and a slot under the tail of an earlier file takes no
// new file. Every other file stays as it was.
TEST_F(FileSystem, WriteNeverRunsOverAnotherFile) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, uint32_t>> stored;  // slot, length
        char name;
        std::vector<uint16_t> chunks;
        uint32_t written;  // what the write context holds after the chunks
    };
    // A slot has 4096 bytes, 5 of them header, so the room up to slot 1 is 4091 = 1400 + 1400 +
    // 1291. With a file on slot 1's second page it is 4096 + 1024 - 5 = 5115 = 3 * 1400 + 915. The
    // 5000-byte file in slot 0 takes five pages and so covers slot 1's first page, which leaves
    // nothing to write there. A refused chunk is refused whole, hence 2800 and not 4091 in the
    // second case.
    const Case cases[] = {
        {"the room to the next file, to the byte", {{'1', 3000}}, '0', {1400, 1400, 1291}, 4091},
        {"one byte more is refused", {{'1', 3000}}, '0', {1400, 1400, 1292}, 2800},
        {"a file on the second page of the next slot", {{'1', 0}, {'2', 10}}, '0', {1400, 1400, 1400, 915, 1}, 5115},
        {"what its own slot holds is replaced", {{'0', 0}, {'2', 10}}, '0', {1400, 1400, 1400}, 4200},
        {"a slot under the tail of an earlier file", {{'0', 5000}, {'2', 10}}, '1', {500}, 0},
        {"the old file of its own slot is replaced", {{'0', 6000}, {'2', 10}}, '0', {1400, 1400, 1400, 1400, 1400}, 7000},
        {"up to the end of the area", {}, 'c', {1400, 1400, 1291, 1}, 4091},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::pair<uint32_t, Bytes>> kept;
        uint8_t seed = 20;
        for (const auto& [slot, length] : c.stored) {
            // Length 0 in the table is a marker for a file planted by hand, not an empty file.
            if (length == 0) {
                // A file written by another tool that begins at the second page of the slot.
                const uint32_t page = fs_file_address(&slot) + FS_PAGE;
                put_word(page, 40);
                at(page)[4] = FILE_TXT;
                std::memset(at(page + 5), 0x00, 40);
                // Files in the slot being written are meant to be replaced, so they are not among
                // those that must survive.
                if (slot != c.name) kept.emplace_back(page, Bytes(40, 0x00));
                continue;
            }
            ASSERT_EQ(store(slot, pattern(length, seed), FILE_TXT), length) << c.what;
            if (slot != c.name) kept.emplace_back(fs_file_address(&slot), pattern(length, seed));
            ++seed;
        }
        const uint32_t file = fs_file_address(&c.name);
        const Bytes content = pattern(8000, 99);
        uint32_t offset = 0;
        for (uint16_t n : c.chunks)
            if (fs_write_chunk(file, content.data() + offset, n) == offset + n) offset += n;
        // An open file address of 0 means that no write context exists, as when the very first
        // chunk was refused.
        EXPECT_EQ(fs_open_file() != 0 ? offset : 0u, c.written) << c.what;
        if (c.written != 0) {
            const uint8_t type = FILE_BIN;
            EXPECT_EQ(fs_close_file(file, &type), c.written) << c.what;
            EXPECT_EQ(read_all(file), Bytes(content.begin(), content.begin() + c.written)) << c.what;
        } else {
            EXPECT_FALSE(fs_write_in_progress()) << c.what;
        }
        for (const auto& [address, bytes] : kept) EXPECT_EQ(read_all(address), bytes) << c.what << ": another file changed";
    }
}

// A kill between two chunks must not leave half a file in the host file: its pages after the
// first would read as files of their own. The host file keeps the room of the file being
// written as it was before the write until the file is closed or abandoned, and everything
// else is saved as usual meanwhile: a change outside the room (a settings save) once waited
// for the close and was lost with a kill, or with a stop that refused to save at all.
TEST_F(FileSystem, HalfWrittenFileNeverReachesTheHostFileButOtherChangesDo) {
    const Bytes old = pattern(2000, 1);
    ASSERT_EQ(store('5', old, FILE_TXT), 2000u);
    flash_save_if_changed();
    const uint32_t file = fs_file_address("5");
    const uint32_t room_end = file + FS_HEADER_SIZE + fs_room(file);
    const uint32_t outside = FLASH_WINDOW_START + 0x40;  // below the file area
    uint8_t mark = 0xF0;
    for (bool finish : {true, false}) {
        const std::string saved = host_file();
        ASSERT_EQ(saved.size(), FLASH_WINDOW_SIZE);
        const Bytes content = pattern(3000, 2);
        fs_write_chunk(file, content.data(), 1400);
        fs_write_chunk(file, content.data() + 1400, 1400);
        flash_save_if_changed();
        EXPECT_TRUE(host_file() == saved) << "saved in the middle of a write";
        --mark;
        ASSERT_EQ(flash_write(outside, &mark, 1), 0);
        flash_save_if_changed();
        std::string expected = saved;
        expected[outside - FLASH_WINDOW_START] = static_cast<char>(*at(outside));
        EXPECT_TRUE(host_file() == expected) << "the change outside the room waits for the close";
        EXPECT_TRUE(flash_save()) << "the end of a run in the middle of a write saves";
        EXPECT_TRUE(host_file() == expected);
        EXPECT_TRUE(host_file().substr(file - FLASH_WINDOW_START, room_end - file) ==
                    saved.substr(file - FLASH_WINDOW_START, room_end - file))
            << "the room holds its bytes from before the write";
        const uint8_t type = FILE_BIN;
        if (finish) {
            fs_write_chunk(file, content.data() + 2800, 200);
            ASSERT_EQ(fs_close_file(file, &type), 3000u);
        } else {
            fs_abandon_file();
        }
        flash_save_if_changed();
        EXPECT_TRUE(host_file() == std::string(reinterpret_cast<const char*>(at(FLASH_WINDOW_START)), FLASH_WINDOW_SIZE))
            << (finish ? "the closed file" : "the abandoned file") << " is saved";
    }
}

TEST_F(FileSystem, RoomEndsAtTheNextFile) {
    store('1', pattern(3000, 7), FILE_TXT);
    store('4', pattern(10, 7), FILE_TXT);
    EXPECT_EQ(fs_room(fs_file_address("0")), FS_SLOT - FS_HEADER_SIZE);
    // From slot 1 to the file in slot 4 there are three slots, so the room is 3 * 4096 - 5 = 12283
    // bytes.
    EXPECT_EQ(fs_room(fs_file_address("1")), 3 * FS_SLOT - FS_HEADER_SIZE) << "its own old file does not count";
    put_word(fs_file_address("4") + 2 * FS_PAGE, 0);  // a page of slot 4 that counts as a file
    EXPECT_EQ(fs_room(fs_file_address("4")), FS_END - fs_file_address("4") - FS_HEADER_SIZE) << "its slot's pages do not count";
    EXPECT_EQ(fs_room(fs_file_address("c")), FS_SLOT - FS_HEADER_SIZE) << "the end of the area";
    // The 3000-byte file covers slot 1's first three pages, so its second page cannot start a new
    // file.
    EXPECT_EQ(fs_room(fs_file_address("1") + FS_PAGE), 0u) << "inside a file";
    EXPECT_EQ(fs_room(FS_START + 10), 0u) << "not a page start";
    EXPECT_EQ(fs_room(fs_file_address("d")), 0u) << "outside the area";
}

TEST_F(FileSystem, StaleBytesOfAnUnfinishedWriteAreErasedFirst) {
    // Content of a write that never completed: no length word, but programmed bytes.
    std::memset(at(FS_START + 5), 0x00, 2000);
    const Bytes content = pattern(1500, 13);
    // Programming flash can only clear bits, so content written over these zeros would stay zero.
    // The write has to erase the pages first although no length word marks them as used.
    EXPECT_EQ(store('0', content, FILE_BIN), 1500u);
    EXPECT_EQ(read_all(FS_START), content);
    // The new file ends at 5 + 1500 = 1505, while the stale bytes ran to 2005, inside the same two
    // pages.
    EXPECT_TRUE(erased(FS_START + 1505, 2048 - 1505));
}

TEST_F(FileSystem, ChunkPastTheEndOfTheAreaIsRefused) {
    const uint32_t file = fs_file_address("c");  // the last slot
    ASSERT_EQ(file, 0x3F000u);
    const Bytes content = pattern(4000, 5);
    EXPECT_EQ(fs_write_chunk(file, content.data(), 4000), 4000u);
    const Bytes before(at(0x3F000), at(0x3F000) + FS_SLOT);
    const Bytes more = pattern(200, 6);
    // 4000 + 200 exceeds the 4091 bytes of the last slot. The chunk is not cut down to the 91
    // bytes that would fit, and the open file can still be closed with its 4000 bytes.
    EXPECT_EQ(fs_write_chunk(file, more.data(), 200), 4000u) << "written unchanged";
    EXPECT_EQ(Bytes(at(0x3F000), at(0x3F000) + FS_SLOT), before) << "nothing written";
    const uint8_t type = FILE_BIN;
    EXPECT_EQ(fs_close_file(file, &type), 4000u);
    EXPECT_EQ(read_all(file), content);
}

TEST_F(FileSystem, NothingOutsideTheFileAreaIsTouched) {
    // A value other than 0xFF makes a stray erase of this region visible in the comparison below;
    // on erased flash it would go unnoticed.
    std::memset(at(0x18000), 0x5A, FS_START - 0x18000);  // the parameter blocks below
    const Bytes flash_before(chip().flash.begin(), chip().flash.end());
    const Bytes content = pattern(300, 1);
    const uint8_t type = FILE_TXT;

    // These characters map to slots at or beyond FS_END. The address itself is computed without
    // complaint, so each function has to refuse it on its own.
    for (const char* name : {"d", "z", " ", "~"}) {
        const uint32_t file = fs_file_address(name);
        EXPECT_EQ(fs_write_chunk(file, content.data(), 300), 0u) << name;
        EXPECT_FALSE(fs_write_in_progress()) << name;
        EXPECT_EQ(fs_close_file(file, &type), 0u) << name;
        EXPECT_EQ(fs_file_length(file), 0u) << name;
        uint8_t out[8];
        EXPECT_EQ(fs_read(file, 0, out, 8), 0u) << name;
    }
    EXPECT_EQ(fs_write_chunk(0x18800, content.data(), 300), 0u) << "the parameter area";
    EXPECT_EQ(fs_write_chunk(FS_START + 10, content.data(), 300), 0u) << "not on a page boundary";
    // 1020 + 5 header bytes is one more than the last page holds.
    EXPECT_EQ(fs_write_chunk(0x3FC00, pattern(1020, 1).data(), 1020), 0u) << "the chunk does not fit";
    EXPECT_EQ(fs_erase(0x18000, 4096), -1);
    EXPECT_EQ(fs_erase(FS_END, 1), -1);
    EXPECT_EQ(fs_file_length(FS_START - 4), 0u);
    EXPECT_EQ(fs_file_length(FS_END - 4), 0u);
    uint32_t length = 1;
    // The type pointer may be null when the caller does not need the type. A start address outside
    // the area finds nothing and still sets the length to 0.
    EXPECT_EQ(fs_find_next_file(0x18000, &length, nullptr), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(fs_delete_file(0x18800), -1);
    // Compares the whole flash, so it covers all the refused calls above at once and has to come
    // before the erase that is meant to succeed.
    EXPECT_EQ(Bytes(chip().flash.begin(), chip().flash.end()), flash_before);

    // An erase near the end stops at the end of the flash.
    EXPECT_EQ(fs_erase(0x3FC00, 8192), 0);
    EXPECT_TRUE(erased(0x3FC00, 1024));
}

TEST_F(FileSystem, OneWriteContextContinuesTheOpenFile) {
    const Bytes first = pattern(100, 1);
    const Bytes second = pattern(50, 2);
    fs_write_chunk(fs_file_address("A"), first.data(), 100);
    EXPECT_EQ(fs_open_file(), fs_file_address("A"));
    // A chunk naming another file continues the open one.
    EXPECT_EQ(fs_write_chunk(fs_file_address("B"), second.data(), 50), 150u);
    const uint8_t type = FILE_TXT;
    // Closing under the wrong address returns 0 and leaves the context open, so the bytes are not
    // lost and the right close still works.
    EXPECT_EQ(fs_close_file(fs_file_address("B"), &type), 0u) << "not the open file";
    EXPECT_TRUE(fs_write_in_progress());
    EXPECT_EQ(fs_close_file(fs_file_address("A"), &type), 150u);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_all(fs_file_address("A")), both);
    EXPECT_EQ(fs_file_length(fs_file_address("B")), 0u);
    EXPECT_EQ(fs_close_file(fs_file_address("A"), &type), 0u) << "nothing written since";
}

// A replacement that does not complete (a chunk refused for want of room, a connection cut and
// the write abandoned) leaves the file area as it was byte for byte: the old file of the slot
// is back, whatever the first chunks erased (an FTP STOR refused with 550 once erased it).
TEST_F(FileSystem, AbandonedWriteLeavesTheAreaAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, uint32_t>> stored;  // slot, length
        std::vector<uint16_t> chunks;                   // written to slot 3, then abandoned
    };
    // In the third case the old file needs 9 pages and the seven chunks (9800 + 5 bytes) need 10,
    // so the restore must cover both the old pages and one that was empty. In the fourth, 4200
    // bytes exceed the 4091 up to slot 4, so the last chunk is refused.
    const Case cases[] = {
        {"no old file", {{'4', 100}}, {1400, 1400}},
        {"an old file in the slot", {{'3', 2000}, {'4', 100}}, {1400, 1400}},
        {"an old file over several slots", {{'3', 9000}, {'7', 100}}, {1400, 1400, 1400, 1400, 1400, 1400, 1400}},
        {"a chunk refused at the next file", {{'3', 2000}, {'4', 100}}, {1400, 1400, 1400}},
        {"a first chunk only", {{'3', 50}, {'4', 100}}, {10}},
    };
    for (const Case& c : cases) {
        SetUp();
        uint8_t seed = 1;
        for (const auto& [slot, length] : c.stored) ASSERT_EQ(store(slot, pattern(length, seed++), FILE_TXT), length) << c.what;
        const Bytes area_before(at(FS_START), at(FS_END));
        const uint32_t file = fs_file_address("3");
        const Bytes content = pattern(10000, 77);
        uint32_t offset = 0;
        for (uint16_t n : c.chunks) {
            const uint32_t written = fs_write_chunk(file, content.data() + offset, n);
            // After a refusal the returned total stays at the old value, so the offset does not
            // move.
            if (written == offset + n) offset = written;
        }
        // A refused later chunk does not end the write by itself. The context stays open, and the
        // old file comes back only when the caller abandons it.
        ASSERT_TRUE(fs_write_in_progress()) << c.what;
        fs_abandon_file();
        EXPECT_FALSE(fs_write_in_progress()) << c.what;
        EXPECT_TRUE(Bytes(at(FS_START), at(FS_END)) == area_before) << c.what << ": the area changed";
        fs_abandon_file();  // nothing open: nothing happens
        // Shows that abandoning left no state behind that would block or extend the next write to
        // the same slot.
        EXPECT_EQ(store('3', pattern(1400, 9), FILE_BIN), 1400u) << c.what << ": the next write works";
        EXPECT_EQ(read_all(file), pattern(1400, 9)) << c.what;
    }
}

TEST_F(FileSystem, DeleteRemovesAFileAndNothingElse) {
    store('0', pattern(3000, 3), FILE_BIN);
    store('1', pattern(100, 4), FILE_TXT);
    EXPECT_EQ(fs_delete_file(fs_file_address("2")), -1) << "no file there: nothing is erased";
    EXPECT_EQ(fs_delete_file(FS_START), 0);
    // 3000 + 5 bytes are three pages; the erase goes by the file's extent and must stop before
    // slot 1.
    EXPECT_TRUE(erased(FS_START, 3 * FS_PAGE));
    EXPECT_EQ(read_all(FS_START + FS_SLOT), pattern(100, 4));
}

TEST_F(FileSystem, TypeComesFromTheLastExtensionOfTheName) {
    struct Case {
        const char* name;
        uint8_t type;
    };
    // The name ends at '?', a space or a line end, and what follows the last dot before that
    // decides, regardless of case. So "index.HTML?x=1" is HTML, while "h?.gif" has no extension
    // left. Longer forms such as html and json count, but a lone "h" does not.
    const Case cases[] = {
        {"index.HTML?x=1", FILE_HTM}, {"data", FILE_OTHER},        {"a.b.gif", FILE_GIF},
        {"0index.htm", FILE_HTM},     {"1logo.Jpg", FILE_JPG},     {"s.css", FILE_CSS},
        {"x.json", FILE_JS},          {"fw.bin", FILE_BIN},        {"r.txt", FILE_TXT},
        {"d.doc", FILE_OTHER},        {"e.h", FILE_OTHER},         {"f.js HTTP/1.1", FILE_JS},
        {"g.x.htm\r\n", FILE_HTM},    {"h?.gif", FILE_OTHER},      {"", FILE_OTHER},
    };
    for (const Case& k : cases) EXPECT_EQ(fs_file_type(k.name), k.type) << k.name;
}

}  // namespace
