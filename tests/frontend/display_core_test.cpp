// The toolkit-free display core: reading the front-end records, the address text, the pin
// characters and port lines, the pin hit test and the description line. Compiled for a
// 7-port board (LM3S6965) and for the 8-port LM3S1968.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip/report.h"
#include "frontend/display/display_state.h"
#include "frontend/display/layout.h"
#include "frontend/display/report_reader.h"
#include "kernel/helpers.h"

namespace {

// The port count is fixed at compile time, so one source serves both boards. Expectations that
// differ between them, such as the last port line, the bottom of the pin area and the text for
// port G, branch on this constant.
constexpr bool kEightPorts = board::kPortCount == 8;

// Builds record sequences byte by byte, as report_changes writes them.
struct Records {
    // Holds just the records, with no end marker and no padding, so a test can edit single bytes
    // or pass a buffer that ends exactly with the last record.
    std::vector<uint8_t> bytes;

    // Appends a type byte, a length byte and three big-endian words for each port. Seven ports
    // give length 84 and eight give 96. The length must fit one byte, so 21 ports (252 bytes) is
    // the limit; 22 would wrap to 8.
    Records& port_states(const std::vector<PortView>& ports) {
        bytes.push_back(REPORT_PORT_STATES);
        bytes.push_back(static_cast<uint8_t>(ports.size() * 12));
        for (const PortView& p : ports)
            for (uint32_t value : {p.states, p.outputs, p.peripherals}) {
                uint8_t word[4];
                put_be32(word, value);
                bytes.insert(bytes.end(), word, word + 4);
            }
        return *this;
    }
    // The payload must be at most 255 bytes, because its size is narrowed to the single length
    // byte while the whole payload is still appended.
    Records& record(uint8_t type, const std::string& payload) {
        bytes.push_back(type);
        bytes.push_back(static_cast<uint8_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    Records& address(const std::string& text) { return record(REPORT_ADDRESS_TEXT, std::string(text) + '\0'); }
    // The full 10,000-byte buffer, zero after the records.
    std::vector<uint8_t> buffer() const {
        // The zero after the last record acts as the end marker, since zero is no record type. The
        // records must fit in FRONT_END_BUFFER_SIZE, as the copy does not check.
        std::vector<uint8_t> b(FRONT_END_BUFFER_SIZE, 0);
        std::copy(bytes.begin(), bytes.end(), b.begin());
        return b;
    }
};

// Port 3 gets states 0x13 and outputs 0x23, for example. No two ports share a value and none of
// these is zero, so a swapped port or field shows, and each port differs from a fresh display.
std::vector<PortView> distinct_ports(int count) {
    std::vector<PortView> ports;
    for (int i = 0; i < count; ++i)
        ports.push_back({0x10u + static_cast<uint32_t>(i), 0x20u + static_cast<uint32_t>(i), 0});
    return ports;
}

ReportChanges read(const std::vector<uint8_t>& buffer, DisplayState& display) {
    return read_front_end_records(buffer.data(), static_cast<uint32_t>(buffer.size()), display);
}

// Skips the three characters of "IP ", so the text must already begin with that prefix.
std::string address_after_prefix(const DisplayState& display) { return display.address_text + 3; }

}  // namespace

TEST(DisplayState, StartsWithThePlaceholderAddressAndNothingElse) {
    DisplayState display;
    EXPECT_STREQ(display.address_text, "IP x.x.x.x : yy-yy-yy-yy-yy-yy");
    EXPECT_STREQ(display.board_title, "");
    // Port and column numbers start at 0, so -1 is the value that means none.
    EXPECT_EQ(display.hovered_port, -1);
    EXPECT_EQ(display.drawn_port, -1);
    EXPECT_EQ(display.clicked_port, -1);
    for (const PortView& p : display.ports) EXPECT_EQ(p.states | p.outputs | p.peripherals, 0u);
}

// ---- record reading ----

TEST(ReportReader, PortRecordStoresEveryPortAndRepeatedValuesChangeNothing) {
    // One display serves all three reads below, because a change is judged against what the
    // previous read stored. Reordering them would alter the expected masks.
    DisplayState display;
    const auto ports = distinct_ports(board::kPortCount);
    const auto buffer = Records().port_states(ports).buffer();

    ReportChanges first = read(buffer, display);
    // One bit for each port, port 0 lowest: 0x7F on a 7-port board and 0xFF on the 8-port one.
    EXPECT_EQ(first.ports_changed, (1u << board::kPortCount) - 1);
    EXPECT_FALSE(first.address_changed);
    for (int i = 0; i < board::kPortCount; ++i) {
        EXPECT_EQ(display.ports[i].states, ports[i].states) << "port " << i;
        EXPECT_EQ(display.ports[i].outputs, ports[i].outputs) << "port " << i;
    }

    EXPECT_EQ(read(buffer, display).ports_changed, 0u) << "the same values again must not ask for a repaint";

    // Only the third word of port 3 differs from what is stored, so this shows that a change in
    // the peripherals alone is enough to set the port's bit, and that the other bits stay clear.
    auto one_changed = ports;
    one_changed[3].peripherals = 0x80;
    EXPECT_EQ(read(Records().port_states(one_changed).buffer(), display).ports_changed, 1u << 3);
}

TEST(ReportReader, PortRecordWithMoreEntriesThanTheBoardHasPortsKeepsTheBoardsPorts) {
    DisplayState display;
    // The reader must step over the record by its length byte, not by the number of ports it
    // stores. On a 7-port board the eight entries take 96 bytes, so the address record starts at
    // offset 98; stopping after seven would land inside the last entry.
    auto ports = distinct_ports(board::kPortCount + 1);
    ReportChanges changes = read(Records().port_states(ports).address("1.2.3.4 : 00-00-00-00-00-01").buffer(), display);
    EXPECT_EQ(changes.ports_changed, (1u << board::kPortCount) - 1);
    EXPECT_EQ(display.ports[board::kPortCount - 1].states, ports[board::kPortCount - 1].states);
    EXPECT_TRUE(changes.address_changed) << "the record after the long one is still read";
}

TEST(ReportReader, PortRecordLengthNotAMultipleOfTwelveReadsOnlyWholeEntries) {
    DisplayState display;
    Records records;
    records.port_states(distinct_ports(1));
    // Index 1 is the length byte, as the port record comes first. It is set by hand because
    // port_states writes only multiples of 12. The 0xEE filler makes the claimed 23 bytes really
    // present, and being nonzero it would show in port 1 if the partial entry were stored.
    records.bytes[1] = 12 + 11;  // one whole entry and 11 bytes of a second
    records.bytes.insert(records.bytes.end(), 11, 0xEE);
    ReportChanges changes = read(records.buffer(), display);
    EXPECT_EQ(changes.ports_changed, 1u);
    EXPECT_EQ(display.ports[1].states, 0u);
}

TEST(ReportReader, PortRecordThenAddressRecordAreBothRead) {
    DisplayState display;
    ReportChanges changes = read(
        Records().port_states(distinct_ports(board::kPortCount)).address("10.0.0.7 : 00-11-22-33-44-55 (Resolved)").buffer(),
        display);
    EXPECT_NE(changes.ports_changed, 0u);
    EXPECT_TRUE(changes.address_changed);
    EXPECT_STREQ(display.address_text, "IP 10.0.0.7 : 00-11-22-33-44-55 (Resolved)");

    EXPECT_FALSE(read(Records().address("10.0.0.7 : 00-11-22-33-44-55 (Resolved)").buffer(), display).address_changed)
        << "the same address text again is no change";
}

TEST(ReportReader, UnknownRecordTypeEndsTheReading) {
    // The address record after the unknown one is well formed, so it would be read if the reader
    // skipped unknown types by their length. A fresh display for each type keeps one failure from
    // hiding in the next.
    for (uint8_t type : {1, 6, 8, 15, 255}) {
        DisplayState display;
        ReportChanges changes =
            read(Records().record(type, "xyz").address("1.2.3.4 : 00-00-00-00-00-01").buffer(), display);
        EXPECT_FALSE(changes.address_changed) << "type " << int(type);
        EXPECT_STREQ(display.address_text, INITIAL_ADDRESS_TEXT) << "type " << int(type);
    }
}

TEST(ReportReader, EmptyBufferChangesNothing) {
    DisplayState display;
    ReportChanges changes = read(Records().buffer(), display);
    EXPECT_EQ(changes.ports_changed, 0u);
    EXPECT_FALSE(changes.address_changed);
    // A null buffer counts as empty even when the size given with it is not zero.
    EXPECT_EQ(read_front_end_records(nullptr, 100, display).ports_changed, 0u);
}

// The buffers below are exactly buffer_size long (heap vectors), so a read past the end is
// caught by the address sanitizer as well as by the checks.
TEST(ReportReader, RecordsThatRunPastTheBufferAreNotRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool address_read;
    };
    const std::string text = "1.2.3.4 : 00-00-00-00-00-01";
    std::vector<uint8_t> whole = Records().address(text).bytes;  // fills the buffer exactly, no end marker
    // The record is 30 bytes whole. Without its last byte, 27 payload bytes remain while the
    // length still says 28, so the whole record must be refused, not shortened.
    std::vector<uint8_t> cut = whole;
    cut.pop_back();  // the length byte now claims one byte more than the buffer holds
    std::vector<uint8_t> type_only = Records().address(text).bytes;
    type_only.push_back(REPORT_ADDRESS_TEXT);  // a type byte in the last place, no length byte
    std::vector<uint8_t> huge = {REPORT_ADDRESS_TEXT, 255, '9', '.', '9', 0};

