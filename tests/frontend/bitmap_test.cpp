// The board-picture loader: both header kinds, the pixel formats it converts, the row order,
// and files that are short or whose offsets, sizes or dimensions do not fit: those give no
// picture and are never read past their end (the bytes sit in a vector of exactly the file's
// size, so the sanitizer build sees any overread).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/bitmap.h"

namespace {

void put16(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    put16(out, at, v & 0xFFFF);
    put16(out, at + 2, v >> 16);
}

// A 3 x 2 picture: top row red, green, blue; bottom row white, black, grey.
constexpr int kW = 3, kH = 2;
constexpr uint32_t kExpected[kH][kW] = {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {0xFFFFFFFF, 0xFF000000, 0xFF808080}};

struct Format {
    const char* name;
    uint32_t header_size;  // 12 or 40
    uint16_t bits;         // 8, 24 or 32
    bool top_down;         // negative height (40-byte header only)
};

// Writes the test picture in that format: file header, picture header, colour table (8 bits:
// the six colours first, in table order; the core header's table always has all 256 entries,
// the information header says it uses 6), rows padded to 4 bytes.
std::vector<uint8_t> make_bitmap(const Format& f) {
    const uint32_t entry = f.header_size == 12 ? 3 : 4;
    const uint32_t table = f.bits != 8 ? 0 : f.header_size == 12 ? 256 * entry : 6 * entry;
    const uint32_t stride = (kW * f.bits + 31) / 32 * 4;
    const uint32_t pixels_at = 14 + f.header_size + table;
    std::vector<uint8_t> out(pixels_at + stride * kH, 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, static_cast<uint32_t>(out.size()));
    put32(out, 10, pixels_at);
    put32(out, 14, f.header_size);
    if (f.header_size == 12) {
        put16(out, 18, kW);
        put16(out, 20, kH);
        put16(out, 22, 1);
        put16(out, 24, f.bits);
    } else {
        put32(out, 18, kW);
        put32(out, 22, static_cast<uint32_t>(f.top_down ? -kH : kH));
        put16(out, 26, 1);
        put16(out, 28, f.bits);
        put32(out, 46, f.bits == 8 ? 6 : 0);  // colours used
    }
    const uint32_t* colours = &kExpected[0][0];
    if (f.bits == 8) {
        for (uint32_t i = 0; i < 6; ++i) {
            const std::size_t at = 14 + f.header_size + i * entry;
            out[at] = static_cast<uint8_t>(colours[i]);
            out[at + 1] = static_cast<uint8_t>(colours[i] >> 8);
            out[at + 2] = static_cast<uint8_t>(colours[i] >> 16);
        }
    }
    for (int y = 0; y < kH; ++y) {
        const int file_row = f.top_down ? y : kH - 1 - y;
        for (int x = 0; x < kW; ++x) {
            const std::size_t at = pixels_at + static_cast<std::size_t>(file_row) * stride;
            const uint32_t c = kExpected[y][x];
            if (f.bits == 8) {
                out[at + x] = static_cast<uint8_t>(y * kW + x);  // the colour's table entry
            } else {
                const std::size_t p = at + static_cast<std::size_t>(x) * (f.bits / 8);
                out[p] = static_cast<uint8_t>(c);
                out[p + 1] = static_cast<uint8_t>(c >> 8);
                out[p + 2] = static_cast<uint8_t>(c >> 16);
            }
        }
    }
    return out;
}

const Format kFormats[] = {
    {"info_24_bottom_up", 40, 24, false}, {"info_24_top_down", 40, 24, true}, {"info_8_palette", 40, 8, false},
    {"info_8_top_down", 40, 8, true},     {"info_32", 40, 32, false},         {"core_24", 12, 24, false},
    {"core_8_palette", 12, 8, false},
};

void expect_test_picture(const BoardPicture& picture, const std::string& name) {
    ASSERT_EQ(picture.width, kW) << name;
    ASSERT_EQ(picture.height, kH) << name;
    ASSERT_EQ(picture.pixels.size(), static_cast<std::size_t>(kW * kH)) << name;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            EXPECT_EQ(picture.pixels[static_cast<std::size_t>(y * kW + x)], kExpected[y][x])
                << name << " pixel " << x << "," << y;
}

}  // namespace

