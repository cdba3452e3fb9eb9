// The user-mode network's command line: the forwards as --forward and --forward-ftp give them
// (a table of accepted and refused values), and how the command line takes --user-net, a row
// without a value, with its setting options. The backend against real peers is in
// tests/network/user_net/.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/host/host_backend.h"
#include "frontend/host/user_net.h"
#include "frontend/run/command_line.h"

namespace {

// One option with its value and the forward expected from it. In a refused row the fields after
// `accepted` only fill the initialiser and are not compared.
struct ForwardCase {
    const char* option;
    const char* value;
    bool accepted;
    bool udp;
    uint8_t host[4];
    uint16_t host_port;
    uint16_t device_port;
    bool ftp;
};

const ForwardCase kForwards[] = {
    {"--forward", "tcp:8080:80", true, false, {127, 0, 0, 1}, 8080, 80, false},  // loopback unless asked
    {"--forward", "udp:5353:53", true, true, {127, 0, 0, 1}, 5353, 53, false},
    {"--forward", "tcp:0.0.0.0:8080:80", true, false, {0, 0, 0, 0}, 8080, 80, false},
    {"--forward", "tcp:65535:1", true, false, {127, 0, 0, 1}, 65535, 1, false},
    {"--forward-ftp", "2121", true, false, {127, 0, 0, 1}, 2121, 21, true},
    {"--forward-ftp", "192.168.5.1:2121", true, false, {192, 168, 5, 1}, 2121, 21, true},
    {"--forward", "tcp:80", false, false, {}, 0, 0, false},
    {"--forward", "8080:80", false, false, {}, 0, 0, false},
    {"--forward", "sctp:1:2", false, false, {}, 0, 0, false},
    {"--forward", "tcp:0:80", false, false, {}, 0, 0, false},
    {"--forward", "tcp:8080:65536", false, false, {}, 0, 0, false},
    {"--forward", "tcp:8080:", false, false, {}, 0, 0, false},
    {"--forward", "tcp:-1:80", false, false, {}, 0, 0, false},
    {"--forward", "tcp:1.2.3:8080:80", false, false, {}, 0, 0, false},
    {"--forward", "tcp:localhost:8080:80", false, false, {}, 0, 0, false},  // no name lookups
    {"--forward", "tcp:1.2.3.4:8080:80:1", false, false, {}, 0, 0, false},
    {"--forward-ftp", "tcp:2121:21", false, false, {}, 0, 0, false},
    {"--forward-ftp", "99999", false, false, {}, 0, 0, false},
};

TEST(UserNetForward, EachValueIsReadOrRefusedWithAMessageNamingOptionAndValue) {
    for (const ForwardCase& c : kForwards) {
        UserNetForward forward;
        std::string error;
        const bool accepted = user_net_parse_forward(c.option, c.value, forward, error);
        // A wrong verdict ends the test here, since the checks below depend on which way the value
        // went.
        ASSERT_EQ(accepted, c.accepted) << c.option << " " << c.value << ": " << error;
        if (!accepted) {
            // For "tcp:80" the message has to contain "bad --forward 'tcp:80'"; the text around it
            // is free.
            EXPECT_NE(error.find(std::string("bad ") + c.option + " '" + c.value + "'"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(forward.udp, c.udp) << c.value;
        EXPECT_EQ(std::memcmp(forward.host_address, c.host, 4), 0) << c.value;
        EXPECT_EQ(forward.host_port, c.host_port) << c.value;
        EXPECT_EQ(forward.device_port, c.device_port) << c.value;
        EXPECT_EQ(forward.ftp, c.ftp) << c.value;
    }
}

// Puts a program name in front, as argv[0], so the tests list only the options: {"--user-net=yes"}
// is parsed with a count of 2. The list has no null pointer at its end; the count alone bounds it.
CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "simulator");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(UserNetCommandLine, TheFlagChoosesTheRowAndKeepsEverySettingInOrder) {
    // Both spellings of an option are covered, the value as the next argument and after an equals
    // sign; the expected settings below hold the same kind of pair for either.
    const CommandLine line = parse({"--user-net", "--forward", "tcp:8080:80", "--forward-ftp=2121", "--forward", "udp:9:9"});
    ASSERT_EQ(line.action, CommandLine::Action::run) << line.error;
    // The address is compared: the command line must point at the shared row itself, not at a copy
    // of it.
    EXPECT_EQ(line.options.host.backend, &USER_NET_HOST_BACKEND);
    EXPECT_EQ(line.options.host.name, "");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"--forward", "tcp:8080:80"}, {"--forward-ftp", "2121"}, {"--forward", "udp:9:9"}};
    // The comparison covers order and repeats, so a container that kept one value per option would
    // lose the first --forward and fail.
    EXPECT_EQ(line.options.host.settings, expected);
    // The settings may come first.
    EXPECT_EQ(parse({"--forward", "tcp:1:2", "--user-net"}).action, CommandLine::Action::run);
}

TEST(UserNetCommandLine, RefusesAValueSettingsWithoutTheRowAndASecondBackend) {
    // Each row needs only a part of the message. With --tap and --forward together the expected
    // complaint is that they exclude each other, not that --forward needs --user-net, so the order
    // of the parser's checks matters. An option at the very end has no value left to take.
    const struct {
        std::vector<const char*> args;
        const char* error;
    } kRefusals[] = {
        {{"--user-net=yes"}, "--user-net takes no value"},
        {{"--forward", "tcp:8080:80"}, "--forward needs --user-net"},
        {{"--forward-ftp", "2121"}, "--forward-ftp needs --user-net"},
        {{"--user-net", "--forward"}, "--forward needs a value"},
        {{"--user-net", "--tap", "tap0"}, "exclude each other"},
        {{"--tap", "tap0", "--forward", "tcp:1:2"}, "exclude each other"},
        {{"--user-net", "--no-network"}, "--no-network excludes"},
    };
    for (const auto& refusal : kRefusals) {
        const CommandLine line = parse(refusal.args);
        // These checks do not stop the loop, so one run reports every refusal that went wrong.
        EXPECT_EQ(line.action, CommandLine::Action::error) << refusal.error;
        EXPECT_NE(line.error.find(refusal.error), std::string::npos) << line.error;
    }
}

}  // namespace
