// Ethernet driver (contract in ethernet_driver.h).
//
// Reception:    eth_receive_frame (controller model) -> eth_interrupt -> receive_frame: the
//               frame from the FIFO into the receive buffer at the write index, ETH_RX_FRAME to
//               'E' -> (Eth task) eth_frame_info ... drv_free_buffer -> release_oldest.
// Transmission: drv_write with data -> append (into the transmit buffer); drv_write without
//               data -> eth_transmit -> eth_transmit_to_host, then the transmit interrupt,
//               which makes the transmit record empty again.
//
// The simulated controller's MACRIS and MACIACK are one register without write side effects:
// an acknowledge writes the bits (the register then holds exactly them) and clears them again,
// so MACRIS reads 0 after every acknowledge. The PHY accesses rely on the same: their
// acknowledge write of the management-done bit leaves that bit set.
#include "drivers/ethernet_driver.h"

#include "boards/board.h"
#include "chip/chip.h"
#include "chip/ethernet.h"
#include "chip/host_interface.h"
#include "drivers/startup.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "chip/device_context.h"

namespace {

constexpr uint32_t MACMDV_DIVIDER = 0x0098967F;
constexpr uint32_t MACTCTL_CONFIG = MACTCTL_PADEN | MACTCTL_CRC;  // 0x06
constexpr uint32_t MACRCTL_CONFIG = MACRCTL_RSTFIFO | MACRCTL_BADCRC;  // 0x18
constexpr uint32_t ETH_ALL_SOURCES = 0x5F;  // every source but the management-done bit
constexpr uint32_t RX_SOURCES = MACRIS_RXINT | MACRIS_FOV | MACRIS_RXER;  // 0x19
constexpr uint32_t RX_FAULTS = MACRIS_FOV | MACRIS_RXER;
constexpr uint32_t TX_SOURCES = MACRIS_TXER | MACRIS_TXEMP;  // 0x06
static_assert(RX_SOURCES == 0x19 && TX_SOURCES == 0x06);
// The sources the interrupt routine handles: an enabled bit outside them would never be
// acknowledged and keep the routine looping.
constexpr uint32_t HANDLED_SOURCES = RX_SOURCES | TX_SOURCES | MACRIS_PHYINT;

// PHY registers (IEEE 802.3 clause 22) and the values the driver writes.
constexpr uint8_t PHY_CONTROL = 0;
constexpr uint8_t PHY_STATUS = 1;
constexpr uint8_t PHY_ID1 = 2;
constexpr uint8_t PHY_ID2 = 3;
constexpr uint8_t PHY_INTERRUPT = 17;
constexpr uint32_t PHY_IDENTIFIER = 0x000E7230;
constexpr uint32_t PHY_REVISION_BITS = 0xF;
constexpr uint16_t PHY_AUTONEGOTIATE = 0x1200;  // enable and restart auto-negotiation
constexpr uint16_t PHY_SPEED_100 = 0x2000;
constexpr uint16_t PHY_FULL_DUPLEX = 0x0100;
constexpr uint16_t PHY_LOOPBACK = 0x4000;
constexpr uint16_t PHY_INTERRUPT_SOURCES = 0x0500;  // link and auto-negotiation interrupts

// What the PHY would answer. The simulated chip has no PHY: phy_read puts these into MACMRXD.
struct PhyAnswer {
    uint8_t reg;
    uint16_t value;
};
constexpr PhyAnswer kPhyAnswers[] = {
    {PHY_ID1, 0x000E},
    {PHY_ID2, 0x7230},
    {PHY_INTERRUPT, 0x0001},
    {PHY_STATUS, 0x4000},
};
static_assert(sizeof(kPhyAnswers) / sizeof(kPhyAnswers[0]) == 4);

// The management-done bit is set by the acknowledge write itself, so these waits end at once;
// the bound only keeps a guest that cleared it from hanging the host.
constexpr int MII_DONE_POLLS = 65535;
constexpr int TX_READY_POLLS = 65535;

constexpr uint16_t ETH_MIN_FRAME = 60;  // shorter frames are padded with zeros
constexpr uint16_t ETH_LENGTH_WORD = 2;  // before the frame in the transmit buffer
constexpr uint16_t ETH_HEADER_BYTES = 14;
constexpr uint8_t LED_PINS = 0x0C;  // port F pins 2 and 3
constexpr char ERROR_TASK = 'N';    // receives ETH_RX_ERROR and ETH_RX_OVERFLOW
constexpr char RECEIVE_TASK = 'E';  // receives ETH_RX_FRAME

// The slot's receive side: one record per receive buffer, chained in buffer order.
struct ReceiveRecord {
    uint8_t* storage;
    uint16_t size;
    uint16_t count;  // set to 0 when a buffer is released
    uint8_t owner;   // the task woken on reception, 0 when none was named
    ReceiveRecord* next;  // null after the last buffer
};

// The slot's transmit side. While count > 0, write == start + count.
struct TransmitRecord {
    uint8_t* start;  // the frame's first byte: two bytes into the transmit buffer
    uint8_t* write;
    uint16_t count;  // bytes of the frame being built
    uint16_t size;   // tx size; a write must leave at least one byte of it free
};

struct DriverRecord {
    uint8_t* rx_buffers[ETH_RX_BUFFERS];
    // Stored length L of each buffer's frame (frame length + 2), 0 while the buffer is free.
    // Becomes non-zero (interrupt routine) only after the bytes are in place, and 0 again when
    // the Eth task releases the buffer (under the interrupt lock).
    uint16_t rx_stored[ETH_RX_BUFFERS];
    uint16_t rx_size;
    uint8_t write_index;  // next buffer the interrupt routine fills
    uint8_t read_index;   // oldest buffer not yet released
    uint8_t* tx_buffer;   // the length word, then the frame
    TransmitRecord* tx;
    ReceiveRecord* rx;
    uint16_t phy_control;  // last value written to PHY register 0
    bool configured;       // buffers allocated and the interrupt installed
    EthErrorCounter error_counter;  // installed by the board; null: errors are not counted
};
const DeviceRecord<DriverRecord> driver_record;
// Written before the macro below takes over the name `driver`, which is also a slot's field.
void set_slot_driver(DriverSlot& slot, DriverFunction function) { slot.driver = function; }
#define driver (*driver_record)

EthernetMac& mac() { return chip().mac; }

void count_error(uint8_t event) {
    if (driver.error_counter != nullptr) driver.error_counter(event);
}

void acknowledge(uint32_t bits) {
    EthernetMac& m = mac();
    m.MACRIS = bits;   // the MACIACK write
    m.MACRIS &= ~bits;
}

bool wait_management_done() {
    for (int poll = 0; poll < MII_DONE_POLLS; ++poll) {
        if (mac().MACRIS & MACRIS_MDINT) return true;
    }
    return false;
}

uint8_t next_buffer(uint8_t index) { return static_cast<uint8_t>((index + 1) % ETH_RX_BUFFERS); }

void send_event_locked(char task, uint8_t event) {
    interrupt_lock();
    send_interrupt_event(task, event);
    interrupt_unlock();
}

// One MACDATA read: four FIFO bytes, the first in the least significant byte.
uint32_t read_data_word() { return eth_fifo_get_word(); }

void store_word(uint8_t* at, uint32_t word) {
    for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(word >> (8 * i));
}

// The routine stores the first word and then one word per started group of four bytes of L
// (at least one): whether that fits the receive buffer. An L below 2 cannot be a stored frame
// (its frame length L - 2 would wrap).
bool fits_receive_buffer(uint16_t stored_length) {
    if (stored_length < 2) return false;
    const uint32_t groups = (static_cast<uint32_t>(stored_length) + 3) / 4;  // 1 or more
    return 4 * (1 + groups) <= driver.rx_size;
}

// Setting MACRCTL bit 4 clears the FIFO on the chip; the model has no register side effects,
// so the driver clears it where it sets the bit.
void clear_receive_fifo() {
    EthernetMac& m = mac();
    m.MACRCTL |= MACRCTL_RSTFIFO;
    eth_fifo_clear();
    m.MACRCTL &= ~MACRCTL_RSTFIFO;
}

// One frame from the FIFO into the buffer at the write index.
void receive_frame() {
    const uint32_t first = read_data_word();
    const uint8_t index = driver.write_index;
    if (driver.rx_stored[index] != 0) {
        // The next buffer in the ring still holds a frame: this one is dropped.
        clear_receive_fifo();
        send_event_locked(ERROR_TASK, ETH_RX_ERROR);
        return;
    }
    const auto stored_length = static_cast<uint16_t>(first & 0xFFFF);
    if (!fits_receive_buffer(stored_length)) {
        // Too long for a receive buffer: dropped before a byte of it is stored.
        clear_receive_fifo();
        count_error(ETH_RX_ERROR);
        return;
    }
    uint8_t* at = driver.rx_buffers[index];
    store_word(at, first);
    at += 4;
    for (uint16_t left = stored_length;; left = static_cast<uint16_t>(left - 4)) {
        store_word(at, read_data_word());
        at += 4;
        if (left <= 4) break;
    }
    driver.rx_stored[index] = stored_length;
    driver.write_index = next_buffer(index);
    send_event_locked(RECEIVE_TASK, ETH_RX_FRAME);
}

void transmit_done() {
    if (driver.tx != nullptr) {
        driver.tx->count = 0;
        driver.tx->write = driver.tx->start;
    }
    acknowledge(TX_SOURCES);
    mac().MACTR &= ~MACTR_NEWTX;  // the simulated controller does not clear it by itself
}

// Sends the frame of `length` bytes that ends at `end`: pads it to 60 bytes, puts the length
// word before it and hands it to the host. 0 when the transmitter stayed busy.
uint16_t eth_transmit(uint16_t length, uint8_t* end) {
    EthernetMac& m = mac();
    TransmitRecord& t = *driver.tx;
    while (length < ETH_MIN_FRAME) {
        *end++ = 0;
        ++length;
    }
    put_le16(t.start - ETH_LENGTH_WORD, static_cast<uint16_t>(length - ETH_HEADER_BYTES));
    int poll = 0;
    while ((m.MACTR & MACTR_NEWTX) != 0 && poll < TX_READY_POLLS) ++poll;
    if (m.MACTR & MACTR_NEWTX) return 0;
    m.MACTR = MACTR_NEWTX;
    // The simulated controller takes the frame straight from the transmit buffer.
    eth_transmit_to_host(t.start, length);
    if (driver.phy_control & PHY_LOOPBACK) eth_receive_frame(t.start, length);
    m.MACRIS |= MACRIS_TXEMP;
    if (m.MACIM & MACRIS_TXEMP) chip_raise_interrupt(VECTOR_ETHERNET);
    return 1;
}

uint16_t append(const void* data, uint16_t length) {
    TransmitRecord& t = *driver.tx;
    if (length == 0 || length >= t.size - t.count) return 0;
    if (t.count == 0) t.write = t.start;
    mem_copy(t.write, data, length);
    t.write += length;
    t.count = static_cast<uint16_t>(t.count + length);
    return length;
}

uint16_t send_frame() {
    TransmitRecord& t = *driver.tx;
    const uint16_t length = t.count;
    t.count = 0;
    // The frame ends at start + length; the write position says the same whenever a frame is
    // being built, and is not trusted after a send that found the transmitter busy.
    return eth_transmit(length, t.start + length);
}

void release_oldest() {
    interrupt_lock();
    driver.rx_stored[driver.read_index] = 0;
    driver.read_index = next_buffer(driver.read_index);
    if (driver.rx != nullptr) driver.rx->count = 0;
    interrupt_unlock();
}

// The slot's driver function: writes build and send frames, CALL_FREE_BUFFER releases the
// oldest receive buffer (whatever buffer number the caller passes).
uint16_t eth_driver(uint8_t, void* data, uint16_t length, uint8_t call, uint8_t) {
    switch (call) {
    case CALL_WRITE:
        return data != nullptr ? append(data, length) : send_frame();
    case CALL_FREE_BUFFER:
        release_oldest();
        return 1;
    default:
        return 0;
    }
}

uint16_t phy_control_value(uint16_t mode) {
    uint16_t value = 0;
    if ((mode & (ETH_SPEED_10 | ETH_SPEED_100)) == 0) {
        value = PHY_AUTONEGOTIATE;
    } else {
        if (mode & ETH_SPEED_100) value |= PHY_SPEED_100;
        if (mode & ETH_FULL_DUPLEX) value |= PHY_FULL_DUPLEX;
    }
    if (mode & ETH_LOOPBACK) value |= PHY_LOOPBACK;
    return value;
}

// Returns false when the PHY is not the expected one: the controller stays off then, nothing
// is allocated and no interrupt is installed.
bool eth_configure(const EthOpenParams& params) {
    SimulatedChip& c = chip();
    EthernetMac& m = c.mac;
    c.sysctl.RCGC2 |= SYSCTL_EMAC0 | SYSCTL_EPHY0;
    c.sysctl.SRCR2 &= ~(SYSCTL_EMAC0 | SYSCTL_EPHY0);
    m.MACMDV = MACMDV_DIVIDER;
    const uint8_t* a = params.mac_address;
    m.MACIA0 = static_cast<uint32_t>(a[0]) | (static_cast<uint32_t>(a[1]) << 8) |
               (static_cast<uint32_t>(a[2]) << 16) | (static_cast<uint32_t>(a[3]) << 24);
    m.MACIA1 = static_cast<uint32_t>(a[4]) | (static_cast<uint32_t>(a[5]) << 8);
    m.MACTCTL = (params.mode & ETH_FULL_DUPLEX) ? (MACTCTL_CONFIG | MACTCTL_DUPLEX) : MACTCTL_CONFIG;
    m.MACRCTL = (params.mode & ETH_PROMISCUOUS) ? (MACRCTL_CONFIG | MACRCTL_PRMS) : MACRCTL_CONFIG;

    const uint32_t identifier = (static_cast<uint32_t>(phy_read(PHY_ID1)) << 16) + phy_read(PHY_ID2);
    if ((identifier & ~PHY_REVISION_BITS) != PHY_IDENTIFIER) return false;

    if (params.mode & ETH_LEDS) {
        GpioPort& port_f = c.gpio[board::kPortF];
        port_f.GPIOAFSEL |= LED_PINS;
        port_f.GPIODEN |= LED_PINS;
    }
    phy_write(PHY_CONTROL, phy_control_value(params.mode));

    driver.rx_size = params.rx_size;
    for (uint8_t*& buffer : driver.rx_buffers) buffer = static_cast<uint8_t*>(heap_alloc(params.rx_size));
    // Room for the length word and at least a padded minimum frame, whatever tx size says.
    const uint16_t frame_room = params.tx_size > ETH_MIN_FRAME ? params.tx_size : ETH_MIN_FRAME;
    driver.tx_buffer = static_cast<uint8_t*>(heap_alloc(static_cast<uint16_t>(frame_room + ETH_LENGTH_WORD)));

    m.MACIM = 0;
    acknowledge(ETH_ALL_SOURCES);
    install_interrupt(ETH_INTERRUPT_NUMBER, ETH_INTERRUPT_PRIORITY, eth_interrupt);
    m.MACIM = ETH_ALL_SOURCES;
    phy_write(PHY_INTERRUPT, PHY_INTERRUPT_SOURCES);

    m.MACRCTL &= ~MACRCTL_RSTFIFO;
    m.MACTCTL |= MACTCTL_TXEN;
    m.MACRCTL |= MACRCTL_RXEN;
    driver.configured = true;

    host_open_adapter();
    return true;
}

uint8_t open_ethernet_interface(void* params) {
    return params != nullptr ? eth_open(*static_cast<const EthOpenParams*>(params)) : 0;
}

}  // namespace

