// Ethernet driver for the chip's MAC with built-in PHY. The Ethernet task opens it once through
// open_interface(INTERFACE_ETHERNET, &EthOpenParams) and then builds frames with drv_write on
// the handle (data appends, an empty write sends), learns of received frames from ETH_RX_FRAME
// interrupt events, takes each with eth_frame_info and releases it with drv_free_buffer.
// Received frames stay in one of four receive buffers until released, oldest first; every
// protocol works on them in place. eth_interrupt runs inside simulation-entry calls: from
// SIM_ETHERNET_RX, from eth_transmit inside a task, and from the link-up notice.
#pragma once

#include <cstdint>

// Mode flags (EthOpenParams::mode, NetworkParameters::options).
inline constexpr uint16_t ETH_SPEED_10 = 0x0001;
inline constexpr uint16_t ETH_SPEED_100 = 0x0002;
inline constexpr uint16_t ETH_LEDS = 0x0004;
inline constexpr uint16_t ETH_FULL_DUPLEX = 0x0008;
inline constexpr uint16_t ETH_PROMISCUOUS = 0x0020;
inline constexpr uint16_t ETH_LOOPBACK = 0x0100;

// Interrupt events.
inline constexpr uint8_t ETH_RX_FRAME = 0xFC;
inline constexpr uint8_t ETH_RX_ERROR = 0xF7;
inline constexpr uint8_t ETH_RX_OVERFLOW = 0xF8;

inline constexpr int ETH_RX_BUFFERS = 4;
inline constexpr uint16_t ETH_BUFFER_SIZE = 1536;
inline constexpr uint8_t ETH_INTERRUPT_NUMBER = 42;
inline constexpr uint8_t ETH_INTERRUPT_PRIORITY = 5;

struct EthOpenParams {
    uint8_t channel;
    uint16_t mode;
    uint16_t rx_size;
    uint16_t tx_size;
    uint8_t owner_task;
    uint8_t mac_address[6];
};

// A received frame handed to the stack: valid until the Ethernet task releases its buffer.
struct ReceivedFrame {
    uint16_t length;  // from the destination address on, no frame check sequence
    uint8_t* frame;
};

// Registers eth_open as the kernel's opener of INTERFACE_ETHERNET and eth_accept_frame as the
// controller's receive filter (called from the board's start-up).
void eth_driver_init();
// Where the driver reports the receive errors it sees: ETH_RX_OVERFLOW for an overflow report,
// ETH_RX_ERROR (or the other event handed to eth_frame_info) for an error report and for a
// frame too long for a receive buffer. The board installs the stack's counter.
using EthErrorCounter = void (*)(uint8_t event);
void eth_set_error_counter(EthErrorCounter counter);
uint8_t eth_open(const EthOpenParams& params);
// 0 and the frame when the oldest buffer holds one (for ETH_RX_FRAME), else -1; any other
// event is a receive error and goes to the error counter.
int8_t eth_frame_info(uint8_t event, ReceivedFrame& out);
void eth_interrupt();
// 0 refuses; 1 broadcast, 2 own address, 3 promiscuous.
int eth_accept_frame(const uint8_t* frame, uint16_t length);
uint16_t phy_read(uint8_t reg);
void phy_write(uint8_t reg, uint16_t value);
// The first byte of the frame in the transmit buffer (the simulated controller takes
// transmitted frames from there); null before the controller is configured.
const uint8_t* eth_transmit_frame();
// The last value written to PHY register 0 (the control register).
uint16_t eth_phy_control();
