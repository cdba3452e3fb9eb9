// kestrel_flash: writes the device's network parameters into a flash image FLASH_LM3SXXXX.ini
// (the simulated flash from 0x18000 on, as the simulator loads and saves it), so a device can be
// brought up on a LAN, or in a test network, with its own MAC and IPv4 settings.
//
//   kestrel_flash FILE set-network [--mac M|random] [--ip A] [--mask A] [--gateway A] [--dns A]
//                                  [--options N]
//   kestrel_flash FILE show-network
//   kestrel_flash FILE add NAME SOURCE | list | extract NAME TARGET
//   kestrel_flash FILE set-app [--flags N] [--user U] [--password P]
//
// The file and application commands are in tools/flash_files.h.
//
// set-network leaves one valid parameter block: the valid block keeps its place (block 1 when
// there is none), its parameter bytes are kept except the fields given, and the other block is
// erased, so no temporary block overrides the new settings and no trial of them is started.
// With no block at all the device's defaults fill the record first. Everything else in the
// image is kept; a missing file is created (erased flash); the file is replaced atomically
// (temporary file, rename). Bad input is refused with a message and changes nothing.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "kernel/helpers.h"
#include "tcpip/network_parameters.h"
#include "tools/flash_files.h"

namespace {

// The same two values as in flash_files.cpp, so an exit status means the same whichever file
// handles the command: 64 for bad arguments, 1 for trouble with the image file.
constexpr int kUsageStatus = 64;
constexpr int kFileStatus = 1;
constexpr uint8_t kErased = 0xFF;
// Position of each block within the image file, which begins at FLASH_WINDOW_START. Blocks are
// numbered 0 and 1 in the code and 1 and 2 in the output.
constexpr uint32_t kBlockOffsets[2] = {PARAM_BLOCK_1 - FLASH_WINDOW_START, PARAM_BLOCK_2 - FLASH_WINDOW_START};
constexpr uint32_t kHeaderSize = PARAM_BLOCK_SIZE - PAR_DATA_SIZE;  // in-use and valid marks
// set_network writes exactly header[0] and header[1]. If the header grew, its other bytes would
// stay erased without notice, so the build stops here instead.
static_assert(kHeaderSize == 2);

using Image = std::vector<uint8_t>;

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: kestrel_flash FILE set-network [--mac M] [--ip A] [--mask A] [--gateway A]\n"
                 "                                      [--dns A] [--options N]\n"
                 "       kestrel_flash FILE show-network\n"
                 "\n"
                 "Writes the network parameters of the simulated device into its flash image FILE\n"
                 "(normally FLASH_LM3SXXXX.ini in the simulator's working folder), creating it when\n"
                 "it is missing. Fields not given keep their stored value, or the device's default\n"
                 "when the image holds no parameters yet.\n"
                 "\n"
                 "  --mac M       the device's Ethernet address, six hex pairs: 02:00:00:00:00:03;\n"
                 "                random: a locally administered address of random bytes (give every\n"
                 "                copy of an image its own: copies sharing one MAC, or the default\n"
                 "                00:00:00:00:00:00, do not work on one network)\n"
                 "  --ip A        IPv4 address, e.g. 192.168.0.3\n"
                 "  --mask A      subnet mask, e.g. 255.255.254.0\n"
                 "  --gateway A   default gateway (0.0.0.0 for none)\n"
                 "  --dns A       DNS server\n"
                 "  --options N   Ethernet mode flags, 0 to 0xFFFF (default 0x0018)\n"
                 "\n");
    std::fputs(flash_files::usage_text(), out);
}

// A locally administered station address (bit 0x02 of the first byte set, the group bit 0x01
// clear) from the kernel's random bytes, so that units made from one image differ.
bool random_mac(uint8_t out[6]) {
    if (getrandom(out, 6, 0) != 6) return false;
    out[0] = static_cast<uint8_t>((out[0] | 0x02) & ~0x01);
    return true;
}