    const Case cases[] = {
        {"payload ends at the buffer's end", whole, true},
        {"payload runs one byte past the end", cut, false},
        {"type byte without a length byte at the end", type_only, true},
        {"length 255 in a 6-byte buffer", huge, false},
    };
    for (const Case& c : cases) {
        DisplayState display;
        // The copy is allocated at exactly the size under test. After pop_back the vector may
        // still own the removed byte's storage, so a read one past the end could stay inside its
        // allocation and go unnoticed.
        auto heap_copy = std::make_unique<uint8_t[]>(c.bytes.size());
        std::memcpy(heap_copy.get(), c.bytes.data(), c.bytes.size());
        ReportChanges changes =
            read_front_end_records(heap_copy.get(), static_cast<uint32_t>(c.bytes.size()), display);
        EXPECT_EQ(changes.address_changed, c.address_read) << c.what;
        // Checks both directions: an accepted record must give exactly this text, and a refused
        // one must not leave it behind.
        EXPECT_EQ(display.address_text == std::string("IP ") + text, c.address_read) << c.what;
    }
}

TEST(ReportReader, NeverReadsBeyondTheGivenSizeEvenWhenMoreBytesFollow) {
    // A port record whose entries lie partly after buffer_size: the bytes there are not ours.
    DisplayState display;
    auto bytes = Records().port_states(distinct_ports(board::kPortCount)).bytes;
    // Twenty bytes hold the header, one whole entry and 6 bytes of the next. Still nothing is
    // stored: a record whose length passes the end is refused entirely, unlike one that fits but
    // ends in a partial entry.
    ReportChanges changes = read_front_end_records(bytes.data(), 20, display);
    EXPECT_EQ(changes.ports_changed, 0u);
}

// ---- address text ----

TEST(AddressText, ReplacesEverythingAfterThePrefix) {
    DisplayState display;
    // The longer text must go first, 47 characters and then 28, so that leftovers from it would
    // show after the second call. Both lengths passed include the closing zero.
    const std::string long_text = "192.168.100.200 : 00-e0-4c-01-02-03 (Rebinding)";
    set_address_text(display, reinterpret_cast<const uint8_t*>((long_text + '\0').c_str()),
                     static_cast<uint8_t>(long_text.size() + 1));
    EXPECT_EQ(address_after_prefix(display), long_text);

    const std::string short_text = "10.0.0.7 : 00-11-22-33-44-55";
    set_address_text(display, reinterpret_cast<const uint8_t*>((short_text + '\0').c_str()),
                     static_cast<uint8_t>(short_text.size() + 1));
    EXPECT_STREQ(display.address_text, ("IP " + short_text).c_str()) << "no tail of the longer text stays";
}

TEST(AddressText, IsCutToFitOneHundredCharactersWithPrefixAndZero) {
    DisplayState display;
    // 255 is the largest length a record can carry. The result keeps the 3-character prefix and 96
    // of the letters, 99 in all, which leaves the last place for the zero.
    std::vector<uint8_t> payload(255, 'a');  // no zero byte at all
    set_address_text(display, payload.data(), 255);
    EXPECT_EQ(std::strlen(display.address_text), 99u);
    EXPECT_EQ(std::string(display.address_text, 3), "IP ");
    EXPECT_EQ(display.address_text[DISPLAY_TEXT_SIZE - 1], '\0');
}

TEST(AddressText, PayloadWithoutZeroByteIsTerminatedAndNotReadPastItsLength) {
    DisplayState display;
    auto payload = std::make_unique<uint8_t[]>(5);  // exactly 5 bytes, no zero
    std::memcpy(payload.get(), "1.2.3", 5);
    set_address_text(display, payload.get(), 5);
    EXPECT_STREQ(display.address_text, "IP 1.2.3");

    // The payload still holds "1.2.3", so the empty result shows that the length alone decides
    // what is taken, and that the earlier address is not kept.
    set_address_text(display, payload.get(), 0);
    EXPECT_STREQ(display.address_text, "IP ");
}

// ---- pin characters and port lines ----

TEST(PinCharacters, FollowTheDisplayTable) {
    struct Case {
        PortView port;
        uint8_t absent;
        int bit;
        char expected;
    };
    // The rows fix the precedence: absent, then peripheral, then output, then input. The state bit
    // then picks the high or low character. In the 0x7F and 0xF7 rows every bit but the tested one
    // is high, so looking at a wrong bit gives the wrong character.
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF}, 0x01, 0, '-'},  // an absent pin wins over everything
        {{0x04, 0x00, 0x04}, 0x00, 2, 'P'},  // peripheral, high (even when also an output)
        {{0x00, 0x04, 0x04}, 0x00, 2, 'p'},
        {{0x80, 0x80, 0x00}, 0x00, 7, '1'},
        {{0x7F, 0x80, 0x00}, 0x00, 7, '0'},
        {{0x08, 0x00, 0x00}, 0x00, 3, '^'},
        {{0xF7, 0x00, 0x00}, 0x00, 3, 'v'},
        {{0x100, 0x100, 0x100}, 0x00, 0, 'v'},  // bits above 7 are not pins
        {{0xFF, 0x00, 0x00}, 0x00, 8, '-'},     // no such column
        {{0xFF, 0x00, 0x00}, 0x00, -1, '-'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pin_character(c.port, c.absent, c.bit), c.expected)
            << "states " << c.port.states << " outputs " << c.port.outputs << " peripherals " << c.port.peripherals
            << " absent " << int(c.absent) << " bit " << c.bit;
}

