// The window program started as a user starts it, on Qt's offscreen platform (no display), for
// the gui tests that watch the program from outside.
#pragma once

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace test {

// Starts the LM3S6965 program with `args` in a child process: standard input from /dev/null,
// standard output into the file `out`, standard error into the file `errors` (or where the
// test's goes, for nullptr). Returns the child's process id (-1 when fork failed).
inline pid_t start_offscreen_program(const std::vector<std::string>& args, const char* out,
                                     const char* errors = nullptr) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const int out_file = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errors_file = errors != nullptr ? open(errors, O_WRONLY | O_CREAT | O_TRUNC, 0600) : 2;
    const int null_in = open("/dev/null", O_RDONLY);
    if (out_file < 0 || errors_file < 0 || null_in < 0) _exit(126);
    dup2(out_file, 1);
    dup2(errors_file, 2);
    dup2(null_in, 0);
    std::vector<std::string> storage{KESTREL_SIMULATOR_LM3S6965};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace test
