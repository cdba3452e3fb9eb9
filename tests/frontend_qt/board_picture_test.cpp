// The board picture as Qt's image reader loads it: the bitmap variants image editors write
// (header versions, 1 to 32 bits per pixel, colour tables, bit-field masks, both row orders)
// all give the same picture, and what is no picture, or too large a one, gives none. The files
// are written here, byte by byte.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "frontend/qt/board_picture.h"

namespace {

// A 3 x 2 picture of colours that every format below holds exactly.
constexpr int kW = 3, kH = 2;
// Written as 0xRRGGBB, row by row from the top left. Every channel is 0 or 255, so reduced bit
// depths lose nothing but the full-scale value.
constexpr uint32_t kColours[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00};

struct Format {
    const char* name;
    uint32_t header_size;  // 12 (core), 40 (information), 108 (version 4), 124 (version 5)
    uint16_t bits;
    // Zero means the pixels hold colours directly. The value 2 also switches the expected picture
    // to the first two colours.
    uint32_t palette;      // colour table entries (1, 4 and 8 bits)
    bool bitfields;        // compression 3 with the masks below
    uint32_t masks[4];     // red, green, blue, alpha
    // Must stay false with the 12-byte header: its height is written unsigned, so the rows would
    // be stored in one order and read in the other.
    bool top_down;
};

// Gives the expected colour. Pixel (2, 1) has index 1 * 3 + 2 = 5, yellow; in the two-colour
// picture 5 % 2 = 1 makes it green.
uint32_t colour_at(const Format& f, int x, int y) {
    const uint32_t index = static_cast<uint32_t>(y * kW + x);
    return kColours[f.palette == 2 ? index % 2 : index];
}

// Stores the low byte first, as bitmap fields require, whatever the host's byte order. The buffer
// must already reach at + 2, as nothing grows it.
void put16(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    put16(out, at, v & 0xFFFF);
    put16(out, at + 2, v >> 16);
}

// The value of a colour under a mask: the colour's 8 bits scaled to the mask's width.
uint32_t under_mask(uint32_t component, uint32_t mask) {
    // Without this the search below would find no set bit and shift past the width of the type.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // Needs a mask of adjacent bits. For 0x07E0 the shift is 5 and width_max is 63, so 255 gives
    // 255 * 63 / 255 = 63, moved back to 0x07E0.
    const uint32_t width_max = mask >> shift;
    return (component * width_max / 255) << shift;
}

// Lays out the 14-byte file header, the information header, any separate masks, the colour table
// and the pixels. The buffer starts zeroed, so skipped fields, row padding and the fourth table
// byte stay 0.
std::vector<uint8_t> make_bitmap(const Format& f) {
    const bool core = f.header_size == 12;
    const uint32_t entry = core ? 3 : 4;
    const uint32_t masks_size = f.bitfields && f.header_size == 40 ? 12 : 0;
    const uint32_t table = f.palette * entry;
    // Rows are padded to whole 4-byte units: at 24 bits (72 + 31) / 32 * 4 = 12 bytes, at 1 bit (3
    // + 31) / 32 * 4 = 4.
    const uint32_t stride = (kW * f.bits + 31) / 32 * 4;
    // For 5-6-5 that is 14 + 40 + 12 = 66; for the 8-bit table 14 + 40 + 6 * 4 = 78.
    const uint32_t pixels_at = 14 + f.header_size + masks_size + table;
    std::vector<uint8_t> out(pixels_at + stride * kH, 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, static_cast<uint32_t>(out.size()));
    put32(out, 10, pixels_at);
    put32(out, 14, f.header_size);
    // The core header has 16-bit dimensions and ends after the bit count, so none of the later
    // fields may be written.
    if (core) {
        put16(out, 18, kW);
        put16(out, 20, kH);
        put16(out, 22, 1);
        put16(out, 24, f.bits);
    } else {
        put32(out, 18, kW);
        // A negative height marks top-down rows: -2 is stored as 0xFFFFFFFE.
        put32(out, 22, static_cast<uint32_t>(f.top_down ? -kH : kH));
        put16(out, 26, 1);
        put16(out, 28, f.bits);
        put32(out, 30, f.bitfields ? 3 : 0);
        put32(out, 34, stride * kH);
        put32(out, 46, f.palette);
        // Both layouts put the red mask at 14 + 40 = 54. After a 40-byte header a fourth mask
        // would land at 66, where the pixels begin.
        if (f.bitfields) {
            // The masks follow a 40-byte header, or are its fields in later versions.
            for (int i = 0; i < (f.header_size == 40 ? 3 : 4); ++i) put32(out, 54 + 4 * i, f.masks[i]);
        }
    }
    for (uint32_t i = 0; i < f.palette; ++i) {
        const std::size_t at = 14 + f.header_size + masks_size + i * entry;
        out[at] = static_cast<uint8_t>(kColours[i]);
        out[at + 1] = static_cast<uint8_t>(kColours[i] >> 8);
        out[at + 2] = static_cast<uint8_t>(kColours[i] >> 16);
    }
    for (int y = 0; y < kH; ++y) {
        // Bottom-up files store the last row first, so y = 0 goes to the second stored row.
        const std::size_t row = pixels_at + static_cast<std::size_t>(f.top_down ? y : kH - 1 - y) * stride;
        for (int x = 0; x < kW; ++x) {
            const uint32_t c = colour_at(f, x, y);
            const uint32_t index = f.palette == 2 ? static_cast<uint32_t>(y * kW + x) % 2 : static_cast<uint32_t>(y * kW + x);
            if (f.bits == 1) {
                // The leftmost pixel takes the highest bit: indices 0, 1, 0 of the top row give
                // 0x40. One byte is enough only while kW is at most 8.
                out[row] = static_cast<uint8_t>(out[row] | (index << (7 - x)));
            } else if (f.bits == 4) {
                // Two pixels share a byte, the left one in the high half: the top row's 0, 1, 2
                // become 0x01 0x20. The OR keeps the neighbour's half.
                out[row + x / 2] = static_cast<uint8_t>(out[row + x / 2] | (index << (x % 2 == 0 ? 4 : 0)));
            } else if (f.bits == 8) {
                out[row + x] = static_cast<uint8_t>(index);
            } else {
                const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
                uint32_t value = 0;
                if (f.bitfields) {
                    value = under_mask(r, f.masks[0]) | under_mask(g, f.masks[1]) | under_mask(b, f.masks[2]) |
                            under_mask(255, f.masks[3]);
                } else if (f.bits == 16) {
                    value = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);  // 5-5-5
                } else {
                    value = c;  // blue, green, red (and an unused byte)
                }
                const std::size_t at = row + static_cast<std::size_t>(x) * (f.bits / 8);
                // Low byte first puts blue ahead of green and red; at 24 bits the loop stops after
                // three bytes.
                for (int k = 0; k < f.bits / 8; ++k) out[at + k] = static_cast<uint8_t>(value >> (8 * k));
            }
        }
    }
    return out;
}

