// The simulated Ethernet controller on its own: the receive FIFO's layout, its limits and the
// link-up notice. The chip is powered on without the firmware, so no interrupt routine empties
// the FIFO unless a test installs one; the driver's address filter decides what is stored.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip.h"
#include "chip/ethernet.h"
#include "chip/report.h"
#include "drivers/ethernet_driver.h"
#include "tests/support/frames.h"
#include "tests/support/identity.h"

namespace {

using test::Bytes;
using test::Mac;

using test::kDeviceMac;
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr Mac kMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

int interrupt_calls = 0;
void count_interrupt() { ++interrupt_calls; }

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint32_t inputs[8] = {};
        chip_power_on(inputs);
        eth_set_receive_filter(eth_accept_frame);  // what the driver installs when it registers
        mac().MACRCTL = MACRCTL_RXEN | MACRCTL_BADCRC;
        mac().MACIA0 = kDeviceMac[0] | (kDeviceMac[1] << 8) | (kDeviceMac[2] << 16) | (static_cast<uint32_t>(kDeviceMac[3]) << 24);
        mac().MACIA1 = kDeviceMac[4] | (kDeviceMac[5] << 8);
        interrupt_calls = 0;
    }

    static EthernetMac& mac() { return chip().mac; }
    static EthernetReceiveFifo& fifo() { return chip().rx_fifo; }

    // A frame of n bytes (n >= 14) whose bytes after the header count up from 0.
    static Bytes frame(const Mac& destination, const Mac& source, std::size_t n) {
        Bytes payload(n - 14);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
        return test::ethernet_frame(destination, source, 0x0800, payload);
    }
    static int receive(const Bytes& f) { return eth_receive_frame(f.data(), static_cast<uint16_t>(f.size())); }
    static Bytes read(std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(eth_fifo_get());
        return out;
    }
    // The length word, the frame and (with fillers) four 0x55 bytes, as the FIFO holds them.
    static Bytes stored_form(const Bytes& f, bool fillers) {
        const auto counted = static_cast<uint16_t>(f.size() + 2);
        Bytes out{static_cast<uint8_t>(counted), static_cast<uint8_t>(counted >> 8)};
        out.reserve(2 + f.size() + 4);
        out.insert(out.end(), f.begin(), f.end());
        if (fillers) out.insert(out.end(), 4, 0x55);
        return out;
    }
};

TEST_F(ControllerTest, BroadcastArpIsStoredWithItsLengthWordAndFrameCountsUntilFullyRead) {
    const Bytes arp = test::ethernet_frame(test::kBroadcastMac, kPeer, 0x0806, Bytes(46, 0xA5));
    ASSERT_EQ(arp.size(), 60u);
    ASSERT_EQ(receive(arp), 1);
    EXPECT_EQ(fifo().fill, 62);
    EXPECT_EQ(mac().MACNP, 1u);
    EXPECT_NE(mac().MACRIS & MACRIS_RXINT, 0u);

    const Bytes first = read(61);
    EXPECT_EQ(first[0], 0x3E);
    EXPECT_EQ(first[1], 0x00);
    EXPECT_EQ(mac().MACNP, 1u) << "one byte of the frame is still unread";
    Bytes all = first;
    all.push_back(eth_fifo_get());
    EXPECT_EQ(mac().MACNP, 0u);
    EXPECT_EQ(all, stored_form(arp, false));
}

TEST_F(ControllerTest, FillersStandInForTheCheckSequenceButAreNotCounted) {
    mac().MACRCTL = MACRCTL_RXEN;  // BADCRC clear
    const Bytes arp = test::ethernet_frame(test::kBroadcastMac, kPeer, 0x0806, Bytes(46, 0xA5));
    ASSERT_EQ(receive(arp), 1);
    EXPECT_EQ(fifo().fill, 66);
    EXPECT_EQ(read(66), stored_form(arp, true));
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, AddressFilterDecidesWhatIsStored) {
    struct Case {
        const char* what;
        uint32_t macrctl;
        Mac destination, source;
        std::size_t length;
        int stored;
    };
    const uint32_t on = MACRCTL_RXEN | MACRCTL_BADCRC;
    const Case cases[] = {
        {"receiver off", MACRCTL_BADCRC, test::kBroadcastMac, kPeer, 60, 0},
        {"broadcast from the own address", on, test::kBroadcastMac, kDeviceMac, 60, 0},
        {"unicast to another station", on, kOther, kPeer, 60, 0},
        {"unicast to another station, promiscuous", on | MACRCTL_PRMS, kOther, kPeer, 60, 1},
        {"own address from the own address, promiscuous", on | MACRCTL_PRMS, kDeviceMac, kDeviceMac, 60, 0},
        {"multicast", on, kMulticast, kPeer, 60, 0},
        {"to the own address", on, kDeviceMac, kPeer, 60, 1},
        {"broadcast of 14 bytes", on, test::kBroadcastMac, kPeer, 14, 1},
        {"broadcast of 13 bytes", on, test::kBroadcastMac, kPeer, 13, 0},
    };
    for (const Case& c : cases) {
        eth_fifo_clear();
        mac().MACRCTL = c.macrctl;
        Bytes f = frame(c.destination, c.source, c.length < 14 ? 14 : c.length);
        f.resize(c.length);
        EXPECT_EQ(receive(f), c.stored) << c.what;
        EXPECT_EQ(mac().MACNP, static_cast<uint32_t>(c.stored)) << c.what;
        EXPECT_EQ(fifo().fill, c.stored ? c.length + 2 : 0u) << c.what;
    }
}

