// The address text the stack hands down to the report: built from the network parameters and
// the DHCP state's suffix, pushed when they change, and sent in the address record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chip/report.h"
#include "netconfig/dhcp.h"
#include "tcpip/network_parameters.h"

namespace {

// Writes the global parameters directly, which signals nothing, so the DHCP state has to be set
// last: that call makes the text from the addresses already in place. The copies are unchecked, so
// pass exactly four and six bytes.
void set_address(std::initializer_list<uint8_t> ip, std::initializer_list<uint8_t> mac, uint8_t state) {
    std::copy(ip.begin(), ip.end(), network_parameters.ip_address);
    std::copy(mac.begin(), mac.end(), network_parameters.mac_address);
    dhcp_set_state(state);
}

// The text of the address record report_changes writes now, or "" when it writes none.
std::string reported_text() {
    std::vector<uint8_t> buffer(FRONT_END_BUFFER_SIZE, 0);
    report_changes(buffer.data());
    // Each record is a type byte, a length byte and that many data bytes, so a length of 10 puts
    // the next record 12 bytes on. The buffer starts zeroed, and a zero type ends the walk.
    for (std::size_t at = 0; at + 1 < buffer.size() && buffer[at] != 0; at += 2u + buffer[at + 1]) {
        if (buffer[at] == REPORT_ADDRESS_TEXT) return std::string(reinterpret_cast<const char*>(&buffer[at + 2]));
    }
    return "";
}

struct SuffixCase {
    uint8_t state;
    const char* suffix;
};

TEST(AddressText, SuffixFollowsTheDhcpState) {
    // The last two rows are values outside the named states and must give no suffix.
    const SuffixCase cases[] = {
        {DHCP_OFF, ""},
        {DHCP_INIT_REBOOT, " (Resolving)"}, {DHCP_INIT, " (Resolving)"}, {DHCP_REBOOTING, " (Resolving)"},
        {DHCP_SELECTING, " (Resolving)"}, {DHCP_REQUESTING, " (Resolving)"},
        {DHCP_BOUND, " (Resolved)"},
        {DHCP_RENEWING, " (Rebinding)"}, {DHCP_REBINDING, " (Rebinding)"},
        {3, ""}, {255, ""},
    };
    for (const SuffixCase& c : cases) {
        set_address({192, 168, 0, 3}, {0x00, 0xE0, 0x4C, 0x01, 0x02, 0x03}, c.state);
        char text[ADDRESS_TEXT_SIZE];
        const uint16_t length = build_address_text(text);
        const std::string expected = std::string("192.168.0.3 : 00-e0-4c-01-02-03") + c.suffix;
        EXPECT_EQ(std::string(text), expected) << int(c.state);
        EXPECT_EQ(length, expected.size()) << int(c.state);
        // Reading the report also uses up the pending change, so the next case starts with none.
        EXPECT_EQ(reported_text(), expected) << "the state change shows the text at once, state " << int(c.state);
    }
}

TEST(AddressText, LongestTextFits) {
    set_address({255, 255, 255, 255}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DHCP_REBINDING);
    char text[ADDRESS_TEXT_SIZE];
    // 15 for the IP address, 3 for the separator, 17 for the MAC and 12 for the suffix with its
    // leading space; the terminating NUL is not counted.
    EXPECT_EQ(build_address_text(text), 47);
    EXPECT_STREQ(text, "255.255.255.255 : ff-ff-ff-ff-ff-ff (Rebinding)");
}

TEST(AddressText, AnAddressChangeIsHandedDownAndShownWhenSignalled) {
    set_address({10, 0, 0, 7}, {0x02, 0, 0, 0, 0, 0x07}, DHCP_BOUND);
    // Without this read the change would still be pending and the check for a clear flag below
    // would fail.
    reported_text();  // the state change's record
    network_parameters.ip_address[3] = 8;
    network_address_changed();
    EXPECT_EQ(pending_changes() & CHANGE_ADDRESS_TEXT, 0u) << "handing the text down signals nothing by itself";
    EXPECT_EQ(reported_text(), "");
    signal_address_change();
    EXPECT_EQ(reported_text(), "10.0.0.8 : 02-00-00-00-00-07 (Resolved)");
}

TEST(AddressText, TheReportKeepsAtMostOneTextLessThanItsRoom) {
    const std::string long_text(200, 'x');
    report_set_address_text(long_text.c_str());
    signal_address_change();
    EXPECT_EQ(reported_text(), std::string(ADDRESS_TEXT_SIZE - 1, 'x'));
    // A null pointer must replace the stored x's with an empty text.
    report_set_address_text(nullptr);
    signal_address_change();
    EXPECT_EQ(reported_text(), "");
}

}  // namespace
