// Fuzz target: the flash image FLASH_LM3SXXXX.ini as the firmware meets it at start-up and the
// host tool meets it in kestrel_flash: the parameter blocks (network and application records,
// valid and temporary copies) and the file headers of the file system. The input is the image
// (a shorter one leaves the rest erased). Every file found is read whole, every name is looked
// up, one file is written into the image and one deleted, all within the flash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application/app_task.h"
#include "chip/chip.h"
#include "chip/flash.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "tests/fuzz/temporary_directory.h"
#include "tests/support/device.h"
#include "tools/flash_files.h"

namespace {

test::Device device;

void load_window(const uint8_t* data, std::size_t size) {
    uint8_t* window = chip().flash.data() + FLASH_WINDOW_START;
    std::memset(window, 0xFF, FLASH_WINDOW_SIZE);
    std::memcpy(window, data, std::min<std::size_t>(size, FLASH_WINDOW_SIZE));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_temporary_directory();
    device.start();  // the firmware's heap and records exist from here on
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The firmware's view: the parameters it loads at start-up, then every file it can serve.
    load_window(data, size);
    load_parameters(false);
    uint8_t record[PAR_DATA_SIZE];
    for (uint16_t reference : {uint16_t{0}, PAR_TEMPORARY_REF})
        par_read(reference, record, static_cast<uint16_t>(app_parameters_size()));
    uint8_t buffer[1400];
    uint32_t length = 0;
    uint8_t type = 0;
    int files = 0;
    for (uint32_t file = fs_find_next_file(0, &length, &type); file != 0 && files < 200;
         file = fs_find_next_file(file, &length, &type), ++files) {
        if (file < FS_START || file >= FS_END || length == 0) std::abort();
        for (uint32_t offset = 0; offset < length;) {
            const uint16_t n = fs_read(file, offset, buffer, sizeof(buffer));
            if (n == 0) break;
            offset += n;
        }
    }
    // A new file into a damaged image stays inside its room and the flash.
    const char name = size > 0 ? static_cast<char>('0' + data[0] % 43) : '0';
    const uint32_t file = fs_file_address(&name);
    const uint32_t room = fs_room(file);
    if (room > 0) {
        std::memset(buffer, 0x5A, sizeof(buffer));
        const uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(room, sizeof(buffer)));
        if (fs_write_chunk(file, buffer, chunk) != chunk) std::abort();
        const uint8_t kind = FILE_TXT;
        if (fs_close_file(file, &kind) != chunk) std::abort();
    }
    fs_delete_file(fs_file_address("5"));

    // The host tool's view of the same image.
    flash_files::Image image(FLASH_WINDOW_SIZE, 0xFF);
    std::memcpy(image.data(), data, std::min<std::size_t>(size, FLASH_WINDOW_SIZE));
    for (const flash_files::FileEntry& entry : flash_files::list_files(image))
        flash_files::extract_file(image, std::string(1, entry.name));
    std::string error;
    flash_files::add_file(image, "7seven.txt", flash_files::Bytes(3000, 'x'), error);
    flash_files::AppChanges changes;
    changes.user = "user";
    flash_files::set_app(image, changes, error);
    return 0;
}
