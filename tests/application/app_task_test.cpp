// The application task with the whole firmware: parameters loaded at the first run, the trial
// of new settings, scheduled resets, message handling, saving and the restored outputs.
// Built once per board kind: the LM3S1968 block is shorter and its user port is port G.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "boards/board.h"
#include "chip/chip.h"
#include "drivers/parameters.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "tcpip/network_parameters.h"
#include "tests/support/device.h"
#if KESTREL_HAS_ETHERNET
#include "application/web_interface.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, 4>;

Address ip_of(const NetworkParameters& p) { return {p.ip_address[0], p.ip_address[1], p.ip_address[2], p.ip_address[3]}; }

// Only the address differs from the defaults, so a comparison with the result covers the whole
// network record in its stored byte form.
Bytes network_block(Address ip) {
    NetworkParameters p = network_parameters_defaults();
    std::memcpy(p.ip_address, ip.data(), 4);
    Bytes out(NETWORK_PARAMETERS_SIZE);
    network_parameters_to_bytes(p, out.data());
    return out;
}

Bytes default_app_block() {
    Bytes out(app_parameters_size());
    app_parameters_defaults(out.data());
    return out;
}

// Writes both records as the application does; valid: validated afterwards.
void store(const Bytes& net, const Bytes& app, bool valid) {
    // Both records go to the temporary block. Left unvalidated, they are what the next start runs
    // on trial. A failed ASSERT ends only this helper, not the test that called it.
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, net.data(), static_cast<uint16_t>(net.size())), 0);
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | APP_PARAMETERS_OFFSET, app.data(), static_cast<uint16_t>(app.size())), 0);
    if (valid) {
        ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    }
}

// Reads the valid block unless PAR_TEMPORARY_REF is set in par. A failed read gives an empty
// vector, which cannot equal an expected record, so the comparison in the test fails.
Bytes stored(uint16_t par, uint16_t length) {
    Bytes out(length);
    if (par_read(par, out.data(), length) != 0) return {};
    return out;
}

// The working copy is one buffer: the network record first, the application record directly behind
// it. The live copy below holds the application record alone.
Bytes work_network() { return Bytes(app_work(), app_work() + NETWORK_PARAMETERS_SIZE); }
Bytes work_app() { return Bytes(app_work() + NETWORK_PARAMETERS_SIZE, app_work() + NETWORK_PARAMETERS_SIZE + app_parameters_size()); }
Bytes live_app() { return Bytes(app_live(), app_live() + app_parameters_size()); }

// Each test gets its own device. Tests that need stored settings call store() before
// run_until_started(), because the application loads its parameters in its first run.
class App : public ::testing::Test {
  protected:
    // SIM_START; the parameter store can be prepared before the first tick.
    void SetUp() override { device.start(); }
    // Ticks until the application's first run is over.
    void run_until_started() {
        // Ten ticks bound the wait. A watchdog reset during the start fails at once instead of
        // being taken for a slow start.
        for (int i = 0; i < 10 && app_state() == APP_NOT_STARTED; ++i) ASSERT_NE(device.tick().result, SIM_WATCHDOG_RESET);
        ASSERT_NE(app_state(), APP_NOT_STARTED);
    }
    // Ticks until the entry reports a watchdog reset; the number of ticks, or -1 after limit.
    int ticks_to_reset(int limit) {
        // The count starts at 1, and the ticks stay spent when -1 is returned, so consecutive
        // calls add up: 2390 followed by 20 watches ticks 1 to 2410.
        for (int i = 1; i <= limit; ++i)
            if (device.tick().result == SIM_WATCHDOG_RESET) return i;
        return -1;
    }
    test::Device device;
};

