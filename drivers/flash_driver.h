// Flash driver: page erase, byte programming by read-modify-write of 32-bit words through the
// flash controller, and reads. Task context only; takes no lock. Addresses below FLASH_SIZE
// are flash addresses; any other value is a location in host memory. Erase and write touch
// only the flash array (pages and bytes past its end are dropped); a read past its end gives
// 0xFF for the bytes beyond.
#pragma once

#include <cstdint>

inline constexpr uint8_t FLASH_CMD_PROGRAM = 1;
inline constexpr uint8_t FLASH_CMD_ERASE = 2;

void flash_command(uint8_t command, uint32_t address, uint32_t data);
int flash_erase(uint32_t address, uint32_t length);
int flash_write(uint32_t address, const void* source, uint32_t length);
void flash_read(uintptr_t address, void* destination, uint32_t length);
// A file is half written in the flash range [address, address + length): until the release,
// the host file keeps `before` (the caller's copy of that range from before the write, valid
// until the release) in its place, while every other change is saved as usual (see
// flash_hold_range in chip/flash.h). The release: the file is complete or put back.
void flash_hold_image(uint32_t address, const void* before, uint32_t length);
void flash_release_image();
