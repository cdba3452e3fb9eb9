// The UART 0 model: FIFO flags, the interrupts it raises and UARTICR clears, the pacing of
// transmitted bytes at the divisors' rate, overruns, and a UART that is off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/host_interface.h"
#include "chip/uart_model.h"
#include "tests/chip/chip_test_support.h"

namespace {

// What the interrupt routine saw and did.
struct Routine {
    std::vector<uint32_t> mis;  // UARTMIS at each call
    bool drain = false;         // read the receive FIFO empty
    std::string drained;
    bool clear = true;          // write UARTICR with what it saw
    std::string source;         // bytes it refills the transmit FIFO from
    // Index in source of the first byte the FIFO has not yet taken.
    std::size_t next = 0;
} routine;

// Copies UARTMIS before it writes UARTICR, so the record shows what was pending at entry. The
// model calls it through the vector table, and the rate test also calls it directly for a first
// fill.
void uart_routine() {
    Uart& u = chip().uart0;
    routine.mis.push_back(u.UARTMIS);
    if (routine.clear) u.UARTICR = u.UARTMIS;
    if (routine.drain)
        while ((u.UARTFR & UARTFR_RXFE) == 0) routine.drained += static_cast<char>(uart_fifo_get() & 0xFF);
    // The size check must come first, as it guards the index. A byte the full FIFO refuses does
    // not advance next, so the following call offers it again.
    while (routine.next < routine.source.size() && uart_fifo_put(static_cast<uint8_t>(routine.source[routine.next])))
        ++routine.next;
}

void record_sent(void* context, uint8_t port, const uint8_t* bytes, uint16_t count) {
    EXPECT_EQ(port, 0);
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// Fixture with UART 0 running and its interrupts masked. A test that wants uart_routine called
// must run configure again with a non-zero im.
class UartModel : public ::testing::Test {
  protected:
    // Table tests also call this by hand before each case, so it has to undo everything a case
    // leaves behind, including the global routine and the sent bytes.
    void SetUp() override {
        chip_test::power_on();
        routine = Routine{};
        sent.clear();
        chip().core.VTABLE = SRAM_BASE;
        chip().sram_vectors[VECTOR_UART0] = uart_routine;
        set_host_serial_sink(record_sent, &sent);
        configure(27, 8, UARTLCRH_WLEN_8 | UARTLCRH_FEN, 0);
    }
    // The sink holds a pointer to sent, which dies with the fixture, so it is unhooked first.
    void TearDown() override { set_host_serial_sink(nullptr, nullptr); }

    // Turns the clock on before touching the UART and enables the UART last, once divisors, line
    // format and interrupt mask are set.
    static void configure(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh, uint32_t im) {
        chip().sysctl.RCGC1 |= SYSCTL_UART0;
        Uart& u = chip().uart0;
        u.UARTIBRD = ibrd;
        u.UARTFBRD = fbrd;
        u.UARTLCRH = lcrh;
        u.UARTIM = im;
        u.UARTCTL = UARTCTL_UARTEN | UARTCTL_TXE | UARTCTL_RXE;
    }
    // Returns how many bytes were accepted. A refusal does not end the loop; the remaining bytes
    // are still offered.
    static int put(const std::string& bytes) {
        int taken = 0;
        for (char c : bytes) taken += uart_fifo_put(static_cast<uint8_t>(c));
        return taken;
    }
    // Delivers the string as a single burst. The length is cast to 16 bits, so keep it below
    // 65,536 bytes.
    static void receive(const std::string& bytes) {
        uart_receive(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
    }

    std::string sent;
};

// A plain TEST without the fixture, because SetUp's configure would already have switched the UART
// on.
TEST(UartModelPowerOn, FifosEmptyUartOffInterruptLevelsHalf) {
    chip_test::power_on();
    const Uart& u = chip().uart0;
    EXPECT_EQ(u.UARTFR, UARTFR_TXFE | UARTFR_RXFE);
    EXPECT_EQ(u.UARTCTL, UARTCTL_TXE | UARTCTL_RXE) << "UARTEN clear";
    EXPECT_EQ(u.UARTIFLS, 0x12u);
    EXPECT_EQ(uart_fifo_put('x'), 0) << "a UART that is off takes nothing";
}

TEST_F(UartModel, FlagsFollowTheFifos) {
    struct Case {
        const char* name;
        std::string transmit;
        std::string received;
        uint32_t flags;
    };
    const Case cases[] = {
        {"nothing", "", "", UARTFR_TXFE | UARTFR_RXFE},
        {"one byte to send", "a", "", UARTFR_BUSY | UARTFR_RXFE},
        {"sixteen bytes to send", std::string(16, 'b'), "", UARTFR_BUSY | UARTFR_TXFF | UARTFR_RXFE},
        {"one byte received", "", "c", UARTFR_TXFE},
        {"sixteen bytes received", "", std::string(16, 'd'), UARTFR_TXFE | UARTFR_RXFF},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(put(c.transmit), static_cast<int>(c.transmit.size())) << c.name;
        receive(c.received);
        EXPECT_EQ(chip().uart0.UARTFR, c.flags) << c.name;
    }
    // The last case left the transmit FIFO empty and no tick has run, so x takes one of sixteen
    // places and fifteen of the next sixteen bytes fit.
    EXPECT_EQ(uart_fifo_put('x'), 1);
    EXPECT_EQ(put(std::string(16, 'e')), 15) << "the seventeenth byte finds the FIFO full";
}

TEST_F(UartModel, ReceivedBytesRaiseRxAtTheLevelAndTimeOutAfterTheBurst) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint32_t> calls;  // UARTMIS at each routine call
    };
    // With draining on, twenty bytes go 8, 8 and 4: two level interrupts, then a time-out for the
    // rest. Exactly eight leave nothing behind, so no time-out follows.
    const Case cases[] = {
        {"a short line: time-out only", "help\r", {UART_INT_RT}},
        {"eight bytes: the 1/2 level, then nothing left", "12345678", {UART_INT_RX}},
        {"twenty bytes: the level twice, then the rest's time-out", std::string(20, 'z'),
         {UART_INT_RX, UART_INT_RX, UART_INT_RT}},
    };
    for (const Case& c : cases) {
        SetUp();
        configure(27, 8, UARTLCRH_WLEN_8 | UARTLCRH_FEN, UART_INT_RX | UART_INT_RT | UART_INT_OE);
        // Must follow SetUp, which resets routine. Without draining, twenty bytes would overflow
        // the sixteen places.
        routine.drain = true;
        receive(c.bytes);
        EXPECT_EQ(routine.mis, c.calls) << c.name;
        EXPECT_EQ(routine.drained, c.bytes) << c.name;
        EXPECT_EQ(chip().uart0.UARTRIS, 0u) << c.name << ": the routine's UARTICR write cleared what it saw";
        EXPECT_EQ(chip().uart0_fifos.rx_lost, 0u) << c.name;
    }
}

TEST_F(UartModel, RaisedBitsStayUntilUarticrClearsThem) {
    receive("ab");  // UARTIM 0: raised, not delivered
    EXPECT_TRUE(routine.mis.empty());
    EXPECT_EQ(chip().uart0.UARTRIS, UART_INT_RT);
    EXPECT_EQ(chip().uart0.UARTMIS, 0u);
    uart_tick();
    EXPECT_EQ(chip().uart0.UARTRIS, UART_INT_RT) << "nothing clears it but UARTICR";
    // TX is not raised here; the write shows that clearing works bit by bit, not on the whole
    // register.
    chip().uart0.UARTICR = UART_INT_TX;
    uart_tick();
    EXPECT_EQ(chip().uart0.UARTRIS, UART_INT_RT) << "clearing another bit leaves it";
    chip().uart0.UARTICR = UART_INT_RT;
    uart_tick();
    EXPECT_EQ(chip().uart0.UARTRIS, 0u);
    EXPECT_EQ(chip().uart0.UARTICR, 0u) << "the clearing write is taken and reads 0";
}

TEST_F(UartModel, AnInterruptHeldBackByTheKernelLockComesAtTheNextTick) {
    configure(27, 8, UARTLCRH_WLEN_8 | UARTLCRH_FEN, UART_INT_RT);
    chip().interrupts_masked = 1;
    receive("x");
    EXPECT_TRUE(routine.mis.empty());
    // Lifting the mask is followed by a tick, which delivers the interrupt that stayed raised
    // meanwhile.
    chip().interrupts_masked = 0;
    uart_tick();
    EXPECT_EQ(routine.mis, std::vector<uint32_t>{UART_INT_RT});
    EXPECT_EQ(chip().uart0.UARTRIS, 0u);
}

TEST_F(UartModel, AFullReceiveFifoLosesBytesAndReportsTheOverrun) {
    receive("0123456789abcdefXYZW");  // no routine drains (UARTIM 0)
    const UartFifos& f = chip().uart0_fifos;
    EXPECT_EQ(f.rx_count, 16);
    EXPECT_EQ(f.rx_lost, 4u);
    EXPECT_NE(chip().uart0.UARTRSR & UARTRSR_OE, 0u);
    EXPECT_NE(chip().uart0.UARTRIS & UART_INT_OE, 0u);
    std::string kept;
    uint32_t last = 0;
    while ((chip().uart0.UARTFR & UARTFR_RXFE) == 0) {
        // The value carries error flags above the low eight bits, so the character is masked out
        // and the full word kept for the checks below.
        last = uart_fifo_get();
        kept += static_cast<char>(last & 0xFF);
    }
    EXPECT_EQ(kept, "0123456789abcdef") << "the first sixteen stay, in order";
    EXPECT_NE(last & UARTDR_OE, 0u) << "UARTDR carries the overrun while UARTRSR has it";
    EXPECT_EQ(uart_fifo_get(), last) << "an empty FIFO reads UARTDR as it is";
    chip().uart0.UARTRSR = 0;  // the firmware's UARTECR write
    receive("q");
    // Compares the whole word, so an overrun flag left over from before would fail it.
    EXPECT_EQ(uart_fifo_get(), static_cast<uint32_t>('q'));
}

TEST_F(UartModel, BytesLeaveAtTheSetRate) {
    struct Case {
        const char* name;
        uint32_t ibrd, fbrd, lcrh;
        uint32_t baud;
        std::size_t first_tick;     // bytes sent in the first tick
        std::size_t twenty_ticks;   // bytes sent in one second
    };
    // 27 + 8/64 = 27.125, times 16 is 434 clocks a bit, and 50 MHz / 434 gives 115207. At ten bits
    // a character that is 11520 bytes a second, 576 a tick. 7E2 takes 1 + 7 + 1 + 2 = 11 bits: 872
    // a second but 43 in the first tick, and 20 × 43 is only 860, so the fraction of a character
    // has to carry over between ticks.
    const Case cases[] = {
        {"115200 8N1", 27, 8, UARTLCRH_WLEN_8 | UARTLCRH_FEN, 115207, 576, 11520},
        {"9600 8N1", 325, 33, UARTLCRH_WLEN_8 | UARTLCRH_FEN, 9600, 48, 960},
        {"9600 7E2 (11 bits a character)", 325, 33,
         (2u << UARTLCRH_WLEN_SHIFT) | UARTLCRH_PEN | UARTLCRH_STP2 | UARTLCRH_FEN, 9600, 43, 872},
    };
    for (const Case& c : cases) {
        SetUp();
        configure(c.ibrd, c.fbrd, c.lcrh, UART_INT_TX);
        EXPECT_EQ(uart_baud_rate(), c.baud) << c.name;
        routine.source.clear();
        // More than the 11520 bytes the fastest case can send, so the refill never runs dry.
        for (int i = 0; i < 20000; ++i) routine.source += static_cast<char>('A' + i % 26);
        uart_routine();  // the driver's first fill
        // Drops the entry made by the direct call, so the check at the end sees only calls made by
        // interrupts.
        routine.mis.clear();
        uart_tick();
        // Far more than the FIFO's sixteen places, so the routine has to refill it many times
        // within one tick.
        EXPECT_EQ(sent.size(), c.first_tick) << c.name;
        for (int t = 1; t < 20; ++t) uart_tick();
        EXPECT_EQ(sent.size(), c.twenty_ticks) << c.name;
        EXPECT_TRUE(sent == routine.source.substr(0, sent.size())) << c.name << ": in order, none lost or doubled";
        EXPECT_FALSE(routine.mis.empty()) << c.name;
        for (uint32_t mis : routine.mis) EXPECT_EQ(mis, UART_INT_TX) << c.name;
    }
}

TEST_F(UartModel, WithoutARefillOnlyTheFifoLeavesAndTheLineGoesIdle) {
    EXPECT_EQ(put("0123456789abcdef"), 16);
    uart_tick();
    EXPECT_EQ(sent, "0123456789abcdef");
    EXPECT_EQ(chip().uart0.UARTFR & (UARTFR_BUSY | UARTFR_TXFE), UARTFR_TXFE);
    // The tick had time for 576 characters and used 16. Saved credit would let a later burst leave
    // faster than the line rate.
    EXPECT_EQ(chip().uart0_fifos.tx_credit, 0u) << "an idle line saves no time for later bytes";
}

TEST_F(UartModel, AUartThatIsOffNeitherSendsNorReceives) {
    struct Case {
        const char* name;
        void (*turn_off)();
    };
    const Case cases[] = {
        {"UARTEN clear", [] { chip().uart0.UARTCTL &= ~UARTCTL_UARTEN; }},
        {"clock gated", [] { chip().sysctl.RCGC1 &= ~SYSCTL_UART0; }},
        {"held in reset", [] { chip().sysctl.SRCR1 |= SYSCTL_UART0; }},
    };
    for (const Case& c : cases) {
        SetUp();
        // Queued while the UART is still on, so the empty sent below proves that the tick held
        // back waiting bytes.
        EXPECT_EQ(put("ab"), 2) << c.name;
        c.turn_off();
        EXPECT_EQ(uart_fifo_put('c'), 0) << c.name;
        receive("xyz");
        uart_tick();
        EXPECT_EQ(sent, "") << c.name;
        EXPECT_EQ(chip().uart0_fifos.rx_count, 0) << c.name;
    }
    // The last case left the UART in reset; start afresh so that RXE is the only thing off.
    SetUp();
    chip().uart0.UARTCTL &= ~UARTCTL_RXE;
    receive("xyz");
    EXPECT_EQ(chip().uart0_fifos.rx_count, 0) << "RXE clear: the receiver ignores the line";
}

}  // namespace
