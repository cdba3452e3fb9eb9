// The simulated Ethernet controller (contract in ethernet.h). The FIFO keeps each frame as a
// two-byte length (frame length + 2, least significant byte first), the frame, and four 0x55
// fillers while MACRCTL bit 3 is clear; the length never counts the fillers.
#include "chip/ethernet.h"

#include <cstring>

#include "chip/chip.h"
#include "chip/host_interface.h"
#include "chip/report.h"
#include "chip/device_context.h"

namespace {

struct ControllerRecord {
    EthReceiveFilter filter;  // installed by the driver; null refuses every frame
};
const DeviceRecord<ControllerRecord> controller_record;
#define controller (*controller_record)

EthernetReceiveFifo& fifo() { return chip().rx_fifo; }
EthernetMac& mac() { return chip().mac; }

uint16_t ring_back(uint16_t position, uint16_t count) {
    return static_cast<uint16_t>((position + ETH_FIFO_SIZE - count % ETH_FIFO_SIZE) % ETH_FIFO_SIZE);
}

uint16_t ring_next(uint16_t position) { return static_cast<uint16_t>((position + 1) % ETH_FIFO_SIZE); }

uint8_t slot_next(uint8_t slot) { return static_cast<uint8_t>((slot + 1) % ETH_FIFO_FRAMES); }

// Copies count bytes (count <= ETH_FIFO_SIZE - fill) to the write position, wrapping at the end
// of the ring: at most two copies.
void ring_copy_in(EthernetReceiveFifo& f, const uint8_t* bytes, uint16_t count) {
    if (count == 0) return;
    const uint16_t to_end = static_cast<uint16_t>(ETH_FIFO_SIZE - f.write_position);
    const uint16_t first = count < to_end ? count : to_end;
    std::memcpy(f.ring.data() + f.write_position, bytes, first);
    if (count > first) std::memcpy(f.ring.data(), bytes + first, count - first);
    f.write_position = static_cast<uint16_t>((f.write_position + count) % ETH_FIFO_SIZE);
}

constexpr uint8_t kFillers[ETH_FIFO_FILLER_BYTES] = {ETH_FIFO_FILLER, ETH_FIFO_FILLER, ETH_FIFO_FILLER,
                                                     ETH_FIFO_FILLER};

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

int eth_fifo_put_bytes(const uint8_t* bytes, uint16_t count) {
    EthernetReceiveFifo& f = fifo();
    const uint16_t room = static_cast<uint16_t>(ETH_FIFO_SIZE - f.fill);
    if (count <= room) {
        ring_copy_in(f, bytes, count);
        f.fill = static_cast<uint16_t>(f.fill + count);
        f.frame_bytes = static_cast<uint16_t>(f.frame_bytes + count);
        return 1;
    }
    // What fits goes in as single puts would store it, then the byte after it finds the ring
    // full and takes the whole frame back.
    ring_copy_in(f, bytes, room);
    f.fill = ETH_FIFO_SIZE;
    f.frame_bytes = static_cast<uint16_t>(f.frame_bytes + room);
    return eth_fifo_put(bytes[room]);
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

uint32_t eth_fifo_get_word() {
    EthernetReceiveFifo& f = fifo();
    uint16_t& unread = f.frame_lengths[f.read_slot];
    if (f.fill < 4 || unread < 4) {
        // An empty or nearly empty ring, or a word that runs into the next frame.
        uint32_t word = 0;
        for (unsigned i = 0; i < 4; ++i) word |= static_cast<uint32_t>(eth_fifo_get()) << (8 * i);
        return word;
    }
    const uint16_t at = f.read_position;
    uint32_t word = 0;
    if (at <= ETH_FIFO_SIZE - 4) {
        const uint8_t* p = f.ring.data() + at;
        word = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    } else {
        for (unsigned i = 0; i < 4; ++i) word |= static_cast<uint32_t>(f.ring[(at + i) % ETH_FIFO_SIZE]) << (8 * i);
    }
    f.read_position = static_cast<uint16_t>((at + 4) % ETH_FIFO_SIZE);
    f.fill = static_cast<uint16_t>(f.fill - 4);
    unread = static_cast<uint16_t>(unread - 4);
    if (unread == 0) {
        --mac().MACNP;
        f.read_slot = slot_next(f.read_slot);
    }
    return word;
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
    const uint8_t length_word[2] = {static_cast<uint8_t>(counted), static_cast<uint8_t>(counted >> 8)};
    if (eth_fifo_put_bytes(length_word, 2) == 0) return 0;
    if (eth_fifo_put_bytes(frame, length) == 0) return 0;
    const bool fillers = (m.MACRCTL & MACRCTL_BADCRC) == 0;
    if (fillers && eth_fifo_put_bytes(kFillers, ETH_FIFO_FILLER_BYTES) == 0) return 0;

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
