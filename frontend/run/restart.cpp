// Starting the program again in the same process. See restart.h.
#include "frontend/run/restart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "chip/host_file.h"

namespace {

constexpr const char* kTicksVariable = "KESTREL_RESTART_TICKS";
constexpr const char* kResultVariable = "KESTREL_RESTART_RESULT";
constexpr const char* kLockVariable = "KESTREL_RESTART_LOCK_FD";
// The kernel's link to the running executable, so the restart depends on neither argv[0], PATH nor
// the working directory.
constexpr const char* kOwnExecutable = "/proc/self/exe";

struct {
    // Owned copies: restart_program passes execv pointers into these strings, so they must outlive
    // the call.
    std::vector<std::string> arguments;  // the command line as the program got it
} command;

// Gives 0 for a variable that is unset, empty or followed by other characters: "120" gives 120,
// "12x" gives 0.
uint64_t number_from(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' ? value : 0;
}

}  // namespace

void restart_remember_command(int argc, char** argv) {
    command.arguments.assign(argv, argv + argc);
}

void restart_program(uint32_t ticks_done, int32_t reset_result) {
    // With no remembered command line it returns at once, which the caller sees as a failed start.
    if (command.arguments.empty()) return;
    const std::string ticks = std::to_string(ticks_done);
    // Written as unsigned digits: -1 becomes "4294967295", and restart_reset_result casts it back
    // to -1.
    const std::string result = std::to_string(static_cast<uint32_t>(reset_result));
    setenv(kTicksVariable, ticks.c_str(), 1);
    setenv(kResultVariable, result.c_str(), 1);
    // The folder lock is held by the open file: kept open across the exec, it stays taken.
    if (const int lock = host_folder_lock_descriptor(); lock >= 0) {
        const int flags = fcntl(lock, F_GETFD);
        // The variable is set only once the close-on-exec flag is cleared, so the number names a
        // descriptor that survives the exec.
        if (flags >= 0 && fcntl(lock, F_SETFD, flags & ~FD_CLOEXEC) == 0) setenv(kLockVariable, std::to_string(lock).c_str(), 1);
    }
    std::vector<char*> argv;
    for (std::string& argument : command.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // execv discards the stdio buffers with the old process image, so unflushed output would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    execv(kOwnExecutable, argv.data());
    // Reached only when execv has failed; the variables set above stay in the environment.
    std::fprintf(stderr, "kestrel: cannot start the program again: %s\n", std::strerror(errno));
}

// Can be asked once: the variable is removed on reading, so a second call returns -1.
int restart_lock_descriptor() {
    const char* text = std::getenv(kLockVariable);
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    // Converted before unsetenv, because text points into the environment entry that is then
    // removed.
    const long value = std::strtol(text, &end, 10);
    unsetenv(kLockVariable);  // not handed to anything this copy starts
    return end != nullptr && *end == '\0' && value >= 0 && value < 1 << 20 ? static_cast<int>(value) : -1;
}

uint32_t restart_ticks_done() { return static_cast<uint32_t>(number_from(kTicksVariable)); }

int32_t restart_reset_result() { return static_cast<int32_t>(static_cast<uint32_t>(number_from(kResultVariable))); }
