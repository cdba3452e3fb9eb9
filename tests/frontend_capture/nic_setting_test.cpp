// The adapter setting in NIC.ini and the adapter selection of the capture bridge: what a stored
// byte means, what is written back, and how the dialog's list positions name adapters. A test
// run as root first moves into a network namespace of its own, so the adapters it lists (and
// may open) are only that namespace's, never the host's.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend/host/adapter_list.h"
#include "frontend/host/capture_bridge.h"
#include "frontend/run/front_end_loop.h"

namespace {

// A missing file and an empty one both read as an empty string. Binary mode and the string's own
// length keep a stored zero byte visible.
std::string nic_file() {
    std::ifstream in(NIC_HOST_FILE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening truncates, so the content replaces what was there, and the stream closes on return,
// before the code under test reads the file.
void write_nic_file(const std::string& content) {
    std::ofstream out(NIC_HOST_FILE, std::ios::binary);
    out << content;
}

// Without root nothing can be opened anyway; with it, the private namespace has only its own
// loopback (down), so an adapter opened by the dialog sees no traffic of the host's.
class AdapterSelection : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only root can be sure to make the namespace, so other users skip this step. A failed
        // assertion in SetUp keeps the test body from running, so no test goes on among the host's
        // adapters.
        if (geteuid() == 0) {
            ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        }
    }
};

// The setting is the byte's distance from '0': ':' is 0x3A and '0' is 0x30, which gives 10. A
// space, 0x20, would give -16, and like the zero byte it counts as no adapter, -1.
TEST(NicSetting, StoredByteNamesTheAdapterNumber) {
    struct Case {
        const char* what;
        bool exists;
        std::string content;
        int setting;
    };
    const Case cases[] = {
        {"no file", false, "", -1},
        {"empty file", true, "", -1},
        {"zero byte", true, std::string(1, '\0'), -1},
        {"adapter 0", true, "0", 0},
        {"adapter 2", true, "2", 2},
        {"adapter 10", true, ":", 10},
        {"only the first byte counts", true, "31", 3},
        {"below '0'", true, " ", -1},
    };
    for (const Case& c : cases) {
        // Each case starts without the previous one's file; "no file" would otherwise read what an
        // earlier case or test left.
        std::filesystem::remove(NIC_HOST_FILE);
        if (c.exists) write_nic_file(c.content);
        EXPECT_EQ(nic_setting_load(), c.setting) << c.what;
        // The load must also keep the value it returns, since the save and the dialog work from
        // the kept one.
        EXPECT_EQ(nic_setting(), c.setting) << c.what;
    }
}

TEST(NicSetting, SaveWritesOneByteAndLeavesNoTemporaryFile) {
    // The inverse of the load: 10 becomes ':' and -1 a zero byte. The zero byte is built by count
    // because the literal "\0" would convert to an empty string.
    const std::pair<int, std::string> cases[] = {{1, "1"}, {10, ":"}, {-1, std::string(1, '\0')}, {0, "0"}};
    for (const auto& [setting, content] : cases) {
        set_nic_setting(setting);
        nic_setting_save();
        EXPECT_EQ(nic_file(), content) << setting;
    }
    // Every entry of the working directory is counted, so the test needs a directory that holds
    // nothing else when it starts.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1) << "only NIC.ini is left";
}

TEST_F(AdapterSelection, ListShowsEveryAdapterByDescriptionOrNameInAdapterOrder) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    const AdapterList list = adapter_list();
    ASSERT_EQ(list.labels.size(), adapters.size());
    // Label i must belong to adapter i, because a position in the list is what gets stored as the
    // adapter's number.
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        EXPECT_FALSE(list.labels[i].empty());
        EXPECT_EQ(list.labels[i], adapters[i].description.empty() ? adapters[i].name : adapters[i].description);
    }
    // The choice is held outside the fixture, which resets nothing, so this needs a process in
    // which no adapter has been selected yet.
    EXPECT_EQ(list.chosen, -1) << "nothing chosen before a selection";
}

