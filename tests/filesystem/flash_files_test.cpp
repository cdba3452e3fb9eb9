// The host tool's file and application commands on flash images: files stored as the device
// stores them (slots, types, old files erased), refusals that leave the image as it was, the
// image file itself, and the application record written as the one valid parameter block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "tcpip/network_parameters.h"
#include "tools/flash_files.h"

namespace {

using flash_files::Bytes;
using flash_files::Image;

// Exercises flash_files on images held in memory, building each one from erased_image() and
// checking it both through the listing and extracting calls and by reading raw bytes at computed
// offsets. Device addresses become image offsets by subtracting kWindow, so the checks follow the
// flash layout instead of trusting the code under test to read back its own writing. The file
// tests go from storing and replacing to erased neighbours, refusals and the image on disk. The
// settings tests then look at the two parameter blocks, of which one may be valid at a time. No
// image is shared between tests.
constexpr uint32_t kWindow = FLASH_WINDOW_START;
constexpr uint32_t kBlock[2] = {PARAM_BLOCK_1 - kWindow, PARAM_BLOCK_2 - kWindow};
// A block opens with two mark bytes, so both records start 2 bytes later than their own offsets
// say. Dropping the 2 would compare marks with record data.
constexpr uint32_t kApp = 2 + APP_PARAMETERS_OFFSET;
constexpr uint32_t kNetwork = 2 + NETWORK_PARAMETERS_OFFSET;

// 0xFF is what erased flash reads as, so a slot or block nobody wrote must still hold it.
Image erased_image() { return Image(FLASH_WINDOW_SIZE, 0xFF); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The step of 3 runs through all 256 byte values before repeating, and the cast wraps: with seed
// 1, byte 85 is 1 + 255 = 256, stored as 0. Content that is shifted or cut therefore does not
// compare equal.
Bytes sized(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 3);
    return out;
}

// The first character of the name picks the slot and the extension picks the type. Digits come
// first, so '0' is slot 0 at FS_START and 'B' is slot 11. The listing comes back in slot order,
// which the indexes below rely on.
TEST(FlashFiles, FilesAreStoredListedAndExtractedAsTheDeviceKeepsThem) {
    Image image = erased_image();
    std::string error;
    ASSERT_TRUE(flash_files::add_file(image, "0index.htm", text("<html>root</html>"), error)) << error;
    ASSERT_TRUE(flash_files::add_file(image, "Blogo.gif", sized(5000, 1), error)) << error;
    ASSERT_TRUE(flash_files::add_file(image, "cstyle.css", text("p{}"), error)) << error;

    const auto files = flash_files::list_files(image);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, '0');
    EXPECT_EQ(files[0].address, FS_START);
    EXPECT_EQ(files[0].type, FILE_HTM);
    EXPECT_EQ(files[1].name, 'B');
    EXPECT_EQ(files[1].length, 5000u);
    EXPECT_EQ(files[1].type, FILE_GIF);
    EXPECT_EQ(files[2].name, 'c');
    EXPECT_EQ(files[2].address, 0x3F000u);
    EXPECT_EQ(files[2].type, FILE_CSS);

    // The stored header, byte by byte in the image: length little-endian, then the type.
    const uint8_t* header = image.data() + (FS_START + 11 * FS_SLOT - kWindow);
    // The length counts the content only, not the header: 5000 is 0x1388, so the bytes are 88 13
    // 00 00.
    EXPECT_EQ(header[0] | (header[1] << 8) | (header[2] << 16) | (header[3] << 24), 5000);
    EXPECT_EQ(header[4], FILE_GIF);

    EXPECT_EQ(flash_files::extract_file(image, "Bother-name"), sized(5000, 1)) << "only the first character counts";
    EXPECT_EQ(flash_files::extract_file(image, "0"), text("<html>root</html>"));
    // Slot 1 was never written. An erased slot must give no value at all, not an empty or huge
    // file.
    EXPECT_FALSE(flash_files::extract_file(image, "1").has_value());

    // Replacing the slot's file.
    ASSERT_TRUE(flash_files::add_file(image, "0new.txt", text("new"), error)) << error;
    // The old content of slot 0 was longer, so this also shows that none of it survives behind the
    // new three bytes.
    EXPECT_EQ(flash_files::extract_file(image, "0"), text("new"));
    EXPECT_EQ(flash_files::list_files(image)[0].type, FILE_TXT);
}

