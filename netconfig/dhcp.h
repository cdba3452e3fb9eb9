// DHCP client states, as shown in the address text. The client itself is built with the
// network services; until it runs, its state is DHCP_OFF.
#pragma once

#include <cstdint>

inline constexpr uint8_t DHCP_OFF = 0;
inline constexpr uint8_t DHCP_INIT_REBOOT = 1;
inline constexpr uint8_t DHCP_INIT = 2;
inline constexpr uint8_t DHCP_REBOOTING = 4;
inline constexpr uint8_t DHCP_SELECTING = 8;
inline constexpr uint8_t DHCP_REQUESTING = 16;
inline constexpr uint8_t DHCP_BOUND = 32;
inline constexpr uint8_t DHCP_RENEWING = 64;
inline constexpr uint8_t DHCP_REBINDING = 128;

uint8_t dhcp_state();
void dhcp_set_state(uint8_t state);
