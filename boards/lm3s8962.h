// LM3S8962 evaluation board: as the LM3S6965 board with other pin functions and title.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board_types.h"

namespace board {
inline constexpr const char* kBoardName = "LUMINARY LM3S8962 BOARD";
inline constexpr bool kHasEthernet = true;
inline constexpr int kPortCount = 7;
inline constexpr uint32_t kDid1 = 0x1073402E;
inline constexpr uint32_t kDc2 = 0x030F5317;
inline constexpr uint32_t kDc3 = 0x0F0F87FF;
inline constexpr uint32_t kDc4 = 0x5000007F;
inline constexpr int kStatusLedPort = kPortF;
inline constexpr uint8_t kStatusLedBit = 0;
inline constexpr int kUserPort = kPortF;
inline constexpr std::array<uint8_t, kPortCount> kAbsentPinMasks = {0, 0, 0, 0, 0xF0, 0xF0, 0xFC};

inline constexpr std::array<const char*, kPortCount * 8> kPinNames = {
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
}  // namespace board