TEST(PortLine, IsSixteenCharactersBitSevenFirst) {
    DisplayState display;
    // Port E has no pins 4 to 7 on every board.
    store_port_report(display, 0x0E, 0x03, 0, board::kPortE);
    // States 0x0E are 1110 in the low four bits and outputs are 0011, so bits 3 and 2 are high
    // inputs (^^), bit 1 is a high output (1) and bit 0 a low one (0).
    EXPECT_EQ(port_line(display, board::kPortE), "PORT E  ----^^10");
    store_port_report(display, 0xA5, 0x0F, 0x30, board::kPortA);
    EXPECT_EQ(port_line(display, board::kPortA), "PORT A  ^vPp0101");
    // Port B has had no report, so its masks are still zero and each pin reads as a low input.
    EXPECT_EQ(port_line(display, board::kPortB), "PORT B  vvvvvvvv");
    // Only the name part is compared, because which pins are absent on the last port depends on
    // the board.
    EXPECT_EQ(port_line(display, board::kPortCount - 1).substr(0, 8), kEightPorts ? "PORT H  " : "PORT G  ");
}

TEST(PortLine, PortsOutsideTheBoardHaveNoLineAndStoreNothing) {
    DisplayState display;
    EXPECT_EQ(port_line(display, board::kPortCount), "");
    EXPECT_EQ(port_line(display, -1), "");
    EXPECT_FALSE(store_port_report(display, 1, 1, 1, board::kPortCount));
    EXPECT_FALSE(store_port_report(display, 1, 1, 1, -1));
    for (const PortView& p : display.ports) EXPECT_EQ(p.states, 0u);
}

