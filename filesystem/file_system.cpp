// Flash file system. See file_system.h.
#include "filesystem/file_system.h"

#include "drivers/flash_driver.h"
#include "kernel/helpers.h"
#include "chip/device_context.h"

const char* const fs_type_extensions[FS_TYPE_COUNT] = {"HTM", "JPG", "GIF", "CSS", "JS", "BIN", "TXT", "???"};

namespace {

constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr uint32_t LAST_CONTENT_LIMIT = FS_END - FS_HEADER_SIZE;  // 0x3FFFB: content ends at the last byte
constexpr uint32_t ZERO_WORD_LENGTH = 1024;                        // an occupied page without a header

// The one write context of the system.
struct FileSystemState {
    uint32_t written;     // content bytes written to the open file; 0 = no file open
    uint32_t data_start;  // flash address of the open file's content (file address + 5)
    uint32_t limit;       // end of the room of the open file: data_start + written <= limit
    // The open file's room [data_start - 5, limit) as it was before its first chunk: only
    // pages of that room are erased or written until the close, and an abandoned write puts
    // them back, so a replacement that does not complete leaves the old file as it was.
    uint8_t before[FS_END - FS_START];
};
const DeviceRecord<FileSystemState> fs_record;
#define fs (*fs_record)

// A header (5 bytes) at this address lies inside the file area.
bool header_inside(uint32_t file) { return file >= FS_START && file <= FS_END - FS_HEADER_SIZE; }

uint32_t read_word(uint32_t address) {
    uint8_t bytes[4];
    flash_read(address, bytes, 4);
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The content length the header at `file` states (0 = none), limited so that the content ends
// at the last flash byte; whether `file` lies inside an earlier file is not looked at.
uint32_t header_length(uint32_t file) {
    if (!header_inside(file)) return 0;
    uint32_t length = read_word(file);
    if (length == ERASED_WORD) return 0;
    if (length == 0) length = ZERO_WORD_LENGTH;
    const uint32_t limit = LAST_CONTENT_LIMIT - file;
    return length < limit ? length : limit;
}

bool page_erased(uint32_t page) {
    uint8_t bytes[64];
    for (uint32_t at = 0; at < FS_PAGE; at += sizeof(bytes)) {
        flash_read(page + at, bytes, sizeof(bytes));
        for (uint8_t b : bytes)
            if (b != 0xFF) return false;
    }
    return true;
}

// A page about to receive the first bytes of the file being written: bytes left there by a
// write that never completed (no header) are erased with the page. No file begins there any
// more: the first chunk has erased those of the new file's slot, and the room ends before the
// next one.
void prepare_page(uint32_t page) {
    if (!page_erased(page)) flash_erase(page, FS_PAGE);
}

// Prepares every page that begins inside [first, last].
void prepare_pages(uint32_t first, uint32_t last) {
    for (uint32_t page = (first + FS_PAGE - 1) & ~(FS_PAGE - 1); page <= last; page += FS_PAGE) prepare_page(page);
}

// The end of the 4 KiB slot that holds `file`.
uint32_t slot_end(uint32_t file) { return FS_START + ((file - FS_START) / FS_SLOT + 1) * FS_SLOT; }

// Where the room of a new file at `file` ends: the first file that begins at or after the end
// of its slot, or FS_END. Files that begin inside its own slot from `file` on are the slot's old
// content, which the new file replaces. 0 when `file` lies inside an earlier file.
uint32_t room_limit(uint32_t file) {
    const uint32_t own_end = slot_end(file);
    uint32_t length = 0;
    uint8_t type = 0;
    for (uint32_t at = fs_find_next_file(0, &length, &type); at != 0; at = fs_find_next_file(at, &length, &type)) {
        if (at >= own_end) return at;
        if (at < file && file - at < fs_extent(length)) return 0;
    }
    return FS_END;
}

// First chunk of a file: the old files of its slot (from `file` on) go, each no further than
// the room's end, so that a damaged length word cannot take a later file with it.
void erase_own_slot(uint32_t file, uint32_t limit) {
    const uint32_t own_end = slot_end(file);
    uint32_t length = 0;
    uint8_t type = 0;
    for (uint32_t at = fs_find_next_file(0, &length, &type); at != 0 && at < own_end;
         at = fs_find_next_file(at, &length, &type)) {
        if (at < file) continue;
        const uint32_t extent = fs_extent(length);
        fs_erase(at, extent < limit - at ? extent : limit - at);
    }
}

}  // namespace

uint32_t fs_file_address(const char* name) {
    uint8_t c = static_cast<uint8_t>(name[0]);
    if (c < 'A')
        c = static_cast<uint8_t>(c - 0x30);
    else if (c < 'a')
        c = static_cast<uint8_t>(c - 0x37);
    else
        c = static_cast<uint8_t>(c - 0x3D);
    return FS_START + static_cast<uint32_t>(c) * FS_SLOT;
}

uint32_t fs_file_length(uint32_t file) {
    const uint32_t length = header_length(file);
    if (length == 0) return 0;
    // The walk from the start of the area: a file whose extent covers `file` makes its bytes
    // there content, not a header.
    for (uint32_t at = FS_START; at < file;) {
        const uint32_t found = header_length(at);
        if (found == 0) {
            at += FS_PAGE;
            continue;
        }
        if (file - at < fs_extent(found)) return 0;
        at += fs_extent(found);
    }
    return length;
}

uint32_t fs_extent(uint32_t length) { return ((length + 4) / FS_PAGE + 1) * FS_PAGE; }

uint32_t fs_find_next_file(uint32_t previous, uint32_t* length, uint8_t* type) {
    uint32_t at = FS_START;
    if (previous != 0) {
        at = header_inside(previous) ? previous + fs_extent(header_length(previous)) : FS_END;
    }
    for (; at < FS_END - 1; at += FS_PAGE) {
        const uint32_t found = header_length(at);
        if (found == 0) continue;
        if (length != nullptr) *length = found;
        if (type != nullptr) flash_read(at + 4, type, 1);
        return at;
    }
    if (length != nullptr) *length = 0;
    return 0;
}

int fs_erase(uint32_t address, uint32_t count) {
    if (address < FS_START || address >= FS_END) return -1;
    const uint32_t page = address & ~(FS_PAGE - 1);
    const uint32_t room = FS_END - page;  // the erase stops at the end of the area
    return flash_erase(address, count < room ? count : room) == 0 ? 0 : -1;
}

int fs_delete_file(uint32_t file) {
    const uint32_t length = fs_file_length(file);
    if (length == 0) return -1;
    return fs_erase(file, length + FS_HEADER_SIZE);
}

uint32_t fs_room(uint32_t file) {
    if (!header_inside(file) || (file & (FS_PAGE - 1)) != 0) return 0;
    const uint32_t limit = room_limit(file);
    return limit > file + FS_HEADER_SIZE ? limit - (file + FS_HEADER_SIZE) : 0;
}

uint32_t fs_write_chunk(uint32_t file, const void* source, uint16_t count) {
    if (count == 0) return fs.written;
    if (fs.written == 0) {
        // A new file: page-aligned, inside the area, not inside another file, and this chunk
        // within its room. Only the old file of its own slot is replaced.
        const uint32_t room = fs_room(file);
        if (count > room) return 0;
        fs.data_start = file + FS_HEADER_SIZE;
        fs.limit = fs.data_start + room;
        flash_read(file, fs.before, fs.limit - file);
        // From here to the close the room holds half a file: the host file keeps the room's
        // bytes from before (its other changes, settings and other files, are saved as usual).
        flash_hold_image(file, fs.before, fs.limit - file);
        erase_own_slot(file, fs.limit);
        prepare_pages(file, fs.data_start + count - 1);
    } else {
        const uint32_t first = fs.data_start + fs.written;
        if (count > fs.limit - first) return fs.written;  // would reach the next file or the area's end
        prepare_pages(first, first + count - 1);
    }
    flash_write(fs.data_start + fs.written, source, count);
    fs.written += count;
    return fs.written;
}

uint32_t fs_close_file(uint32_t file, const uint8_t* type) {
    if (fs.written == 0 || file + FS_HEADER_SIZE != fs.data_start) return 0;
    const uint32_t length = fs.written;
    int failed = flash_write(file + 4, type, 1);
    fs.written = 0;
    const uint8_t word[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    failed |= flash_write(file, word, 4);
    flash_release_image();
    return failed != 0 ? 0 : length;
}

void fs_abandon_file() {
    if (fs.written == 0) return;
    const uint32_t file = fs.data_start - FS_HEADER_SIZE;
    fs_erase(file, fs.limit - file);
    for (uint32_t page = file; page < fs.limit; page += FS_PAGE) {
        const uint8_t* old = fs.before + (page - file);
        const uint32_t count = fs.limit - page < FS_PAGE ? fs.limit - page : FS_PAGE;
        bool erased = true;
        for (uint32_t i = 0; i < count && erased; ++i) erased = old[i] == 0xFF;
        if (!erased) flash_write(page, old, count);
    }
    fs.written = 0;
    flash_release_image();
}

bool fs_write_in_progress() { return fs.written != 0; }

uint32_t fs_open_file() { return fs.written != 0 ? fs.data_start - FS_HEADER_SIZE : 0; }

uint16_t fs_read(uint32_t file, uint32_t offset, void* destination, uint16_t max) {
    const uint32_t length = fs_file_length(file);
    if (offset >= length) return 0;
    const uint32_t left = length - offset;
    const uint16_t count = left < max ? static_cast<uint16_t>(left) : max;
    flash_read(file + FS_HEADER_SIZE + offset, destination, count);
    return count;
}

char fs_slot_char(uint32_t address) {
    if (address < FS_START || address >= FS_END) return '\0';
    const uint32_t slot = (address - FS_START) / FS_SLOT;
    if (slot < 10) return static_cast<char>('0' + slot);
    if (slot < 36) return static_cast<char>(slot + 0x37);
    return static_cast<char>(slot + 0x3D);
}

uint8_t fs_file_type(const char* name) {
    const char* last_dot = nullptr;
    for (const char* at = name;; ++at) {
        const uint8_t c = static_cast<uint8_t>(*at);
        if (c < ' ' || c == '?' || (c == ' ' && last_dot != nullptr)) break;
        if (c == '.') last_dot = at;
    }
    if (last_dot == nullptr) return FILE_OTHER;
    for (uint8_t type = 0; type < FILE_OTHER; ++type) {
        if (text_starts_with(last_dot + 1, fs_type_extensions[type]) != 0) return type;
    }
    return FILE_OTHER;
}
