// The Ethernet driver against the simulated controller, inside the started firmware. The tests
// open the interface themselves before the first tick and feed the controller directly
// (eth_receive_frame), so no scheduler pass runs and the Eth task never takes a frame: what the
// driver stored stays where it put it until a test releases it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/ethernet.h"
#include "drivers/ethernet_driver.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "tcpip/ethernet_task.h"
#include "tests/support/device.h"
#include "tests/support/frames.h"
#include "tests/support/identity.h"

namespace {

using test::Bytes;
using test::Mac;

using test::kDeviceMac;
// The device's own address ends in 3 (see the MACIA1 check below), so neither of these two
// collides with it: frames from kPeer pass the source check, and frames to kOther count as
// addressed to another station.
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr uint16_t kDefaultMode = 0x0018 | ETH_LEDS;
constexpr uint8_t kEthernetHandle = 9;  // the slot after the network tasks' eight queues

// A frame of n bytes whose payload counts up from `first`.
Bytes numbered_frame(const Mac& destination, std::size_t n, uint8_t first = 0) {
    // The 14 bytes are the Ethernet header: two 6-byte addresses and a 2-byte type. n must be at
    // least 14, since the unsigned subtraction would wrap below that; n = 14 gives a frame without
    // payload.
    Bytes payload(n - 14);
    // The cast wraps the count after 255, so long frames repeat their bytes. Tests that hold
    // several frames at once pass different `first` values, so a mixed-up buffer shows in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(first + i);
    return test::ethernet_frame(destination, kPeer, 0x0800, payload);
}

// Opening is left to the test body instead of SetUp(), because the tests need different modes and
// one of them lets the Eth task open the interface itself. Each test gets a new Device, so rings
// and counters are expected to start afresh.
class EthernetDriverTest : public ::testing::Test {
  protected:
    // Starts the firmware and opens the interface without a tick. The ASSERT ends just this
    // helper, not the calling test: after a wrong handle the test body goes on and reports
    // follow-up failures.
    void open(uint16_t mode = kDefaultMode) {
        device_.start();
        EthOpenParams params{};
        params.channel = ETH_CHANNEL;
        params.mode = mode;
        params.rx_size = ETH_BUFFER_SIZE;
        params.tx_size = ETH_BUFFER_SIZE;
        params.owner_task = ETH_OWNER_TASK;
        for (int i = 0; i < 6; ++i) params.mac_address[i] = kDeviceMac[static_cast<std::size_t>(i)];
        handle_ = open_interface(INTERFACE_ETHERNET, &params);
        ASSERT_EQ(handle_, kEthernetHandle);
    }

    // Hands the frame to the simulated controller, whose interrupt routine then moves it into a
    // driver buffer. A result of 1 means the controller took the frame, not that the driver kept
    // it: dropped frames give 1 as well.
    static int receive(const Bytes& f) { return eth_receive_frame(f.data(), static_cast<uint16_t>(f.size())); }

    // The oldest stored frame as the Eth task sees it; empty when none waits.
    static Bytes oldest() {
        // This just peeks. The bytes are copied out, but the buffer stays occupied and the same
        // frame is returned again until release() frees it, so tests alternate oldest() and
        // release() to walk the ring.
        ReceivedFrame frame{};
        if (eth_frame_info(ETH_RX_FRAME, frame) != 0) return {};
        return Bytes(frame.frame, frame.frame + frame.length);
    }
    void release() { drv_free_buffer(handle_, 0); }

    uint16_t write(const Bytes& bytes) { return drv_write(handle_, bytes.data(), static_cast<uint16_t>(bytes.size())); }
    // A null pointer with length 0 is the request to transmit what the write() calls have
    // collected. A non-null pointer with length 0 is an ordinary write and is refused, as a test
    // below checks.
    uint16_t send() { return drv_write(handle_, nullptr, 0); }

