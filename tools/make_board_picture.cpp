// make_board_picture: draws the evaluation-board picture that the simulator's window shows
// (lm3sxxxx.bmp) and writes it as a 24-bit device-independent bitmap file, rows bottom-up.
//
//     make_board_picture OUTPUT.bmp
//
// The picture is drawn by this program alone: a green circuit board with mounting holes, the
// microcontroller, a display, connectors, pin headers, push buttons, LEDs, a few labels, and the
// Ethernet jack whose two LED windows sit exactly under the window's receive and transmit
// activity squares (the picture is placed at x = 250 - width / 2 = 50, y = 60 in the window).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 230;
// The window draws the activity squares at (230, 232) and (262, 232), 10 x 8 pixels; in picture
// coordinates that is 50 and 60 less.
constexpr int kPictureLeft = 50;
constexpr int kPictureTop = 60;
constexpr int kReceiveLedX = 230 - kPictureLeft;
constexpr int kTransmitLedX = 262 - kPictureLeft;
constexpr int kLedY = 232 - kPictureTop;

struct Colour {
    uint8_t r, g, b;
};

constexpr Colour kBackground{240, 240, 240};
constexpr Colour kBoard{28, 110, 56};
constexpr Colour kBoardEdge{18, 76, 38};
constexpr Colour kTrace{54, 140, 80};
constexpr Colour kSilk{236, 236, 228};
constexpr Colour kCopper{200, 160, 70};
constexpr Colour kMetal{176, 180, 186};
constexpr Colour kMetalDark{110, 114, 120};
constexpr Colour kChip{34, 34, 38};
constexpr Colour kBlack{12, 12, 14};
constexpr Colour kDisplayGlass{20, 26, 44};
constexpr Colour kButton{60, 60, 66};
constexpr Colour kLedRed{200, 30, 30};
constexpr Colour kLedGreen{40, 190, 60};
constexpr Colour kLedWindow{72, 66, 36};  // unlit: the window fills the squares while lit
constexpr Colour kJack{96, 100, 106};

class Canvas {
  public:
    Canvas() : pixels_(static_cast<std::size_t>(kWidth * kHeight), kBackground) {}

    void dot(int x, int y, Colour c) {
        if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) pixels_[static_cast<std::size_t>(y * kWidth + x)] = c;
    }
    void fill(int x, int y, int w, int h, Colour c) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) dot(i, j, c);
    }
    void frame(int x, int y, int w, int h, Colour c) {
        fill(x, y, w, 1, c);
        fill(x, y + h - 1, w, 1, c);
        fill(x, y, 1, h, c);
        fill(x + w - 1, y, 1, h, c);
    }
    void disc(int cx, int cy, int radius, Colour c) {
        for (int j = -radius; j <= radius; ++j)
            for (int i = -radius; i <= radius; ++i)
                if (i * i + j * j <= radius * radius) dot(cx + i, cy + j, c);
    }
    // A rectangle with corners rounded by the given radius.
    void rounded(int x, int y, int w, int h, int radius, Colour c) {
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                const int dx = std::max({radius - i, i - (w - 1 - radius), 0});
                const int dy = std::max({radius - j, j - (h - 1 - radius), 0});
                if (dx * dx + dy * dy <= radius * radius) dot(x + i, y + j, c);
            }
        }
    }
    void text(int x, int y, const char* s, Colour c);

    bool write_bmp(const char* path) const;

  private:
    std::vector<Colour> pixels_;
};

