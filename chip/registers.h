// Register blocks of the simulated Stellaris microcontroller. Each block is a struct of 32-bit
// registers at the chip's documented offsets, with reserved padding; every named register's
// offset is checked below. Registers have no access side effects: the model looks at them once
// per tick (see chip.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Maps register offsets to named 32-bit words, so that firmware-style code and the model work on
// the same plain memory through chip(). Since a store only changes the word, bits that start,
// clear or acknowledge something on real hardware take effect only when some code looks at them
// and acts. Each block uses nothing but uint32_t, so no hidden padding arises and the reserved
// arrays alone place the registers. The constants after each block are masks and values for its
// registers. Inserting or resizing a field shifts everything behind it, which the static_asserts
// turn into a build error for the offsets they list.
struct SystemControl {
    uint32_t DID0;            // 0x000
    uint32_t DID1;            // 0x004
    uint32_t DC0;             // 0x008
    uint32_t reserved0;
    uint32_t DC1;             // 0x010
    uint32_t DC2;             // 0x014
    uint32_t DC3;             // 0x018
    uint32_t DC4;             // 0x01C
    uint32_t reserved1[4];
    uint32_t PBORCTL;         // 0x030
    uint32_t LDOPCTL;         // 0x034
    uint32_t reserved2[2];
    uint32_t SRCR0;           // 0x040
    uint32_t SRCR1;           // 0x044
    // port_active needs a port's bit clear here and set in RCGC2; a port held in reset ignores
    // apply_port_input and shows its outside latch.
    uint32_t SRCR2;           // 0x048
    uint32_t reserved3;
    uint32_t RIS;             // 0x050
    uint32_t IMC;             // 0x054
    uint32_t MISC;            // 0x058
    uint32_t RESC;            // 0x05C
    uint32_t RCC;             // 0x060
    uint32_t PLLCFG;          // 0x064
    uint32_t reserved4[2];
    uint32_t RCC2;            // 0x070
    // Padding length is the gap divided by four: RCC2 ends at 0x074, and 35 words (0x8C bytes)
    // lead to 0x100.
    uint32_t reserved5[35];
    uint32_t RCGC0;           // 0x100
    uint32_t RCGC1;           // 0x104
    uint32_t RCGC2;           // 0x108
    uint32_t reserved6;
    uint32_t SCGC0;           // 0x110
    uint32_t SCGC1;           // 0x114
    uint32_t SCGC2;           // 0x118
    uint32_t reserved7;
    uint32_t DCGC0;           // 0x120
    uint32_t DCGC1;           // 0x124
    uint32_t DCGC2;           // 0x128
    uint32_t reserved8;
    uint32_t FMPRE;           // 0x130
    uint32_t FMPPE;           // 0x134
    uint32_t reserved9[2];
    uint32_t USECRL;          // 0x140
    uint32_t DSLPCLKCFG;      // 0x144
    uint32_t reserved10[34];
    uint32_t USER_DBG;        // 0x1D0
    uint32_t reserved11[3];
    uint32_t USER_REG0;       // 0x1E0
    uint32_t USER_REG1;       // 0x1E4
    uint32_t reserved12[7];
    uint32_t FMPRE1;          // 0x204
    uint32_t FMPRE2;          // 0x208
    uint32_t FMPRE3;          // 0x20C
    uint32_t reserved13[125];
    uint32_t FMPPE1;          // 0x404
    uint32_t FMPPE2;          // 0x408
    uint32_t FMPPE3;          // 0x40C
};
// A register without its own line here can still be pinned by its neighbours: SRCR0 at 0x040 and
// SRCR2 at 0x048 leave exactly one word for SRCR1.
static_assert(offsetof(SystemControl, DID0) == 0x000);
static_assert(offsetof(SystemControl, DID1) == 0x004);
static_assert(offsetof(SystemControl, DC0) == 0x008);
static_assert(offsetof(SystemControl, DC1) == 0x010);
static_assert(offsetof(SystemControl, DC2) == 0x014);
static_assert(offsetof(SystemControl, DC3) == 0x018);
static_assert(offsetof(SystemControl, DC4) == 0x01C);
static_assert(offsetof(SystemControl, PBORCTL) == 0x030);
static_assert(offsetof(SystemControl, SRCR0) == 0x040);
static_assert(offsetof(SystemControl, SRCR2) == 0x048);
static_assert(offsetof(SystemControl, RIS) == 0x050);
static_assert(offsetof(SystemControl, RCC) == 0x060);
static_assert(offsetof(SystemControl, RCC2) == 0x070);
static_assert(offsetof(SystemControl, RCGC0) == 0x100);
static_assert(offsetof(SystemControl, RCGC2) == 0x108);
static_assert(offsetof(SystemControl, SCGC0) == 0x110);
static_assert(offsetof(SystemControl, DCGC0) == 0x120);
static_assert(offsetof(SystemControl, FMPRE) == 0x130);
static_assert(offsetof(SystemControl, FMPPE) == 0x134);
static_assert(offsetof(SystemControl, USECRL) == 0x140);
static_assert(offsetof(SystemControl, DSLPCLKCFG) == 0x144);
static_assert(offsetof(SystemControl, USER_DBG) == 0x1D0);
static_assert(offsetof(SystemControl, USER_REG0) == 0x1E0);
static_assert(offsetof(SystemControl, USER_REG1) == 0x1E4);
static_assert(offsetof(SystemControl, FMPRE1) == 0x204);
static_assert(offsetof(SystemControl, FMPRE3) == 0x20C);
static_assert(offsetof(SystemControl, FMPPE1) == 0x404);
static_assert(offsetof(SystemControl, FMPPE3) == 0x40C);

