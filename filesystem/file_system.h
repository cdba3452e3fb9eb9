// Flash file system: named files in the upper part of the internal flash, for the web pages and
// for files uploaded by FTP or HTTP.
//
// A file is named by the first character of its name, which selects a fixed 4 KiB slot from
// FS_START on ('0'-'9' slots 0-9, 'A'-'Z' 10-35, 'a'-'z' 36 on; only '0'-'9', 'A'-'Z' and
// 'a'-'c' lie inside the 256 KiB flash). There is no directory, allocation table or free list:
// the flash is the only state, and every operation is a computation on flash addresses. A file
// begins on a page boundary with a 5-byte header {content length, 32-bit little-endian; type
// byte} followed by its content; it occupies whole pages from there (its extent). A length word
// of 0xFFFFFFFF (erased) means no file; 0 means an occupied page without a valid header, which
// counts as a 1024-byte file.
//
// Callers: the HTTP and FTP servers in TCP callbacks (Eth and TCP tasks of the cooperative
// kernel), and the host's flash-image tool. Operations are never re-entered; the single write
// context relies on that. All flash access goes through the flash driver.
//
// Refusals that keep every access inside the file area [FS_START, FS_END):
// - an address whose header would not lie inside the area has no file: its length reads 0,
//   reads copy nothing, listings never show it, writes and closes are refused;
// - fs_erase refuses addresses outside the area; lengths are limited so that content ends at
//   the last flash byte; a chunk that would reach past the area writes nothing.
//
// Writing: fs_write_chunk once per block, in order, then fs_close_file. The length word is
// written last, so a file whose writing never completes does not exist. Only one file is
// written at a time: while one is open, any chunk (whatever address it names) continues it.
// A write never runs over another stored file: a new file replaces what is stored in its own
// slot, may grow up to the next file that begins in a later slot (or the end of the area), and
// a chunk that would reach further is refused; a slot covered by the tail of an earlier file
// takes no new file.
// A page still holding stale bytes of an unfinished write is erased before it is written, so
// the new file is never programmed over old bytes. Until the close, the old file of the slot
// lives on in RAM: a write that is refused or abandoned (a chunk too many, a connection cut)
// puts it back, so a replacement takes effect whole or not at all. The flash's host file keeps
// that copy in the room's place until the close, while every other change (settings, other
// files) is saved as usual: a kill or a stop in the middle of a write leaves the old file.
#pragma once

#include <cstdint>

inline constexpr uint32_t FS_START = 0x19000;  // first byte of the file area
inline constexpr uint32_t FS_END = 0x40000;    // end of the 256 KiB flash
inline constexpr uint32_t FS_PAGE = 1024;      // erase unit; files begin on a page boundary
inline constexpr uint32_t FS_SLOT = 4096;      // spacing of the slots selected by name
inline constexpr uint32_t FS_HEADER_SIZE = 5;  // length word and type byte
inline constexpr uint32_t FS_PAGES = (FS_END - FS_START) / FS_PAGE;
inline constexpr uint32_t FS_SLOTS = (FS_END - FS_START) / FS_SLOT;
static_assert(FS_PAGES == 156 && FS_SLOTS == 39);

// File types: the index of the extension in fs_type_extensions.
enum FileType : uint8_t {
    FILE_HTM = 0,
    FILE_JPG = 1,
    FILE_GIF = 2,
    FILE_CSS = 3,
    FILE_JS = 4,
    FILE_BIN = 5,
    FILE_TXT = 6,
    FILE_OTHER = 7,
};
inline constexpr int FS_TYPE_COUNT = 8;
extern const char* const fs_type_extensions[FS_TYPE_COUNT];  // "HTM" ... "TXT", "???"

// Flash address of the slot of the name's first character (8-bit arithmetic: below 'A' minus
// 0x30, below 'a' minus 0x37, else minus 0x3D). May lie outside the file area.
uint32_t fs_file_address(const char* name);
// Content length of the file at a flash address (0 = no file), see above. An address inside
// the extent of an earlier file (a slot covered by a longer file) holds no file, whatever its
// bytes say: the walk from the start of the area decides, as fs_find_next_file's does. Reads,
// deletes and the servers' look-ups go through this.
uint32_t fs_file_length(uint32_t file);
// Bytes a file of that content length occupies from its first page: whole pages.
uint32_t fs_extent(uint32_t length);
// The next file after `previous` (0: from the start of the area) in address order; 0 with
// length 0 when there is none. Pages without a file are skipped one by one.
uint32_t fs_find_next_file(uint32_t previous, uint32_t* length, uint8_t* type);
// Erases the pages from the one holding the address, one per started 1024 bytes of the count
// (at least one). 0, or -1 when refused or when the flash driver reports an error.
int fs_erase(uint32_t address, uint32_t count);
// Deletes the file at the address (its header and content). -1 when there is no file there
// (nothing is erased then), else the result of fs_erase.
int fs_delete_file(uint32_t file);
// Content bytes a new file at `file` can hold without reaching a file of a later slot or the end
// of the area (what its own slot holds does not count: the new file replaces it); 0 when `file`
// is not a page start inside the area or lies inside an earlier file.
uint32_t fs_room(uint32_t file);
// Appends `count` bytes to the file being written, starting a file at `file` (page-aligned,
// inside the area) when none is open. Returns the content bytes written so far; a refused
// chunk (beyond the file's room, see fs_room) leaves that count unchanged (0 for a refused
// first chunk, which erases nothing).
uint32_t fs_write_chunk(uint32_t file, const void* source, uint16_t count);
// Ends the open file that began at `file`: writes the type byte, then the length word.
// Returns the final content length; 0 when nothing was written, when `file` is not the open
// file (which then stays open), or when the driver reports a failure.
uint32_t fs_close_file(uint32_t file, const uint8_t* type);
// Ends the open file without making it visible: the pages of its room get back the bytes they
// held before its first chunk, so the file it was to replace (if any) stays as it was, byte
// for byte. Nothing happens when no file is open.
void fs_abandon_file();
// True while a file is open for writing; the address it began at (0 when none).
bool fs_write_in_progress();
uint32_t fs_open_file();
// Copies up to `max` content bytes from `offset` on; returns the count (0 past the end).
uint16_t fs_read(uint32_t file, uint32_t offset, void* destination, uint16_t max);
// The one-character name of the slot holding a flash address; 0 outside the area.
char fs_slot_char(uint32_t address);
// Type of a name by its extension: the name is scanned up to a character below space, a '?',
// or a space after a '.'; the text after the last '.' before that point is compared, without
// regard to case, with the extensions of types 0 to 6 in order. No '.' or no match: 7.
uint8_t fs_file_type(const char* name);