// A 5 x 7 font for the labels: one byte per row, bit 4 is the leftmost column.
struct Glyph {
    char c;
    std::array<uint8_t, 7> rows;
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

void Canvas::text(int x, int y, const char* s, Colour c) {
    for (; *s != '\0'; ++s, x += 6) {
        for (const Glyph& glyph : kFont) {
            if (glyph.c != *s) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if ((glyph.rows[static_cast<std::size_t>(row)] >> (4 - col)) & 1) dot(x + col, y + row, c);
        }
    }
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

bool Canvas::write_bmp(const char* path) const {
    constexpr uint32_t stride = (kWidth * 3 + 3) / 4 * 4;
    constexpr uint32_t pixel_offset = 14 + 40;
    constexpr uint32_t file_size = pixel_offset + stride * kHeight;
    std::vector<uint8_t> out;
    out.reserve(file_size);
    out.push_back('B');
    out.push_back('M');
    put32(out, file_size);
    put32(out, 0);  // reserved
    put32(out, pixel_offset);
    put32(out, 40);  // information header
    put32(out, kWidth);
    put32(out, kHeight);  // positive: rows bottom-up
    put16(out, 1);        // planes
    put16(out, 24);       // bits per pixel
    put32(out, 0);        // uncompressed
    put32(out, stride * kHeight);
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 0);  // no colour table
    put32(out, 0);
    for (int y = kHeight - 1; y >= 0; --y) {
        for (int x = 0; x < kWidth; ++x) {
            const Colour c = pixels_[static_cast<std::size_t>(y * kWidth + x)];
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
        }
        for (uint32_t pad = kWidth * 3; pad < stride; ++pad) out.push_back(0);
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && written;
}

void draw_board(Canvas& c) {
    // The board, its edge and the four mounting holes.
    c.rounded(0, 0, kWidth, kHeight, 12, kBoardEdge);
    c.rounded(3, 3, kWidth - 6, kHeight - 6, 10, kBoard);
    for (int x : {16, kWidth - 17})
        for (int y : {16, kHeight - 17}) {
            c.disc(x, y, 7, kCopper);
            c.disc(x, y, 4, kBackground);
        }

    // Traces from the chip to the parts around it.
    for (int i = 0; i < 6; ++i) {
        c.fill(120, 70 + i * 8, 40, 1, kTrace);
        c.fill(240, 70 + i * 8, 50, 1, kTrace);
        c.fill(176 + i * 8, 130, 1, 36, kTrace);
    }
    c.fill(60, 100, 60, 1, kTrace);
    c.fill(60, 100, 1, 70, kTrace);

    // The microcontroller: a square package with pins on all four sides.
    constexpr int chip_x = 160, chip_y = 50, chip_size = 80;
    for (int i = 4; i < chip_size - 4; i += 4) {
        c.fill(chip_x + i, chip_y - 5, 2, 5, kMetal);
        c.fill(chip_x + i, chip_y + chip_size, 2, 5, kMetal);
        c.fill(chip_x - 5, chip_y + i, 5, 2, kMetal);
        c.fill(chip_x + chip_size, chip_y + i, 5, 2, kMetal);
    }
    c.fill(chip_x, chip_y, chip_size, chip_size, kChip);
    c.disc(chip_x + 8, chip_y + 8, 3, kMetalDark);
    c.text(chip_x + 16, chip_y + 28, "LM3S", kSilk);
    c.text(chip_x + 16, chip_y + 40, "KESTREL", kMetal);

    // The crystal beside the chip.
    c.rounded(250, 138, 26, 12, 5, kMetal);
    c.frame(250, 138, 26, 12, kMetalDark);

    // The display with its glass and the label under it.
    c.fill(296, 24, 84, 52, kBlack);
    c.fill(300, 28, 76, 36, kDisplayGlass);
    c.text(308, 66, "DISPLAY", kMetal);

    // Five push buttons (up, down, left, right, select).
    constexpr int pad_x = 338, pad_y = 122;
    for (auto [dx, dy] : {std::pair{0, -20}, {0, 20}, {-20, 0}, {20, 0}, {0, 0}}) {
        c.fill(pad_x + dx - 7, pad_y + dy - 7, 14, 14, kMetal);
        c.disc(pad_x + dx, pad_y + dy, 4, kButton);
    }
    c.text(316, 152, "SELECT", kSilk);

    // The debug USB connector at the left edge, and the power jack below it.
    c.fill(0, 40, 36, 30, kMetal);
    c.frame(0, 40, 36, 30, kMetalDark);
    c.fill(4, 50, 24, 10, kMetalDark);
    c.text(40, 50, "USB", kSilk);
    c.fill(0, 120, 30, 26, kBlack);
    c.disc(14, 133, 6, kMetalDark);
    c.text(36, 130, "PWR", kSilk);

    // Pin headers along the top edge and the lower left.
    for (int i = 0; i < 20; ++i) {
        c.fill(60 + i * 8, 10, 6, 6, kCopper);
        c.fill(62 + i * 8, 12, 2, 2, kBlack);
    }
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 10; ++i) {
            c.fill(40 + i * 8, 186 + row * 8, 6, 6, kCopper);
            c.fill(42 + i * 8, 188 + row * 8, 2, 2, kBlack);
        }

    // Power and status LEDs with their labels.
    c.fill(64, 160, 8, 5, kLedGreen);
    c.text(76, 159, "PWR", kSilk);
    c.fill(112, 160, 8, 5, kLedRed);
    c.text(124, 159, "LED", kSilk);

    // The Ethernet jack at the bottom edge. Its two LED windows lie under the window's
    // activity squares; the window fills those squares while frames come and go.
    constexpr int jack_x = kReceiveLedX - 12;
    constexpr int jack_w = kTransmitLedX + 10 + 12 - jack_x;
    constexpr int jack_y = kLedY - 10;
    c.fill(jack_x, jack_y, jack_w, kHeight - jack_y, kJack);
    c.frame(jack_x, jack_y, jack_w, kHeight - jack_y, kBlack);
    c.fill(jack_x + 20, jack_y + 24, jack_w - 40, kHeight - jack_y - 24, kBlack);
    c.fill(kReceiveLedX, kLedY, 10, 8, kLedWindow);
    c.fill(kTransmitLedX, kLedY, 10, 8, kLedWindow);
    c.text(jack_x + jack_w + 4, jack_y + 2, "ETH", kSilk);

    // The board's name, upper left.
    c.text(60, 26, "KESTREL EVAL BOARD", kSilk);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s OUTPUT.bmp\n", argc > 0 ? argv[0] : "make_board_picture");
        return 64;
    }
    Canvas canvas;
    draw_board(canvas);
    if (!canvas.write_bmp(argv[1])) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