    test::Device device_;
    uint8_t handle_ = 0;
};

TEST_F(EthernetDriverTest, OpeningConfiguresTheControllerOnceAndReturnsTheSameHandleAgain) {
    open();
    const EthernetMac& mac = chip().mac;
    // The address is packed low byte first: bytes one to four in MACIA0, five and six in MACIA1.
    // So 0x0300 holds 0x00 as the fifth byte and 0x03 as the sixth.
    EXPECT_EQ(mac.MACIA0, 0x00000002u);
    EXPECT_EQ(mac.MACIA1, 0x0300u);
    EXPECT_EQ(mac.MACRCTL, MACRCTL_RXEN | MACRCTL_BADCRC);
    EXPECT_EQ(mac.MACIM, 0x5Fu);
    EXPECT_EQ(mac.MACMDV, 0x0098967Fu);
    EXPECT_EQ(mac.MACMTXD, 0x0500u) << "the PHY's interrupt sources are the last PHY write";
    EXPECT_EQ(chip().sram_vectors[VECTOR_ETHERNET], &eth_interrupt);

    // Everything but the channel is zero here, the address included. If this open configured the
    // controller again, MACIA0 would turn to 0, which the last check would notice.
    EthOpenParams again{};
    again.channel = ETH_CHANNEL;
    EXPECT_EQ(open_interface(INTERFACE_ETHERNET, &again), kEthernetHandle);
    EXPECT_EQ(mac.MACIA0, 0x00000002u) << "a second open does not configure again";
}

TEST_F(EthernetDriverTest, EthTaskOpensWithTheDefaultModeAtItsFirstRun) {
    device_.start();
    device_.tick();
    ASSERT_EQ(ethernet_handle(), kEthernetHandle);
    EXPECT_EQ(chip().mac.MACTCTL, 0x17u);
    EXPECT_EQ(eth_phy_control(), 0x1200);
    const GpioPort& port_f = chip().gpio[board::kPortF];
    // 0x0C selects pins 2 and 3 of port F. They drive the LEDs only if they are both handed to the
    // peripheral (GPIOAFSEL) and digitally enabled (GPIODEN).
    EXPECT_EQ(port_f.GPIOAFSEL & 0x0Cu, 0x0Cu);
    EXPECT_EQ(port_f.GPIODEN & 0x0Cu, 0x0Cu);
}

struct ModeCase {
    uint16_t mode;
    uint16_t phy_control;
    uint32_t mactctl;
    uint32_t macrctl;
};

class EthernetModeTest : public EthernetDriverTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EthernetModeTest, ModeFlagsSetPhyControlAndMacControl) {
    open(GetParam().mode);
    EXPECT_EQ(eth_phy_control(), GetParam().phy_control);
    EXPECT_EQ(chip().mac.MACTCTL, GetParam().mactctl);
    EXPECT_EQ(chip().mac.MACRCTL, GetParam().macrctl);
    EXPECT_EQ(chip().gpio[board::kPortF].GPIOAFSEL & 0x0Cu, (GetParam().mode & ETH_LEDS) ? 0x0Cu : 0u);
}

// The PHY values are sums of standard control bits: 0x1200 is auto-negotiation enabled (0x1000)
// and restarted (0x0200), 0x2100 is 100 Mbit/s (0x2000) with full duplex (0x0100), 0x6000 is
// loopback (0x4000) at 100 Mbit/s. In MACTCTL full duplex adds 0x10 to 0x07; in MACRCTL
// promiscuous mode adds 0x04 to 0x09.
INSTANTIATE_TEST_SUITE_P(
    Modes, EthernetModeTest,
    ::testing::Values(ModeCase{0x001C, 0x1200, 0x17, 0x09},   // auto-negotiation, full duplex, LEDs
                      ModeCase{0x0000, 0x1200, 0x07, 0x09},   // auto-negotiation, half duplex
                      ModeCase{0x000A, 0x2100, 0x17, 0x09},   // 100 Mbit/s full duplex
                      ModeCase{0x0001, 0x0000, 0x07, 0x09},   // 10 Mbit/s half duplex
                      ModeCase{0x0102, 0x6000, 0x07, 0x09},   // 100 Mbit/s, PHY loopback
                      ModeCase{0x0020, 0x1200, 0x07, 0x0D}),  // promiscuous
    [](const ::testing::TestParamInfo<ModeCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must differ.
        // "mode_001C" takes 9 characters and the terminator, and a 16-bit mode never needs more
        // than four hex digits, so 16 bytes are enough.
        char name[16];
        std::snprintf(name, sizeof name, "mode_%04X", static_cast<unsigned>(info.param.mode));
        return std::string(name);
    });