// With its 5-byte header the big file takes 6005 bytes, which runs out of slot 0 into slot 1 but
// stops short of slot 3. Only files that really existed are reported, through the optional last
// argument.
TEST(FlashFiles, LongFileReportsTheFilesItErased) {
    Image image = erased_image();
    std::string error;
    ASSERT_TRUE(flash_files::add_file(image, "1", text("one"), error));
    ASSERT_TRUE(flash_files::add_file(image, "3", text("three"), error));
    std::vector<flash_files::FileEntry> removed;
    ASSERT_TRUE(flash_files::add_file(image, "0big.bin", sized(6000, 2), error, &removed)) << error;
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].name, '1');
    // Slot 1 now lies inside file 0 (the device reads whatever bytes stand there as a header,
    // so the name 1 no longer gives the old file); listings show file 0 and file 3 only.
    EXPECT_NE(flash_files::extract_file(image, "1"), text("one"));
    const auto files = flash_files::list_files(image);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, '0');
    EXPECT_EQ(files[1].name, '3');
    EXPECT_EQ(flash_files::extract_file(image, "3"), text("three"));
    EXPECT_EQ(flash_files::extract_file(image, "0"), sized(6000, 2));
}

TEST(FlashFiles, RefusedFilesLeaveTheImageAsItWas) {
    Image image = erased_image();
    std::string error;
    ASSERT_TRUE(flash_files::add_file(image, "5", text("five"), error));
    // The copy is taken after file 5 is stored, so the empty replacement for "5" must be turned
    // down before the old file is erased.
    const Image before = image;
    struct Case {
        std::string name;
        Bytes content;
    };
    const Case cases[] = {
        {"", text("x")},                // no name
        {"d.htm", text("x")},           // slot beyond the flash
        {" x", text("x")},
        {"5", Bytes{}},                 // empty: a length word of 0 means something else
        {"c", sized(4092, 0)},          // 4091 bytes fit behind the last slot's header
    };
    for (const Case& k : cases) {
        // Clearing first makes each refusal supply its own message; text left from the case before
        // would satisfy the check below.
        error.clear();
        EXPECT_FALSE(flash_files::add_file(image, k.name, k.content, error)) << "'" << k.name << "'";
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(image == before) << "'" << k.name << "'";
    }
    // The largest file for the last slot: 5 header bytes and 4091 of content make 4096, which from
    // 0x3F000 ends exactly at 0x40000. One byte more was refused above.
    EXPECT_TRUE(flash_files::add_file(image, "c", sized(4091, 0), error)) << error;
}

