// The board picture (toolkit-free): reads a device-independent bitmap file (lm3sxxxx.bmp) and
// converts it to 32-bit RGB rows, top row first, for the window to copy to the screen.
//
// Called once, on the front end's thread, at the window's first paint. The file is read whole
// into memory and every offset and size in it is checked against the bytes really read before
// anything is taken from it: a missing, short or malformed file, absurd dimensions or a pixel
// format not listed below give "no picture" (an empty BoardPicture) and nothing is read past the
// end of the file.
//
// Accepted: the 12-byte core header (16-bit width and height, rows bottom-up, 3-byte colour
// table entries) and the 40-byte information header or a longer one of its family (32-bit width,
// height whose sign tells bottom-up (positive) or top-down (negative), 4-byte colour table
// entries), uncompressed, with 1, 4 or 8 bits per pixel through the colour table or 24 or 32 bits
// per pixel as blue, green, red (and an unused byte).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct BoardPicture {
    int width = 0;
    int height = 0;
    // width * height pixels, 0xFFRRGGBB, rows top first; empty when there is no picture.
    std::vector<uint32_t> pixels;
    bool empty() const { return pixels.empty(); }
};

inline constexpr const char* BOARD_PICTURE_FILE = "lm3sxxxx.bmp";
// Larger pictures or files are refused (the window is 500 x 580).
inline constexpr int BITMAP_MAX_DIMENSION = 4096;
inline constexpr std::size_t BITMAP_MAX_FILE_SIZE = 64u * 1024u * 1024u;

// Decodes the bytes of a whole bitmap file.
BoardPicture decode_bitmap(std::span<const uint8_t> file);
// Reads and decodes a file; no picture when it is missing or unreadable.
BoardPicture load_bitmap_file(const std::string& path);
