// The simulated Ethernet controller: the receive FIFO behind the EthernetMac registers, the
// link-up notice and the hand-off of transmitted frames to the host.
//
// Reception: SIM_ETHERNET_RX -> eth_receive_frame -> the receive filter (the driver's address
// filter, installed with eth_set_receive_filter) -> the frame into the FIFO -> the driver's
// interrupt routine (vector 58), which reads the frame back with eth_fifo_get_word, one MACDATA
// word at a time. Transmission: the driver's eth_transmit -> eth_transmit_to_host with the frame
// in its transmit buffer -> host_transmit (the sink the front end installed). Everything here
// runs inside simulation-entry calls, under the entry's lock, on whichever thread made the call.
//
// The LM3S1968 build has no controller: there only eth_receive_frame exists, and it refuses
// every frame.
#pragma once

#include <array>
#include <cstdint>

// 1 when the frame was stored in the receive FIFO and the interrupt routine called, else 0.
int eth_receive_frame(const uint8_t* frame, uint16_t length);

#if KESTREL_HAS_ETHERNET

// The address filter the controller applies before a frame enters the FIFO: 0 refuses, any
// other value takes the frame. The driver installs it when it registers (the chip itself knows
// no addresses); until then every frame is refused. Survives chip_power_on.
using EthReceiveFilter = int (*)(const uint8_t* frame, uint16_t length);
void eth_set_receive_filter(EthReceiveFilter filter);

inline constexpr uint16_t ETH_FIFO_SIZE = 2048;
inline constexpr uint8_t ETH_FIFO_FRAMES = 31;  // entries of the frame-length table
inline constexpr uint8_t ETH_FIFO_FILLER = 0x55;
inline constexpr uint16_t ETH_FIFO_FILLER_BYTES = 4;  // stand-in for the frame check sequence

// MACRIS bits.
inline constexpr uint32_t MACRIS_RXINT = 0x01;
inline constexpr uint32_t MACRIS_TXER = 0x02;
inline constexpr uint32_t MACRIS_TXEMP = 0x04;
inline constexpr uint32_t MACRIS_FOV = 0x08;
inline constexpr uint32_t MACRIS_RXER = 0x10;
inline constexpr uint32_t MACRIS_MDINT = 0x20;
inline constexpr uint32_t MACRIS_PHYINT = 0x40;
// MACRCTL bits.
inline constexpr uint32_t MACRCTL_RXEN = 0x01;
inline constexpr uint32_t MACRCTL_PRMS = 0x04;
inline constexpr uint32_t MACRCTL_BADCRC = 0x08;
inline constexpr uint32_t MACRCTL_RSTFIFO = 0x10;
// MACTCTL bits.
inline constexpr uint32_t MACTCTL_TXEN = 0x01;
inline constexpr uint32_t MACTCTL_PADEN = 0x02;
inline constexpr uint32_t MACTCTL_CRC = 0x04;
inline constexpr uint32_t MACTCTL_DUPLEX = 0x10;
// MACMCTL bits (the register number sits at bits 7:3).
inline constexpr uint32_t MACMCTL_START = 0x01;
inline constexpr uint32_t MACMCTL_WRITE = 0x02;
// MACTR bits.
inline constexpr uint32_t MACTR_NEWTX = 0x01;

// The receive FIFO: a 2 KB ring of bytes and a table with the unread byte count of each stored
// frame. Lives in SimulatedChip next to the registers; empty at power-on.
struct EthernetReceiveFifo {
    std::array<uint8_t, ETH_FIFO_SIZE> ring;
    uint16_t fill;            // bytes in the ring, 0..ETH_FIFO_SIZE
    uint16_t write_position;  // next byte stored, 0..ETH_FIFO_SIZE - 1
    uint16_t read_position;   // next byte read, 0..ETH_FIFO_SIZE - 1
    // Unread bytes of each stored frame (length word, frame, fillers). An entry is non-zero
    // exactly while its frame has bytes left to read; MACNP counts those entries.
    std::array<uint16_t, ETH_FIFO_FRAMES> frame_lengths;
    uint8_t write_slot;    // entry the next stored frame takes, 0..30
    uint8_t read_slot;     // entry of the frame being read, 0..30
    uint16_t frame_bytes;  // bytes of the frame being stored so far; 0 between frames

    bool operator==(const EthernetReceiveFifo&) const = default;
};

// Stores one byte of the frame being stored: 1, or 0 when the ring is full, in which case
// MACRIS bit 3 is set and the bytes of this frame stored so far are taken back out.
int eth_fifo_put(uint8_t byte);
// Stores count bytes of the frame being stored, as count calls of eth_fifo_put would: 1, or 0
// when they do not all fit (MACRIS bit 3 set, the frame's bytes stored so far taken back out).
int eth_fifo_put_bytes(const uint8_t* bytes, uint16_t count);
// The next byte of the ring. An empty FIFO gives the byte at the read position again and
// changes nothing.
uint8_t eth_fifo_get();
// A MACDATA read: the next four bytes, the first in the least significant byte, exactly as four
// eth_fifo_get calls give them (a word may run from one frame into the next, or past the last
// stored byte).
uint32_t eth_fifo_get_word();
// What setting MACRCTL bit 4 does on the chip: every stored frame is dropped and the FIFO is
// empty afterwards (MACNP 0). Registers have no side effects in the model, so the driver calls
// this where it sets the bit.
void eth_fifo_clear();
// Empties the FIFO as at power-on (called by chip_power_on).
void eth_fifo_power_on();

// The link-up notice, given once by the application task after it configured the network:
// MACRIS bit 6, the interrupt routine when MACIM bit 6 is set, and a new address text.
void eth_link_up();

// The frame of that length (padded to 60 bytes, no frame check sequence) in the driver's
// transmit buffer: hands it to the host. Returns what the host's sink returned (0 without one).
int eth_transmit_to_host(const uint8_t* frame, uint16_t length);

#endif  // KESTREL_HAS_ETHERNET
