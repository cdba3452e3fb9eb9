// Opening output files safely (contract in output_file.h).
#include "frontend/replay/output_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chip/host_file.h"
#include "frontend/host/capture_bridge.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr std::size_t kHeadBytes = 16;

// The program's own files in the working folder, which no output replaces.
constexpr std::array<const char*, 3> kOwnFiles = {FLASH_HOST_FILE, FLASH_LOCK_FILE, NIC_HOST_FILE};

std::vector<std::string> protected_names;

// A name as the folder that holds it and the last part: two names match when they name the same
// entry of the same folder, whether or not it exists yet.
struct EntryName {
    dev_t device = 0;
    ino_t folder = 0;
    std::string last;
    bool valid = false;
};

EntryName entry_name(const std::string& path) {
    EntryName name;
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name.last = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat info {};
    if (name.last.empty() || name.last == "." || name.last == ".." || ::stat(folder.c_str(), &info) != 0) return name;
    name.device = info.st_dev;
    name.folder = info.st_ino;
    name.valid = true;
    return name;
}

bool same_entry(const EntryName& a, const EntryName& b) {
    return a.valid && b.valid && a.device == b.device && a.folder == b.folder && a.last == b.last;
}

// The protected name that path names (by its entry, or as the file the descriptor holds), or "".
std::string protected_match(const std::string& path, const struct stat* opened) {
    std::vector<std::string> names(kOwnFiles.begin(), kOwnFiles.end());
    names.insert(names.end(), protected_names.begin(), protected_names.end());
    const EntryName target = entry_name(path);
    for (const std::string& name : names) {
        if (same_entry(target, entry_name(name))) return name;
        struct stat info {};
        if (opened != nullptr && ::stat(name.c_str(), &info) == 0 && info.st_dev == opened->st_dev &&
            info.st_ino == opened->st_ino)
            return name;
    }
    return {};
}

const char* type_name(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

std::string refuse_own(const std::string& path, const std::string& own, const char* kind) {
    return path + " is the simulator's own file " + own + "; not writing a " + kind + " over it";
}

// Opens without waiting (a FIFO does not block) and without making the file; when it is not
// there, makes it (created set).
int open_existing_or_new(const std::string& path, bool& created) {
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_WRONLY | kFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, kFileMode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;  // made by someone else meanwhile: open that one
    }
    return -1;
}

}  // namespace

void output_file_protect(const std::string& path) { protected_names.push_back(path); }

int output_file_open(const std::string& path, const char* kind, OutputRecognise recognise, std::string& error) {
    if (const std::string own = protected_match(path, nullptr); !own.empty()) {
        error = refuse_own(path, own, kind);
        return -1;
    }
    bool created = false;
    const int fd = open_existing_or_new(path, created);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    const auto refuse = [&](std::string reason) {
        ::close(fd);
        if (created) ::unlink(path.c_str());
        error = std::move(reason);
        return -1;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return refuse(path + ": " + std::strerror(errno));
    if (const std::string own = protected_match(path, &info); !own.empty()) return refuse(refuse_own(path, own, kind));
    if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode))
        return refuse(path + " is " + type_name(info.st_mode) + "; a " + kind + " is written to a regular file");
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        std::array<uint8_t, kHeadBytes> head{};
        ssize_t got = -1;
        do {
            got = ::pread(fd, head.data(), head.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 || !recognise(head.data(), static_cast<std::size_t>(got)))
            return refuse(path + " exists and is not a " + kind + "; not replacing it (move it away, or name a new file)");
        if (::ftruncate(fd, 0) != 0) return refuse(path + ": " + std::strerror(errno));
    }
    // Writes block from here on, as a file's do (a device that takes no bytes fails them).
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(path + ": " + std::strerror(errno));
    return fd;
}
