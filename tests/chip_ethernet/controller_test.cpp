// The simulated Ethernet controller on its own: the receive FIFO's layout, its limits and the
// link-up notice. The chip is powered on without the firmware, so no interrupt routine empties
// the FIFO unless a test installs one; the driver's address filter decides what is stored.
#include <gtest/gtest.h>

#include <deque>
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
// The lowest bit of the first byte marks a group address: it is clear in 0x02, so these two are
// single stations, and set in the 0x01 of kMulticast.
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr Mac kMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// The vector table takes a plain function, so the count has to be global. power_on resets it.
int interrupt_calls = 0;
void count_interrupt() { ++interrupt_calls; }

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { power_on(); }

    // A powered-on chip with the receiver on, the device's address and the driver's filter.
    static void power_on() {
        // All inputs are low, since these tests do not look at the ports. The function is static
        // so that a test can also restart the chip between its own cases.
        const uint32_t inputs[8] = {};
        chip_power_on(inputs);
        eth_set_receive_filter(eth_accept_frame);  // what the driver installs when it registers
        // With BADCRC set, a frame is stored without the four filler bytes. Tests that want them
        // clear the bit.
        mac().MACRCTL = MACRCTL_RXEN | MACRCTL_BADCRC;
        // The first address byte goes into the lowest eight bits. The fourth is widened before its
        // shift because a byte promotes to int, and a value of 0x80 or more shifted by 24 would
        // reach the sign bit.
        mac().MACIA0 = kDeviceMac[0] | (kDeviceMac[1] << 8) | (kDeviceMac[2] << 16) | (static_cast<uint32_t>(kDeviceMac[3]) << 24);
        mac().MACIA1 = kDeviceMac[4] | (kDeviceMac[5] << 8);
        interrupt_calls = 0;
    }

    static EthernetMac& mac() { return chip().mac; }
    static EthernetReceiveFifo& fifo() { return chip().rx_fifo; }

    // A frame of n bytes (n >= 14) whose bytes after the header count up from 0.
    static Bytes frame(const Mac& destination, const Mac& source, std::size_t n) {
        // n is unsigned, so a length below 14 would wrap to a huge payload. Shorter frames have to
        // be cut from a 14-byte one.
        Bytes payload(n - 14);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
        return test::ethernet_frame(destination, source, 0x0800, payload);
    }
    // The result is 1 when the frame was stored and 0 when it was refused.
    static int receive(const Bytes& f) { return eth_receive_frame(f.data(), static_cast<uint16_t>(f.size())); }
    // Reading consumes: each byte taken moves the read position on and may end a frame, so the
    // order of reads in a test matters.
    static Bytes read(std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(eth_fifo_get());
        return out;
    }
    // The length word, the frame and (with fillers) four 0x55 bytes, as the FIFO holds them.
    static Bytes stored_form(const Bytes& f, bool fillers) {
        // The length word counts itself and the frame but not the fillers, low byte first. A
        // 60-byte frame gives 62, stored as 0x3E 0x00, whether or not 0x55 bytes follow.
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

    // 61 of the 62 stored bytes are read. MACNP counts frames with unread bytes and so may only
    // drop with the last one.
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
    // 2 bytes of length word, 60 of frame and 4 fillers. The fillers take up room and must be read
    // before the frame count drops, although the length word still says 62.
    EXPECT_EQ(fifo().fill, 66);
    EXPECT_EQ(read(66), stored_form(arp, true));
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, AddressFilterDecidesWhatIsStored) {
    // length is that of the whole frame with its header, and stored is the expected result, which
    // also serves as the expected frame count.
    struct Case {
        const char* what;
        uint32_t macrctl;
        Mac destination, source;
        std::size_t length;
        int stored;
    };
    const uint32_t on = MACRCTL_RXEN | MACRCTL_BADCRC;
    // Promiscuous mode lets in frames for other stations, but a frame sent from the device's own
    // address is refused even then. The last two rows mark the shortest accepted length, a bare
    // 14-byte header.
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
        // Emptying the FIFO between cases lets MACNP and the fill be compared with this one frame
        // alone.
        eth_fifo_clear();
        mac().MACRCTL = c.macrctl;
        // The helper cannot build less than a header, so the 13-byte case is made with 14 bytes
        // and then cut.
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
    // Two stored frames leave 48 of the 2048 bytes free. The position is kept to prove that bytes
    // written for the refused frame are taken back.
    const uint16_t write_position = fifo().write_position;
    // The two stored frames have already set the receive bit, so it is cleared to show that the
    // refused frame does not set it.
    mac().MACRIS = 0;

    // This frame needs 102 bytes with its length word, more than the 48 left, so it runs out of
    // room partway.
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
    // 31 frames of 16 bytes fill only 496 of the 2048 bytes. The next refusal can therefore come
    // only from the length table.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(receive(small), 1) << "frame " << i;
    ASSERT_EQ(mac().MACNP, 31u);
    mac().MACRIS = 0;

    EXPECT_EQ(receive(small), 0) << "the length table has no free entry";
    EXPECT_NE(mac().MACRIS & MACRIS_FOV, 0u);
    EXPECT_EQ(mac().MACNP, 31u);
    EXPECT_EQ(fifo().fill, 31 * 16);

    // The oldest frame read to its end frees its entry.
    EXPECT_EQ(read(16), stored_form(small, false));
    // One entry is free again, so this frame fits and the count returns to 31. Reading all of them
    // back shows that the order survives the reuse of the entry.
    EXPECT_EQ(receive(small), 1);
    EXPECT_EQ(mac().MACNP, 31u);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(read(16), stored_form(small, false)) << "frame " << i;
    EXPECT_EQ(mac().MACNP, 0u);
}