TEST_F(App, FreshFlashRunsWithTheDefaults) {
    run_until_started();
    EXPECT_EQ(app_state(), APP_NORMAL);
    EXPECT_FALSE(in_trial());
    EXPECT_EQ(ip_of(network_parameters), (Address{192, 168, 0, 3}));
    EXPECT_EQ(work_network(), network_block({192, 168, 0, 3}));
    EXPECT_EQ(Bytes(app_net_loaded(), app_net_loaded() + NETWORK_PARAMETERS_SIZE), work_network());
    EXPECT_EQ(live_app(), default_app_block());
    EXPECT_EQ(work_app(), default_app_block());
    // The argument selects the valid block (true) or the temporary one (false); 0 means there is
    // none.
    EXPECT_EQ(par_find_block(true), 0) << "loading writes nothing";
    EXPECT_EQ(par_find_block(false), 0);

    const uint8_t flags = app_live()[app_field::app_flags];
    EXPECT_NE(flags & APP_FLAG_HTTP, 0);
    EXPECT_NE(flags & APP_FLAG_FTP, 0);
    EXPECT_EQ(flags & APP_FLAG_DHCP, 0);
    EXPECT_EQ(flags & APP_FLAG_HTTP_AUTH, 0);
}

TEST_F(App, DefaultBlockHasTheStoredLayout) {
    const Bytes d = default_app_block();
    const bool full = board::kHasEthernet;
    // The 100 bytes of difference are the four mail texts checked at the end: 23 + 11 + 31 + 35.
    ASSERT_EQ(d.size(), full ? 158u : 58u);
    EXPECT_EQ(d[app_field::version], full ? 7 : 5);
    EXPECT_EQ(app_parameters_version(), d[app_field::version]);
    const Bytes head(d.begin(), d.begin() + 14);
    // d[0] is compared with itself because the version, which depends on the board, is already
    // checked above.
    EXPECT_EQ(head, (Bytes{d[0], 0, 120, 0, 0x20, 0x20, 23, 0, 0x5D, 7, 0, 0, 0, 0}));
    // Built from a range, the string keeps zero bytes, so padding is compared too.
    auto text = [&](uint16_t offset, uint16_t size) { return std::string(d.begin() + offset, d.begin() + offset + size); };
    using namespace std::string_literals;
    EXPECT_EQ(text(app_field::user_name, 8), "ADMIN&  ");
    EXPECT_EQ(text(app_field::password, 8), KESTREL_DEFAULT_PASSWORD "&");
    // 16 characters and 5 zeros fill the 21 bytes. The s suffix is needed: as a plain C string the
    // expected text would end at the first zero.
    EXPECT_EQ(text(app_field::device_name, 21), "Kestrel Number 1\0\0\0\0\0"s);
    const uint8_t port_default = full ? 0x03 : 0x06;
    // The sizes checked so far, 14 + 8 + 8 + 21, add up to 51, where this slice starts; it ends at
    // 58, the full length of the shorter block.
    EXPECT_EQ(Bytes(d.begin() + 51, d.begin() + 58), (Bytes{80, 20, port_default, port_default, 0, 0, 0}));
    if (full) {
        EXPECT_EQ(text(app_field::smtp_user_name, 23), "User name"s + std::string(14, '\0'));
        EXPECT_EQ(text(app_field::smtp_password, 11), "*********\0\0"s);
        const std::string mail = text(app_field::mail_address, 31);
        EXPECT_NE(mail.find('@'), std::string::npos);
        EXPECT_EQ(mail.back(), '\0');
        const std::string server = text(app_field::smtp_server, 35);
        // This rules out an empty name only. A text without any zero would pass here too, as npos
        // is also greater than 0; the check of the last byte catches that.
        EXPECT_GT(server.find('\0'), 0u);
        EXPECT_EQ(server.back(), '\0');
    }
}

TEST_F(App, LoadsTheValidBlock) {
    Bytes app = default_app_block();
    app[app_field::limit_h] = 55;
    store(network_block({10, 1, 2, 3}), app, true);
    run_until_started();
    EXPECT_EQ(app_state(), APP_NORMAL);
    EXPECT_EQ(ip_of(network_parameters), (Address{10, 1, 2, 3}));
    EXPECT_EQ(live_app(), app);
    EXPECT_EQ(work_app(), app);
}