// SystemControl bits.
inline constexpr uint32_t SRCR0_WDT = 1u << 3;
// Same bit position as SRCR0_WDT but opposite sense: a 1 here gives the watchdog its clock, while
// a 1 in SRCR0 holds it in reset.
inline constexpr uint32_t RCGC0_WDT = 1u << 3;
inline constexpr uint32_t RIS_PLLLRIS = 1u << 6;
inline constexpr uint32_t RCC_USESYSDIV = 1u << 22;
// While set, the system clock bypasses the PLL; firmware normally waits for RIS_PLLLRIS before
// clearing it.
inline constexpr uint32_t RCC_BYPASS = 1u << 11;
inline constexpr uint32_t RCC_PWRDN = 1u << 13;
// Takes a 0-based port, so port 5 (F) gives 0x20, and fits both RCGC2 and SRCR2. The shift is
// undefined for a negative port or one above 31, which is why port_active checks the range first.
inline constexpr uint32_t GPIO_PORT_BIT(int port) { return 1u << port; }
// Shares RCGC2 and SRCR2 with the port bits; eth_configure sets this and SYSCTL_EPHY0 in the first
// and clears them in the second.
inline constexpr uint32_t SYSCTL_EMAC0 = 1u << 28;
inline constexpr uint32_t SYSCTL_EPHY0 = 1u << 30;

struct WatchdogTimer {
    uint32_t WDTLOAD;         // 0x000
    uint32_t WDTVALUE;        // 0x004
    uint32_t WDTCTL;          // 0x008
    // Rests at WDTICR_IDLE rather than 0, because a clearing write of 0 over 0 would leave no
    // trace in plain memory.
    uint32_t WDTICR;          // 0x00C
    uint32_t WDTRIS;          // 0x010
    uint32_t WDTMIS;          // 0x014
    uint32_t reserved0[256];
    uint32_t WDTTEST;         // 0x418
    uint32_t reserved1[505];
    uint32_t WDTLOCK;         // 0xC00
};
static_assert(offsetof(WatchdogTimer, WDTLOAD) == 0x000);
static_assert(offsetof(WatchdogTimer, WDTVALUE) == 0x004);
static_assert(offsetof(WatchdogTimer, WDTCTL) == 0x008);
static_assert(offsetof(WatchdogTimer, WDTICR) == 0x00C);
static_assert(offsetof(WatchdogTimer, WDTTEST) == 0x418);
static_assert(offsetof(WatchdogTimer, WDTLOCK) == 0xC00);

inline constexpr uint32_t WDTCTL_INTEN = 1u << 0;
// On the chip the first timeout raises the interrupt, and a second one resets only if this bit is
// set.
inline constexpr uint32_t WDTCTL_RESEN = 1u << 1;
inline constexpr uint32_t WDTTEST_STALL = 1u << 8;
inline constexpr uint32_t WDT_UNLOCK_VALUE = 0x1ACCE551;
// The model puts this back into WDTICR once it has seen the firmware's clearing write of 0.
inline constexpr uint32_t WDTICR_IDLE = 0x55555555;

