#include "tests/fuzz/temporary_directory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzz {
namespace {
std::string directory;
void remove_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}
}  // namespace

void enter_temporary_directory() {
    if (!directory.empty()) return;
    // In memory where the machine has it: the firmware saves its flash (163,840 bytes, synced
    // to disk) after every tick that changed it, which would otherwise set the pace.
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(memory, error) && access(memory.c_str(), W_OK) == 0
            ? memory
            : std::filesystem::temp_directory_path();
    std::string name = (base / "kestrel-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr || chdir(name.c_str()) != 0) {
        std::perror("fuzz: cannot make a working directory");
        std::abort();
    }
    directory = name;
    std::atexit(remove_directory);
}

}  // namespace fuzz
