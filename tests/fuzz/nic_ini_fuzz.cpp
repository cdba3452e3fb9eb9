// Fuzz target: NIC.ini, the stored adapter choice. The input is the file; it is loaded as at the
// window's creation and saved again. The setting is none (-1) or an adapter number from the
// file's one byte, and a saved setting reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/host/capture_bridge.h"
#include "tests/fuzz/temporary_directory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_temporary_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(NIC_HOST_FILE, "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    const int loaded = nic_setting_load();
    if (loaded != nic_setting() || loaded < -1 || loaded > 255) std::abort();
    nic_setting_save();
    if (nic_setting_load() != loaded) std::abort();  // what was saved reads back the same
    return 0;
}