TEST_F(App, StoredBlockOfAnotherVersionGivesDefaultsInTheWorkingCopyOnly) {
    Bytes app = default_app_block();
    // Only the application record carries the foreign version. The network record beside it is
    // still taken as stored, which the last check confirms.
    app[app_field::version] = static_cast<uint8_t>(app_parameters_version() + 1);
    app[app_field::limit_h] = 55;
    store(network_block({10, 1, 2, 3}), app, true);
    run_until_started();
    EXPECT_EQ(live_app(), app) << "live keeps the loaded bytes until the next save";
    EXPECT_EQ(work_app(), default_app_block());
    EXPECT_EQ(work_network(), network_block({10, 1, 2, 3}));
}

TEST_F(App, UnconfirmedTrialDeletesTheTemporaryBlockAndResets) {
    // The valid settings must be stored first. Both calls write the temporary block, so in the
    // opposite order the second call would overwrite the settings meant for the trial and validate
    // its own.
    store(network_block({10, 0, 0, 1}), default_app_block(), true);
    store(network_block({10, 0, 0, 2}), default_app_block(), false);
    run_until_started();
    EXPECT_EQ(app_state(), APP_TRIAL);
    EXPECT_TRUE(in_trial());
    EXPECT_EQ(ip_of(network_parameters), (Address{10, 0, 0, 2})) << "runs with the settings on trial";

    // At 20 ticks a second, 120 s are 2400 ticks. This call stops 10 short of that, and the next
    // covers ticks 2391 to 2410, which leaves room for the watchdog to expire.
    EXPECT_EQ(ticks_to_reset(2390), -1) << "120 s to confirm";
    const int more = ticks_to_reset(20);
    EXPECT_GT(more, 0) << "reset after the 2400 ticks";
    EXPECT_EQ(par_find_block(false), 0) << "the temporary block is deleted";
    EXPECT_EQ(stored(NETWORK_PARAMETERS_OFFSET, NETWORK_PARAMETERS_SIZE), network_block({10, 0, 0, 1}))
        << "the next start finds the previous valid settings";
}

// Confirmed from the network page (em) on the network boards, by confirm_settings elsewhere.
TEST_F(App, ConfirmedTrialBecomesTheValidSettingsAndDoesNotFallBack) {
    store(network_block({10, 0, 0, 1}), default_app_block(), true);
    store(network_block({10, 0, 0, 2}), default_app_block(), false);
    run_until_started();
    ASSERT_TRUE(in_trial());
    // 1000 ticks are 50 s, well inside the trial, so the confirmation arrives while the fall-back
    // timer is still running.
    EXPECT_EQ(ticks_to_reset(1000), -1);
#if KESTREL_HAS_ETHERNET
    HttpConnection connection{};
    // The handler takes the first letter of the parameter name separately: 'e' with "m=1" is the
    // parameter em.
    EXPECT_EQ(web_parameter_handler('e', "m=1", connection), 0);
#else
    confirm_settings();
#endif
    EXPECT_FALSE(in_trial());
    EXPECT_EQ(app_state(), APP_NORMAL);
    EXPECT_EQ(par_find_block(false), 0) << "no temporary block left";
    EXPECT_EQ(stored(NETWORK_PARAMETERS_OFFSET, NETWORK_PARAMETERS_SIZE), network_block({10, 0, 0, 2}));
    // With the 1000 ticks before the confirmation this makes 3000, past the 2400 at which an
    // unconfirmed trial ends.
    EXPECT_EQ(ticks_to_reset(2000), -1) << "the fall-back timer was stopped";
}

TEST_F(App, ScheduledResetComesAfter40Ticks) {
    run_until_started();
    schedule_reset();
    // The two calls together place the reset between ticks 40 and 49; the margin is for the
    // watchdog.
    EXPECT_EQ(ticks_to_reset(39), -1);
    EXPECT_GT(ticks_to_reset(10), 0);
}