TEST(FlashFiles, ImageFileIsReadAndReplacedWhole) {
    Image image;
    std::string error;
    // Starts as true so that the false expected below can only come from load_image. A missing
    // file is no error: the call succeeds and hands back an erased image. The test needs a working
    // directory without missing.ini.
    bool existed = true;
    ASSERT_TRUE(flash_files::load_image("missing.ini", image, error, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(image, erased_image());

    ASSERT_TRUE(flash_files::add_file(image, "7", text("seven"), error));
    ASSERT_TRUE(flash_files::save_image(FLASH_HOST_FILE, image, error)) << error;
    Image again;
    ASSERT_TRUE(flash_files::load_image(FLASH_HOST_FILE, again, error, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(again, image);

    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before load_image opens it.
    std::ofstream("short.ini", std::ios::binary) << "not an image";
    EXPECT_FALSE(flash_files::load_image("short.ini", again, error));
    EXPECT_NE(error.find("not a flash image"), std::string::npos);
}

// Neither block carries a mark at the start, so set_app has to create a whole block: marks, a
// default network record and the application record with the changes laid over its defaults.
TEST(FlashFiles, ApplicationSettingsGoIntoTheOneValidBlock) {
    Image image = erased_image();
    std::string error;
    flash_files::AppChanges changes;
    changes.flags = 0x28;
    changes.user = "root";
    changes.password = "abcdefgh";
    ASSERT_TRUE(flash_files::set_app(image, changes, error)) << error;

    const uint8_t* block = image.data() + kBlock[0];
    EXPECT_EQ(block[0], PAR_MARK);
    EXPECT_EQ(block[1], PAR_MARK) << "valid, not on trial";
    const uint8_t* app = block + kApp;
    Bytes defaults(app_parameters_size());
    app_parameters_defaults(defaults.data());
    EXPECT_EQ(app[app_field::version], app_parameters_version());
    EXPECT_EQ(app[app_field::app_flags], 0x28);
    // A text shorter than its 8-byte field is closed with '&' and filled up with zeros; a text of
    // exactly 8 has no room for the '&', as the password shows.
    EXPECT_EQ(Bytes(app + app_field::user_name, app + app_field::user_name + 8), (Bytes{'r', 'o', 'o', 't', '&', 0, 0, 0}));
    EXPECT_EQ(Bytes(app + app_field::password, app + app_field::password + 8), text("abcdefgh")) << "8 long: no '&'";
    // The range from device_name to the end of the record was not named in the changes, so it must
    // equal the defaults byte for byte.
    EXPECT_EQ(Bytes(app + app_field::device_name, app + app_parameters_size()),
              Bytes(defaults.begin() + app_field::device_name, defaults.end()));
    Bytes network(NETWORK_PARAMETERS_SIZE);
    network_parameters_to_bytes(network_parameters_defaults(), network.data());
    EXPECT_EQ(Bytes(block + kNetwork, block + kNetwork + NETWORK_PARAMETERS_SIZE), network);
    // The second block has to stay erased, otherwise two blocks could claim to hold the settings.
    EXPECT_TRUE(std::all_of(image.begin() + kBlock[1], image.begin() + kBlock[1] + PARAM_BLOCK_SIZE,
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST(FlashFiles, ApplicationSettingsKeepTheStoredRecordAndItsBlock) {
    Image image = erased_image();
    // A valid block 2 with its own network record and an application record, and an old
    // temporary block 1.
    uint8_t* block = image.data() + kBlock[1];
    block[0] = PAR_MARK;
    block[1] = PAR_MARK;
    // Numbers the network bytes from 1, so the first and last byte checked after the call reveal a
    // record that was moved or reset to defaults. The last check needs NETWORK_PARAMETERS_SIZE to
    // fit in a byte.
    for (uint32_t i = 0; i < NETWORK_PARAMETERS_SIZE; ++i) block[kNetwork + i] = static_cast<uint8_t>(i + 1);
    app_parameters_defaults(block + kApp);
    std::memcpy(block + kApp + app_field::device_name, "Bench unit", 11);
    // Only the first mark is set and the second stays 0xFF, which is what makes this block
    // temporary, not valid.
    image[kBlock[0]] = PAR_MARK;

    std::string error;
    flash_files::AppChanges changes;
    changes.user = "op";
    std::vector<std::string> warnings;
    ASSERT_TRUE(flash_files::set_app(image, changes, error, &warnings)) << error;
    EXPECT_TRUE(warnings.empty());
    // block was taken before set_app ran, so these checks need the image to keep its storage and
    // size during the call.
    EXPECT_EQ(block[1], PAR_MARK);
    EXPECT_EQ(block[kNetwork], 1);
    EXPECT_EQ(block[kNetwork + NETWORK_PARAMETERS_SIZE - 1], NETWORK_PARAMETERS_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char*>(block + kApp + app_field::device_name), "Bench unit");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + kApp + app_field::user_name), 3), "op&");
    EXPECT_EQ(image[kBlock[0]], 0xFF) << "the temporary block is gone";
}

TEST(FlashFiles, BadCredentialsAreRefusedAndLongLoginsWarned) {
    Image image = erased_image();
    const Image before = image;
    struct Case {
        std::optional<std::string> user, password;
    };
    // "nineteen9" has 9 characters, one more than the field holds. An '&' inside a text would read
    // as its end mark. Each case sets one field and leaves the other as nullopt, so a refusal can
    // only come from the field given.
    const Case cases[] = {{"nineteen9", std::nullopt}, {"a&b", std::nullopt}, {"a:b", std::nullopt},
                          {std::nullopt, "pass&"},     {std::nullopt, "tab\tx"}};
    for (const Case& k : cases) {
        std::string error;
        flash_files::AppChanges changes;
        changes.user = k.user;
        changes.password = k.password;
        EXPECT_FALSE(flash_files::set_app(image, changes, error)) << k.user.value_or("") << k.password.value_or("");
        EXPECT_TRUE(image == before);
    }
    std::string error;
    flash_files::AppChanges changes;
    changes.user = "operator";
    changes.password = "password";  // 16 characters together: the web login cannot take them
    std::vector<std::string> warnings;
    // Each text fits its own 8-byte field, so the record is written and the call succeeds; the
    // combined length of 16, over the limit of 14, only adds a warning.
    EXPECT_TRUE(flash_files::set_app(image, changes, error, &warnings));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("at most 14"), std::string::npos);
}

}  // namespace