TEST_F(ControllerTest, FramesReadBackIntactWhileTheRingAndTheTableWrap) {
    mac().MACRCTL = MACRCTL_RXEN;  // with fillers: 106 bytes per frame
    // 40 frames of 106 bytes make 4240 bytes, which takes the ring past its end twice, and 40
    // frames exceed the 31 that can wait at once, so the table wraps as well.
    for (int i = 0; i < 40; ++i) {
        Bytes f = frame(kDeviceMac, kPeer, 100);
        // A different byte in each frame keeps old ring contents from passing for the new frame.
        f[20] = static_cast<uint8_t>(i);
        ASSERT_EQ(receive(f), 1) << "frame " << i;
        ASSERT_EQ(read(106), stored_form(f, true)) << "frame " << i;
        ASSERT_EQ(mac().MACNP, 0u);
    }
    EXPECT_EQ(fifo().fill, 0);
}

TEST_F(ControllerTest, ReadingAnEmptyFifoRepeatsTheByteAndChangesNothing) {
    ASSERT_EQ(receive(frame(kDeviceMac, kPeer, 20)), 1);
    // 20 bytes of frame and the length word: the FIFO is now exactly empty.
    read(22);
    // A copy, not a reference, so the reads below cannot change what they are compared with.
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
    // The clear must also forget how far the first frame had been read. A leftover count would
    // upset the length or the frame count of the next frame.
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

// eth_fifo_put_bytes against the same bytes put one at a time, from a ring whose fill and write
// position the case sets: the result, MACRIS and the whole FIFO (the ring's bytes included) must
// agree, also when the bytes wrap the ring or do not fit.
TEST_F(ControllerTest, PuttingBytesAtOnceStoresWhatSinglePutsStore) {
    // write_position and fill fix the ring's state, frame_bytes is how much of the current frame
    // is already in, and count is how many bytes are put.
    struct Case {
        const char* what;
        uint16_t write_position, fill, frame_bytes, count;
    };
    // The numbers sit on the edges of the 2048-byte ring. From 2000, 120 bytes split into 48 up to
    // the end and 72 from the start; from 1948, 100 bytes stop exactly at the end. A fill of 1000
    // leaves room for 1048 but not 1049, and a fill of 1500 leaves 548 for the 600 asked.
    const Case cases[] = {
        {"nothing", 100, 0, 0, 0},
        {"into an empty ring", 0, 0, 0, 300},
        {"across the end of the ring", 2000, 100, 0, 120},
        {"up to the end of the ring", 1948, 10, 0, 100},
        {"filling the ring exactly", 700, 1000, 0, 1048},
        {"one byte too many", 700, 1000, 0, 1049},
        {"too many, after bytes of the same frame", 2040, 1500, 30, 600},
        {"into a full ring", 5, 2048, 0, 1},
        {"a whole ring's worth into an empty ring", 1, 0, 0, 2048},
    };
    for (const Case& c : cases) {
        Bytes bytes(c.count);
        // A step of 7 repeats only after 256 bytes, so a block copied to the wrong offset does not
        // match by chance. The 0xEE background below reveals bytes written outside the block.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        EthernetReceiveFifo start{};
        start.ring.fill(0xEE);
        start.write_position = c.write_position;
        // The read position lies fill bytes behind the write position. Adding the ring size first
        // keeps the difference from going negative: 700 + 2048 - 1000 = 1748.
        start.read_position = static_cast<uint16_t>((c.write_position + ETH_FIFO_SIZE - c.fill) % ETH_FIFO_SIZE);
        start.fill = c.fill;
        start.frame_bytes = c.frame_bytes;

        fifo() = start;
        mac().MACRIS = 0;
        // Starting at 1 covers the case with no bytes, where the loop never runs and the block put
        // must still report success.
        int single = 1;
        for (const uint8_t byte : bytes) {
            // The first refusal ends the frame. Further single puts would go on changing the FIFO,
            // while the block put gives one result for all its bytes.
            if ((single = eth_fifo_put(byte)) == 0) break;
        }
        const EthernetReceiveFifo expected = fifo();
        const uint32_t expected_ris = mac().MACRIS;

        // Both ways must start from the same state, so the FIFO and MACRIS are put back before the
        // block put.
        fifo() = start;
        mac().MACRIS = 0;
        EXPECT_EQ(eth_fifo_put_bytes(bytes.data(), c.count), single) << c.what;
        EXPECT_EQ(mac().MACRIS, expected_ris) << c.what;
        EXPECT_TRUE(fifo() == expected) << c.what << ": fill " << fifo().fill << " (" << expected.fill
                                        << "), write position " << fifo().write_position << " ("
                                        << expected.write_position << ")";
    }
}

// Frames of assorted lengths go in through eth_receive_frame and are read back one MACDATA word
// at a time. Every word must hold the next four stored bytes, and MACNP, MACRIS bit 3 and the
// fill must follow the frames; the same steps read with four single reads per word must leave the
// FIFO exactly as the word reads do (words running into the next frame or past the last byte).
TEST_F(ControllerTest, WordReadsGiveTheStoredBytesAndKeepTheCountsOfSingleReads) {
    // A step either receives one frame or reads words, never both in the table below. The checks
    // rely on this when they look up a frame's result.
    struct Step {
        uint16_t frame;  // a frame of this length to the device, or 0 for reads
        uint16_t words;  // words read
    };
    struct Case {
        const char* what;
        bool fillers;
        std::vector<Step> steps;
    };
    // In the first case 63, 64, 65 and 16 stored bytes make 208, which is 52 words, so word 53
    // reads past the end. In the third, 1000 bytes leave room for 1048: the frame of 1047 needs
    // 1049 and is refused, the one of 1046 fits exactly. Three words then free only 12 bytes, too
    // few for the 16 of the next frame.
    const Case cases[] = {
        {"lengths not multiples of 4, read across the frames", false,
         {{61, 0}, {62, 0}, {63, 0}, {14, 0}, {0, 53}}},
        {"the same with fillers", true, {{61, 0}, {62, 0}, {63, 0}, {14, 0}, {0, 57}}},
        {"frames that do not fit, then one that fits exactly", false,
         {{998, 0}, {1047, 0}, {1046, 0}, {14, 0}, {0, 3}, {14, 0}, {0, 250}, {14, 0}, {0, 263}, {14, 0}, {0, 5}}},
        // The first frame leaves the read position off a multiple of 4, so words straddle the
        // end of the ring.
        {"frames that wrap the ring, read while they wrap", false,
         {{15, 0}, {0, 5}, {1001, 0}, {0, 200}, {999, 0}, {0, 60}, {1003, 0}, {0, 300}, {1202, 0}, {0, 450}, {0, 50}}},
        {"frames that wrap the ring, with fillers", true,
         {{15, 0}, {0, 6}, {1001, 0}, {0, 200}, {997, 0}, {0, 60}, {1003, 0}, {0, 300}, {1202, 0}, {0, 460}, {0, 50}}},
        {"words past the last stored byte", false, {{15, 0}, {0, 6}, {17, 0}, {0, 1}, {0, 7}}},
    };
    // This is the state after one word read or at the end of a step, with the whole FIFO copied so
    // that positions and ring bytes can be compared as well.
    struct Snapshot {
        int received;
        uint32_t word;
        EthernetReceiveFifo fifo;
        uint32_t macnp, macris;
    };
    // The same steps run on a freshly powered chip either way, so any difference between the two
    // traces comes from how the words were read.
    const auto run = [](const Case& c, bool by_words) {
        power_on();
        mac().MACRCTL = c.fillers ? MACRCTL_RXEN : (MACRCTL_RXEN | MACRCTL_BADCRC);
        std::vector<Snapshot> trace;
        for (const Step& step : c.steps) {
            Snapshot s{};
            if (step.frame != 0) {
                // MACRIS bits stay set until cleared, so an overflow from an earlier frame would
                // otherwise be blamed on this one.
                mac().MACRIS = 0;
                s.received = receive(frame(kDeviceMac, kPeer, step.frame));
            }
            for (uint16_t i = 0; i < step.words; ++i) {
                uint32_t word = 0;
                if (by_words) {
                    word = eth_fifo_get_word();
                } else {
                    // The first byte read becomes the lowest byte of the word, the order the word
                    // read must match.
                    for (unsigned b = 0; b < 4; ++b) word |= static_cast<uint32_t>(eth_fifo_get()) << (8 * b);
                }
                s.word = word;
                s.fifo = fifo();
                s.macnp = mac().MACNP;
                s.macris = mac().MACRIS;
                trace.push_back(s);
            }
            // Every step adds one closing snapshot after those of its words, so a step of n words
            // takes n + 1 entries and a frame step just one. The checking loop below advances by
            // the same amount.
            s.fifo = fifo();
            s.macnp = mac().MACNP;
            s.macris = mac().MACRIS;
            trace.push_back(s);
        }
        return trace;
    };

    for (const Case& c : cases) {
        const std::vector<Snapshot> singles = run(c, false);
        // A simple model independent of the FIFO code: one queue of bytes and one of frame sizes.
        // Comparing the two traces alone would miss a mistake that both ways of reading share.
        std::deque<uint8_t> stored;    // the bytes the FIFO should hold, oldest first
        std::deque<uint16_t> unread;   // unread bytes of each stored frame
        const std::vector<Snapshot> words = run(c, true);
        ASSERT_EQ(words.size(), singles.size()) << c.what;

        std::size_t at = 0;
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            const Step& step = c.steps[n];
            const std::string where = std::string(c.what) + ", step " + std::to_string(n);
            if (step.frame != 0) {
                const Bytes form = stored_form(frame(kDeviceMac, kPeer, step.frame), c.fillers);
                // The model accepts a frame when its whole stored form, with length word and
                // fillers, fits in the free bytes. The steps never hold enough frames at once to
                // run out of length entries, so room is the only limit here.
                const bool fits = stored.size() + form.size() <= ETH_FIFO_SIZE;
                EXPECT_EQ(words[at].received, fits ? 1 : 0) << where;
                EXPECT_EQ((words[at].macris & MACRIS_FOV) != 0, !fits) << where;
                if (fits) {
                    stored.insert(stored.end(), form.begin(), form.end());
                    unread.push_back(static_cast<uint16_t>(form.size()));
                }
            }
            for (uint16_t i = 0; i < step.words; ++i, ++at) {
                const Snapshot& w = words[at];
                // The loop stops when the model runs out of bytes. What a word holds past the last
                // stored byte is checked only against the single reads further down.
                for (unsigned b = 0; b < 4 && !stored.empty(); ++b) {
                    EXPECT_EQ(static_cast<uint8_t>(w.word >> (8 * b)), stored.front()) << where << ", word " << i;
                    stored.pop_front();
                    // A frame leaves the queue with its last byte, even in the middle of a word,
                    // so the queue's size is the expected MACNP.
                    if (--unread.front() == 0) unread.pop_front();
                }
                EXPECT_EQ(w.fifo.fill, stored.size()) << where << ", word " << i;
                EXPECT_EQ(w.macnp, unread.size()) << where << ", word " << i;
            }
            // The word loop has left at on the closing snapshot of this step, so this range covers
            // each of its words and that snapshot.
            for (std::size_t k = at - step.words; k <= at; ++k) {
                EXPECT_EQ(words[k].received, singles[k].received) << where;
                EXPECT_EQ(words[k].word, singles[k].word) << where;
                EXPECT_TRUE(words[k].fifo == singles[k].fifo) << where;
                EXPECT_EQ(words[k].macnp, singles[k].macnp) << where;
                EXPECT_EQ(words[k].macris, singles[k].macris) << where;
            }
            EXPECT_EQ(words[at].fifo.fill, stored.size()) << where;
            EXPECT_EQ(words[at].macnp, unread.size()) << where;
            ++at;
        }
        // Bytes left over would mean that the table reads too few words and some stored data was
        // never compared.
        EXPECT_TRUE(stored.empty()) << c.what << ": every case reads its frames to the end";
    }
}

