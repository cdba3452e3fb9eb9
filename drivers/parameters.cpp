// Parameter blocks on top of the flash driver. See parameters.h.
//
// Range rule: a block holds PAR_DATA_SIZE (2046) parameter bytes. A read or write whose offset
// plus length goes beyond them is refused before anything is read, erased or programmed
// (par_read, par_write and par_block_write return -1), so no access ever spills into the other
// block's header or beyond the parameter area.
#include "drivers/parameters.h"

#include "drivers/flash_driver.h"

namespace {

constexpr uint16_t PAR_OFFSET_MASK = 0x7FFF;
constexpr uint8_t PAR_BLOCK_MASK = 0x03;
constexpr uint8_t PAR_ERASED = 0xFF;
constexpr uint32_t PAR_HEADER_SIZE = 2;  // in-use mark, valid mark

uint32_t block_address(int block) { return block == 1 ? PARAM_BLOCK_1 : PARAM_BLOCK_2; }
int other_block(int block) { return block == 1 ? 2 : 1; }

bool in_range(uint32_t offset, uint32_t length) {
    return offset <= PAR_DATA_SIZE && length <= PAR_DATA_SIZE - offset;
}

void mark(uint32_t address) {
    const uint8_t value = PAR_MARK;
    flash_write(address, &value, 1);
}

}  // namespace

int par_find_block(bool valid) {
    const uint8_t wanted = valid ? PAR_MARK : PAR_ERASED;
    for (int block = 1; block <= 2; ++block) {
        uint8_t header[PAR_HEADER_SIZE];
        flash_read(block_address(block), header, PAR_HEADER_SIZE);
        if (header[0] == PAR_MARK && header[1] == wanted) return block;
    }
    return 0;
}

int par_read(uint16_t par, void* destination, uint16_t length) {
    const bool temporary = (par & PAR_TEMPORARY_REF) != 0;
    const uint16_t offset = par & PAR_OFFSET_MASK;
    if (!in_range(offset, length)) return -1;
    const int block = par_find_block(!temporary);
    if (block == 0) return -1;
    flash_read(block_address(block) + PAR_HEADER_SIZE + offset, destination, length);
    return 0;
}

int par_read_current(uint16_t offset, void* destination, uint16_t length) {
    offset &= PAR_OFFSET_MASK;
    if (par_read(PAR_TEMPORARY_REF | offset, destination, length) == 0) return PAR_TEMPORARY_REF;
    if (par_read(offset, destination, length) == 0) return 0;
    return -1;
}

int par_write(uint16_t par, const void* source, uint16_t length) {
    const uint16_t offset = par & PAR_OFFSET_MASK;
    if (length != 0 && !in_range(offset, length)) return -1;

    // The block to write: the valid one; else the other of a temporary one; else block 1
    // after erasing both.
    uint8_t selector;
    int block = par_find_block(true);
    if (block == 0) {
        const int temporary_block = par_find_block(false);
        block = temporary_block != 0 ? other_block(temporary_block) : 1;
        selector = static_cast<uint8_t>(block | (temporary_block != 0 ? 0 : PAR_ERASE_BOTH));
    } else {
        selector = static_cast<uint8_t>(block);
    }
    // A temporary copy goes into the other block: beside a valid block, or into the temporary
    // block again. With PAR_ERASE_BOTH block 1 is used all the same.
    if ((par & PAR_TEMPORARY_REF) != 0)
        selector = static_cast<uint8_t>((selector & ~PAR_BLOCK_MASK) | other_block(block) | PAR_TEMPORARY);
    return par_block_write(selector, offset, source, length);
}

int par_block_write(uint8_t selector, uint16_t offset, const void* source, uint16_t length) {
    if (length != 0 && !in_range(offset, length)) return -1;
    int block = selector & PAR_BLOCK_MASK;
    bool temporary = (selector & PAR_TEMPORARY) != 0;
    if ((selector & PAR_ERASE_BOTH) != 0) {
        flash_erase(PARAM_BLOCK_1, PARAM_BLOCK_SIZE);
        flash_erase(PARAM_BLOCK_2, PARAM_BLOCK_SIZE);
        block = 1;
    }
    if (block != 1 && block != 2) return -1;
    const uint32_t base = block_address(block);

    if (length != 0) {
        flash_write(base + PAR_HEADER_SIZE + offset, source, length);
    } else if (temporary) {
        // An empty temporary write validates this block: the other one goes.
        flash_erase(block_address(other_block(block)), PARAM_BLOCK_SIZE);
        temporary = false;
    } else {
        flash_erase(base, PARAM_BLOCK_SIZE);
        if (offset != 0) return 0;  // deleted
    }
    mark(base);
    if (!temporary) mark(base + 1);
    return 0;
}

int par_action(int action) {
    switch (action) {
    case PAR_DELETE_VALID: {
        const int block = par_find_block(true);
        if (block == 0) return -1;
        flash_erase(block_address(block), PARAM_BLOCK_SIZE);
        return 0;
    }
    case PAR_VALIDATE_TEMPORARY: {
        const int block = par_find_block(false);
        if (block == 0) return -1;
        return par_block_write(static_cast<uint8_t>(block | PAR_TEMPORARY), 0, nullptr, 0);
    }
    case PAR_DELETE_TEMPORARY: {
        const int block = par_find_block(false);
        if (block == 0) return -1;
        flash_erase(block_address(block), PARAM_BLOCK_SIZE);
        return 0;
    }
    default:
        return -1;
    }
}