// Covers SysTick, the interrupt controller and the system control registers. The enable, disable,
// pend and unpend groups are separate words here, so storing to DIS0 does not by itself change
// EN0.
struct CorePeripherals {
    uint32_t reserved0;
    uint32_t ICT;             // 0x004
    uint32_t reserved1[2];
    uint32_t STCTRL;          // 0x010
    uint32_t STRELOAD;        // 0x014
    uint32_t STCURRENT;       // 0x018
    uint32_t STCAL;           // 0x01C
    uint32_t reserved2[56];
    // Interrupts 0 to 31 are in the word ending in 0 and 32 to 63 in the one ending in 1, so
    // interrupt 42 is bit 10 of EN1.
    uint32_t EN0;             // 0x100
    uint32_t EN1;             // 0x104
    uint32_t reserved3[30];
    uint32_t DIS0;            // 0x180
    uint32_t DIS1;            // 0x184
    uint32_t reserved4[30];
    uint32_t PEND0;           // 0x200
    uint32_t PEND1;           // 0x204
    uint32_t reserved5[30];
    uint32_t UNPEND0;         // 0x280
    uint32_t UNPEND1;         // 0x284
    uint32_t reserved6[30];
    uint32_t ACTIVE0;         // 0x300
    uint32_t ACTIVE1;         // 0x304
    uint32_t reserved7[62];
    // Sixteen words hold 64 priority bytes; interrupt 42 is at 0x42A, which is byte 2 of PRI[10].
    uint32_t PRI[16];         // 0x400: one priority byte per interrupt, interrupt n at byte n
    uint32_t reserved8[560];
    uint32_t CPUID;           // 0xD00
    uint32_t INTCTRL;         // 0xD04
    uint32_t VTABLE;          // 0xD08
    uint32_t APINT;           // 0xD0C
    uint32_t SYSCTRL;         // 0xD10
    uint32_t CFGCTRL;         // 0xD14
    uint32_t SYSPRI1;         // 0xD18
    uint32_t SYSPRI2;         // 0xD1C
    uint32_t SYSPRI3;         // 0xD20
    uint32_t SYSHNDCTRL;      // 0xD24
};
static_assert(offsetof(CorePeripherals, STCTRL) == 0x010);
static_assert(offsetof(CorePeripherals, STRELOAD) == 0x014);
static_assert(offsetof(CorePeripherals, STCURRENT) == 0x018);
static_assert(offsetof(CorePeripherals, EN0) == 0x100);
static_assert(offsetof(CorePeripherals, EN1) == 0x104);
static_assert(offsetof(CorePeripherals, DIS0) == 0x180);
static_assert(offsetof(CorePeripherals, PEND0) == 0x200);
static_assert(offsetof(CorePeripherals, UNPEND0) == 0x280);
static_assert(offsetof(CorePeripherals, ACTIVE0) == 0x300);
static_assert(offsetof(CorePeripherals, PRI) == 0x400);
static_assert(offsetof(CorePeripherals, CPUID) == 0xD00);
static_assert(offsetof(CorePeripherals, INTCTRL) == 0xD04);
static_assert(offsetof(CorePeripherals, VTABLE) == 0xD08);
static_assert(offsetof(CorePeripherals, SYSHNDCTRL) == 0xD24);

inline constexpr uint32_t STCTRL_ENABLE = 1u << 0;
inline constexpr uint32_t STCTRL_INTEN = 1u << 1;
inline constexpr uint32_t STCTRL_CLK_SRC = 1u << 2;
// Clearing and setting the pending SysTick are two different bits, so a request to clear is a 1
// written here, not a 0 written to PENDSTSET.
inline constexpr uint32_t INTCTRL_PENDSTCLR = 1u << 25;
inline constexpr uint32_t INTCTRL_PENDSTSET = 1u << 26;