// ---- hit test ----

// With an 8-pixel font the pin characters of a line occupy x = 187 + 64 ... 187 + 127 and
// the rows start at y = 295, 20 pixels each.
constexpr int W = 8;
constexpr int kFirstPinX = layout::PORT_LINE_LEFT + 8 * W;  // 251
// The first y after the last row: 295 + 8 * 20 = 455 or 295 + 7 * 20 = 435.
constexpr int kBottom = kEightPorts ? 455 : 435;

TEST(HitTest, MapsPositionsToPortAndColumnByMode) {
    struct Case {
        int x, y, mode;
        int result, hovered_port, hovered_column, clicked_port, clicked_column;
    };
    // The row is (y - 295) / 20 and the column (x - 251) / 8, both rounded down: y = 314 is still
    // row 0 and 315 is row 1, and an offset of 63 gives column 7. Column 0 is the leftmost
    // character, bit 7. A click returns 2 and moves the hover as well.
    const Case cases[] = {
        {kFirstPinX, 295, HIT_HOVER, 0, 0, 0, -1, -1},
        {kFirstPinX + 7, 314, HIT_HOVER, 0, 0, 0, -1, -1},
        {kFirstPinX + 8, 315, HIT_HOVER, 0, 1, 1, -1, -1},
        {kFirstPinX + 63, 295 + 6 * 20, HIT_CLICK, 2, 6, 7, 6, 7},
        {kFirstPinX + 20, 300, HIT_CLICK, 2, 0, 2, 0, 2},
        {kFirstPinX + 20, 300, HIT_INSIDE, 1, -1, -1, -1, -1},  // the inside test moves nothing
        {kFirstPinX + 20, 300, 7, 0, 0, 2, -1, -1},               // unknown mode: a hover, no click
    };
    for (const Case& c : cases) {
        DisplayState display;
        EXPECT_EQ(hit_test_pin(display, c.x, c.y, c.mode, W), c.result) << c.x << "," << c.y << " mode " << c.mode;
        EXPECT_EQ(display.hovered_port, c.hovered_port) << c.x << "," << c.y << " mode " << c.mode;
        if (c.hovered_port >= 0) {
            EXPECT_EQ(display.hovered_column, c.hovered_column) << c.x << "," << c.y;
        }
        EXPECT_EQ(display.clicked_port, c.clicked_port) << c.x << "," << c.y << " mode " << c.mode;
        EXPECT_EQ(display.clicked_column, c.clicked_column) << c.x << "," << c.y << " mode " << c.mode;
    }
}

