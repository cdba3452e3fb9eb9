// The simulated Ethernet controller (contract in ethernet.h). The FIFO keeps each frame as a
// two-byte length (frame length + 2, least significant byte first), the frame, and four 0x55
// fillers while MACRCTL bit 3 is clear; the length never counts the fillers.
#include "chip/ethernet.h"

#include "chip/chip.h"
#include "chip/host_interface.h"
#include "chip/report.h"

namespace {

struct {
    EthReceiveFilter filter;  // installed by the driver; null refuses every frame
} controller;

EthernetReceiveFifo& fifo() { return chip().rx_fifo; }
EthernetMac& mac() { return chip().mac; }

uint16_t ring_back(uint16_t position, uint16_t count) {
    return static_cast<uint16_t>((position + ETH_FIFO_SIZE - count % ETH_FIFO_SIZE) % ETH_FIFO_SIZE);
}

uint16_t ring_next(uint16_t position) { return static_cast<uint16_t>((position + 1) % ETH_FIFO_SIZE); }

uint8_t slot_next(uint8_t slot) { return static_cast<uint8_t>((slot + 1) % ETH_FIFO_FRAMES); }

}  // namespace

int eth_fifo_put(uint8_t byte) {
    EthernetReceiveFifo& f = fifo();
    ++f.frame_bytes;
    if (f.fill == ETH_FIFO_SIZE) {
        // The frame does not fit: take back what was stored of it; earlier frames stay.
        mac().MACRIS |= MACRIS_FOV;
        const auto stored = static_cast<uint16_t>(f.frame_bytes - 1);
        f.write_position = ring_back(f.write_position, stored);
        f.fill = static_cast<uint16_t>(f.fill - stored);
        f.frame_bytes = 0;
        return 0;
    }
    f.ring[f.write_position] = byte;
    f.write_position = ring_next(f.write_position);
    ++f.fill;
    return 1;
}

uint8_t eth_fifo_get() {
    EthernetReceiveFifo& f = fifo();
    if (f.fill == 0) return f.ring[f.read_position];
    --f.fill;
    uint16_t& unread = f.frame_lengths[f.read_slot];
    --unread;
    if (unread == 0) {
        --mac().MACNP;
        f.read_slot = slot_next(f.read_slot);
    }
    const uint8_t byte = f.ring[f.read_position];
    f.read_position = ring_next(f.read_position);
    return byte;
}

void eth_fifo_clear() {
    EthernetReceiveFifo& f = fifo();
    f.fill = 0;
    f.read_position = f.write_position;
    f.frame_lengths.fill(0);
    f.read_slot = f.write_slot;
    f.frame_bytes = 0;
    mac().MACNP = 0;
}

void eth_fifo_power_on() { fifo() = EthernetReceiveFifo{}; }

int eth_receive_frame(const uint8_t* frame, uint16_t length) {
    EthernetMac& m = mac();
    EthernetReceiveFifo& f = fifo();
    if ((m.MACRCTL & MACRCTL_RXEN) == 0) return 0;
    if (controller.filter == nullptr || controller.filter(frame, length) == 0) return 0;
    // All 31 entries still name unread frames: refused like a frame that does not fit the ring.
    if (f.frame_lengths[f.write_slot] != 0) {
        m.MACRIS |= MACRIS_FOV;
        return 0;
    }

    const auto counted = static_cast<uint16_t>(length + 2);
    if (eth_fifo_put(static_cast<uint8_t>(counted)) == 0) return 0;
    if (eth_fifo_put(static_cast<uint8_t>(counted >> 8)) == 0) return 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (eth_fifo_put(frame[i]) == 0) return 0;
    }
    const bool fillers = (m.MACRCTL & MACRCTL_BADCRC) == 0;
    if (fillers) {
        for (uint16_t i = 0; i < ETH_FIFO_FILLER_BYTES; ++i) {
            if (eth_fifo_put(ETH_FIFO_FILLER) == 0) return 0;
        }
    }

    f.frame_lengths[f.write_slot] = f.frame_bytes;  // length + 2, plus the fillers
    f.frame_bytes = 0;
    f.write_slot = slot_next(f.write_slot);
    ++m.MACNP;
    m.MACRIS |= MACRIS_RXINT;
    // The routine is called whatever MACIM and the interrupt lock say; it empties the FIFO.
    chip_raise_interrupt(VECTOR_ETHERNET);
    return 1;
}

void eth_link_up() {
    EthernetMac& m = mac();
    m.MACRIS |= MACRIS_PHYINT;
    if (m.MACIM & MACRIS_PHYINT) chip_raise_interrupt(VECTOR_ETHERNET);
    signal_address_change();
}

int eth_transmit_to_host(const uint8_t* frame, uint16_t length) { return host_transmit(frame, length); }

void eth_set_receive_filter(EthReceiveFilter filter) { controller.filter = filter; }