struct GpioPort {
    // On the chip, address bits 2 to 9 select the data bits, so only word 255 (0x3FC) reaches all
    // eight pins. Here a store to 0x010 lands in reserved_data[4] and leaves GPIODATA alone.
    uint32_t reserved_data[255];  // address-masked data window; only the all-bits word is modelled
    // Shared by firmware and scan_ports, which replaces only the input bits. With GPIODIR 0x0F,
    // data 0x35 and latch 0xA0 it becomes 0xA5: the low half stays, the high half comes from the
    // latch.
    uint32_t GPIODATA;        // 0x3FC
    // A 1 makes the pin an output; apply_port_input refuses to toggle such a pin.
    uint32_t GPIODIR;         // 0x400
    uint32_t GPIOIS;          // 0x404
    uint32_t GPIOIBE;         // 0x408
    uint32_t GPIOIEV;         // 0x40C
    uint32_t GPIOIM;          // 0x410
    uint32_t GPIORIS;         // 0x414
    uint32_t GPIOMIS;         // 0x418
    uint32_t GPIOICR;         // 0x41C
    uint32_t GPIOAFSEL;       // 0x420
    uint32_t reserved0[55];
    uint32_t GPIODR2R;        // 0x500
    uint32_t GPIODR4R;        // 0x504
    uint32_t GPIODR8R;        // 0x508
    uint32_t GPIOODR;         // 0x50C
    uint32_t GPIOPUR;         // 0x510
    uint32_t GPIOPDR;         // 0x514
    uint32_t GPIOSLR;         // 0x518
    // Chooses bit by bit what port_pin_states shows for an active port: GPIODATA where set, the
    // outside latch where clear.
    uint32_t GPIODEN;         // 0x51C
};
static_assert(offsetof(GpioPort, GPIODATA) == 0x3FC);
static_assert(offsetof(GpioPort, GPIODIR) == 0x400);
static_assert(offsetof(GpioPort, GPIOICR) == 0x41C);
static_assert(offsetof(GpioPort, GPIOAFSEL) == 0x420);
static_assert(offsetof(GpioPort, GPIODR2R) == 0x500);
static_assert(offsetof(GpioPort, GPIOPUR) == 0x510);
static_assert(offsetof(GpioPort, GPIODEN) == 0x51C);

// An operation takes its address from FMA and its data from FMD, so both must be filled before the
// command goes into FMC.
struct FlashController {
    uint32_t FMA;             // 0x000
    uint32_t FMD;             // 0x004
    uint32_t FMC;             // 0x008
    uint32_t FCRIS;           // 0x00C
    uint32_t FCIM;            // 0x010
    uint32_t FCMISC;          // 0x014
};
static_assert(offsetof(FlashController, FMA) == 0x000);
static_assert(offsetof(FlashController, FMD) == 0x004);
static_assert(offsetof(FlashController, FMC) == 0x008);

inline constexpr uint32_t FMC_WRKEY = 0xA4420000;
// Separates the key in the upper half from the command bits in the lower: 0xA4420001 masked with
// this equals FMC_WRKEY, leaving FMC_WRITE.
inline constexpr uint32_t FMC_KEY_MASK = 0xFFFF0000;
inline constexpr uint32_t FMC_WRITE = 1u << 0;
inline constexpr uint32_t FMC_ERASE = 1u << 1;

// The Ethernet driver does the work the hardware would do on access, such as clearing the FIFO,
// dropping acknowledged bits and ending a transmission.
struct EthernetMac {
    // Also serves as the acknowledge register. The driver stores the bits and then clears them,
    // which leaves 0; the PHY accesses skip the clearing so that their wait finds the
    // management-done bit set.
    uint32_t MACRIS;          // 0x000
    uint32_t MACIM;           // 0x004
    uint32_t MACRCTL;         // 0x008
    uint32_t MACTCTL;         // 0x00C
    // The driver takes received words from eth_fifo_get_word instead, since reading a plain word
    // cannot advance a FIFO.
    uint32_t MACDATA;         // 0x010
    // Holds the first four address bytes, lowest byte first, and MACIA1 the last two:
    // 02:11:22:33:44:55 is stored as 0x33221102 and 0x5544.
    uint32_t MACIA0;          // 0x014
    uint32_t MACIA1;          // 0x018
    uint32_t MACTHR;          // 0x01C
    // The PHY register number starts at bit 3, so register 17 contributes 0x88 before the start
    // and write bits are added.
    uint32_t MACMCTL;         // 0x020
    uint32_t MACMDV;          // 0x024
    uint32_t reserved0;
    uint32_t MACMTXD;         // 0x02C
    uint32_t MACMRXD;         // 0x030
    uint32_t MACNP;           // 0x034
    // The new-transmission bit stays set until transmit_done clears it; eth_transmit returns 0 if
    // it is still set after polling.
    uint32_t MACTR;           // 0x038
};
static_assert(offsetof(EthernetMac, MACRIS) == 0x000);
static_assert(offsetof(EthernetMac, MACIM) == 0x004);
static_assert(offsetof(EthernetMac, MACRCTL) == 0x008);
static_assert(offsetof(EthernetMac, MACTCTL) == 0x00C);
static_assert(offsetof(EthernetMac, MACDATA) == 0x010);
static_assert(offsetof(EthernetMac, MACIA0) == 0x014);
static_assert(offsetof(EthernetMac, MACIA1) == 0x018);
static_assert(offsetof(EthernetMac, MACTHR) == 0x01C);
static_assert(offsetof(EthernetMac, MACMCTL) == 0x020);
static_assert(offsetof(EthernetMac, MACMDV) == 0x024);
static_assert(offsetof(EthernetMac, MACMTXD) == 0x02C);
static_assert(offsetof(EthernetMac, MACMRXD) == 0x030);
static_assert(offsetof(EthernetMac, MACNP) == 0x034);
static_assert(offsetof(EthernetMac, MACTR) == 0x038);

