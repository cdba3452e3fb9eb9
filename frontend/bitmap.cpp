// Bitmap file decoding. The checks run in the order of the file's layout: file header, picture
// header, dimensions and pixel format, colour table, pixel rows; each size is computed in 64 bits
// and compared with the bytes of the file before the decoding below relies on it.
#include "frontend/bitmap.h"

#include <array>
#include <cstdio>
#include <memory>

namespace {

constexpr std::size_t kFileHeaderSize = 14;   // "BM", file size, reserved, pixel offset
constexpr std::size_t kPixelOffsetAt = 10;
constexpr uint32_t kCoreHeaderSize = 12;      // 16-bit width and height
constexpr uint32_t kInfoHeaderSize = 40;      // 32-bit width and height, and what follows
constexpr uint32_t kUncompressed = 0;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return 0xFF000000u | (static_cast<uint32_t>(red) << 16) | (static_cast<uint32_t>(green) << 8) | blue;
}

// What the picture header says, before any of it is trusted.
struct Layout {
    int64_t width = 0;
    int64_t height = 0;     // absolute value
    bool top_down = false;
    uint32_t bits = 0;      // per pixel
    uint64_t table_at = 0;  // colour table position
    uint64_t table_entries = 0;
    uint32_t entry_size = 0;
    uint64_t pixels_at = 0;
};

bool read_layout(std::span<const uint8_t> file, Layout& layout) {
    if (file.size() < kFileHeaderSize + 4) return false;
    const uint8_t* header = file.data() + kFileHeaderSize;
    const uint32_t header_size = le32(header);
    layout.pixels_at = le32(file.data() + kPixelOffsetAt);

    uint32_t compression = kUncompressed;
    uint32_t colours_used = 0;
    if (header_size == kCoreHeaderSize) {
        if (file.size() - kFileHeaderSize < kCoreHeaderSize) return false;
        layout.width = le16(header + 4);
        layout.height = le16(header + 6);
        layout.bits = le16(header + 10);
        layout.entry_size = 3;
    } else {
        if (header_size < kInfoHeaderSize || file.size() - kFileHeaderSize < header_size) return false;
        layout.width = static_cast<int32_t>(le32(header + 4));
        const int64_t height = static_cast<int32_t>(le32(header + 8));
        layout.top_down = height < 0;
        layout.height = height < 0 ? -height : height;
        layout.bits = le16(header + 14);
        compression = le32(header + 16);
        colours_used = le32(header + 32);
        layout.entry_size = 4;
    }
    if (layout.width < 1 || layout.height < 1 || layout.width > BITMAP_MAX_DIMENSION ||
        layout.height > BITMAP_MAX_DIMENSION)
        return false;
    if (compression != kUncompressed) return false;
    switch (layout.bits) {
        case 1: case 4: case 8: {
            const uint64_t full_table = 1u << layout.bits;
            layout.table_entries = colours_used == 0 || colours_used > full_table ? full_table : colours_used;
            break;
        }
        case 24: case 32:
            layout.table_entries = 0;
            break;
        default:
            return false;
    }
    layout.table_at = kFileHeaderSize + header_size;
    if (layout.table_at + layout.table_entries * layout.entry_size > file.size()) return false;
    return true;
}

}  // namespace

BoardPicture decode_bitmap(std::span<const uint8_t> file) {
    Layout layout;
    if (!read_layout(file, layout)) return {};
    const uint64_t stride = (static_cast<uint64_t>(layout.width) * layout.bits + 31) / 32 * 4;
    if (layout.pixels_at > file.size() || stride * static_cast<uint64_t>(layout.height) > file.size() - layout.pixels_at)
        return {};

    std::array<uint32_t, 256> palette{};  // entries the table does not have stay black
    for (uint64_t i = 0; i < layout.table_entries; ++i) {
        const uint8_t* entry = file.data() + layout.table_at + i * layout.entry_size;
        palette[i] = rgb(entry[2], entry[1], entry[0]);
    }
    for (uint64_t i = layout.table_entries; i < palette.size(); ++i) palette[i] = rgb(0, 0, 0);

    BoardPicture picture;
    picture.width = static_cast<int>(layout.width);
    picture.height = static_cast<int>(layout.height);
    picture.pixels.resize(static_cast<std::size_t>(layout.width * layout.height));
    for (int64_t y = 0; y < layout.height; ++y) {
        // File rows run bottom-up unless the height was negative.
        const int64_t file_row = layout.top_down ? y : layout.height - 1 - y;
        const uint8_t* row = file.data() + layout.pixels_at + static_cast<uint64_t>(file_row) * stride;
        uint32_t* out = picture.pixels.data() + y * layout.width;
        for (int64_t x = 0; x < layout.width; ++x) {
            switch (layout.bits) {
                case 24: out[x] = rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]); break;
                case 32: out[x] = rgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]); break;
                default: {
                    // 1, 4 or 8 bits per pixel, the leftmost pixel in the high bits of its byte.
                    const uint64_t bit = static_cast<uint64_t>(x) * layout.bits;
                    const unsigned shift = 8 - layout.bits - static_cast<unsigned>(bit % 8);
                    const unsigned index = (row[bit / 8] >> shift) & ((1u << layout.bits) - 1);
                    out[x] = palette[index];
                    break;
                }
            }
        }
    }
    return picture;
}

BoardPicture load_bitmap_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return {};
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 64 * 1024> chunk;
    while (true) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got == 0) break;
        if (bytes.size() + got > BITMAP_MAX_FILE_SIZE) return {};
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (std::ferror(file.get())) return {};
    return decode_bitmap(bytes);
}