TEST_F(EthernetDriverTest, ReceivedFrameIsHandedOverFromItsDestinationAddressWithOneEvent) {
    open();
    const Bytes frame = numbered_frame(kDeviceMac, 64);
    ASSERT_EQ(receive(frame), 1);
    EXPECT_EQ(oldest(), frame) << "64 bytes from the destination address on";
    EXPECT_EQ(chip().mac.MACNP, 0u) << "the interrupt routine emptied the FIFO";
    EXPECT_EQ(chip().mac.MACRIS, 0u);

    uint8_t event[MESSAGE_HEADER_SIZE] = {};
    // With no scheduler pass running, the Eth task has not taken the event, so the test can read
    // it straight from that task's queue.
    const uint8_t queue = find_task('E')->queue_handle;
    ASSERT_EQ(drv_read(queue, event, MESSAGE_HEADER_SIZE), MESSAGE_HEADER_SIZE);
    const uint8_t expected[MESSAGE_HEADER_SIZE] = {0, 0, 'E', INTERRUPT_EVENT, ETH_RX_FRAME};
    EXPECT_EQ(Bytes(event, event + 5), Bytes(expected, expected + 5));
    EXPECT_EQ(drv_read(queue, event, MESSAGE_HEADER_SIZE), 0) << "one event per frame";
}

TEST_F(EthernetDriverTest, FifthFrameWithoutAReleaseIsDroppedAndTheFirstFourComeOutInOrder) {
    open();
    std::vector<Bytes> frames;
    for (uint8_t i = 0; i < 5; ++i) {
        // Length (60 to 64) and first payload byte (0, 16, 32, 48, 64) both differ per frame, so a
        // swapped, overwritten or wrongly sized buffer cannot compare equal.
        frames.push_back(numbered_frame(test::kBroadcastMac, 60 + i, static_cast<uint8_t>(i * 16)));
        ASSERT_EQ(receive(frames.back()), 1) << "the controller stores every frame";
    }
    EXPECT_EQ(chip().mac.MACNP, 0u) << "the dropped frame was cleared out of the FIFO";
    EXPECT_EQ(chip().rx_fifo.fill, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(oldest(), frames[static_cast<std::size_t>(i)]) << "buffer " << i;
        release();
    }
    EXPECT_TRUE(oldest().empty());
}

TEST_F(EthernetDriverTest, ReleasedBufferIsReusedOnlyWhenTheRingComesBackToIt) {
    open();
    const Bytes a = numbered_frame(kDeviceMac, 60, 1), b = numbered_frame(kDeviceMac, 61, 2), c = numbered_frame(kDeviceMac, 62, 3);
    ASSERT_EQ(receive(a), 1);
    ASSERT_EQ(receive(b), 1);
    release();  // buffer 0
    // Buffer 0 is free again and b still occupies buffer 1, yet c must go on to buffer 2. Filling
    // buffer 0 first would break the arrival order that the reader relies on.
    ASSERT_EQ(receive(c), 1);
    EXPECT_EQ(oldest(), b);
    release();
    EXPECT_EQ(oldest(), c) << "c went into buffer 2, the next one in the ring";
    release();
    EXPECT_TRUE(oldest().empty());
}

TEST_F(EthernetDriverTest, LongestFrameThatFitsABufferIsStoredWhole) {
    open();
    // 1530 is the exact limit: the next test shows that 1531 bytes are already dropped.
    const Bytes frame = numbered_frame(kDeviceMac, 1530);  // L = 1532: 1536 bytes stored
    ASSERT_EQ(receive(frame), 1);
    EXPECT_EQ(oldest(), frame);
    EXPECT_EQ(eth_stat_get(STAT_RX_ERROR), 0u);
}

