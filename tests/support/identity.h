// The device's identity in the tests: the addresses the device tests give the firmware and the
// network tests write into the flash image (192.168.0.3/23 with the gateway at 192.168.0.1).
// Peers are each test's own.
#pragma once

#include "tests/support/frames.h"

namespace test {

inline constexpr Mac kDeviceMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline constexpr Ipv4 kDeviceIp{192, 168, 0, 3};
inline constexpr Ipv4 kGatewayIp{192, 168, 0, 1};
// The same as the flash tool and the peer programs write them.
inline constexpr const char* kDeviceMacText = "02:00:00:00:00:03";
inline constexpr const char* kDeviceIpText = "192.168.0.3";
inline constexpr const char* kDeviceMaskText = "255.255.254.0";
inline constexpr const char* kGatewayIpText = "192.168.0.1";

}  // namespace test
