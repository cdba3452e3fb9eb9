// Host files of the simulator (FLASH_LM3SXXXX.ini, NIC.ini) in the working directory. A file
// is read with a bounded loop, and replaced atomically: the bytes go to a temporary file in the same folder, are flushed to
// disk and the temporary file is renamed over the old one, so a crash during a save never
// loses the previous file. Called from the front end's thread or inside simulation-entry calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces path with the bytes; on failure leaves the old file as it was, removes the
// temporary file and returns false with errno telling why. A path that is a symbolic link
// keeps it: the file it leads to is replaced (the temporary file lies beside that one). The
// replaced file's permission bits are kept.
bool host_file_replace(const char* path, const uint8_t* data, std::size_t length);

// Reads up to capacity bytes of path into data; *filled tells how many arrived. Returns 0 when
// the file was read (a longer file is read only up to capacity) or does not exist (*filled 0),
// else the errno of what went wrong: no permission, a name that is not a regular file (EISDIR
// for a directory, EINVAL for anything else), a read error. Never blocks on a FIFO or device.
int host_file_read(const char* path, uint8_t* data, std::size_t capacity, std::size_t* filled);

// The folder lock: the lock file `path` (made when missing), held with flock for the rest of the
// process, with the process id written into it where the file can be written. An existing file
// that this user cannot write (another user's in a shared folder, an immutable one) is locked
// through a read-only descriptor. A symbolic link, a directory or anything else that is not a
// regular file is refused, as is a file that cannot be opened or locked at all: a program that
// ran on without the lock could share the folder's flash file with another one. Only a folder
// that takes no new file (read-only, or not writable by this user) goes without a lock: it takes
// no flash saves either.
//
// inherited: a descriptor the program's previous copy held the lock through before it replaced
// itself (exec), or -1. It is adopted when it is the lock file's and holds the lock, so that the
// lock never lapses across the restart; otherwise the file is opened as on a first start.
enum class FolderLockState {
    taken,         // this process holds the lock
    no_lock,       // the folder takes no lock file (read-only): run on without one
    held,          // another process holds it: `holder` is its process id, -1 when unknown
    refused,       // the lock file cannot be used: `error` (errno) tells why
};
struct FolderLock {
    FolderLockState state = FolderLockState::refused;
    long holder = -1;
    int error = 0;
};
FolderLock host_folder_lock(const char* path, int inherited = -1);

// The locks are kept per lock file (one per flash folder: a process with several devices holds
// one for each folder); asking again for a lock this process holds answers `taken`.
//
// The descriptor that holds the first folder lock taken (close-on-exec), -1 when none is held. A
// program that replaces itself keeps it open across the exec and hands it to its new copy.
int host_folder_lock_descriptor();
// This process holds the lock file `path`.
bool host_folder_lock_held(const char* path);
// Gives up this process's lock on `path` (nothing when it holds none).
void host_folder_unlock(const char* path);

// The flash image's host file (the simulated flash window, see chip/flash.h), and the lock
// file beside it that makes one program the only user of a working folder's flash file.
inline constexpr const char* FLASH_HOST_FILE = "FLASH_LM3SXXXX.ini";
inline constexpr const char* FLASH_LOCK_FILE = "FLASH_LM3SXXXX.ini.lock";
inline constexpr uint32_t FLASH_HOST_FILE_SIZE = 163840;  // the flash window, 0x18000..0x3FFFF

// What keeps a run from using the flash host file. The front end asks before it starts the
// firmware and refuses to start on any of these, so that the file is never replaced by an
// erased flash, turned from read-only into writable or rewritten to another length.
enum class FlashFileRefusal {
    none,        // missing (the flash starts erased), or readable and writable and at most an image's
                 // size: a shorter file is loaded with erased bytes after its end and extended
                 // to a whole image by the first save
    unreadable,  // there but cannot be read: `error` tells why
    read_only,   // no write permission (mode 444, a read-only file system): `error` tells why
    wrong_size,  // longer than the 163,840 bytes of an image: `size` tells how long it is
};
struct FlashFileCheck {
    FlashFileRefusal refusal = FlashFileRefusal::none;
    int error = 0;
    uint64_t size = 0;
};
// Reads the file without touching the flash (a symbolic link is followed).
FlashFileCheck flash_host_file_check();
