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
    std::string name = (std::filesystem::temp_directory_path() / "kestrel-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr || chdir(name.c_str()) != 0) {
        std::perror("fuzz: cannot make a working directory");
        std::abort();
    }
    directory = name;
    std::atexit(remove_directory);
}

}  // namespace fuzz
