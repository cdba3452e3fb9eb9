// The trial of new network settings across real resets, in fast time: the web interface saves
// a new address (Ii=10.0.0.9, es) in this process, the device resets within 2 s and the flash
// file is saved; the headless program with --restart then comes up on trial with 10.0.0.9,
// falls back after the 2400 ticks of the trial with a watchdog reset, starts again in the same
// process and comes up with the previous address, while the program keeps running.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "application/app_task.h"
#include "application/web_interface.h"
#include "kernel/sim_entry.h"
#include "tests/support/device.h"

namespace {

struct ProgramRun {
    int status = -1;
    std::vector<std::string> lines;
};

ProgramRun run_program(const std::string& arguments) {
    ProgramRun run;
    const std::string command = std::string("timeout 60 ") + KESTREL_SIMULATOR + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// The tick of the first line at or after `from` that contains `text`; -1 when none.
int tick_of(const ProgramRun& run, const std::string& text, std::size_t from, std::size_t* index) {
    for (std::size_t i = from; i < run.lines.size(); ++i) {
        if (run.lines[i].find(text) == std::string::npos) continue;
        *index = i;
        return std::atoi(run.lines[i].c_str());
    }
    return -1;
}

TEST(TrialProgram, NewAddressRunsOnTrialAndFallsBackWhileTheProgramGoesOn) {
    test::Device device;
    device.start();
    for (int i = 0; i < 10 && app_state() == APP_NOT_STARTED; ++i) device.tick();
    ASSERT_EQ(app_state(), APP_NORMAL);
    HttpConnection connection{};
    web_parameter_handler('I', "i=10.0.0.9&es=1", connection);
    web_parameter_handler('e', "s=1", connection);
    int ticks = 0;
    while (ticks < 60 && device.tick().result != SIM_WATCHDOG_RESET) ++ticks;
    ASSERT_LE(ticks, 45) << "the device resets 2 s later (and the watchdog's few ticks)";
    SimArgs none{};
    simulation_entry(SIM_SAVE_FLASH, none);

    const ProgramRun run = run_program("--headless --fast --restart --ticks 2700");
    std::ostringstream output;
    for (const std::string& line : run.lines) output << line << "\n";
    EXPECT_EQ(run.status, 0) << "ended by --ticks, not by the reset\n" << output.str();

    std::size_t at = 0;
    EXPECT_EQ(tick_of(run, "Kestrel Demo project", 0, &at), 0) << output.str();
    const int trial = tick_of(run, "IP 10.0.0.9", 0, &at);
    ASSERT_GT(trial, 0) << "on trial with the new address\n" << output.str();
    std::size_t reset_line = 0;
    ASSERT_GE(tick_of(run, "Watchdog timeout", at, &reset_line), 0) << output.str();
    const int back = tick_of(run, "IP 192.168.0.3", reset_line, &at);
    EXPECT_GE(back, 2400) << "back after the 120 s of the trial\n" << output.str();
    EXPECT_LT(back, 2450) << output.str();
    EXPECT_EQ(tick_of(run, "Kestrel Demo project", 1, &at), -1) << "one output, its tick count going on";

    const ProgramRun again = run_program("--headless --fast --ticks 30");
    std::size_t unused = 0;
    EXPECT_GT(tick_of(again, "IP 192.168.0.3", 0, &unused), 0) << "the fall-back is what the flash holds now";
}

}  // namespace