TEST(HitTest, OutsideThePinAreaClearsTheHover) {
    // The right and bottom probes lie one pixel beyond the inclusive bounds, since the bounds
    // themselves count as inside. The last two are near the limits of a 32-bit int and must also
    // be rejected.
    const struct {
        int x, y;
    } outside[] = {
        {kFirstPinX - 1, 300}, {kFirstPinX, 294}, {kFirstPinX + 8 * W + 1, 300}, {kFirstPinX, kBottom + 1},
        {-2000000000, -2000000000}, {2000000000, 2000000000},
    };
    for (auto p : outside) {
        for (int mode : {HIT_CLICK, HIT_INSIDE, HIT_HOVER}) {
            DisplayState display;
            // Hovers a real pin first, because a fresh display already holds -1 and would not show
            // that the hover was cleared. Even HIT_INSIDE clears it outside the area, though it
            // leaves it alone on a hit.
            hit_test_pin(display, kFirstPinX, 300, HIT_HOVER, W);
            ASSERT_EQ(display.hovered_port, 0);
            EXPECT_EQ(hit_test_pin(display, p.x, p.y, mode, W), 0) << p.x << "," << p.y << " mode " << mode;
            EXPECT_EQ(display.hovered_port, -1) << p.x << "," << p.y << " mode " << mode;
            EXPECT_EQ(display.clicked_port, -1) << p.x << "," << p.y << " mode " << mode;
        }
    }
}

