// Flash driver over the chip's flash controller. See flash_driver.h.
//
// Range rules (every call, checked before any command is issued):
// - flash_erase erases the pages that lie in the flash array and stops at its end; an address
//   at or beyond the end erases nothing.
// - flash_write programs the bytes that lie in the array and drops the rest, as the chip would
//   program the words up to its last one; an address at or beyond the end programs nothing.
// - flash_read never reads past the array's end; destination bytes for addresses past the end
//   read as erased (0xFF).
#include "drivers/flash_driver.h"

#include <cstring>

#include "chip/chip.h"
#include "chip/flash.h"
#include "chip/registers.h"


namespace {

// The controller clears the command bit within microseconds; the wait gives up after this
// many reads.
constexpr int COMMAND_DONE_POLLS = 1000;

uint32_t read_word(uint32_t word_address) {
    const uint8_t* p = flash_pointer(word_address);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void flash_command(uint8_t command, uint32_t address, uint32_t data) {
    FlashController& controller = chip().flash_ctrl;
    controller.FMD = data;
    controller.FMA = address;  // a flash offset
    controller.FMC = FMC_WRKEY + command;
    flash_controller_execute();  // the simulated controller performs it at once
    for (int poll = 0; poll < COMMAND_DONE_POLLS && (controller.FMC & command) != 0; ++poll) {
    }
}

int flash_erase(uint32_t address, uint32_t length) {
    uint32_t page = address & ~(FLASH_PAGE_SIZE - 1);
    if (page >= FLASH_SIZE) return 0;
    flash_command(FLASH_CMD_ERASE, page, 0);
    // At least one page; one more for every further started 1024 bytes.
    while (length > FLASH_PAGE_SIZE) {
        page += FLASH_PAGE_SIZE;
        length -= FLASH_PAGE_SIZE;
        if (page >= FLASH_SIZE) break;
        flash_command(FLASH_CMD_ERASE, page, 0);
    }
    return 0;
}

int flash_write(uint32_t address, const void* source, uint32_t length) {
    if (address >= FLASH_SIZE) return 0;
    if (length > FLASH_SIZE - address) length = FLASH_SIZE - address;
    const uint8_t* bytes = static_cast<const uint8_t*>(source);

    // Read-modify-write of little-endian words: byte position p is bits 8p..8p+7. Bytes of a
    // word outside the written range keep their current content.
    uint32_t word_address = address & ~3u;
    uint32_t word = read_word(word_address);
    unsigned position = address & 3u;
    bool word_pending = true;  // the word holds bytes not yet programmed
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned shift = 8u * position;
        word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(bytes[i]) << shift);
        if (position == 3) {
            flash_command(FLASH_CMD_PROGRAM, word_address, word);
            word_pending = false;
            if (i + 1 < length) {
                word_address += 4;
                word = read_word(word_address);
                position = 0;
                word_pending = true;
            }
        } else {
            ++position;
        }
    }
    // The last, incomplete word; with length 0 the word at the address, with its own content.
    if (word_pending) flash_command(FLASH_CMD_PROGRAM, word_address, word);
    return 0;
}

void flash_read(uintptr_t address, void* destination, uint32_t length) {
    if (length == 0) return;
    if (address >= FLASH_SIZE) {
        // An ordinary memory location.
        std::memcpy(destination, reinterpret_cast<const void*>(address), length);
        return;
    }
    // A flash address. Below 0x18000 this is the simulated array as well: on the host the
    // program is not in the array, and the number is no host address.
    const uint32_t offset = static_cast<uint32_t>(address);
    const uint32_t inside = length < FLASH_SIZE - offset ? length : FLASH_SIZE - offset;
    uint8_t* out = static_cast<uint8_t*>(destination);
    std::memcpy(out, flash_pointer(offset), inside);
    if (inside < length) std::memset(out + inside, 0xFF, length - inside);
}

void flash_hold_image(uint32_t address, const void* before, uint32_t length) {
    flash_hold_range(address, static_cast<const uint8_t*>(before), length);
}

void flash_release_image() { flash_release_range(); }