// The content of a dropped message must not be taken for the next header: this one carries
// the bytes of a reset event.
TEST_F(App, OtherMessagesAreReadWhollyAndDropped) {
    run_until_started();
    // The 5 in the fifth byte matches the five bytes after it, which are exactly the reset event
    // that TimerEventResetsTheDevice sends. If they stayed in the queue, the next read would take
    // them for that event.
    const uint8_t message[10] = {0, 0, 'a', 'm', 5, 0, 0, 'a', TIMER_EVENT, APP_EVENT_RESET};
    ASSERT_EQ(send_message(message, sizeof(message)), sizeof(message));
    // The same event value under another event type: both must match before the device resets.
    const uint8_t interrupt_event[5] = {0, 0, 'a', INTERRUPT_EVENT, APP_EVENT_RESET};
    ASSERT_EQ(send_message(interrupt_event, sizeof(interrupt_event)), sizeof(interrupt_event));
    // A real reset event acts within 6 ticks, so 100 quiet ticks show that neither message was
    // taken for one.
    EXPECT_EQ(ticks_to_reset(100), -1);
    uint8_t rest[1];
    EXPECT_EQ(drv_read(find_task('a')->queue_handle, rest, 1), 0) << "the queue was read empty";
}

TEST_F(App, TimerEventResetsTheDevice) {
    run_until_started();
    const uint8_t reset_event[5] = {0, 0, 'a', TIMER_EVENT, APP_EVENT_RESET};
    ASSERT_EQ(send_message(reset_event, sizeof(reset_event)), sizeof(reset_event));
    const int ticks = ticks_to_reset(10);
    EXPECT_GT(ticks, 0);
    EXPECT_LE(ticks, 6);
}

struct SaveCase {
    const char* name;
    SaveMode mode;
    enum Change { APP_ONLY, NETWORK, DHCP_BIT } change;
    int result;
    int valid_block, temporary_block;  // par_find_block afterwards
    // The live copy follows the working copy only when the save was validated.
    bool live_updated;
};

void PrintTo(const SaveCase& k, std::ostream* os) { *os << k.name; }

class Save : public App, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(Save, WritesAndValidatesAsTheModeSays) {
    const SaveCase& k = GetParam();
    run_until_started();
    const Bytes live_before = live_app();
    // The edit goes into the working copy, behind the network record. In the APP_ONLY case it is
    // the only change, so the live copy can differ afterwards only if 33 is not the default.
    app_work()[NETWORK_PARAMETERS_SIZE + app_field::limit_h] = 33;
    if (k.change == SaveCase::NETWORK) app_work()[8] = 10;  // first byte of the IP address
    if (k.change == SaveCase::DHCP_BIT) app_work()[NETWORK_PARAMETERS_SIZE + app_field::app_flags] ^= APP_FLAG_DHCP;

