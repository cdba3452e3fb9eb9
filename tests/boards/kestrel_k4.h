// A made-up fourth board for the test build (KESTREL_TEST_BOARD): the LM3S6965 board under
// another title and kit name. It is not shipped; it shows that a board is one header and one
// name in the list, and the layer tests run for it as they are.
#pragma once

#include "boards/lm3s6965.h"

namespace board {
struct Kestrel_k4 : Lm3s6965 {
    static constexpr const char* kBoardName = "KESTREL K4 TEST BOARD";
    static constexpr const char kKitName[] = "EK_KESTREL_K4";
};
}  // namespace board
