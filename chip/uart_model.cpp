// The simulated UART 0 (contract in uart_model.h).
#include "chip/uart_model.h"

#include "chip/chip.h"
#include "chip/host_interface.h"

namespace {

constexpr uint32_t kPowerOnCtl = UARTCTL_TXE | UARTCTL_RXE;
constexpr uint32_t kPowerOnIfls = (2u << UARTIFLS_RX_SHIFT) | (2u << UARTIFLS_TX_SHIFT);  // 1/2 each
// 50 MHz / (16 * divisor) with the divisor in 1/64: 200e6 / (IBRD * 64 + FBRD) bits per second,
// so one 50 ms tick lasts 10e6 bit periods counted in 1/(IBRD * 64 + FBRD).
constexpr uint32_t kBitsPerSecondTimesDivisor = UART_CLOCK_HZ / 16 * 64;
constexpr uint32_t kTicksPerSecond = 20;
constexpr uint32_t kTickLineTime = kBitsPerSecondTimesDivisor / kTicksPerSecond;
// Bytes handed to the host sink in one call at most; more in one tick take several calls.
constexpr uint16_t kSinkChunk = 256;
// Eighths of the FIFO at which each UARTIFLS setting triggers.
constexpr uint8_t kLevelEighths[] = {1, 2, 4, 6, 7};

Uart& regs() { return chip().uart0; }
UartFifos& fifos() { return chip().uart0_fifos; }

uint32_t divisor64(const Uart& u) { return (u.UARTIBRD & 0xFFFF) * 64 + (u.UARTFBRD & 0x3F); }

bool clocked() {
    const SystemControl& s = chip().sysctl;
    return (s.RCGC1 & SYSCTL_UART0) != 0 && (s.SRCR1 & SYSCTL_UART0) == 0;
}

bool enabled(uint32_t direction) {
    const uint32_t ctl = regs().UARTCTL;
    return clocked() && (ctl & UARTCTL_UARTEN) != 0 && (ctl & direction) != 0;
}

// Without UARTLCRH_FEN the FIFOs are one byte deep, as on the chip.
uint8_t depth() { return (regs().UARTLCRH & UARTLCRH_FEN) ? UART_FIFO_SIZE : 1; }

// The byte count at which a UARTIFLS field triggers (values past 7/8 count as 7/8).
uint8_t trigger_level(uint32_t shift) {
    uint32_t field = (regs().UARTIFLS >> shift) & UARTIFLS_FIELD;
    if (field >= sizeof(kLevelEighths)) field = sizeof(kLevelEighths) - 1;
    const uint8_t level = static_cast<uint8_t>(depth() * kLevelEighths[field] / 8);
    return level != 0 ? level : 1;
}

void update_flags() {
    Uart& u = regs();
    const UartFifos& f = fifos();
    uint32_t fr = 0;
    if (f.tx_count != 0) fr |= UARTFR_BUSY;
    if (f.rx_count == 0) fr |= UARTFR_RXFE;
    if (f.tx_count >= depth()) fr |= UARTFR_TXFF;
    if (f.rx_count >= depth()) fr |= UARTFR_RXFF;
    if (f.tx_count == 0) fr |= UARTFR_TXFE;
    u.UARTFR = fr;
}

// A clearing write to UARTICR takes effect now; the register reads 0 afterwards.
void take_clears() {
    Uart& u = regs();
    u.UARTRIS &= ~u.UARTICR;
    u.UARTICR = 0;
    u.UARTMIS = u.UARTRIS & u.UARTIM;
}

// Raises `bits` in UARTRIS and calls the routine while a masked bit is pending and the kernel's
// lock is off. The routine's clears are taken when it returns.
void raise(uint32_t bits) {
    Uart& u = regs();
    take_clears();
    u.UARTRIS |= bits;
    u.UARTMIS = u.UARTRIS & u.UARTIM;
    update_flags();
    if (u.UARTMIS == 0 || (chip().interrupts_masked & 1u) != 0) return;
    chip_raise_interrupt(VECTOR_UART0);
    take_clears();
    update_flags();
}

struct SinkBuffer {
    uint8_t bytes[kSinkChunk];
    uint16_t count = 0;
    void flush() {
        if (count != 0) host_serial_transmit(0, bytes, count);
        count = 0;
    }
    void add(uint8_t byte) {
        bytes[count++] = byte;
        if (count == kSinkChunk) flush();
    }
};

}  // namespace