TEST_F(ControllerTest, StoredFrameCallsTheInterruptRoutineWhateverMaskAndLockSay) {
    chip().core.VTABLE = SRAM_BASE;
    chip().sram_vectors[VECTOR_ETHERNET] = count_interrupt;
    // The Ethernet mask register and the global interrupt lock both say no, yet a stored frame
    // must still call the routine once.
    mac().MACIM = 0;
    chip().interrupts_masked = 1;
    ASSERT_EQ(receive(frame(kDeviceMac, kPeer, 60)), 1);
    EXPECT_EQ(interrupt_calls, 1);
    // The frame is for another station and promiscuous mode is off, so the filter turns it away
    // before any interrupt.
    EXPECT_EQ(receive(frame(kOther, kPeer, 60)), 0);
    EXPECT_EQ(interrupt_calls, 1) << "a refused frame raises nothing";
}

TEST_F(ControllerTest, LinkUpSetsThePhyBitCallsTheRoutineOnlyWhenEnabledAndShowsTheAddress) {
    chip().core.VTABLE = SRAM_BASE;
    chip().sram_vectors[VECTOR_ETHERNET] = count_interrupt;

    // Unlike a received frame, the link-up notice respects MACIM: the raw status bit is set either
    // way, but the routine runs only when the matching mask bit is on.
    mac().MACIM = 0;
    eth_link_up();
    EXPECT_NE(mac().MACRIS & MACRIS_PHYINT, 0u);
    EXPECT_EQ(interrupt_calls, 0);
    EXPECT_NE(pending_changes() & CHANGE_ADDRESS_TEXT, 0u);

    // The mask register uses the same bit position as the raw status register, so the status
    // constant serves here too. The count of 1 below belongs to this second call alone.
    mac().MACIM = MACRIS_PHYINT;
    eth_link_up();
    EXPECT_EQ(interrupt_calls, 1);
}

}  // namespace
