// The front end's narrow way into the firmware's flash files: read, write and delete a file by
// name through the file system's own calls, with the checks an FTP STOR makes (the name's first
// character chooses the slot, only slots inside the file area are stored, the one write context
// must be free, a file never runs over another file's room, a write takes effect whole or not at
// all). The control socket's file calls use it.
//
// Called by the front end with simulation_lock() held (between ticks). Buffers are the caller's
// and only read or written during the call.
#pragma once

#include <cstdint>

// The file's content length (0: no file of that name). name: zero-terminated, its first
// character chooses the slot.
uint32_t device_file_length(const char* name);
// Copies up to `capacity` content bytes of the named file into `out`; the count copied.
uint32_t device_read_file(const char* name, uint8_t* out, uint32_t capacity);
// Writes the named file (its type from the name's extension, as a STOR does). Null when written,
// else the reason it was refused (a text that stays valid).
const char* device_write_file(const char* name, const uint8_t* data, uint32_t length);
// Deletes the named file. Null when deleted, else the reason.
const char* device_delete_file(const char* name);