void eth_driver_init() {
    register_ethernet_opener(open_ethernet_interface);
    eth_set_receive_filter(eth_accept_frame);
}

void eth_set_error_counter(EthErrorCounter counter) { driver.error_counter = counter; }

uint8_t eth_open(const EthOpenParams& params) {
    const uint8_t existing = find_slot(eth_driver, params.channel);
    if (existing != 0) return existing;
    const uint8_t handle = find_slot(nullptr, 0);
    DriverSlot* slot = driver_slot(handle);
    if (slot == nullptr) return 0;
    if (!eth_configure(params)) return 0;

    ReceiveRecord* records = heap_alloc_record<ReceiveRecord>(ETH_RX_BUFFERS);
    for (int i = 0; i < ETH_RX_BUFFERS; ++i) {
        records[i].storage = driver.rx_buffers[i];
        records[i].size = params.rx_size;
        records[i].count = 0;
        records[i].owner = params.owner_task;
        records[i].next = i + 1 < ETH_RX_BUFFERS ? &records[i + 1] : nullptr;
    }
    TransmitRecord* tx = heap_alloc_record<TransmitRecord>();
    tx->start = driver.tx_buffer + ETH_LENGTH_WORD;
    tx->write = tx->start;
    tx->count = 0;
    tx->size = params.tx_size;
    driver.rx = records;
    driver.tx = tx;

    set_slot_driver(*slot, eth_driver);
    slot->rx = records;
    slot->tx = tx;
    slot->owner = params.channel;
    return handle;
}