// Returns false so that the parsing and file functions can report and leave in one statement. The
// exit status is chosen by their callers.
bool fail(const std::string& message) {
    std::fprintf(stderr, "kestrel_flash: %s\n", message.c_str());
    return false;
}

bool parse_mac(const std::string& text, uint8_t out[6]) {
    // Six pairs and five separators make 17 characters. With the length fixed, the pairs start at
    // 0, 3, 6, 9, 12 and 15, and no index below can leave the text.
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * 3;
        const int high = hex_digit(text[at]);
        const int low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0) return false;
        // No separator follows the last pair, hence i < 5. Both ':' and '-' are accepted.
        if (i < 5 && text[at + 2] != ':' && text[at + 2] != '-') return false;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// Accepts exactly four decimal numbers with single dots between them. Spaces, missing parts and
// trailing text are refused. `out` may be partly filled on failure, so callers use it only after
// true.
bool parse_ipv4(const std::string& text, uint8_t out[4]) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        int value = 0;
        int digits = 0;
        // Stopping after four digits keeps `value` at 9999 or less, so a long row of digits cannot
        // overflow it. The fourth digit is read only so that the test below can refuse it.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        // Leading zeros do not change the base: "010" is 10 here, unlike in --options, where it
        // would be octal.
        if (digits == 0 || digits > 3 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    // In "192.168.0.3.4" the four parts end before ".4", so `at` stops short of the end and the
    // text is refused.
    return at == text.size();
}

bool contiguous_mask(const uint8_t mask[4]) {
    const uint32_t value = (static_cast<uint32_t>(mask[0]) << 24) | (static_cast<uint32_t>(mask[1]) << 16) |
                           (static_cast<uint32_t>(mask[2]) << 8) | mask[3];
    const uint32_t inverted = ~value;
    return (inverted & (inverted + 1)) == 0;  // ones, then only zeros
}