TEST_F(ControllerTest, FrameThatDoesNotFitIsTakenBackAndEarlierFramesStayIntact) {
    // Two frames of 998 bytes: 2 x 1000 bytes waiting.
    const Bytes one = frame(test::kBroadcastMac, kPeer, 998);
    const Bytes two = frame(kDeviceMac, kPeer, 998);
    ASSERT_EQ(receive(one), 1);
    ASSERT_EQ(receive(two), 1);
    ASSERT_EQ(fifo().fill, 2000);
    const uint16_t write_position = fifo().write_position;
    mac().MACRIS = 0;

    EXPECT_EQ(receive(frame(test::kBroadcastMac, kPeer, 100)), 0);
    EXPECT_NE(mac().MACRIS & MACRIS_FOV, 0u);
    EXPECT_EQ(mac().MACRIS & MACRIS_RXINT, 0u);
    EXPECT_EQ(fifo().fill, 2000);
    EXPECT_EQ(fifo().write_position, write_position);
    EXPECT_EQ(mac().MACNP, 2u);
    EXPECT_EQ(read(1000), stored_form(one, false));
    EXPECT_EQ(read(1000), stored_form(two, false));
}

TEST_F(ControllerTest, ThirtySecondUnreadFrameIsRefusedLikeAFullFifo) {
    const Bytes small = frame(test::kBroadcastMac, kPeer, 14);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(receive(small), 1) << "frame " << i;
    ASSERT_EQ(mac().MACNP, 31u);
    mac().MACRIS = 0;

    EXPECT_EQ(receive(small), 0) << "the length table has no free entry";
    EXPECT_NE(mac().MACRIS & MACRIS_FOV, 0u);
    EXPECT_EQ(mac().MACNP, 31u);
    EXPECT_EQ(fifo().fill, 31 * 16);

    // The oldest frame read to its end frees its entry.
    EXPECT_EQ(read(16), stored_form(small, false));
    EXPECT_EQ(receive(small), 1);
    EXPECT_EQ(mac().MACNP, 31u);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(read(16), stored_form(small, false)) << "frame " << i;
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, FramesReadBackIntactWhileTheRingAndTheTableWrap) {
    mac().MACRCTL = MACRCTL_RXEN;  // with fillers: 106 bytes per frame
    for (int i = 0; i < 40; ++i) {
        Bytes f = frame(kDeviceMac, kPeer, 100);
        f[20] = static_cast<uint8_t>(i);
        ASSERT_EQ(receive(f), 1) << "frame " << i;
        ASSERT_EQ(read(106), stored_form(f, true)) << "frame " << i;
        ASSERT_EQ(mac().MACNP, 0u);
    }
    EXPECT_EQ(fifo().fill, 0);
}

TEST_F(ControllerTest, ReadingAnEmptyFifoRepeatsTheByteAndChangesNothing) {
    ASSERT_EQ(receive(frame(kDeviceMac, kPeer, 20)), 1);
    read(22);
    const EthernetReceiveFifo before = fifo();
    const uint8_t first = eth_fifo_get();
    const uint8_t second = eth_fifo_get();
    EXPECT_EQ(first, second);
    EXPECT_EQ(fifo().read_position, before.read_position);
    EXPECT_EQ(fifo().fill, 0);
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, ClearingTheFifoDropsEveryFrameAndTheNextOneReadsFromItsStart) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(receive(frame(kDeviceMac, kPeer, 50)), 1);
    read(5);  // part of the first frame
    eth_fifo_clear();
    EXPECT_EQ(fifo().fill, 0);
    EXPECT_EQ(mac().MACNP, 0u);

    const Bytes next = frame(test::kBroadcastMac, kPeer, 64);
    ASSERT_EQ(receive(next), 1);
    EXPECT_EQ(mac().MACNP, 1u);
    EXPECT_EQ(read(66), stored_form(next, false));
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, StoredFrameCallsTheInterruptRoutineWhateverMaskAndLockSay) {
    chip().core.VTABLE = SRAM_BASE;
    chip().sram_vectors[VECTOR_ETHERNET] = count_interrupt;
    mac().MACIM = 0;
    chip().interrupts_masked = 1;
    ASSERT_EQ(receive(frame(kDeviceMac, kPeer, 60)), 1);
    EXPECT_EQ(interrupt_calls, 1);
    EXPECT_EQ(receive(frame(kOther, kPeer, 60)), 0);
    EXPECT_EQ(interrupt_calls, 1) << "a refused frame raises nothing";
}

TEST_F(ControllerTest, LinkUpSetsThePhyBitCallsTheRoutineOnlyWhenEnabledAndShowsTheAddress) {
    chip().core.VTABLE = SRAM_BASE;
    chip().sram_vectors[VECTOR_ETHERNET] = count_interrupt;

    mac().MACIM = 0;
    eth_link_up();
    EXPECT_NE(mac().MACRIS & MACRIS_PHYINT, 0u);
    EXPECT_EQ(interrupt_calls, 0);
    EXPECT_NE(pending_changes() & CHANGE_ADDRESS_TEXT, 0u);

    mac().MACIM = MACRIS_PHYINT;
    eth_link_up();
    EXPECT_EQ(interrupt_calls, 1);
}

}  // namespace