int8_t eth_frame_info(uint8_t event, ReceivedFrame& out) {
    if (event == ETH_RX_FRAME) {
        const uint16_t stored_length = driver.rx_stored[driver.read_index];
        if (stored_length == 0) return -1;
        out.length = static_cast<uint16_t>(stored_length - 2);
        out.frame = driver.rx_buffers[driver.read_index] + 2;
        return 0;
    }
    count_error(event);
    return -1;
}

void eth_interrupt() {
    EthernetMac& m = mac();
    const uint32_t enabled = m.MACIM & HANDLED_SOURCES;
    while ((m.MACRIS & enabled) != 0) {
        // Every source pending now is served in this round: an acknowledge leaves MACRIS 0.
        const uint32_t pending = m.MACRIS;
        if (pending & RX_SOURCES) {
            if (pending & RX_FAULTS)
                send_event_locked(ERROR_TASK, (pending & MACRIS_FOV) ? ETH_RX_OVERFLOW : ETH_RX_ERROR);
            else
                receive_frame();
            acknowledge(RX_SOURCES);
        }
        if (pending & TX_SOURCES) transmit_done();
        if (pending & MACRIS_PHYINT) {
            phy_read(PHY_INTERRUPT);  // reading clears the PHY's interrupt
            acknowledge(MACRIS_PHYINT);
        }
    }
}