TEST(BitmapDecode, BothHeaderKindsAndEveryPixelFormatGiveTheSamePictureTopRowFirst) {
    for (const Format& f : kFormats) expect_test_picture(decode_bitmap(make_bitmap(f)), f.name);
}

TEST(BitmapDecode, EveryShortPrefixOfAValidFileGivesNoPicture) {
    for (const Format& f : kFormats) {
        const std::vector<uint8_t> whole = make_bitmap(f);
        for (std::size_t size = 0; size < whole.size(); ++size) {
            const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_TRUE(decode_bitmap(prefix).empty()) << f.name << " cut to " << size << " bytes";
        }
    }
}

TEST(BitmapDecode, HeadersThatDoNotFitTheFileOrAreNotSupportedGiveNoPicture) {
    struct Bad {
        const char* name;
        std::size_t at;
        int width;  // 2 or 4 bytes
        uint32_t value;
    };
    const Bad cases[] = {
        {"pixel offset past the end", 10, 4, 0x10000},
        {"pixel offset at 4 GiB - 1", 10, 4, 0xFFFFFFFF},
        {"header size between the two kinds", 14, 4, 24},
        {"header size past the end", 14, 4, 0xFFFFFFF0},
        {"width 0", 18, 4, 0},
        {"negative width", 18, 4, static_cast<uint32_t>(-3)},
        {"absurd width", 18, 4, 100000},
        {"height 0", 22, 4, 0},
        {"height INT32_MIN", 22, 4, 0x80000000},
        {"absurd height", 22, 4, 5000},
        {"16 bits per pixel", 28, 2, 16},
        {"0 bits per pixel", 28, 2, 0},
        {"run-length compressed", 30, 4, 1},
        {"bit fields", 30, 4, 3},
        {"colour table past the end", 46, 4, 0},  // 8 bits: 256 entries then
    };
    for (const Bad& bad : cases) {
        std::vector<uint8_t> file = make_bitmap({"base", 40, bad.at == 46 ? uint16_t{8} : uint16_t{24}, false});
        if (bad.width == 2)
            put16(file, bad.at, bad.value);
        else
            put32(file, bad.at, bad.value);
        EXPECT_TRUE(decode_bitmap(file).empty()) << bad.name;
    }
}

TEST(BitmapDecode, PaletteIndexBeyondTheColourTableIsBlack) {
    std::vector<uint8_t> file = make_bitmap({"palette", 40, 8, false});
    const std::size_t pixels_at = file[10] | (file[11] << 8);
    file[pixels_at] = 200;  // bottom row, first pixel: only 6 entries exist
    const BoardPicture picture = decode_bitmap(file);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.pixels[kW * (kH - 1)], 0xFF000000u);
}

TEST(BitmapFile, MissingFileGivesNoPictureAndTheGeneratedBoardPictureLoads) {
    EXPECT_TRUE(load_bitmap_file("no-such-picture.bmp").empty());

    const BoardPicture board = load_bitmap_file(KESTREL_BOARD_PICTURE);
    ASSERT_FALSE(board.empty()) << KESTREL_BOARD_PICTURE;
    EXPECT_GE(board.width, 380);
    EXPECT_LE(board.width, 420);
    EXPECT_GE(board.height, 220);
    EXPECT_LE(board.height, 235);
    // PCB green in the middle of the left edge area.
    const uint32_t pixel = board.pixels[static_cast<std::size_t>(board.height / 2 * board.width + 100)];
    const int red = (pixel >> 16) & 0xFF, green = (pixel >> 8) & 0xFF, blue = pixel & 0xFF;
    EXPECT_GT(green, red + 40);
    EXPECT_GT(green, blue + 40);
}