TEST(HitTest, EdgesInsideTheBoundsButPastTheLastColumnOrRowHitNothing) {
    DisplayState display;
    hit_test_pin(display, kFirstPinX, 300, HIT_HOVER, W);
    // x' = 187 + 8w is inside the bounds, but no column holds it; the hover stays as it was.
    EXPECT_EQ(hit_test_pin(display, kFirstPinX + 8 * W, 300, HIT_CLICK, W), 0);
    EXPECT_EQ(display.hovered_port, 0);
    EXPECT_EQ(display.clicked_port, -1);
    // y = bottom is inside the bounds, but the last row ends one pixel above it.
    EXPECT_EQ(hit_test_pin(display, kFirstPinX, kBottom, HIT_CLICK, W), 0);
    EXPECT_EQ(display.clicked_port, -1);
    // Below the seventh row: the eighth port on the LM3S1968, outside on the other boards.
    EXPECT_EQ(hit_test_pin(display, kFirstPinX, 436, HIT_CLICK, W), kEightPorts ? 2 : 0);
    // y = 436 is 141 pixels below the first row, and 141 / 20 gives row 7, which only the 8-port
    // board has.
    EXPECT_EQ(display.clicked_port, kEightPorts ? board::kPortH : -1);
}

TEST(HitTest, ZeroCharacterWidthHitsNoPin) {
    DisplayState display;
    // With width 0 the pin characters would start at x = 187 and take no space. The sweep crosses
    // that point from both sides, and no position may hit a pin or fail on the zero width.
    for (int x = 180; x < 200; ++x) EXPECT_EQ(hit_test_pin(display, x, 300, HIT_CLICK, 0), 0) << x;
    EXPECT_EQ(display.clicked_port, -1);
}

// ---- description line ----

TEST(DescriptionLine, DescribesTheHoveredPinIn99Characters) {
    DisplayState display;
    EXPECT_EQ(description_line(display), std::string(99, ' '));

    // The middle of the row is used here, 5 pixels below its top; the port F case below uses the
    // very first pixel of its row.
    hit_test_pin(display, kFirstPinX, 295 + board::kPortG * 20 + 5, HIT_HOVER, W);  // port G, bit 7
    ASSERT_EQ(display.hovered_port, board::kPortG);
    std::string line = description_line(display);
    EXPECT_EQ(line.size(), 99u);
    const std::string expected =
        kEightPorts ? "Port G Bit 7 Pin: 36 {PG7/PhB1} Input" : "Port G Bit 7 Pin: NA";
    // The text is padded with spaces to 99 characters, so the length is the same for a described
    // pin, an absent one and no hover.
    EXPECT_EQ(line, expected + std::string(99 - expected.size(), ' '));

    // The output mask comes from the stored report of the port.
    store_port_report(display, 0x01, 0x01, 0, board::kPortF);
    // The last column, 7, is bit 0. Its bit is set in the stored output mask, so the line ends in
    // "Output".
    hit_test_pin(display, kFirstPinX + 7 * W, 295 + board::kPortF * 20, HIT_HOVER, W);
    const std::string pf0 = "Port F Bit 0 Pin: 47 {PF0/PWM0} Output";
    EXPECT_EQ(description_line(display), pf0 + std::string(99 - pf0.size(), ' '));

    hit_test_pin(display, 0, 0, HIT_HOVER, W);  // leaving the pin area clears the line
    EXPECT_EQ(description_line(display), std::string(99, ' '));
}

TEST(DescriptionLine, HoverOutsideTheBoardIsBlank) {
    DisplayState display;
    // The hover is set directly, as hit_test_pin does not produce such values. First only the port
    // is out of range, then only the column, so each limit is checked by itself.
    display.hovered_port = board::kPortCount;
    display.hovered_column = 0;
    EXPECT_EQ(description_line(display), std::string(99, ' '));
    display.hovered_port = 0;
    display.hovered_column = 8;
    EXPECT_EQ(description_line(display), std::string(99, ' '));
}
