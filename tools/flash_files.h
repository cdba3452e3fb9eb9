// Files and application settings in a flash image FLASH_LM3SXXXX.ini (the simulated flash from
// 0x18000 on, as the simulator loads and saves it), for the host tool kestrel_flash.
//
// The file operations run the firmware's own file system (filesystem/file_system.h) on the chip
// model's flash array: the image is copied in, worked on and copied out, so a file is stored,
// listed and read exactly as the device does it (slot by the name's first character, type by
// its extension, old files under the new one erased). The application settings are written as
// kestrel_flash's set-network writes the network settings: one valid parameter block, the other
// erased, the stored bytes kept except the fields given (the device's defaults when the image
// holds no parameters, or an application record of another version).
//
// Host code only (no Qt); single-threaded; the chip model's flash array is scratch space here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash_files {

using Bytes = std::vector<uint8_t>;
using Image = std::vector<uint8_t>;  // FLASH_WINDOW_SIZE bytes

struct FileEntry {
    char name;         // the slot's one-character name
    uint32_t address;  // flash address of the header
    uint32_t length;   // content bytes
    uint8_t type;      // FileType
};

// A missing file gives an erased image (existed false); a file of another size is refused.
bool load_image(const std::string& path, Image& image, std::string& error, bool* existed = nullptr);
// Written to a temporary file beside it and renamed over the old one.
bool save_image(const std::string& path, const Image& image, std::string& error);

// Stores `content` under `name` (slot: its first character; type: its extension), replacing
// the slot's file. Refused (image unchanged) for an empty content, a name whose slot lies
// outside the file area and a content that does not fit before the end of the flash. Files
// that the new one erased besides the old file of its slot (it ran over their slots) are
// listed in `removed`.
bool add_file(Image& image, const std::string& name, const Bytes& content, std::string& error,
              std::vector<FileEntry>* removed = nullptr);
std::vector<FileEntry> list_files(const Image& image);
// The content of the file the device would serve for this name.
std::optional<Bytes> extract_file(const Image& image, const std::string& name);

struct AppChanges {
    std::optional<uint8_t> flags;  // app_flags
    std::optional<std::string> user;
    std::optional<std::string> password;
};
// Refused (image unchanged) for a user name or password longer than 8 characters, with '&' or
// characters outside 0x20..0x7E, or a user name with ':'. `warnings` gets the notes on settings
// that are stored but cannot work as a user may expect.
bool set_app(Image& image, const AppChanges& changes, std::string& error, std::vector<std::string>* warnings = nullptr);

const char* type_extension(uint8_t type);

// The firmware's parameter driver (drivers/parameters.h) on the image, copied into the chip
// model's flash: the block (0 or 1) whose marks say in use and valid (or temporary), or -1.
int find_block(const Image& image, bool valid);
// What the device reads at this parameter offset (par_read_current: the temporary block while
// there is one, else the valid one): the block it read from (0 or 1; `temporary` says which kind
// it is), or -1 when the image holds neither.
int read_current(const Image& image, uint16_t offset, uint8_t* out, uint16_t length, bool* temporary = nullptr);

// The subcommands add, list, extract and set-app on argv (argv[1] the image, argv[2] the
// command). Returns the exit status, or -1 when argv[2] is none of them.
int run_command(int argc, char** argv);
// Their usage lines, for the tool's help text.
const char* usage_text();

}  // namespace flash_files
