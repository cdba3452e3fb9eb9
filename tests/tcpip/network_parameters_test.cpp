// The network parameter record: defaults and its stored 24-byte form.
#include <gtest/gtest.h>

#include <vector>

#include "tcpip/network_parameters.h"

namespace {

TEST(NetworkParameters, DefaultsAndStoredLayout) {
    const NetworkParameters p = network_parameters_defaults();
    uint8_t bytes[NETWORK_PARAMETERS_SIZE];
    network_parameters_to_bytes(p, bytes);
    // Two option bytes, low byte first (0x0018), then the six of the MAC, followed by four-byte
    // groups starting with the IP address at offset 8 and ending with the DNS server at 20.
    const std::vector<uint8_t> expected = {0x18, 0x00, 0, 0, 0, 0, 0, 0, 192, 168, 0, 3,
                                           255, 255, 254, 0, 192, 168, 0, 1, 192, 168, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + NETWORK_PARAMETERS_SIZE), expected);
}

TEST(NetworkParameters, BytesRoundTrip) {
    uint8_t bytes[NETWORK_PARAMETERS_SIZE];
    // Each byte differs, so a field read from the wrong offset shows: ip_address[0] at offset 8 is
    // 0x18, dns_server[3] at 23 is 0x27.
    for (int i = 0; i < NETWORK_PARAMETERS_SIZE; ++i) bytes[i] = static_cast<uint8_t>(0x10 + i);
    const NetworkParameters p = network_parameters_from_bytes(bytes);
    EXPECT_EQ(p.options, 0x1110) << "options are little-endian";
    EXPECT_EQ(p.mac_address[0], 0x12);
    EXPECT_EQ(p.ip_address[0], 0x18);
    EXPECT_EQ(p.dns_server[3], 0x27);
    uint8_t again[NETWORK_PARAMETERS_SIZE];
    network_parameters_to_bytes(p, again);
    // Covers the fields not checked singly above.
    EXPECT_EQ(std::vector<uint8_t>(again, again + NETWORK_PARAMETERS_SIZE),
              std::vector<uint8_t>(bytes, bytes + NETWORK_PARAMETERS_SIZE));
}

}  // namespace
