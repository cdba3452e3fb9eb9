// Test entry: runs the tests of this process in a fresh temporary working directory and
// removes it afterwards, so tests never share host files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    std::string dir_template = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    char* dir = mkdtemp(dir_template.data());
    if (dir == nullptr || chdir(dir) != 0) {
        std::perror("kestrel test: cannot create a working directory");
        return 2;
    }
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
