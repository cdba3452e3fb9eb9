// The simulated flash and its host file FLASH_LM3SXXXX.ini (the window 0x18000..0x3FFFF, no
// header). Programming only clears bits (the stored word becomes old AND new), as real flash
// does. The host file is written atomically (temporary file, then rename) by flash_save, and
// by flash_save_if_changed at the end of every tick in which the flash changed, so a killed
// simulator keeps what the firmware had written.
#pragma once

#include <cstdint>

#include "chip/host_file.h"

inline constexpr uint32_t FLASH_WINDOW_START = 0x18000;
inline constexpr uint32_t FLASH_WINDOW_SIZE = 0x28000;  // 163,840 bytes

// Location of a flash offset (below 0x40000) in the array, and the inverse.
uint8_t* flash_pointer(uint32_t offset);
uint32_t flash_offset(const uint8_t* location);
// True when [location, location + length) lies inside the array.
bool flash_contains(const void* location, uint32_t length);

// Erases the 1024-byte page starting at location; a location outside the array is ignored.
void flash_erase_page(uint8_t* page);
// Programs the 32-bit little-endian word at flash offset (rounded down to 4): old AND data.
void flash_program_word(uint32_t offset, uint32_t data);
// Performs the command in FMC (key 0xA442 and WRITE or ERASE) on FMA/FMD, then clears the
// command bits, as the chip's flash controller does.
void flash_controller_execute();

// Reads the host file into the window (missing file: flash stays erased). False when a file of
// that name is there but could not be read (no permission, not a regular file, a read error):
// the flash then stays erased, and flash_save never writes over that file, so the pages and
// settings in it are not lost.
bool flash_load();
// 0 when the last flash_load found no file or read it, else the errno it met.
int flash_load_error();
// Writes the window to the host file. A failure is reported once on stderr; returns success.
// Refused (false) after a flash_load that could not read the file.
bool flash_save();
// While a file is being written, its room [offset, offset + length) is held: every save writes
// the window with `before` (the room as it was before that write, owned by the caller and valid
// until the release) in place of the room, so settings and other files saved meanwhile reach the
// host file and a kill never leaves half a file in it. Changes inside the room cause no save by
// themselves; the release makes the room's present bytes due for the next save. A new hold
// replaces the old one; a range that does not lie inside the window holds nothing.
void flash_hold_range(uint32_t offset, const uint8_t* before, uint32_t length);
void flash_release_range();
// Host file writes that succeeded since the program started (the front end's flash_save events).
uint32_t flash_save_count();
// Saves when the flash changed since the last save.
void flash_save_if_changed();
bool flash_changed();

// The device's host file, set before power-on (chip_power_on loads it): `path` (null: the
// default, FLASH_HOST_FILE in the working folder). flash_set_memory_image gives the device no
// host file at all: the window loads from the first `length` bytes of `image` (copied; null or
// 0: erased; at most the window's size) and saves write nothing. flash_host_file tells the path
// in use, null for a device in memory.
void flash_set_host_file(const char* path);
void flash_set_memory_image(const uint8_t* image, uint32_t length);
const char* flash_host_file();
