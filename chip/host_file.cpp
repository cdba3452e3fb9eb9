#include "chip/host_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kFileMode = 0644;  // read and write for the user, read for the others

bool write_all(int fd, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool host_file_replace(const char* path, const uint8_t* data, std::size_t length) {
    // A symbolic link stays one: the file it names is replaced, through a temporary file beside
    // that file (a rename works within one folder only). The old file's permissions are kept.
    std::string target = path;
    struct stat info {};
    const bool exists = ::lstat(path, &info) == 0;
    if (exists && S_ISLNK(info.st_mode)) {
        char* resolved = ::realpath(path, nullptr);
        if (resolved == nullptr) return false;
        target = resolved;
        std::free(resolved);
    }
    struct stat old {};
    const bool keep_mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const std::string temporary = target + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) return false;
    bool ok = (!keep_mode || ::fchmod(fd, old.st_mode & 07777) == 0) && write_all(fd, data, length) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (ok) error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

int host_file_read(const char* path, uint8_t* data, std::size_t capacity, std::size_t* filled) {
    *filled = 0;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int error = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else {
        while (*filled < capacity) {
            const ssize_t n = ::read(fd, data + *filled, capacity - *filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            *filled += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return error;
}

namespace {

// The locks this process holds, one per lock file (each device's flash folder has its own),
// with the descriptor that holds each: open until released, else for the whole process. The
// order is the order they were taken in; the programs hold one. Devices may take and release
// theirs from any thread.
struct HeldLock {
    std::string path;
    int fd;
};
std::mutex held_locks_mutex;
std::vector<HeldLock> held_locks;

HeldLock* find_held(const char* path) {
    for (HeldLock& held : held_locks)
        if (held.path == path) return &held;
    return nullptr;
}

// The inherited descriptor is the lock file's (the same file the name holds, not through a link)
// and this open file holds the lock: flock on a descriptor that already holds it succeeds.
bool adopt_inherited(const char* path, int fd) {
    struct stat held {};
    struct stat named {};
    if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (::lstat(path, &named) != 0 || !S_ISREG(named.st_mode)) return false;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The holder writes its process id right after it has taken the lock: wait a moment for it.
long read_holder(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        char* end = nullptr;
        const long value = n > 0 ? std::strtol(text, &end, 10) : 0;
        if (value > 0 && end != nullptr && *end == '\n') return value;
        ::usleep(10000);
    }
    return -1;
}

FolderLock refused(int error) {
    FolderLock lock;
    lock.state = FolderLockState::refused;
    lock.error = error;
    return lock;
}

}  // namespace

FolderLock host_folder_lock(const char* path, int inherited) {
    FolderLock lock;
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    if (find_held(path) != nullptr) {
        lock.state = FolderLockState::taken;
        return lock;
    }
    if (adopt_inherited(path, inherited)) {
        held_locks.push_back({path, inherited});
        lock.state = FolderLockState::taken;
        return lock;
    }
    // O_NOFOLLOW: a symbolic link (to nowhere, or to a file elsewhere) fails with ELOOP.
    // O_NONBLOCK: a FIFO of that name does not stall the start.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path, O_RDWR | O_CREAT | kFlags, kFileMode);
    bool writable = fd >= 0;
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        const bool exists = ::lstat(path, &info) == 0;
        if (error == EACCES || error == EPERM || error == EROFS) {
            if (!exists) {
                if (errno != ENOENT) return refused(errno);
                lock.state = FolderLockState::no_lock;  // the folder takes no new file
                return lock;
            }
            // Another user's file, an immutable one, one on a read-only mount: flock needs no
            // write permission.
            if (S_ISREG(info.st_mode)) fd = ::open(path, O_RDONLY | kFlags);
            if (fd < 0) return refused(S_ISREG(info.st_mode) ? errno : error);
        } else {
            return refused(error);
        }
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return refused(error);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (writable) {
            const std::string text = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
        }
        held_locks.push_back({path, fd});
        lock.state = FolderLockState::taken;
        return lock;
    }
    if (errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(fd);
        return refused(error);  // no locks on this file system (ENOLCK)
    }
    lock.state = FolderLockState::held;
    lock.holder = read_holder(fd);
    ::close(fd);
    return lock;
}

int host_folder_lock_descriptor() {
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    return held_locks.empty() ? -1 : held_locks.front().fd;
}

bool host_folder_lock_held(const char* path) {
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    return find_held(path) != nullptr;
}

void host_folder_unlock(const char* path) {
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    for (auto held = held_locks.begin(); held != held_locks.end(); ++held) {
        if (held->path != path) continue;
        ::close(held->fd);  // closing the only descriptor of the open file ends its flock
        held_locks.erase(held);
        return;
    }
}
