// Fuzz target: the programs' command line. The input is split at its zero bytes into the
// arguments after the program name (at most 64); every parse must end in a run, the help or an
// error with its message, and a run's options must be within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/run/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"simulator_lm3s6965"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() && words.size() < 64) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    const CommandLine line = parse_command_line(static_cast<int>(words.size()), argv.data());
    switch (line.action) {
    case CommandLine::Action::error:
        if (line.error.empty()) std::abort();  // a refusal always says why
        break;
    case CommandLine::Action::run:
        if (line.options.ticks < -1 || line.options.ticks > 0xFFFFFFFFll) std::abort();
        if (line.options.host.none && line.options.host.backend != nullptr) std::abort();
        if (line.options.host.backend != nullptr && line.options.host.backend->value_text != nullptr &&
            line.options.host.name.empty())
            std::abort();
        break;
    case CommandLine::Action::help:
        break;
    }
    return 0;
}