int eth_accept_frame(const uint8_t* frame, uint16_t length) {
    if (frame == nullptr || length < ETH_HEADER_BYTES) return 0;
    const EthernetMac& m = mac();
    const uint8_t own[6] = {
        static_cast<uint8_t>(m.MACIA0),       static_cast<uint8_t>(m.MACIA0 >> 8),
        static_cast<uint8_t>(m.MACIA0 >> 16), static_cast<uint8_t>(m.MACIA0 >> 24),
        static_cast<uint8_t>(m.MACIA1),       static_cast<uint8_t>(m.MACIA1 >> 8),
    };
    static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (mem_differs(frame + 6, own, 6) == 0) return 0;  // the device's own frames
    if (mem_differs(frame, kBroadcast, 6) == 0) return 1;
    if (mem_differs(frame, own, 6) == 0) return 2;
    if (m.MACRCTL & MACRCTL_PRMS) return 3;
    return 0;
}

uint16_t phy_read(uint8_t reg) {
    EthernetMac& m = mac();
    m.MACRIS = MACRIS_MDINT;  // the MACIACK write
    m.MACMCTL = static_cast<uint32_t>(reg) * 8 + MACMCTL_START;
    for (const PhyAnswer& answer : kPhyAnswers) {
        if (answer.reg == reg) m.MACMRXD = answer.value;
    }
    wait_management_done();
    return static_cast<uint16_t>(m.MACMRXD);
}

void phy_write(uint8_t reg, uint16_t value) {
    EthernetMac& m = mac();
    m.MACMTXD = value;
    m.MACRIS = MACRIS_MDINT;  // the MACIACK write
    m.MACMCTL = static_cast<uint32_t>(reg) * 8 + MACMCTL_WRITE + MACMCTL_START;
    if (reg == PHY_CONTROL) driver.phy_control = value;
    wait_management_done();
}

const uint8_t* eth_transmit_frame() { return driver.configured ? driver.tx_buffer + ETH_LENGTH_WORD : nullptr; }

uint16_t eth_phy_control() { return driver.phy_control; }
