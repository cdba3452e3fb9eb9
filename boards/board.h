// Board selection. The firmware and the front end are compiled once per board; the build names
// the board's header (KESTREL_BOARD_HEADER) and its description (KESTREL_BOARD_DESCRIPTION, a
// struct of constants that may build on another board's), and this header brings that board's
// facts into namespace `board`: ports, pin names, identification values, title, kit name, LED,
// user port and its defaults, the settings' version and size, and whether it has Ethernet.
// kHasEthernet is the one truth about the Ethernet; the build reads it from the header to leave
// the network sources out and derives KESTREL_HAS_ETHERNET from it, checked here.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board_types.h"

#if !defined(KESTREL_BOARD_HEADER) || !defined(KESTREL_BOARD_DESCRIPTION)
#error "no board selected: the build defines KESTREL_BOARD_HEADER and KESTREL_BOARD_DESCRIPTION"
#endif
#include KESTREL_BOARD_HEADER

namespace board {
using Description = KESTREL_BOARD_DESCRIPTION;
inline constexpr const char* kBoardName = Description::kBoardName;
inline constexpr const auto& kKitName = Description::kKitName;  // a char array: its size is known
inline constexpr bool kHasEthernet = Description::kHasEthernet;
inline constexpr int kPortCount = Description::kPortCount;
inline constexpr uint32_t kDid1 = Description::kDid1;
inline constexpr uint32_t kDc2 = Description::kDc2;
inline constexpr uint32_t kDc3 = Description::kDc3;
inline constexpr uint32_t kDc4 = Description::kDc4;
inline constexpr int kStatusLedPort = Description::kStatusLedPort;
inline constexpr uint8_t kStatusLedBit = Description::kStatusLedBit;
inline constexpr int kUserPort = Description::kUserPort;
inline constexpr uint8_t kUserPortDefault = Description::kUserPortDefault;
inline constexpr uint8_t kSettingsVersion = Description::kSettingsVersion;
inline constexpr uint16_t kSettingsSize = Description::kSettingsSize;
inline constexpr const std::array<uint8_t, kPortCount>& kAbsentPinMasks = Description::kAbsentPinMasks;
inline constexpr const std::array<const char*, kPortCount * 8>& kPinNames = Description::kPinNames;

static_assert(kPortCount == 7 || kPortCount == 8);
static_assert(kPinNames.size() == static_cast<std::size_t>(kPortCount) * 8);
static_assert(kAbsentPinMasks.size() == static_cast<std::size_t>(kPortCount));
static_assert(kStatusLedPort < kPortCount && kUserPort < kPortCount);
static_assert((kUserPortDefault & ~0x0F) == 0, "the user port's settings cover pins 0-3");
static_assert(kHasEthernet == (KESTREL_HAS_ETHERNET != 0), "the build reads kHasEthernet from the board's header");
}  // namespace board
