// Host files of the simulator (FLASH_LM3SXXXX.ini, NIC.ini) in the working directory. A file
// is replaced atomically: the bytes go to a temporary file in the same folder, are flushed to
// disk and the temporary file is renamed over the old one, so a crash during a save never
// loses the previous file. Called from the front end's thread or inside simulation-entry calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces path with the bytes; on failure leaves the old file as it was, removes the
// temporary file and returns false with errno telling why.
bool host_file_replace(const char* path, const uint8_t* data, std::size_t length);