int uart_fifo_put(uint8_t byte) {
    UartFifos& f = fifos();
    if (!enabled(UARTCTL_TXE) || f.tx_count >= depth()) return 0;
    f.tx[(f.tx_head + f.tx_count) % UART_FIFO_SIZE] = byte;
    ++f.tx_count;
    regs().UARTDR = byte;
    update_flags();
    return 1;
}

uint32_t uart_fifo_get() {
    Uart& u = regs();
    UartFifos& f = fifos();
    if (f.rx_count == 0) return u.UARTDR;
    uint32_t value = f.rx[f.rx_head];
    f.rx_head = static_cast<uint8_t>((f.rx_head + 1) % UART_FIFO_SIZE);
    --f.rx_count;
    if (u.UARTRSR & UARTRSR_OE) value |= UARTDR_OE;
    u.UARTDR = value;
    update_flags();
    return value;
}

uint32_t uart_baud_rate() {
    const uint32_t d = divisor64(regs());
    return d != 0 ? kBitsPerSecondTimesDivisor / d : 0;
}

uint32_t uart_frame_bits() {
    const uint32_t lcrh = regs().UARTLCRH;
    const uint32_t data = 5 + ((lcrh >> UARTLCRH_WLEN_SHIFT) & 3);
    return 1 + data + ((lcrh & UARTLCRH_PEN) ? 1 : 0) + ((lcrh & UARTLCRH_STP2) ? 2 : 1);
}

void uart_tick() {
    UartFifos& f = fifos();
    take_clears();
    const uint32_t d = divisor64(regs());
    if (!enabled(UARTCTL_TXE) || d == 0) {
        update_flags();
        return;
    }
    // A pending routine call the lock held back is made now.
    if (regs().UARTMIS != 0) raise(0);
    if (f.tx_count == 0) {
        f.tx_credit = 0;
        update_flags();
        return;
    }
    const uint64_t byte_time = static_cast<uint64_t>(uart_frame_bits()) * d;
    uint64_t credit = static_cast<uint64_t>(f.tx_credit) + kTickLineTime;
    const uint8_t level = trigger_level(UARTIFLS_TX_SHIFT);
    SinkBuffer out;
    while (f.tx_count != 0 && credit >= byte_time) {
        out.add(f.tx[f.tx_head]);
        f.tx_head = static_cast<uint8_t>((f.tx_head + 1) % UART_FIFO_SIZE);
        --f.tx_count;
        ++f.tx_sent;
        credit -= byte_time;
        // The FIFO drained to its level: the routine refills it within the same tick.
        if (f.tx_count + 1u > level && f.tx_count <= level) raise(UART_INT_TX);
    }
    out.flush();
    // Time left over only counts while the next byte is waiting for it.
    f.tx_credit = f.tx_count != 0 ? static_cast<uint32_t>(credit) : 0;
    update_flags();
}

void uart_receive(const uint8_t* bytes, uint16_t count) {
    if (bytes == nullptr || count == 0) return;
    take_clears();
    if (!enabled(UARTCTL_RXE)) return;
    Uart& u = regs();
    UartFifos& f = fifos();
    for (uint16_t i = 0; i < count; ++i) {
        if (f.rx_count >= depth()) {
            ++f.rx_lost;
            u.UARTRSR |= UARTRSR_OE;
            raise(UART_INT_OE);
            continue;
        }
        f.rx[(f.rx_head + f.rx_count) % UART_FIFO_SIZE] = bytes[i];
        ++f.rx_count;
        update_flags();
        if (f.rx_count == trigger_level(UARTIFLS_RX_SHIFT)) raise(UART_INT_RX);
    }
    // The line goes quiet after the last byte: the receive time-out for what is left.
    if (f.rx_count != 0) raise(UART_INT_RT);
}

void uart_power_on() {
    Uart& u = regs();
    u = Uart{};
    u.UARTCTL = kPowerOnCtl;
    u.UARTIFLS = kPowerOnIfls;
    fifos() = UartFifos{};
    update_flags();
}