TEST_F(EthernetDriverTest, FrameTooLongForABufferIsDroppedCountedAndWritesNothing) {
    open();
    // Buffers 1 to 3 hold frames, buffer 0 is free again: the long frame would go there and run
    // into buffer 1.
    std::vector<Bytes> held;
    for (uint8_t i = 0; i < 4; ++i) {
        held.push_back(numbered_frame(kDeviceMac, 60, static_cast<uint8_t>(0x40 + i)));
        ASSERT_EQ(receive(held.back()), 1);
    }
    // Frees buffer 0 while the write position has come round to it, so the long frames meet a free
    // buffer and are refused for their length, not for a full ring.
    release();
    const uint32_t errors = eth_stat_get(STAT_RX_ERROR);
    for (std::size_t length : {std::size_t{1531}, std::size_t{1536}}) {
        EXPECT_EQ(receive(numbered_frame(kDeviceMac, length)), 1) << length;
        // A dropped frame still has to be read out completely; bytes left in the FIFO would be
        // taken for the start of the next frame.
        EXPECT_EQ(chip().mac.MACNP, 0u) << length;
        EXPECT_EQ(chip().rx_fifo.fill, 0) << length;
    }
    EXPECT_EQ(eth_stat_get(STAT_RX_ERROR), errors + 2);
    // Starts at 1 because held[0] was released above.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(oldest(), held[i]) << "buffer " << i << " is untouched";
        release();
    }
    EXPECT_TRUE(oldest().empty()) << "the long frames were not stored";
    // This also shows that the two drops left the ring's read and write positions in step: the
    // next frame stored is the next one found.
    const Bytes next = numbered_frame(kDeviceMac, 100, 7);
    ASSERT_EQ(receive(next), 1);
    EXPECT_EQ(oldest(), next) << "reception goes on normally";
}