// The constructor copies the bytes, so the vector may go away afterwards.
QByteArray bytes_of(const std::vector<uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

class BoardPicture : public ::testing::Test {
  protected:
    // One application serves the whole suite, since Qt allows one at a time. The platform must be
    // set before it is built, and argc and argv are static because Qt keeps referring to them.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "board_picture_test";
        static char* argv[] = {name, nullptr};
        static QGuiApplication app(argc, argv);
    }
};

TEST_F(BoardPicture, EveryBitmapVariantGivesTheSamePicture) {
    const Format formats[] = {
        {"24 bits, bottom-up", 40, 24, 0, false, {}, false},
        {"24 bits, top-down", 40, 24, 0, false, {}, true},
        {"24 bits, core header", 12, 24, 0, false, {}, false},
        {"32 bits", 40, 32, 0, false, {}, false},
        {"32 bits, bit fields with alpha, version 4 header", 108, 32, 0, true, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false},
        {"32 bits, bit fields, version 5 header", 124, 32, 0, true, {0xFF, 0xFF00, 0xFF0000, 0}, true},
        {"16 bits, 5-6-5 bit fields", 40, 16, 0, true, {0xF800, 0x07E0, 0x001F, 0}, false},
        {"16 bits, 5-5-5", 40, 16, 0, false, {}, false},
        {"8 bits, colour table", 40, 8, 6, false, {}, false},
        {"4 bits, colour table", 40, 4, 6, false, {}, true},
        {"1 bit, two colours", 40, 1, 2, false, {}, false},
    };
    for (const Format& f : formats) {
        const QImage picture = board_picture_from_bytes(bytes_of(make_bitmap(f)));
        ASSERT_FALSE(picture.isNull()) << f.name;
        EXPECT_EQ(picture.format(), QImage::Format_RGB32) << f.name;
        ASSERT_EQ(picture.width(), kW) << f.name;
        ASSERT_EQ(picture.height(), kH) << f.name;
        // 16 bits hold 5 or 6 bits per colour: Qt widens them by shifting, so full intensity
        // may read as 0xF8 or 0xFC.
        const int tolerance = f.bits == 16 ? 7 : 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const QRgb got = picture.pixel(x, y);
                const uint32_t want = colour_at(f, x, y);
                // Compares red, green and blue only; the alpha byte at shift 24 is left out.
                for (int shift : {16, 8, 0}) {
                    const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
                    EXPECT_LE(std::abs(a - b), tolerance)
                        << f.name << " at " << x << "," << y << ": " << std::hex << (got & 0xFFFFFF) << " for " << want;
                }
            }
    }
}

TEST_F(BoardPicture, WhatIsNoPictureOrTooLargeGivesNone) {
    Format big{"too wide", 40, 24, 0, false, {}, false};
    std::vector<uint8_t> wide = make_bitmap(big);
    // Only the width field at offset 18 changes; the pixel data still fits 3 x 2. The height at 22
    // is altered in the same way below.
    put32(wide, 18, BOARD_PICTURE_MAX_DIMENSION + 1);
    std::vector<uint8_t> tall = make_bitmap(big);
    put32(tall, 22, 100000);
    const std::vector<std::vector<uint8_t>> refused = {
        wide, tall, {}, {'B', 'M'}, std::vector<uint8_t>(200, 0x5A),
    };
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_TRUE(board_picture_from_bytes(bytes_of(refused[i])).isNull()) << "case " << i;

    EXPECT_TRUE(load_board_picture("no-such-picture.bmp").isNull());
    // Nobody writes to the FIFO, so a plain blocking open for reading would hang the test. mkfifo
    // fails if the name exists, so the directory must not hold one from an earlier run.
    ASSERT_EQ(mkfifo("fifo.bmp", 0600), 0);
    EXPECT_TRUE(load_board_picture("fifo.bmp").isNull()) << "a FIFO is not read";
}

TEST_F(BoardPicture, ThePictureTheBuildDrawsLoads) {
    const QImage board = load_board_picture(KESTREL_BOARD_PICTURE);
    // Checked first because a null image has width 0, and the message then names the path that did
    // not load.
    ASSERT_FALSE(board.isNull()) << KESTREL_BOARD_PICTURE;
    EXPECT_GT(board.width(), 100);
    EXPECT_LE(board.width(), 500);
}

}  // namespace
