// Serial driver for UART 0 (contract in serial_driver.h).
#include "drivers/serial_driver.h"

#include "chip/chip.h"
#include "chip/registers.h"
#include "chip/uart_model.h"
#include "drivers/startup.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "chip/device_context.h"

namespace {

constexpr uint32_t kIflsTxEighth = 0;  // transmit interrupt at 2 bytes left of 16
constexpr uint32_t kIflsRxHalf = 2;    // receive interrupt at 8 bytes
constexpr uint8_t kCarriageReturn = '\r';
constexpr uint8_t kLineFeed = '\n';
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kDelete = 0x7F;
constexpr uint8_t kFirstPrintable = 0x20;

struct SerialRecord {
    bool ready_to_send;  // serial_init has run
    // The transmit ring: `count` bytes from `head`; count grows only after the bytes are in place.
    uint8_t ring[SERIAL_TX_RING_SIZE];
    uint16_t head;
    uint16_t count;
    // The line being typed: `typed` characters (never more than SERIAL_LINE_MAX); typed_cut
    // when characters were left out.
    char typing[SERIAL_LINE_MAX];
    uint8_t typed;
    bool typed_cut;
    // The ready line: `ready_length` characters, valid while `ready` is set.
    char ready_line[SERIAL_LINE_MAX];
    uint8_t ready_length;
    bool ready;
    bool ready_cut;
    bool taken_cut;  // the cut flag of the line last taken
    char line_task;
    uint8_t line_event;
    SerialStatistics statistics;
};
const DeviceRecord<SerialRecord> serial_record;
#define serial (*serial_record)

Uart& uart() { return chip().uart0; }

// Moves ring bytes into the transmit FIFO until it is full. Under the interrupt lock or in the
// routine.
void fill_fifo() {
    while (serial.count != 0 && (uart().UARTFR & UARTFR_TXFF) == 0) {
        if (uart_fifo_put(serial.ring[serial.head]) == 0) break;
        serial.head = static_cast<uint16_t>((serial.head + 1) % SERIAL_TX_RING_SIZE);
        --serial.count;
    }
}

void end_line() {
    if (serial.typed == 0 && !serial.typed_cut) return;  // an empty line (the LF after a CR)
    if (serial.ready) {
        ++serial.statistics.dropped_lines;
    } else {
        mem_copy(serial.ready_line, serial.typing, serial.typed);
        serial.ready_length = serial.typed;
        serial.ready_cut = serial.typed_cut;
        serial.ready = true;
        if (serial.line_event != 0) send_interrupt_event(serial.line_task, serial.line_event);
    }
    serial.typed = 0;
    serial.typed_cut = false;
}

void take_byte(uint8_t byte) {
    if (byte == kCarriageReturn || byte == kLineFeed) {
        end_line();
    } else if (byte == kBackspace || byte == kDelete) {
        if (serial.typed != 0) --serial.typed;
    } else if (byte >= kFirstPrintable) {
        if (serial.typed < SERIAL_LINE_MAX)
            serial.typing[serial.typed++] = static_cast<char>(byte);
        else
            serial.typed_cut = true;
    }
    // Other control characters are ignored.
}

}  // namespace

void serial_init(char line_task, uint8_t line_event) {
    SimulatedChip& c = chip();
    c.sysctl.RCGC1 |= SYSCTL_UART0;
    c.sysctl.SRCR1 &= ~SYSCTL_UART0;
    Uart& u = uart();
    u.UARTCTL &= ~UARTCTL_UARTEN;  // off while it is configured
    u.UARTIBRD = SERIAL_IBRD;
    u.UARTFBRD = SERIAL_FBRD;
    u.UARTLCRH = UARTLCRH_WLEN_8 | UARTLCRH_FEN;  // 8 data bits, no parity, one stop bit
    u.UARTIFLS = (kIflsRxHalf << UARTIFLS_RX_SHIFT) | (kIflsTxEighth << UARTIFLS_TX_SHIFT);
    u.UARTICR = UART_INT_ALL;
    u.UARTIM = UART_INT_RX | UART_INT_RT | UART_INT_TX | UART_INT_OE;
    u.UARTCTL = UARTCTL_UARTEN | UARTCTL_TXE | UARTCTL_RXE;

    const SerialStatistics none{};
    serial.statistics = none;
    serial.head = serial.count = 0;
    serial.typed = 0;
    serial.typed_cut = serial.ready = serial.ready_cut = serial.taken_cut = false;
    serial.line_task = line_task;
    serial.line_event = line_event;
    serial.ready_to_send = true;
    install_interrupt(SERIAL_INTERRUPT_NUMBER, SERIAL_INTERRUPT_PRIORITY, serial_interrupt);
}

uint16_t serial_write(const void* bytes, uint16_t length) {
    if (!serial.ready_to_send || bytes == nullptr || length == 0) return 0;
    interrupt_lock();
    if (length > SERIAL_TX_RING_SIZE - serial.count) {
        ++serial.statistics.dropped_writes;
        serial.statistics.dropped_bytes += length;
        interrupt_unlock();
        return 0;
    }
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint16_t at = static_cast<uint16_t>((serial.head + serial.count) % SERIAL_TX_RING_SIZE);
    for (uint16_t i = 0; i < length; ++i) {
        serial.ring[at] = in[i];
        at = static_cast<uint16_t>((at + 1) % SERIAL_TX_RING_SIZE);
    }
    serial.count = static_cast<uint16_t>(serial.count + length);
    fill_fifo();
    interrupt_unlock();
    return length;
}

int serial_take_line(char* out, uint16_t size) {
    if (out == nullptr || size == 0) return -1;
    interrupt_lock();
    if (!serial.ready) {
        interrupt_unlock();
        return -1;
    }
    const uint16_t length = serial.ready_length < size - 1 ? serial.ready_length : static_cast<uint16_t>(size - 1);
    mem_copy(out, serial.ready_line, length);
    out[length] = '\0';
    serial.taken_cut = serial.ready_cut || length < serial.ready_length;
    serial.ready = false;
    interrupt_unlock();
    return length;
}

bool serial_line_cut() { return serial.taken_cut; }

uint16_t serial_pending() { return serial.count; }

const SerialStatistics& serial_statistics() { return serial.statistics; }

void serial_interrupt() {
    Uart& u = uart();
    const uint32_t status = u.UARTMIS;
    u.UARTICR = status;
    if (status & (UART_INT_RX | UART_INT_RT | UART_INT_OE)) {
        while ((u.UARTFR & UARTFR_RXFE) == 0) take_byte(static_cast<uint8_t>(uart_fifo_get()));
        if (u.UARTRSR & UARTRSR_OE) {
            ++serial.statistics.overruns;
            u.UARTRSR = 0;  // UARTECR: any write clears the errors
        }
    }
    if (status & UART_INT_TX) fill_fifo();
}
