// The simulated flash: the array in SimulatedChip, word programming and page erase as the
// flash controller performs them, and the host file FLASH_LM3SXXXX.ini holding the window
// 0x18000..0x3FFFF. Every location and offset is checked against the array before it is used;
// the host file is read with a bounded loop and written through a temporary file that is
// renamed over the old one, so an interrupted save never damages the previous file.
#include "chip/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "chip/chip.h"
#include "chip/host_file.h"
#include "chip/device_context.h"

namespace {

constexpr uint8_t kErased = 0xFF;

struct FlashStateRecord {
    // Set by every program or erase that altered a byte; cleared by a successful save.
    bool changed;
    uint32_t saves;  // successful writes of the host file; grows by one per flash_save that wrote
    // The first failed save printed its line; silent until a save succeeds again.
    bool failure_reported;
    // errno of the last flash_load when the file was there but could not be read; while it is
    // not 0 no save writes over that file.
    int load_error;
    // A file is being written (flash_hold_range): saves take the held room's bytes from
    // held_before (held_length bytes for the flash offsets from held_offset on, inside the
    // window) instead of the array; held_length 0 = nothing held.
    const uint8_t* held_before;
    uint32_t held_offset;
    uint32_t held_length;
    // A byte inside the held room changed since the hold began: due for the save after the
    // release.
    bool held_changed;
    // The device's host file; empty: FLASH_HOST_FILE in the working folder.
    std::string host_path;
    // No host file: the window loads from memory_image (erased after its end) and saves keep
    // nothing beyond the array.
    bool in_memory;
    std::vector<uint8_t> memory_image;
};
const DeviceRecord<FlashStateRecord> flash_state_record;
#define flash_state (*flash_state_record)

uint8_t* flash_base() { return chip().flash.data(); }

const char* host_path() { return flash_state.host_path.empty() ? FLASH_HOST_FILE : flash_state.host_path.c_str(); }

bool inside_held(uint32_t offset) {
    return flash_state.held_length != 0 && offset >= flash_state.held_offset &&
           offset - flash_state.held_offset < flash_state.held_length;
}

// A byte at the offset has changed: a save is due, unless it lies inside the held room, whose
// saved bytes stay those from before the hold.
void mark_changed(uint32_t offset) {
    if (inside_held(offset))
        flash_state.held_changed = true;
    else
        flash_state.changed = true;
}

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void erase_page_at(uint32_t page_offset) {
    uint8_t* page = flash_base() + page_offset;
    for (uint32_t i = 0; i < FLASH_PAGE_SIZE; ++i) {
        if (page[i] != kErased) {
            page[i] = kErased;
            mark_changed(page_offset + i);
        }
    }
}

void report_save_failure(int error) {
    if (flash_state.failure_reported) return;
    flash_state.failure_reported = true;
    std::fprintf(stderr, "kestrel: cannot write %s: %s\n", host_path(), std::strerror(error));
}

}  // namespace

uint8_t* flash_pointer(uint32_t offset) { return flash_base() + offset; }

uint32_t flash_offset(const uint8_t* location) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(location) -
                                 reinterpret_cast<uintptr_t>(flash_base()));
}

bool flash_contains(const void* location, uint32_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(flash_base());
    const auto at = reinterpret_cast<uintptr_t>(location);
    if (at < begin || at - begin > FLASH_SIZE) return false;
    return length <= FLASH_SIZE - (at - begin);
}

void flash_erase_page(uint8_t* page) {
    if (!flash_contains(page, 1)) return;
    // The chip erases whole pages: a location inside a page erases that page.
    erase_page_at(flash_offset(page) & ~(FLASH_PAGE_SIZE - 1));
}

void flash_program_word(uint32_t offset, uint32_t data) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset > FLASH_SIZE - 4) return;
    uint8_t* word = flash_base() + word_offset;
    const uint32_t old = get_le32(word);
    // Programming only pulls bits to 0: a 1 over a stored 0 stays 0.
    const uint32_t programmed = old & data;
    if (programmed == old) return;
    put_le32(word, programmed);
    mark_changed(word_offset);
}

void flash_controller_execute() {
    FlashController& fc = chip().flash_ctrl;
    // FMA holds a flash offset, not a host location: a 32-bit register cannot hold a 64-bit
    // host address. Offsets outside the array are ignored by the operations below.
    if ((fc.FMC & FMC_KEY_MASK) == FMC_WRKEY) {
        if (fc.FMC & FMC_WRITE) {
            flash_program_word(fc.FMA, fc.FMD);
        } else if ((fc.FMC & FMC_ERASE) && fc.FMA < FLASH_SIZE) {
            erase_page_at(fc.FMA & ~(FLASH_PAGE_SIZE - 1));
        }
    }
    // A command without the key does nothing, but its bits are cleared all the same, so a
    // driver that waits for them never waits forever.
    fc.FMC &= ~(FMC_WRITE | FMC_ERASE);
}

