// The front end's access to the flash files (contract in device_access.h).
#include "firmware/device_access.h"

#include "filesystem/file_system.h"

namespace {

// The most one fs_write_chunk takes (its count is 16 bits); a STOR's chunks are segments.
constexpr uint32_t kChunk = 1024;

}  // namespace

uint32_t device_file_length(const char* name) { return fs_file_length(fs_file_address(name)); }

uint32_t device_read_file(const char* name, uint8_t* out, uint32_t capacity) {
    const uint32_t file = fs_file_address(name);
    const uint32_t length = fs_file_length(file);
    uint32_t done = 0;
    while (done < length && done < capacity) {
        const uint32_t left = (length < capacity ? length : capacity) - done;
        const uint16_t got = fs_read(file, done, out + done, static_cast<uint16_t>(left < kChunk ? left : kChunk));
        if (got == 0) break;
        done += got;
    }
    return done;
}

const char* device_write_file(const char* name, const uint8_t* data, uint32_t length) {
    const uint32_t file = fs_file_address(name);
    if (fs_slot_char(file) == '\0') return "the name's first character chooses no slot inside the file area";
    if (fs_write_in_progress()) return "another file is being written (an FTP or HTTP upload)";
    if (length == 0) return "an empty file cannot be stored";
    if (fs_room(file) == 0) return "the slot lies inside the room of an earlier file";
    if (length > fs_room(file)) return "the file would run over the next file or past the end of the file area";
    uint32_t written = 0;
    while (written < length) {
        const uint32_t piece = length - written < kChunk ? length - written : kChunk;
        const uint32_t now = fs_write_chunk(file, data + written, static_cast<uint16_t>(piece));
        if (now != written + piece) {
            if (written != 0 && fs_open_file() == file) fs_abandon_file();
            return "the file system refused a chunk (the flash driver failed or the room ended)";
        }
        written = now;
    }
    const uint8_t type = fs_file_type(name);
    if (fs_close_file(file, &type) != length) return "the file could not be closed (the flash driver failed)";
    return nullptr;
}

const char* device_delete_file(const char* name) {
    const uint32_t file = fs_file_address(name);
    if (fs_write_in_progress()) return "a file is being written (an FTP or HTTP upload)";
    if (fs_file_length(file) == 0) return "no such file";
    return fs_delete_file(file) == 0 ? nullptr : "the flash driver refused the erase";
}
