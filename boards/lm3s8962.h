// LM3S8962 evaluation board: the LM3S6965 board with another title, kit name and pin functions.
#pragma once

#include <array>
#include <cstdint>

#include "boards/lm3s6965.h"

namespace board {
// Reuses every constant of Lm3s6965 except the three redeclared here, which hide the inherited
// ones when board.h reads them through this type.
struct Lm3s8962 : Lm3s6965 {
    static constexpr const char* kBoardName = "LUMINARY LM3S8962 BOARD";
    static constexpr const char kKitName[] = "EK_LM3S8962";

    // Entries stay at port * 8 + bit: PD7 is 3 * 8 + 7 = 31, here with IDX0 instead of CCP1. The
    // "NA" places must agree with the inherited kAbsentPinMasks, such as 0xFC for port G, where
    // only bits 0 and 1 have names.
    static constexpr std::array<const char*, kPortCount * 8> kPinNames = {
        "26 {PA0/U0Rx}", "27 {PA1/U0Tx}", "28 {PA2/SSI0Clk}", "29 {PA3/SSI0Fss}",
        "30 {PA4/SSI0Rx}", "31 {PA5/SSI0Tx}", "34 {PA6/CCP1}", "35 {PA7}",
        "66 {PB0/PWM2}", "67 {PB1/PWM3}", "70 {PB2/I2C0SCL}", "71 {PB3/I2C0SDA}",
        "92 {PB4/C0-}", "91 {PB5/C0o}", "90 {PB6/C0+}", "89 {PB7/TRST}",
        "80 {PC0/TCK/SWCLK}", "79 {PC1/TMS/SWDIO}", "78 {PC2/TDI}", "77 {PC3/TDO/SWO}",
        "25 {PC4/PhA0}", "24 {PC5}", "23 {PC6/PhB0}", "22 {PC7}",
        "10 {PD0/CAN0RX}", "11 {PD1/CAN0TX}", "12 {PD2/U1Rx}", "13 {PD3/U1Tx}",
        "95 {PD4/CCP0}", "96 {PD5}", "99 {PD6/Fault}", "100 {PD7/IDX0}",
        "72 {PE0/PWM4}", "73 {PE1/PWM5}", "74 {PE2/PhB1}", "75 {PE3/PhA1}",
        "NA", "NA", "NA", "NA",
        "47 {PF0/PWM0}", "61 {PF1/IDX1}", "60 {PF2/LED1}", "59 {PF3/LED0}",
        "NA", "NA", "NA", "NA",
        "19 {PG0}", "18 {PG1/PWM1}", "NA", "NA",
        "NA", "NA", "NA", "NA",
    };
};
}  // namespace board
