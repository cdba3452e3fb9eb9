// Files and application settings in a flash image. See flash_files.h.
#include "tools/flash_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "application/app_task.h"
#include "chip/chip.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "tcpip/network_parameters.h"

namespace flash_files {
namespace {

// Status 64 stands for refused arguments or values, including what add_file and set_app turn down.
// Status 1 stands for a host file or image that cannot be read or written, or a stored file that
// is not found.
constexpr int kUsageStatus = 64;
constexpr int kFileStatus = 1;
constexpr uint8_t kErased = 0xFF;
// The count is handed to the file system as 16 bits, so this must stay below 65536.
constexpr uint16_t kChunk = 1400;  // what one HTTP upload segment brings, about
// Indexed from 0, while the firmware and the messages number the blocks 1 and 2. find_block takes
// one off and the printout adds it again.
constexpr uint32_t kBlockOffsets[2] = {PARAM_BLOCK_1 - FLASH_WINDOW_START, PARAM_BLOCK_2 - FLASH_WINDOW_START};
constexpr uint32_t kBlockHeader = PARAM_BLOCK_SIZE - PAR_DATA_SIZE;
constexpr uint8_t kCredentialSize = 8;
// The HTTP server keeps 23 Base64 characters of "user:password": 17 bytes encode to 24.
constexpr std::size_t kWebLoginMax = 14;

// The image goes into the chip model's flash, where the firmware's file system works on it.
void to_chip(const Image& image) {
    // The chip model is one global object, so each call replaces the image of the call before.
    // Filling the whole flash first keeps remains of an earlier image out. The image must have
    // exactly FLASH_WINDOW_SIZE bytes.
    auto& flash = chip().flash;
    std::fill(flash.begin(), flash.end(), kErased);
    std::copy(image.begin(), image.end(), flash.begin() + FLASH_WINDOW_START);
}
void from_chip(Image& image) {
    // The copy runs to the end of the flash, so `image` must already have the full window size;
    // nothing is resized here.
    const auto& flash = chip().flash;
    std::copy(flash.begin() + FLASH_WINDOW_START, flash.end(), image.begin());
}

// Works on whatever to_chip loaded last. The search starts from 0 and also ends with 0, so each
// address found serves as the starting point for the next search.
std::vector<FileEntry> files_in_chip() {
    std::vector<FileEntry> out;
    uint32_t length = 0;
    uint8_t type = 0;
    for (uint32_t at = fs_find_next_file(0, &length, &type); at != 0; at = fs_find_next_file(at, &length, &type))
        out.push_back({fs_slot_char(at), at, length, type});
    return out;
}

// '&' ends a stored credential and is barred from both fields. ':' separates name and password in
// the web login, so it is barred from the user name only. An empty text passes.
bool valid_credential(const std::string& text, bool user, const char* what, std::string& error) {
    if (text.size() > kCredentialSize) {
        error = std::string(what) + " '" + text + "' is longer than 8 characters";
        return false;
    }
    for (char c : text) {
        // The unsigned value makes bytes above 0x7F compare as large numbers, so the parts of a
        // UTF-8 letter are refused like control characters.
        const auto code = static_cast<uint8_t>(c);
        if (code < 0x20 || code > 0x7E || c == '&' || (user && c == ':')) {
            error = std::string(what) + " may not contain '" + (c == '&' || c == ':' ? std::string(1, c) : "control") +
                    "' characters";
            return false;
        }
    }
    return true;
}

// A stored credential: the text, then '&' unless it has 8 characters, then zero bytes.
void put_credential(uint8_t* field, const std::string& text) {
    // Clearing first removes the tail of a longer old value. The text must have passed
    // valid_credential, since the copy itself does not check for 8 characters.
    std::memset(field, 0, kCredentialSize);
    std::memcpy(field, text.data(), text.size());
    // "bob" is stored as 'b' 'o' 'b' '&' and four zero bytes. A text of 8 characters fills the
    // field and has no end mark.
    if (text.size() < kCredentialSize) field[text.size()] = '&';
}
std::size_t credential_length(const uint8_t* field) {
    // A field without '&' counts as 8 characters, whatever its bytes are.
    std::size_t n = 0;
    while (n < kCredentialSize && field[n] != '&') ++n;
    return n;
}

// Base 0 lets the user write 93 or 0x5D for the same value, and a leading 0 means octal, so 010 is
// 8. `out` is set only on success.
bool parse_byte(const std::string& text, uint8_t& out) {
    // strtoul accepts a sign and wraps negative numbers, so signs are refused before the
    // conversion.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoul sets errno on overflow but does not clear it on success, so an older error must be
    // wiped first.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFF) return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Handing the status back lets a caller print the message and leave in one statement.
int report(const std::string& message, int status) {
    std::fprintf(stderr, "kestrel_flash: %s\n", message.c_str());
    return status;
}

bool read_file(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int command_add(const std::string& path, const std::string& name, const std::string& source) {
    Bytes content;
    // The source is read before the image is touched. An empty source gets through here and is
    // refused by add_file.
    if (!read_file(source, content)) return report("cannot read " + source, kFileStatus);
    Image image;
    std::string error;
    bool existed = false;
    if (!load_image(path, image, error, &existed)) return report(error, kFileStatus);
    std::vector<FileEntry> removed;
    if (!add_file(image, name, content, error, &removed)) return report(error, kUsageStatus);
    // Saving comes only after add_file succeeded, so a refused file leaves the host file as it
    // was.
    if (!save_image(path, image, error)) return report(error, kFileStatus);
    const uint32_t address = fs_file_address(name.c_str());
    std::printf("%s%s: file %c (%s, %zu bytes) at 0x%05x\n", path.c_str(), existed ? "" : " (new)", name[0],
                type_extension(fs_file_type(name.c_str())), content.size(), static_cast<unsigned>(address));
    for (const FileEntry& e : removed)
        std::printf("  file %c (%u bytes) was erased: the new file runs over its place\n", e.name,
                    static_cast<unsigned>(e.length));
    return 0;
}

int command_list(const std::string& path) {
    Image image;
    std::string error;
    // A missing image is loaded as erased flash, so listing it is no error, and nothing is saved.
    if (!load_image(path, image, error)) return report(error, kFileStatus);
    const auto files = list_files(image);
    if (files.empty()) std::printf("%s: no files\n", path.c_str());
    for (const FileEntry& e : files)
        std::printf("%c  %-3s  %7u bytes  at 0x%05x\n", e.name, type_extension(e.type), static_cast<unsigned>(e.length),
                    static_cast<unsigned>(e.address));
    return 0;
}

int command_extract(const std::string& path, const std::string& name, const std::string& target) {
    Image image;
    std::string error;
    if (!load_image(path, image, error)) return report(error, kFileStatus);
    const auto content = extract_file(image, name);
    if (!content) return report("no file " + name.substr(0, 1) + " in " + path, kFileStatus);
    if (!write_file(target, *content)) return report("cannot write " + target, kFileStatus);
    std::printf("%s: file %c, %zu bytes\n", target.c_str(), name[0], content->size());
    return 0;
}

int command_set_app(const std::string& path, int argc, char** argv) {
    AppChanges changes;
    // The options start after the tool, the image and the command. Each one consumes its value
    // too, and when an option is repeated the last value counts.
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return report(option + " needs a value", kUsageStatus);
        const std::string value = argv[++i];
        if (option == "--flags") {
            uint8_t flags = 0;
            if (!parse_byte(value, flags)) return report("bad flags '" + value + "': a number 0 to 0xFF", kUsageStatus);
            changes.flags = flags;
        } else if (option == "--user") {
            changes.user = value;
        } else if (option == "--password") {
            // "-" reads the password from the first line of standard input, so that it need not
            // stand in the process list or the shell's history.
            if (value == "-") {
                std::string line;
                if (!std::getline(std::cin, line)) return report("--password -: no line on standard input", kUsageStatus);
                // getline removes the line feed only, so input with CR LF line ends would
                // otherwise put a carriage return into the password, which valid_credential
                // refuses. An empty line is accepted and sets an empty password.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                changes.password = line;
            } else {
                changes.password = value;
            }
        } else {
            return report("unknown option '" + option + "'", kUsageStatus);
        }
    }
    // This tests whether an option was given and not what it holds, so an empty user name still
    // counts as a change.
    if (!changes.flags && !changes.user && !changes.password)
        return report("set-app needs at least one of --flags --user --password", kUsageStatus);
    Image image;
    std::string error;
    if (!load_image(path, image, error)) return report(error, kFileStatus);
    std::vector<std::string> warnings;
    if (!set_app(image, changes, error, &warnings)) return report(error, kUsageStatus);
    if (!save_image(path, image, error)) return report(error, kFileStatus);
    // set_app has just marked one block valid, so the index can be used on the table without a
    // test for -1.
    const int block = find_block(image, true);
    const uint8_t* app = image.data() + kBlockOffsets[block] + kBlockHeader + APP_PARAMETERS_OFFSET;
    // The credentials themselves are never printed.
    std::printf("%s, block %d: application flags 0x%02x, user name and password set (%zu and %zu characters)\n",
                path.c_str(), block + 1, app[app_field::app_flags], credential_length(app + app_field::user_name),
                credential_length(app + app_field::password));
    for (const std::string& w : warnings) std::printf("warning: %s\n", w.c_str());
    return 0;
}

}  // namespace

// A type beyond the table is shown with the extension of FILE_OTHER, so a number read from an
// image cannot index past the end.
const char* type_extension(uint8_t type) { return fs_type_extensions[type < FS_TYPE_COUNT ? type : static_cast<uint8_t>(FILE_OTHER)]; }

bool load_image(const std::string& path, Image& image, std::string& error, bool* existed) {
    // Starting from erased bytes makes a missing file a usable new image. `existed` tells the
    // caller which case it was.
    image.assign(FLASH_WINDOW_SIZE, kErased);
    if (existed != nullptr) *existed = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that is not there counts as new. Any other failure, such as a lack of
        // permission, must be reported, or saving later could replace an image that was never
        // read.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (existed != nullptr) *existed = true;
    struct stat info {};
    // The check uses the open descriptor, so it concerns the same file that is read below.
    // Directories and other special files are refused along with wrong sizes.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != FLASH_WINDOW_SIZE) {
        ::close(fd);
        error = path + " is not a flash image (" + std::to_string(FLASH_WINDOW_SIZE) + " bytes expected)";
        return false;
    }
    std::size_t done = 0;
    // read may return fewer bytes than asked for or be interrupted by a signal, so it is repeated.
    // If the file ends early the loop stops and the count below reports it.
    while (done < image.size()) {
        const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != image.size()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool save_image(const std::string& path, const Image& image, std::string& error) {
    // The new image goes into a second file next to the old one, so that rename stays within one
    // file system and swaps them in one step. The process number keeps two runs from sharing the
    // temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on an incomplete image.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; the other way round `ok` would
    // skip it and leave the descriptor open.
    ok = ::close(fd) == 0 && ok;
    // The rename is tried only when every step before it worked, so on failure the old image keeps
    // its name and just the temporary file is removed.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool add_file(Image& image, const std::string& name, const Bytes& content, std::string& error,
              std::vector<FileEntry>* removed) {
    if (name.empty()) {
        error = "a file needs a name";
        return false;
    }
    // The first character of the name picks the slot address. An address outside the file area
    // means that there is no such slot, and the size calculation below relies on this check.
    const uint32_t file = fs_file_address(name.c_str());
    if (file < FS_START || file >= FS_END) {
        error = "no slot for the name '" + name + "': a file name begins with 0-9, A-Z or a-c";
        return false;
    }
    if (content.empty()) {
        error = "an empty file cannot be stored (the device stores files of 1 byte or more)";
        return false;
    }
    // A file may run past its own slot as far as the end of the area, so the limit depends on the
    // slot: an earlier one leaves more room. The file's header takes its share.
    if (content.size() > FS_END - file - FS_HEADER_SIZE) {
        error = "file " + name.substr(0, 1) + " of " + std::to_string(content.size()) + " bytes does not fit: at most " +
                std::to_string(FS_END - file - FS_HEADER_SIZE) + " bytes from its slot to the end of the flash";
        return false;
    }
    to_chip(image);
    // The list is taken before anything is deleted, because it is compared with the state at the
    // end to find the files that were lost.
    const std::vector<FileEntry> before = files_in_chip();
    // The device never writes a file over another one; here the user asked for this file, so
    // files of other slots that lie in its way (an earlier file running into its slot, files
    // of later slots under its extent) are deleted first and reported.
    const uint32_t end = file + fs_extent(static_cast<uint32_t>(content.size()));
    for (const FileEntry& old : before) {
        // Both extents are half open, so a file that begins exactly at `end`, or ends exactly at
        // `file`, does not overlap and stays.
        const uint32_t old_end = old.address + fs_extent(old.length);
        if (old.address != file && old.address < end && old_end > file && fs_slot_char(old.address) != name[0])
            fs_delete_file(old.address);
    }
    // fs_write_chunk returns the total written so far, not the size of the piece. For 3000 bytes
    // the pieces are 1400, 1400 and 200, and the expected answers are 1400, 2800 and 3000.
    for (std::size_t done = 0; done < content.size(); done += kChunk) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(kChunk, content.size() - done));
        if (fs_write_chunk(file, content.data() + done, n) != done + n) {
            // The half-written file exists only in the chip model. `image` is not copied back on
            // this path, so the caller's data are unchanged.
            fs_abandon_file();
            error = "the file system refused the file";
            return false;
        }
    }
    const uint8_t type = fs_file_type(name.c_str());
    // Closing completes the file with its type and returns its length, which must match the
    // content.
    if (fs_close_file(file, &type) != content.size()) {
        error = "the file system could not close the file";
        return false;
    }
    const std::vector<FileEntry> after = files_in_chip();
    if (removed != nullptr) {
        removed->clear();
        for (const FileEntry& old : before) {
            if (old.address == file) continue;  // the slot's own old file
            // A file counts as kept only if both address and length are the same. Comparing the
            // two lists also catches a file that disappeared during the write and not just those
            // deleted above.
            const bool kept = std::any_of(after.begin(), after.end(), [&](const FileEntry& e) {
                return e.address == old.address && e.length == old.length;
            });
            if (!kept) removed->push_back(old);
        }
    }
    // The only place where the caller's image changes; each failure returns before it.
    from_chip(image);
    return true;
}

std::vector<FileEntry> list_files(const Image& image) {
    // This loads the image into the shared chip model, so the state left there by an earlier call
    // is gone.
    to_chip(image);
    return files_in_chip();
}

std::optional<Bytes> extract_file(const Image& image, const std::string& name) {
    if (name.empty()) return std::nullopt;
    to_chip(image);
    const uint32_t file = fs_file_address(name.c_str());
    // A stored file has at least one byte, so length 0 serves as the sign that there is none.
    const uint32_t length = fs_file_length(file);
    if (length == 0) return std::nullopt;
    Bytes out(length);
    for (uint32_t done = 0; done < length;) {
        const uint16_t n = fs_read(file, done, out.data() + done, kChunk);
        if (n == 0) break;
        done += n;
    }
    return out;
}

bool set_app(Image& image, const AppChanges& changes, std::string& error, std::vector<std::string>* warnings) {
    // Both texts are checked before anything is written, so a bad password does not leave a new
    // user name behind.
    if (changes.user && !valid_credential(*changes.user, true, "user name", error)) return false;
    if (changes.password && !valid_credential(*changes.password, false, "password", error)) return false;

    const int valid = find_block(image, true);
    const int temporary = find_block(image, false);
    // A valid block keeps its place. With none, block 1 is used, even if the data come from a
    // temporary copy in block 2.
    const int target = valid >= 0 ? valid : 0;
    // The data are built in a separate copy because the source lies inside `image`, where both
    // blocks are erased before the result is written.
    Bytes data(PAR_DATA_SIZE, kErased);
    if (valid >= 0 || temporary >= 0) {
        const uint8_t* source = image.data() + kBlockOffsets[valid >= 0 ? valid : temporary] + kBlockHeader;
        data.assign(source, source + PAR_DATA_SIZE);
    } else {
        // With no block at all the network part needs defaults too, since the block is marked
        // valid as a whole.
        network_parameters_to_bytes(network_parameters_defaults(), data.data() + NETWORK_PARAMETERS_OFFSET);
    }
    uint8_t* app = data.data() + APP_PARAMETERS_OFFSET;
    // Bytes of another version may have a different layout, so the whole application part is
    // reset. This must come before the changes, or it would overwrite them.
    if (app[app_field::version] != app_parameters_version()) app_parameters_defaults(app);

    if (changes.flags) app[app_field::app_flags] = *changes.flags;
    if (changes.user) put_credential(app + app_field::user_name, *changes.user);
    if (changes.password) put_credential(app + app_field::password, *changes.password);

    if (warnings != nullptr) {
        // Counted after the changes, so a new user name is added to the password already stored.
        // With the colon, 14 characters make 15 bytes and 20 Base64 characters; one more needs 24,
        // over the 23 the server keeps.
        const std::size_t login = credential_length(app + app_field::user_name) + credential_length(app + app_field::password);
        if (login > kWebLoginMax)
            warnings->push_back("user name and password have " + std::to_string(login) +
                                " characters together; the web login accepts at most " + std::to_string(kWebLoginMax));
        // Like the length, this is only a warning: the settings are still stored as asked.
        if ((app[app_field::app_flags] & APP_FLAG_HTTP) == 0) warnings->push_back("the HTTP server is off (flag 0x08)");
    }

    // Both blocks are erased, so a temporary copy with older settings cannot take precedence over
    // the new ones.
    for (int block = 0; block < 2; ++block) std::memset(image.data() + kBlockOffsets[block], kErased, PARAM_BLOCK_SIZE);
    uint8_t* header = image.data() + kBlockOffsets[target];
    // Both mark bytes make the block valid; a single one would make it a temporary block.
    header[0] = PAR_MARK;
    header[1] = PAR_MARK;
    std::memcpy(header + kBlockHeader, data.data(), PAR_DATA_SIZE);
    return true;
}

// Every bit of the application flags, for the help: each bit the factory value holds has a row.
struct FlagRow {
    // A single-bit mask. rows_cover joins these masks, and the help prints each as two hex digits.
    uint8_t bit;
    const char* meaning;
};
// The help prints the rows in this order.
constexpr FlagRow kAppFlagRows[] = {
    {APP_FLAG_SMTP_LOGIN, "the test e-mail logs in to the mail server (AUTH LOGIN)"},
    {APP_FLAG_DHCP, "DHCP: the address comes from a DHCP server"},
    {APP_FLAG_FTP, "FTP server"},
    {APP_FLAG_HTTP, "HTTP server"},
    {0x10, "an option without effect in this build (T on the services page)"},
    {APP_FLAG_HTTP_AUTH, "HTTP authentication"},
    {0x40, "an option without effect in this build (S on the services page)"},
    {APP_FLAG_FTP_OPTION, "the option passed to the FTP server"},
};
// Taken from the firmware's own settings table at compile time, so the help and the check below
// follow a change there.
constexpr uint8_t kFactoryAppFlags = static_cast<uint8_t>(app_setting('f').number);
// Joins the bits of all rows and looks for flags left over. If the row for 0x10 were missing, 0x5D
// would leave 0x10, the result would be false and the build would stop.
constexpr bool rows_cover(uint8_t flags) {
    uint8_t listed = 0;
    for (const FlagRow& row : kAppFlagRows) listed = static_cast<uint8_t>(listed | row.bit);
    return (flags & ~listed) == 0;
}
static_assert(rows_cover(kFactoryAppFlags), "the help names every bit of the factory flags");
static_assert(rows_cover(0xFF), "and every other bit");

const char* usage_text() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid.
    static const std::string text = [] {
        std::string out =
            "       kestrel_flash FILE add NAME SOURCE\n"
            "       kestrel_flash FILE list\n"
            "       kestrel_flash FILE extract NAME TARGET\n"
            "       kestrel_flash FILE set-app [--flags N] [--user U] [--password P | --password -]\n"
            "\n"
            "add stores the host file SOURCE in the device's file system as NAME: the first\n"
            "character (0-9, A-Z, a-c) chooses the file, the extension its type (htm, jpg, gif,\n"
            "css, js, bin, txt). list shows the stored files; extract copies one out. set-app sets\n"
            "the web login (at most 8 characters each, without '&'; --password - reads the password\n"
            "from standard input) and the application flags, the sum of these bits:\n";
        for (const FlagRow& row : kAppFlagRows) {
            // The longest row, the one for 0x40, takes 93 characters with its factory note and
            // line end. A meaning of more than 69 characters could be cut off and lose the line
            // break.
            char line[100];
            std::snprintf(line, sizeof line, "  0x%02X  %s%s\n", row.bit, row.meaning,
                          (kFactoryAppFlags & row.bit) != 0 ? " (set at the factory)" : "");
            out += line;
        }
        char factory[60];
        std::snprintf(factory, sizeof factory, "The factory value is 0x%02X.\n", kFactoryAppFlags);
        return out + factory;
    }();
    return text.c_str();
}

