// LM3S6965 evaluation board: ports A to G, Ethernet, status LED on PF0, user port F.
#pragma once

#include <array>
#include <cstdint>

#include "boards/board_types.h"

namespace board {
struct Lm3s6965 {
    static constexpr const char* kBoardName = "LUMINARY LM3S6965 BOARD";
    // The evaluation kit's name, as the test e-mail gives it.
    static constexpr const char kKitName[] = "EK_LM3S6965";
    static constexpr bool kHasEthernet = true;
    static constexpr int kPortCount = 7;
    static constexpr uint32_t kDid1 = 0x1073402E;
    static constexpr uint32_t kDc2 = 0x030F5317;
    static constexpr uint32_t kDc3 = 0x0F0F87FF;
    static constexpr uint32_t kDc4 = 0x5000007F;
    // The status LED blinked by the watchdog task, and the port whose pins 0-3 are the user port.
    static constexpr int kStatusLedPort = kPortF;
    static constexpr uint8_t kStatusLedBit = 0;
    static constexpr int kUserPort = kPortF;
    // The factory direction and levels of the user port's pins 0-3: pins 0 and 1 outputs, high.
    static constexpr uint8_t kUserPortDefault = 0x03;
    // The stored application settings: their version and size (with the SMTP fields).
    static constexpr uint8_t kSettingsVersion = 7;
    static constexpr uint16_t kSettingsSize = 158;
    // Pins the board does not bring out ("NA" below), drawn as '-'.
    static constexpr std::array<uint8_t, kPortCount> kAbsentPinMasks = {0, 0, 0, 0, 0xF0, 0xF0, 0xFC};

    // Entry port * 8 + bit: package pin number and, in braces, the pin's functions.
    static constexpr std::array<const char*, kPortCount * 8> kPinNames = {
        "26 {PA0/U0Rx}", "27 {PA1/U0Tx}", "28 {PA2/SSI0Clk}", "29 {PA3/SSI0Fss}",
        "30 {PA4/SSI0Rx}", "31 {PA5/SSI0Tx}", "34 {PA6/I2C1SCL}", "35 {PA7/I2C1SDA}",
        "66 {PB0/PWM2}", "67 {PB1/PWM3}", "70 {PB2/I2C0SCL}", "71 {PB3/I2C0SDA}",
        "92 {PB4/C0-}", "91 {PB5/C1-}", "90 {PB6/C0+}", "89 {PB7/TRST}",
        "80 {PC0/TCK/SWCLK}", "79 {PC1/TMS/SWDIO}", "78 {PC2/TDI}", "77 {PC3/TDO/SWO}",
        "25 {PC4/PhA0}", "24 {PC5/C1+}", "23 {PC6/CCP3}", "22 {PC7/PhB0}",
        "10 {PD0/IDX0}", "11 {PD1/PWM1}", "12 {PD2/U1Rx}", "13 {PD3/U1Tx}",
        "95 {PD4/CCP0}", "96 {PD5/CCP2}", "99 {PD6/Fault}", "100 {PD7/CCP1}",
        "72 {PE0/PWM4}", "73 {PE1/PWM5}", "74 {PE2/PhB1}", "75 {PE3/PhA1}",
        "NA", "NA", "NA", "NA",
        "47 {PF0/PWM0}", "61 {PF1/IDX1}", "60 {PF2/LED1}", "59 {PF3/LED0}",
        "NA", "NA", "NA", "NA",
        "19 {PG0/U2Rx}", "18 {PG1/U2Tx}", "NA", "NA",
        "NA", "NA", "NA", "NA",
    };
};
}  // namespace board
