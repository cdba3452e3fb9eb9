// LM3S1968 evaluation board: ports A to H, no Ethernet. The status LED is PG2 and the user
// port is port G, whose user-port defaults (direction and levels 0x06) make PG1 and PG2
// outputs, so the LED pin is an output once the application has restored the outputs.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board_types.h"

namespace board {
struct Lm3s1968 {
    static constexpr const char* kBoardName = "LUMINARY LM3S1968 BOARD";
    static constexpr const char kKitName[] = "EK_LM3S1968";
    static constexpr bool kHasEthernet = false;
    static constexpr int kPortCount = 8;
    static constexpr uint32_t kDid1 = 0x10B8402E;
    static constexpr uint32_t kDc2 = 0x070F5337;
    static constexpr uint32_t kDc3 = 0x0FFFB7FF;
    static constexpr uint32_t kDc4 = 0x000000FF;
    static constexpr int kStatusLedPort = kPortG;
    static constexpr uint8_t kStatusLedBit = 2;
    static constexpr int kUserPort = kPortG;
    // Pins 1 and 2 outputs, high (PG2: the status LED).
    static constexpr uint8_t kUserPortDefault = 0x06;
    // The stored application settings end before the SMTP fields.
    static constexpr uint8_t kSettingsVersion = 5;
    static constexpr uint16_t kSettingsSize = 58;
    static constexpr std::array<uint8_t, kPortCount> kAbsentPinMasks = {0, 0, 0, 0xF0, 0xF0, 0, 0, 0xF0};

    static constexpr std::array<const char*, kPortCount * 8> kPinNames = {
        "26 {PA0/U0Rx}", "27 {PA1/U0Tx}", "28 {PA2/SSI0Clk}", "29 {PA3/SSI0Fss}",
        "30 {PA4/SSI0Rx}", "31 {PA5/SSI0Tx}", "34 {PA6/I2C1SCL}", "35 {PA7/I2C1SDA}",
        "66 {PB0/CCP0}", "67 {PB1/CCP2}", "70 {PB2/I2C0SCL}", "71 {PB3/I2C0SDA}",
        "92 {PB4/C0-}", "91 {PB5/C1-}", "90 {PB6/C0+}", "89 {PB7/TRST}",
        "80 {PC0/TCK}", "79 {PC1/TMS}", "78 {PC2/TDI}", "77 {PC3/TDO}",
        "25 {PC4/PhA0}", "24 {PC5/C1+}", "23 {PC6/C2+}", "22 {PC7/C2-}",
        "10 {PD0/IDX0}", "11 {PD1/PWM1}", "12 {PD2/U1Rx}", "13 {PD3/U1Tx}",
        "NA", "NA", "NA", "NA",
        "72 {PE0/SSI1Clk}", "73 {PE1/SSI1Fss}", "74 {PE2/SSI1Rx}", "75 {PE3/SSI1Tx}",
        "NA", "NA", "NA", "NA",
        "47 {PF0/PWM0}", "61 {PF1/IDX1}", "60 {PF2/LED1}", "59 {PF3/LED0}",
        "58 {PF4/CO0}", "46 {PF5}", "43 {PF6/CCP1}", "42 {PF7}",
        "19 {PG0/U2Rx}", "18 {PG1/U2Tx}", "17 {PG2/PWM0}", "18 {PG3}",
        "41 {PG4/CCP3}", "40 {PG5}", "37 {PG6/PhA1}", "36 {PG7/PhB1}",
        "86 {PH0/PWM2}", "85 {PH1/PWM3}", "84{PH2}", "83 {PH3/Fault}",
        "NA", "NA", "NA", "NA",
    };
};
}  // namespace board
