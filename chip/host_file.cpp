#include "chip/host_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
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

long host_folder_lock(const char* path) {
    static int held = -1;  // open for the whole process: the lock lasts as long as it does
    if (held >= 0) return 0;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) return 0;  // a folder that takes no file takes no flash saves either
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
        held = fd;
        return 0;
    }
    // The holder writes its process id right after it has taken the lock: wait a moment for it.
    long holder = -1;
    for (int attempt = 0; attempt < 50 && holder < 0; ++attempt) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        char* end = nullptr;
        const long value = n > 0 ? std::strtol(text, &end, 10) : 0;
        if (value > 0 && end != nullptr && *end == '\n') {
            holder = value;
        } else {
            ::usleep(10000);
        }
    }
    ::close(fd);
    return holder;
}
