// Parameter blocks: two 2 KiB flash blocks with a two-copy scheme (temporary, then valid), so
// a valid copy exists at all times. Block header: byte 0 = 0x55 in use, byte 1 = 0x55 valid
// (0xFF temporary); parameter offset p lies at block offset 2 + p. A parameter reference has
// the offset in bits 14..0 and bit 15 set to select the temporary block.
#pragma once

#include <cstdint>

inline constexpr uint32_t PARAM_BLOCK_1 = 0x18000;
inline constexpr uint32_t PARAM_BLOCK_2 = 0x18800;
inline constexpr uint32_t PARAM_BLOCK_SIZE = 2048;
// Parameter bytes per block (after the two header bytes). Reads and writes beyond them are
// refused with -1.
inline constexpr uint16_t PAR_DATA_SIZE = 2046;
inline constexpr uint16_t PAR_TEMPORARY_REF = 0x8000;
inline constexpr uint8_t PAR_TEMPORARY = 0x80;
inline constexpr uint8_t PAR_ERASE_BOTH = 0x40;
inline constexpr uint8_t PAR_MARK = 0x55;

inline constexpr int PAR_DELETE_VALID = 1;
inline constexpr int PAR_VALIDATE_TEMPORARY = 2;
inline constexpr int PAR_DELETE_TEMPORARY = 3;

int par_find_block(bool valid);
int par_read(uint16_t par, void* destination, uint16_t length);
// The rule for which block counts, in one place: the temporary block while there is one (new
// settings on trial), else the valid one. Reads length bytes at offset (bits 14..0; bit 15 is
// ignored) from that block. Returns the block's reference bit, PAR_TEMPORARY_REF or 0, for
// reading more of the same block with par_read; -1 when neither block is there or the range is
// refused. The stack, the application and the host tools read the settings through it.
int par_read_current(uint16_t offset, void* destination, uint16_t length);
int par_write(uint16_t par, const void* source, uint16_t length);
int par_block_write(uint8_t selector, uint16_t offset, const void* source, uint16_t length);
int par_action(int action);
