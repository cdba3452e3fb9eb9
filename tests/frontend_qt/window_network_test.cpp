// The window program on a network adapter named on the command line, watched from outside on
// Qt's offscreen platform: --interface opens the window (it once ran headless instead), and an
// adapter that cannot be opened ends the window with a message and status 64.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/frontend_qt/offscreen_program.h"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exit status, or -1 when it did not end within the limit (it is killed then).
int wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The loopback adapter is on every machine; root opens it, anyone else is refused by the
// capture library, and either way the window is the front end (headless would print the title).
TEST(WindowNetwork, InterfaceRunsInTheWindowAndAnAdapterThatCannotBeOpenedEndsWith64) {
    const pid_t pid = test::start_offscreen_program({"--fast", "--ticks", "40", "--time-server", "0.0.0.0", "--interface", "lo"},
                                                    "out.txt", "err.txt");
    ASSERT_GT(pid, 0);
    const int status = wait_for(pid, std::chrono::seconds(30));
    const std::string err = read_file("err.txt");
    EXPECT_EQ(read_file("out.txt"), "") << "the window, not the headless front end";
    EXPECT_EQ(err.find("on no network"), std::string::npos) << err;
    if (geteuid() == 0) {
        EXPECT_EQ(status, 0) << err;
    } else {
        EXPECT_EQ(status, 64) << err;
        EXPECT_NE(err.find("cannot open the network adapter 'lo'"), std::string::npos) << err;
    }
}

TEST(WindowNetwork, AWindowOnNoNetworkSaysSoOnceAtTheStart) {
    const pid_t pid = test::start_offscreen_program({"--fast", "--ticks", "10"}, "out.txt", "err.txt");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(30)), 0);
    const std::string err = read_file("err.txt");
    const std::size_t at = err.find("The device is on no network");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("The device is on no network", at + 1), std::string::npos) << err;
}