bool flash_load() {
    // Read-only and non-blocking: a read-only image still loads, and a FIFO or device of that
    // name can neither block nor feed the flash. At most the window's size is read, however
    // long the file is (the front end refuses a longer one before the start). A shorter file
    // fills the start of the window, the rest stays erased, and the next save extends the file
    // to a whole image.
    uint8_t* window = flash_base() + FLASH_WINDOW_START;
    std::size_t filled = 0;
    flash_state.failure_reported = false;
    // The array now holds the host file's state: nothing of an earlier write is held.
    flash_state.held_before = nullptr;
    flash_state.held_offset = 0;
    flash_state.held_length = 0;
    flash_state.held_changed = false;
    if (flash_state.in_memory) {
        const std::size_t length = flash_state.memory_image.size();
        if (length != 0) std::memcpy(window, flash_state.memory_image.data(), length);
        std::memset(window + length, kErased, FLASH_WINDOW_SIZE - length);
        flash_state.load_error = 0;
        return true;
    }
    flash_state.load_error = host_file_read(host_path(), window, FLASH_WINDOW_SIZE, &filled);
    if (flash_state.load_error == 0) {
        std::memset(window + filled, kErased, FLASH_WINDOW_SIZE - filled);
        struct stat info {};
        if (filled < FLASH_WINDOW_SIZE && ::stat(host_path(), &info) == 0) flash_state.changed = true;
        return true;
    }
    // Whatever arrived before the failure is not used: the flash starts erased.
    std::memset(window, kErased, FLASH_WINDOW_SIZE);
    return false;
}

int flash_load_error() { return flash_state.load_error; }

static_assert(FLASH_HOST_FILE_SIZE == FLASH_WINDOW_SIZE);

FlashFileCheck flash_host_file_check() {
    FlashFileCheck check;
    if (flash_state.in_memory) return check;
    const char* path = host_path();
    // One byte more than an image: a longer file shows as longer.
    std::vector<uint8_t> scratch(FLASH_WINDOW_SIZE + 1);
    std::size_t filled = 0;
    check.error = host_file_read(path, scratch.data(), scratch.size(), &filled);
    struct stat info {};
    if (check.error != 0) {
        check.refusal = FlashFileRefusal::unreadable;
    } else if (::stat(path, &info) != 0) {
        // Missing: the flash starts erased.
    } else if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path, W_OK) != 0) {
        // The mode bits count for root too, who may write whatever the mode says.
        check.refusal = FlashFileRefusal::read_only;
        check.error = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? EACCES : errno;
    } else if (filled > FLASH_WINDOW_SIZE) {
        // Longer than the flash: loading it would drop its tail at the first save.
        check.refusal = FlashFileRefusal::wrong_size;
        check.size = static_cast<uint64_t>(info.st_size);
    }
    return check;
}

bool flash_save() {
    if (flash_state.in_memory) {
        flash_state.changed = false;
        return true;
    }
    if (flash_state.load_error != 0) {
        // The file could not be read at power-on: an erased image must not replace it.
        if (!flash_state.failure_reported)
            std::fprintf(stderr, "kestrel: %s could not be read at start (%s); it is not written over\n",
                         host_path(), std::strerror(flash_state.load_error));
        flash_state.failure_reported = true;
        errno = flash_state.load_error;
        return false;
    }
    const uint8_t* window = flash_base() + FLASH_WINDOW_START;
    std::vector<uint8_t> image;
    if (flash_state.held_length != 0) {
        // The room of the file being written keeps its bytes from before that write.
        image.assign(window, window + FLASH_WINDOW_SIZE);
        std::memcpy(image.data() + (flash_state.held_offset - FLASH_WINDOW_START), flash_state.held_before,
                    flash_state.held_length);
        window = image.data();
    }
    if (!host_file_replace(host_path(), window, FLASH_WINDOW_SIZE)) {
        report_save_failure(errno);
        return false;
    }
    flash_state.changed = false;
    flash_state.failure_reported = false;
    ++flash_state.saves;
    return true;
}

uint32_t flash_save_count() { return flash_state.saves; }

void flash_hold_range(uint32_t offset, const uint8_t* before, uint32_t length) {
    flash_release_range();
    if (before == nullptr || length == 0 || offset < FLASH_WINDOW_START ||
        offset - FLASH_WINDOW_START > FLASH_WINDOW_SIZE || length > FLASH_WINDOW_SIZE - (offset - FLASH_WINDOW_START))
        return;
    flash_state.held_before = before;
    flash_state.held_offset = offset;
    flash_state.held_length = length;
}

void flash_release_range() {
    if (flash_state.held_changed) flash_state.changed = true;
    flash_state.held_before = nullptr;
    flash_state.held_offset = 0;
    flash_state.held_length = 0;
    flash_state.held_changed = false;
}

void flash_save_if_changed() {
    if (flash_state.changed) flash_save();
}

bool flash_changed() { return flash_state.changed; }

void flash_set_host_file(const char* path) {
    flash_state.in_memory = false;
    flash_state.memory_image.clear();
    flash_state.host_path = path != nullptr ? path : "";
}

void flash_set_memory_image(const uint8_t* image, uint32_t length) {
    flash_state.in_memory = true;
    flash_state.host_path.clear();
    if (image == nullptr) length = 0;
    if (length > FLASH_WINDOW_SIZE) length = FLASH_WINDOW_SIZE;
    flash_state.memory_image.assign(image, image + length);
}

const char* flash_host_file() { return flash_state.in_memory ? nullptr : host_path(); }
