// Types shared by the per-board constant tables.
#pragma once

#include <cstdint>

namespace board {
inline constexpr int kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4, kPortF = 5,
                     kPortG = 6, kPortH = 7;
}  // namespace board