TEST_F(AdapterSelection, NumberBeyondTheListChoosesNothingAndANumberInItTakesThatName) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    // The size is the first number past the end: with two adapters, 0 and 1 are valid and 2
    // chooses nothing.
    capture_select_adapter(static_cast<int>(adapters.size()));
    EXPECT_EQ(capture_chosen_adapter(), -1);
    EXPECT_EQ(adapter_list().chosen, -1) << "the dialog selects 'No Device used for simulation'";
    capture_select_adapter(-1);
    EXPECT_EQ(capture_chosen_adapter(), -1);
    // The skip comes only here because the checks above hold for an empty list too.
    if (adapters.empty()) GTEST_SKIP() << "the capture library lists no adapter here";
    const int last = static_cast<int>(adapters.size()) - 1;
    capture_select_adapter(last);
    EXPECT_EQ(capture_chosen_adapter(), last);
    EXPECT_EQ(capture_adapter_name(), adapters.back().name);
    EXPECT_EQ(capture_adapter_number(adapters.back().name), last);
    EXPECT_EQ(capture_adapter_number("no-such-adapter"), -1);
}

TEST_F(AdapterSelection, LaterDialogChoiceIsOnlyStoredForTheNextStart) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    // One adapter has to be running and a different one picked, or a wrongly switched choice could
    // not be told from a kept one.
    if (adapters.size() < 2) GTEST_SKIP() << "needs two adapters, the capture library lists " << adapters.size();
    write_nic_file("0");
    capture_select_adapter(nic_setting_load());
    ASSERT_EQ(capture_chosen_adapter(), 0);

    adapter_dialog_accept(1);
    EXPECT_EQ(capture_chosen_adapter(), 0) << "the running choice stays";
    EXPECT_EQ(nic_setting(), 1);
    // Picking no device is a choice like the others: it replaces the stored 1 and is saved as a
    // zero byte, while the file still held "0" until then.
    adapter_dialog_accept(-1);
    EXPECT_EQ(nic_setting(), -1);
    nic_setting_save();
    EXPECT_EQ(nic_file(), std::string(1, '\0'));
}

TEST_F(AdapterSelection, FirstDialogChoiceOfARunWithoutAdapterIsTakenAtOnce) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    if (adapters.empty()) GTEST_SKIP() << "the capture library lists no adapter here";
    // This load both checks the precondition and sets the kept setting to -1, so the dialog's
    // choice below is the first one.
    ASSERT_EQ(nic_setting_load(), -1);
    adapter_dialog_accept(0);
    EXPECT_EQ(capture_chosen_adapter(), 0);
    EXPECT_EQ(nic_setting(), 0);
    capture_stop();  // whether it could be opened depends on the user's rights
    nic_setting_save();
    EXPECT_EQ(nic_file(), "0");
}

using FrontEndNicFile = AdapterSelection;

// start() finds no file and save() still writes one, so a missing file becomes an explicit "no
// adapter".
TEST_F(FrontEndNicFile, NormalEndWritesTheSettingAsNoAdapterWhenThereWasNoFile) {
    FrontEndLoop loop;
    loop.start();
    loop.save();
    EXPECT_EQ(nic_file(), std::string(1, '\0'));
}

TEST_F(FrontEndNicFile, StartChoosesTheAdapterNicIniNames) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    if (adapters.empty()) GTEST_SKIP() << "the capture library lists no adapter here";
    const int last = static_cast<int>(adapters.size()) - 1;
    // Encodes the last adapter's number as the file does, so 2 is written as '2' and 10 as ':'.
    write_nic_file(std::string(1, static_cast<char>('0' + last)));
    FrontEndLoop loop;
    loop.start();
    EXPECT_EQ(capture_chosen_adapter(), last);
    EXPECT_EQ(capture_adapter_name(), adapters.back().name);
    loop.save();
    EXPECT_EQ(nic_file(), std::string(1, static_cast<char>('0' + last)));
}

TEST_F(FrontEndNicFile, RunWithANamedAdapterChoosesItAndLeavesNicIniAlone) {
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    if (adapters.empty()) GTEST_SKIP() << "the capture library lists no adapter here";
    write_nic_file("7");
    FrontEndLoop loop;
    loop.start(adapters.back().name);
    EXPECT_EQ(capture_chosen_adapter(), static_cast<int>(adapters.size()) - 1);
    // The name given to start() decides the running choice only. The 7 from the file stays the
    // setting, so save() writes back the same byte instead of the named adapter's number.
    EXPECT_EQ(nic_setting(), 7);
    loop.save();
    EXPECT_EQ(nic_file(), "7");
}

}  // namespace