    EXPECT_EQ(save_parameters(k.mode), k.result);
    EXPECT_EQ(par_find_block(true), k.valid_block);
    EXPECT_EQ(par_find_block(false), k.temporary_block);
    EXPECT_EQ(live_app() == live_before, !k.live_updated);
    if (k.valid_block != 0 || k.temporary_block != 0) {
        // No case leaves both blocks, so the one that exists is read back. The refused saves leave
        // neither and skip this part.
        const uint16_t which = k.valid_block != 0 ? 0 : PAR_TEMPORARY_REF;
        EXPECT_EQ(stored(which | NETWORK_PARAMETERS_OFFSET, NETWORK_PARAMETERS_SIZE), work_network());
        EXPECT_EQ(stored(which | APP_PARAMETERS_OFFSET, app_parameters_size()), work_app());
    }
    if (k.live_updated) {
        EXPECT_EQ(live_app(), work_app());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Save,
    ::testing::Values(SaveCase{"Validate", SaveMode::VALIDATE, SaveCase::NETWORK, 0, 1, 0, true},
                      SaveCase{"TemporaryOnly", SaveMode::ON_TRIAL, SaveCase::NETWORK, 0, 0, 1, false},
                      SaveCase{"UnlessNetworkAppOnly", SaveMode::VALIDATE_UNLESS_NETWORK, SaveCase::APP_ONLY, 0, 1, 0, true},
                      SaveCase{"UnlessNetworkAddressChanged", SaveMode::VALIDATE_UNLESS_NETWORK, SaveCase::NETWORK, 1, 0, 0, false},
                      SaveCase{"UnlessNetworkDhcpChanged", SaveMode::VALIDATE_UNLESS_NETWORK, SaveCase::DHCP_BIT, 1, 0, 0, false}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST_F(App, ReloadKeepsDhcpAddressesOnlyWithDhcpOn) {
    Bytes app = default_app_block();
    app[app_field::app_flags] |= APP_FLAG_DHCP;
    store(network_block({10, 1, 1, 1}), app, true);
    run_until_started();
    // As a DHCP lease would (the client holds no address before it: the stored one is not used).
    const uint8_t leased[4] = {10, 1, 1, 99};
    std::memcpy(network_parameters.ip_address, leased, 4);
    network_parameters.dns_server[3] = 77;
    load_parameters(true);
    EXPECT_EQ(ip_of(network_parameters), (Address{10, 1, 1, 99}));
    EXPECT_EQ(network_parameters.dns_server[3], 1) << "only IP, mask and gateway are kept";
    EXPECT_EQ(work_network(), network_block({10, 1, 1, 1})) << "the working copy keeps the configured values";

    network_parameters.ip_address[3] = 99;
    load_parameters(false);
    EXPECT_EQ(ip_of(network_parameters), (Address{10, 1, 1, 1}));

    app[app_field::app_flags] &= static_cast<uint8_t>(~APP_FLAG_DHCP);
    store(network_block({10, 1, 1, 1}), app, true);
    network_parameters.ip_address[3] = 99;
    load_parameters(true);
    EXPECT_EQ(ip_of(network_parameters), (Address{10, 1, 1, 1})) << "DHCP off: the stored address";
}

TEST_F(App, RestoresTheDefaultOutputs) {
    run_until_started();
    const GpioPort& user = chip().gpio[board::kUserPort];
    // LM3S6965: PF0 and PF1 outputs, high. LM3S1968: PG1 and PG2.
    const uint32_t pins = board::kHasEthernet ? 0x03 : 0x06;
    // Only the low four bits are compared, the four pins of the user port. All four are digitally
    // enabled below, inputs included.
    EXPECT_EQ(user.GPIODIR & 0x0F, pins);
    EXPECT_EQ(user.GPIODATA & pins, pins);
    EXPECT_EQ(user.GPIODEN & 0x0F, 0x0Fu);
    const uint32_t ports = GPIO_PORT_BIT(board::kUserPort) | GPIO_PORT_BIT(board::kPortA) | GPIO_PORT_BIT(board::kPortD);
    // The ports need their clock switched on in RCGC2 and their reset bit in SRCR2 cleared before
    // their registers can be used.
    EXPECT_EQ(chip().sysctl.RCGC2 & ports, ports);
    EXPECT_EQ(chip().sysctl.SRCR2 & ports, 0u);
    // Ports A and D carry the LED states: all pins are outputs, and all are low by default.
    for (int port : {board::kPortA, board::kPortD}) {
        EXPECT_EQ(chip().gpio[port].GPIODIR, 0xFFu) << "port " << port;
        EXPECT_EQ(chip().gpio[port].GPIODEN, 0xFFu) << "port " << port;
        EXPECT_EQ(chip().gpio[port].GPIODATA & 0xFF, 0u) << "port " << port;
    }
}

TEST_F(App, RestoresStoredOutputsAndDropsLevelsOfInputs) {
    Bytes app = default_app_block();
    // Pins 0 and 2 are outputs, but the stored levels ask for all four pins high. 0x0F & 0x05
    // leaves 0x05, and the working copy is corrected to that as well.
    app[app_field::user_port_direction] = 0x05;
    app[app_field::user_port_outputs] = 0x0F;
    // The low byte, 0x01, goes to port A and the high byte, 0x80, to port D; different values
    // would expose swapped bytes.
    put_le16(app.data() + app_field::led_states, 0x8001);
    store(network_block({192, 168, 0, 3}), app, true);
    run_until_started();
    const GpioPort& user = chip().gpio[board::kUserPort];
    EXPECT_EQ(user.GPIODIR & 0x0F, 0x05u);
    EXPECT_EQ(user.GPIODATA & 0x05, 0x05u);
    EXPECT_EQ(work_app()[app_field::user_port_outputs], 0x05) << "levels only for output pins";
    EXPECT_EQ(chip().gpio[board::kPortA].GPIODATA & 0xFF, 0x01u);
    EXPECT_EQ(chip().gpio[board::kPortD].GPIODATA & 0xFF, 0x80u);
}

}  // namespace
