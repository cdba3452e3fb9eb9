// Host files of the simulator (FLASH_LM3SXXXX.ini, NIC.ini) in the working directory. A file
// is read with a bounded loop, and replaced atomically: the bytes go to a temporary file in the same folder, are flushed to
// disk and the temporary file is renamed over the old one, so a crash during a save never
// loses the previous file. Called from the front end's thread or inside simulation-entry calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces path with the bytes; on failure leaves the old file as it was, removes the
// temporary file and returns false with errno telling why.
bool host_file_replace(const char* path, const uint8_t* data, std::size_t length);

// Reads up to capacity bytes of path into data; *filled tells how many arrived. Returns 0 when
// the file was read (a longer file is read only up to capacity) or does not exist (*filled 0),
// else the errno of what went wrong: no permission, a name that is not a regular file (EISDIR
// for a directory, EINVAL for anything else), a read error. Never blocks on a FIFO or device.
int host_file_read(const char* path, uint8_t* data, std::size_t capacity, std::size_t* filled);

// The flash image's host file (the simulated flash window, see chip/flash.h).
inline constexpr const char* FLASH_HOST_FILE = "FLASH_LM3SXXXX.ini";
// 0 when the flash host file is missing or can be read, else the errno reading it meets; reads
// the file without touching the flash. The front end asks before it starts the firmware.
int flash_host_file_check();