int run_command(int argc, char** argv) {
    // -1 means that the command was not handled here. It differs from 0, 1 and 64, so the caller
    // can tell it from a finished command.
    if (argc < 3) return -1;
    const std::string path = argv[1];
    const std::string command = argv[2];
    if (command == "add") {
        // The count includes the tool, the image and the command, so two arguments make 5. Extra
        // arguments are refused, not ignored.
        if (argc != 5) return report("add needs NAME and SOURCE", kUsageStatus);
        return command_add(path, argv[3], argv[4]);
    }
    if (command == "list") {
        if (argc != 3) return report("list takes no arguments", kUsageStatus);
        return command_list(path);
    }
    if (command == "extract") {
        if (argc != 5) return report("extract needs NAME and TARGET", kUsageStatus);
        return command_extract(path, argv[3], argv[4]);
    }
    if (command == "set-app") return command_set_app(path, argc, argv);
    return -1;
}

int find_block(const Image& image, bool valid) {
    to_chip(image);
    // The firmware counts blocks from 1 and answers 0 for none, so the result is 0 or 1 as an
    // index, or -1 when no such block exists.
    return par_find_block(valid) - 1;
}

int read_current(const Image& image, uint16_t offset, uint8_t* out, uint16_t length, bool* temporary) {
    to_chip(image);
    // The firmware itself chooses the block, so the tool reads the same settings the device would
    // use. On failure `temporary` is left unset.
    const int found = par_read_current(offset, out, length);
    if (found < 0) return -1;
    const bool on_trial = found == PAR_TEMPORARY_REF;
    if (temporary != nullptr) *temporary = on_trial;
    // The result of the read tells only which kind of block was used, so the index is looked up
    // again by that kind.
    return par_find_block(!on_trial) - 1;
}

}  // namespace flash_files
