// Shared by the chip model tests: power-on with chosen input levels.
#pragma once

#include <cstdint>

#include "chip/chip.h"

namespace chip_test {

inline void power_on(uint32_t level = 0xFFFFFFFF) {
    const uint32_t inputs[8] = {level, level, level, level, level, level, level, level};
    chip_power_on(inputs);
}

// Clocks port p (0-based) and takes it out of reset.
inline void activate_port(int p) {
    chip().sysctl.RCGC2 |= GPIO_PORT_BIT(p);
    chip().sysctl.SRCR2 &= ~GPIO_PORT_BIT(p);
}

}  // namespace chip_test