bool parse_options(const std::string& text, uint16_t& out) {
    // strtoul would take "-1" and wrap it to a huge value, so signs are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Covers overflow, text without a number, trailing characters and values above 16 bits.
    // "0x10000" is 65536, one more than 0xFFFF allows.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > 0xFFFF) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

std::string mac_text(const uint8_t* mac) {
    // 17 characters and the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string ipv4_text(const uint8_t* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// The image as the simulator would load it: a missing file is erased flash; a file of another
// size is not a flash image.
bool load_image(const std::string& path, Image& image, bool& existed) {
    image.assign(FLASH_WINDOW_SIZE, kErased);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An unreadable file must not pass for a missing one, because saving would then replace
        // its contents with a nearly empty image.
        if (errno != ENOENT) return fail("cannot read " + path + ": " + std::strerror(errno));
        existed = false;
        return true;
    }
    existed = true;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    // Checked before reading, so a wrong path to some other file is refused and never overwritten
    // by the save that follows.
    if (static_cast<uint64_t>(info.st_size) != FLASH_WINDOW_SIZE) {
        ::close(fd);
        return fail(path + " is not a flash image: " + std::to_string(info.st_size) + " bytes, expected " +
                    std::to_string(FLASH_WINDOW_SIZE));
    }
    std::size_t done = 0;
    while (done < image.size()) {
        // One call may return only part of the file, so reading goes on from `done`. A result of 0
        // means the file became shorter after the size check, and that is an error too.
        const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("cannot read " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool save_image(const std::string& path, const Image& image) {
    // Written beside the target because rename is atomic only within one file system; the old
    // image stays complete until that moment.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("cannot write " + temporary + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // Flushed to disk before the rename, so that the final name does not appear on data that a
    // crash could still lose.
    ok = ok && ::fsync(fd) == 0;
    // close and unlink may change errno, so the cause of a failed write or fsync is kept here for
    // the message.
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // If `ok` is still true, the rename was what failed and errno is its own. It must be read
        // before unlink runs.
        const int reported = ok ? errno : error;
        ::unlink(temporary.c_str());
        return fail("cannot write " + path + ": " + std::strerror(reported));
    }
    return true;
}

// The block (0 or 1) whose marks say in use and valid (or temporary), as the firmware finds it.
std::optional<int> find_block(const Image& image, bool valid) {
    // Turns the -1 for "none" into an empty optional, so that set_network can test the result and
    // use value_or.
    const int block = flash_files::find_block(image, valid);
    return block >= 0 ? std::optional<int>(block) : std::nullopt;
}

// Points into `image` just behind the marks of a block, with PAR_DATA_SIZE bytes from there on.
// `block` must be 0 or 1, and the pointer ends with any resize of the image.
uint8_t* block_data(Image& image, int block) { return image.data() + kBlockOffsets[block] + kHeaderSize; }

struct Changes {
    std::optional<std::array<uint8_t, 6>> mac;
    std::optional<std::array<uint8_t, 4>> ip, mask, gateway, dns;
    std::optional<uint16_t> options;
};

bool parse_changes(int argc, char** argv, int first, Changes& changes) {
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) return fail(option + " needs a value");
        const std::string value = argv[++i];
        std::array<uint8_t, 4> address{};
        if (option == "--mac" && value == "random") {
            std::array<uint8_t, 6> mac{};
            if (!random_mac(mac.data())) return fail(std::string("no random bytes for --mac random: ") + std::strerror(errno));
            changes.mac = mac;
        } else if (option == "--mac") {
            std::array<uint8_t, 6> mac{};
            if (!parse_mac(value, mac.data()))
                return fail("bad MAC address '" + value + "': six hex pairs separated by ':', e.g. 02:00:00:00:00:03");
            if (mac[0] & 0x01) return fail("bad MAC address '" + value + "': a group address, not a station's");
            changes.mac = mac;
        } else if (option == "--ip" || option == "--mask" || option == "--gateway" || option == "--dns") {
            if (!parse_ipv4(value, address.data()))
                return fail("bad " + option.substr(2) + " '" + value + "': four numbers 0-255, e.g. 192.168.0.3");
            if (option == "--ip") changes.ip = address;
            else if (option == "--gateway") changes.gateway = address;
            else if (option == "--dns") changes.dns = address;
            else if (!contiguous_mask(address.data()))
                return fail("bad mask '" + value + "': the one bits must come first, e.g. 255.255.254.0");
            else changes.mask = address;
        } else if (option == "--options") {
            uint16_t options = 0;
            if (!parse_options(value, options)) return fail("bad options '" + value + "': a number 0 to 0xFFFF");
            changes.options = options;
        } else {
            return fail("unknown option '" + option + "'");
        }
    }
    if (!changes.mac && !changes.ip && !changes.mask && !changes.gateway && !changes.dns && !changes.options)
        return fail("set-network needs at least one of --mac --ip --mask --gateway --dns --options");
    return true;
}

void print_parameters(const char* where, const NetworkParameters& p) {
    std::printf("%s: options 0x%04x, MAC %s, IP %s, mask %s, gateway %s, DNS %s\n", where,
                static_cast<unsigned>(p.options), mac_text(p.mac_address).c_str(), ipv4_text(p.ip_address).c_str(),
                ipv4_text(p.subnet_mask).c_str(), ipv4_text(p.default_gateway).c_str(),
                ipv4_text(p.dns_server).c_str());
}

// Works on the image in memory from loading to saving, so a failure before save_image leaves the
// file as it was. The order matters: find the blocks, copy the old data out, change it, erase both
// blocks, write one back.
int set_network(const std::string& path, const Changes& changes) {
    Image image;
    bool existed = false;
    if (!load_image(path, image, existed)) return kFileStatus;

    const std::optional<int> valid = find_block(image, true);
    const std::optional<int> temporary = find_block(image, false);
    // Without a valid block the result goes to index 0, even if a temporary block at index 1
    // supplies the data.
    const int target = valid.value_or(0);
    std::vector<uint8_t> data(PAR_DATA_SIZE, kErased);
    if (valid || temporary) {
        // The valid block is preferred over a temporary one, whose settings were only on trial.
        // The bytes are copied because their place in the image is erased further down.
        const uint8_t* source = block_data(image, valid ? *valid : *temporary);
        data.assign(source, source + PAR_DATA_SIZE);
    } else {
        network_parameters_to_bytes(network_parameters_defaults(), data.data() + NETWORK_PARAMETERS_OFFSET);
        // Both records get defaults, so the block marked valid below does not hold an erased
        // application record.
        app_parameters_defaults(data.data() + APP_PARAMETERS_OFFSET);
    }

    // Only the network record is decoded, changed and encoded again. The other bytes in `data`,
    // such as the application settings, pass through as they are.
    NetworkParameters p = network_parameters_from_bytes(data.data() + NETWORK_PARAMETERS_OFFSET);
    if (changes.options) p.options = *changes.options;
    if (changes.mac) std::memcpy(p.mac_address, changes.mac->data(), 6);
    if (changes.ip) std::memcpy(p.ip_address, changes.ip->data(), 4);
    if (changes.mask) std::memcpy(p.subnet_mask, changes.mask->data(), 4);
    if (changes.gateway) std::memcpy(p.default_gateway, changes.gateway->data(), 4);
    if (changes.dns) std::memcpy(p.dns_server, changes.dns->data(), 4);
    network_parameters_to_bytes(p, data.data() + NETWORK_PARAMETERS_OFFSET);

    // Erasing both blocks also removes a temporary one, which the device would otherwise read in
    // place of the new settings.
    for (int block = 0; block < 2; ++block)
        std::memset(image.data() + kBlockOffsets[block], kErased, PARAM_BLOCK_SIZE);
    uint8_t* header = image.data() + kBlockOffsets[target];
    // Both marks together mean in use and valid. With one of them missing the block would not
    // count as valid.
    header[0] = PAR_MARK;
    header[1] = PAR_MARK;
    std::memcpy(block_data(image, target), data.data(), PAR_DATA_SIZE);

    // The first point at which the disk is touched. The settings are printed only after this has
    // succeeded.
    if (!save_image(path, image)) return kFileStatus;
    const std::string where = path + (existed ? "" : " (new)") + ", block " + std::to_string(target + 1);
    print_parameters(where.c_str(), p);
    return 0;
}

// Reads without ever saving, so a missing file is not created and the device's defaults are shown
// for it.
int show_network(const std::string& path) {
    Image image;
    bool existed = false;
    if (!load_image(path, image, existed)) return kFileStatus;
    // What the device reads: the firmware's own rule for which block counts.
    uint8_t stored[NETWORK_PARAMETERS_SIZE];
    bool temporary = false;
    // This follows the device's reading rule, so a temporary block is shown first if there is one,
    // whereas set-network prefers the valid block as its source.
    const int used = flash_files::read_current(image, NETWORK_PARAMETERS_OFFSET, stored, NETWORK_PARAMETERS_SIZE, &temporary);
    if (used < 0) {
        print_parameters((path + ": no parameter block, the device uses its defaults").c_str(),
                         network_parameters_defaults());
        return 0;
    }
    const NetworkParameters p = network_parameters_from_bytes(stored);
    const std::string where = path + ", block " + std::to_string(used + 1) + (temporary ? " (temporary)" : "");
    print_parameters(where.c_str(), p);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the count check, because "--help" stands in the place of the file name
    // and is the only argument.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc < 3) {
        usage(stderr);
        return kUsageStatus;
    }
    const std::string path = argv[1];
    const std::string command = argv[2];
    if (command == "set-network") {
        Changes changes;
        // The options are checked completely before set_network opens the image, so bad input can
        // neither create nor change a file.
        if (!parse_changes(argc, argv, 3, changes)) return kUsageStatus;
        return set_network(path, changes);
    }
    if (command == "show-network" && argc == 3) return show_network(path);
    // The remaining commands are tried in flash_files. A status of 0 or more means the command was
    // handled there, errors included; -1 means the name is unknown there too, and the message and
    // usage text follow.
    const int status = flash_files::run_command(argc, argv);
    if (status >= 0) return status;
    fail("unknown command '" + command + "' (set-network or show-network)");
    usage(stderr);
    return kUsageStatus;
}
