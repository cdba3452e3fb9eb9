// Board selection. The firmware and the front end are compiled once per board; the build
// defines exactly one KESTREL_BOARD_<NAME> and this header brings in that board's constant
// tables (namespace `board`): ports, pin names, identification values, title, LED and user
// port. The task table and node string, which name task bodies, live in the board's source.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board_types.h"

#if defined(KESTREL_BOARD_LM3S6965)
#include "boards/lm3s6965.h"
#elif defined(KESTREL_BOARD_LM3S8962)
#include "boards/lm3s8962.h"
#elif defined(KESTREL_BOARD_LM3S1968)
#include "boards/lm3s1968.h"
#else
#error "no board selected: define KESTREL_BOARD_LM3S6965, KESTREL_BOARD_LM3S8962 or KESTREL_BOARD_LM3S1968"
#endif

namespace board {
static_assert(kPortCount == 7 || kPortCount == 8);
static_assert(kPinNames.size() == static_cast<std::size_t>(kPortCount) * 8);
static_assert(kAbsentPinMasks.size() == static_cast<std::size_t>(kPortCount));
static_assert(kStatusLedPort < kPortCount && kUserPort < kPortCount);
}  // namespace board