TEST_F(EthernetDriverTest, AddressFilterResults) {
    open(kDefaultMode | ETH_PROMISCUOUS);
    struct Case {
        const char* what;
        Bytes frame;
        int result;
    };
    // 14 bytes is the shortest frame the helper can build, so one byte is removed afterwards to
    // get a frame with an incomplete header.
    Bytes short_frame = numbered_frame(test::kBroadcastMac, 14);
    short_frame.pop_back();
    // The result tells why a frame is taken: 1 for broadcast, 2 for the own address, 3 for
    // anything else let in by promiscuous mode, and 0 for refusal. The own source address leads to
    // refusal even on a broadcast.
    const Case cases[] = {
        {"broadcast", numbered_frame(test::kBroadcastMac, 60), 1},
        {"own address", numbered_frame(kDeviceMac, 60), 2},
        {"another station, promiscuous", numbered_frame(kOther, 60), 3},
        {"multicast, promiscuous", numbered_frame(Mac{0x01, 0x00, 0x5E, 0, 0, 1}, 60), 3},
        {"sent by the device", test::ethernet_frame(test::kBroadcastMac, kDeviceMac, 0x0800, Bytes(46)), 0},
        {"13 bytes", short_frame, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eth_accept_frame(c.frame.data(), static_cast<uint16_t>(c.frame.size())), c.result) << c.what;

    // Changing the register without reopening is enough, since the filter is expected to follow
    // the controller's current setting.
    chip().mac.MACRCTL &= ~MACRCTL_PRMS;
    const Bytes other = numbered_frame(kOther, 60);
    EXPECT_EQ(eth_accept_frame(other.data(), 60), 0) << "another station, not promiscuous";
    const Bytes multicast = numbered_frame(Mac{0x01, 0x00, 0x5E, 0, 0, 1}, 60);
    EXPECT_EQ(eth_accept_frame(multicast.data(), 60), 0) << "multicast, not promiscuous";
}

TEST_F(EthernetDriverTest, ShortFrameIsPaddedToSixtyBytesWithItsLengthWordBeforeIt) {
    open();
    const Bytes frame = numbered_frame(test::kBroadcastMac, 42, 0x80);
    // Header and payload go in as separate writes, 14 + 28 = 42 bytes, to check that successive
    // writes are joined into one frame.
    ASSERT_EQ(write(Bytes(frame.begin(), frame.begin() + 14)), 14);
    ASSERT_EQ(write(Bytes(frame.begin() + 14, frame.end())), 28);
    EXPECT_NE(send(), 0);

    ASSERT_EQ(device_.sent().size(), 1u);
    Bytes expected = frame;
    expected.resize(60, 0);
    EXPECT_EQ(device_.sent()[0], expected);
    // The length word lies directly before the frame, low byte first, and leaves out the 14-byte
    // header: 60 - 14 = 46. It therefore counts the padding too, not the 28 payload bytes written.
    const uint8_t* start = eth_transmit_frame();
    EXPECT_EQ(start[-2], 46);
    EXPECT_EQ(start[-1], 0);
    EXPECT_EQ(chip().mac.MACTR & MACTR_NEWTX, 0u) << "the transmit interrupt ended the transmission";

    // The next frame starts afresh at the buffer's start.
    const Bytes second = numbered_frame(kPeer, 70, 0x10);
    ASSERT_EQ(write(second), 70);
    EXPECT_NE(send(), 0);
    ASSERT_EQ(device_.sent().size(), 2u);
    EXPECT_EQ(device_.sent()[1], second);
}

TEST_F(EthernetDriverTest, WritesThatDoNotLeaveRoomAreRefusedAndKeepTheFrame) {
    open();
    EXPECT_EQ(write(Bytes(1536, 1)), 0) << "a write must leave one byte of the buffer free";
    EXPECT_EQ(drv_write(handle_, Bytes(4, 1).data(), 0), 0) << "an empty write with data";
    // 1500 + 36 = 1536 would fill the buffer completely and is refused; 1500 + 35 = 1535 is
    // accepted, after which not even one byte fits. Each write has its own fill value, so the sent
    // frame shows that the refused ones left nothing behind.
    ASSERT_EQ(write(Bytes(1500, 2)), 1500);
    EXPECT_EQ(write(Bytes(36, 3)), 0) << "36 bytes are left";
    ASSERT_EQ(write(Bytes(35, 4)), 35);
    EXPECT_EQ(write(Bytes(1, 5)), 0);
    EXPECT_NE(send(), 0);
    ASSERT_EQ(device_.sent().size(), 1u);
    Bytes expected(1500, 2);
    expected.insert(expected.end(), 35, 4);
    EXPECT_EQ(device_.sent()[0], expected);
}

TEST_F(EthernetDriverTest, BusyTransmitterLosesTheFrame) {
    open();
    // Sets the busy bit by hand, as if a transmission were still running. Writing still works
    // because it goes to the driver's buffer; the send request is what fails.
    chip().mac.MACTR = MACTR_NEWTX;
    ASSERT_EQ(write(numbered_frame(kPeer, 60)), 60);
    EXPECT_EQ(send(), 0);
    EXPECT_TRUE(device_.sent().empty());
}

TEST_F(EthernetDriverTest, LoopbackOffersTheSentFrameToTheReceiverWhichRefusesIt) {
    open(kDefaultMode | ETH_LOOPBACK);
    // The source is the device's own address, so the receive filter refuses the frame although its
    // destination is broadcast.
    ASSERT_EQ(write(test::ethernet_frame(test::kBroadcastMac, kDeviceMac, 0x0800, Bytes(46, 1))), 60);
    EXPECT_NE(send(), 0);
    EXPECT_EQ(device_.sent().size(), 1u);
    EXPECT_EQ(chip().mac.MACNP, 0u);
    EXPECT_TRUE(oldest().empty());
}

TEST_F(EthernetDriverTest, ErrorEventsAreCountedAndGiveNoFrame) {
    open();
    ReceivedFrame frame{};
    // The counting happens inside this call. The unknown event 0x42 is counted as a receive error
    // like ETH_RX_ERROR, which is why that counter ends at 2.
    EXPECT_EQ(eth_frame_info(ETH_RX_OVERFLOW, frame), -1);
    EXPECT_EQ(eth_frame_info(ETH_RX_ERROR, frame), -1);
    EXPECT_EQ(eth_frame_info(0x42, frame), -1);
    EXPECT_EQ(eth_stat_get(STAT_RX_OVERRUN), 1u);
    EXPECT_EQ(eth_stat_get(STAT_RX_ERROR), 2u);
    EXPECT_EQ(eth_frame_info(ETH_RX_FRAME, frame), -1) << "no frame waits";
}

TEST_F(EthernetDriverTest, LinkUpIsServedByReadingThePhyInterruptRegister) {
    open();
    eth_link_up();
    // The PHY register number sits from bit 3 upwards, so register 17 contributes 17 * 8 = 136.
    // Without the write bit, the start bit begins a read.
    EXPECT_EQ(chip().mac.MACMCTL, 17u * 8 + MACMCTL_START);
    EXPECT_EQ(chip().mac.MACRIS, 0u);
}

}  // namespace