struct Uart {
    uint32_t UARTDR;          // 0x000
    uint32_t UARTRSR;         // 0x004, UARTECR when written
    uint32_t reserved0[4];
    uint32_t UARTFR;          // 0x018
    uint32_t reserved1;
    uint32_t UARTILPR;        // 0x020
    uint32_t UARTIBRD;        // 0x024
    uint32_t UARTFBRD;        // 0x028
    uint32_t UARTLCRH;        // 0x02C
    uint32_t UARTCTL;         // 0x030
    uint32_t UARTIFLS;        // 0x034
    uint32_t UARTIM;          // 0x038
    uint32_t UARTRIS;         // 0x03C
    uint32_t UARTMIS;         // 0x040
    uint32_t UARTICR;         // 0x044
};
static_assert(offsetof(Uart, UARTDR) == 0x000);
static_assert(offsetof(Uart, UARTRSR) == 0x004);
static_assert(offsetof(Uart, UARTFR) == 0x018);
static_assert(offsetof(Uart, UARTILPR) == 0x020);
static_assert(offsetof(Uart, UARTIBRD) == 0x024);
static_assert(offsetof(Uart, UARTFBRD) == 0x028);
static_assert(offsetof(Uart, UARTLCRH) == 0x02C);
static_assert(offsetof(Uart, UARTCTL) == 0x030);
static_assert(offsetof(Uart, UARTIFLS) == 0x034);
static_assert(offsetof(Uart, UARTIM) == 0x038);
static_assert(offsetof(Uart, UARTRIS) == 0x03C);
static_assert(offsetof(Uart, UARTMIS) == 0x040);
static_assert(offsetof(Uart, UARTICR) == 0x044);

// SystemControl bits of UART 0 (RCGC1, SRCR1).
inline constexpr uint32_t SYSCTL_UART0 = 1u << 0;
// UARTDR: the error bits a read returns above the data byte.
inline constexpr uint32_t UARTDR_OE = 1u << 11;
// UARTRSR (written as UARTECR: any value clears it).
inline constexpr uint32_t UARTRSR_OE = 1u << 3;
// UARTFR bits.
inline constexpr uint32_t UARTFR_BUSY = 1u << 3;
inline constexpr uint32_t UARTFR_RXFE = 1u << 4;
inline constexpr uint32_t UARTFR_TXFF = 1u << 5;
inline constexpr uint32_t UARTFR_RXFF = 1u << 6;
inline constexpr uint32_t UARTFR_TXFE = 1u << 7;
// UARTLCRH bits.
inline constexpr uint32_t UARTLCRH_PEN = 1u << 1;
inline constexpr uint32_t UARTLCRH_STP2 = 1u << 3;
inline constexpr uint32_t UARTLCRH_FEN = 1u << 4;
inline constexpr uint32_t UARTLCRH_WLEN_SHIFT = 5;  // bits 6:5: word length - 5
inline constexpr uint32_t UARTLCRH_WLEN_8 = 3u << UARTLCRH_WLEN_SHIFT;
// UARTCTL bits.
inline constexpr uint32_t UARTCTL_UARTEN = 1u << 0;
inline constexpr uint32_t UARTCTL_TXE = 1u << 8;
inline constexpr uint32_t UARTCTL_RXE = 1u << 9;
// UARTIFLS fields: 0..4 for 1/8, 1/4, 1/2, 3/4, 7/8 of the FIFO.
inline constexpr uint32_t UARTIFLS_TX_SHIFT = 0;  // bits 2:0
inline constexpr uint32_t UARTIFLS_RX_SHIFT = 3;  // bits 5:3
inline constexpr uint32_t UARTIFLS_FIELD = 7;
// Interrupt bits of UARTIM, UARTRIS, UARTMIS and UARTICR.
inline constexpr uint32_t UART_INT_RX = 1u << 4;
inline constexpr uint32_t UART_INT_TX = 1u << 5;
inline constexpr uint32_t UART_INT_RT = 1u << 6;
inline constexpr uint32_t UART_INT_OE = 1u << 10;
inline constexpr uint32_t UART_INT_ALL = 0x7F0;
