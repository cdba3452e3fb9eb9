// What the serial operations of the simulation entry hand to the UART receive hook. The
// board's serial hooks do nothing, so this test links its own recording hooks in their place
// (all four, so the chip's serial module is not linked at all).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/uart.h"
#include "kernel/sim_entry.h"

namespace {

struct Received {
    uint8_t port;
    std::string bytes;
};
std::vector<Received> received;

}  // namespace

void uart_receive_hook(uint8_t port, const uint8_t* bytes, uint16_t count) {
    received.push_back({port, std::string(reinterpret_cast<const char*>(bytes), count)});
}
void uart_transmit_hook() {}
void peripheral_hook() {}
uint32_t uart_transmit_timing() { return 0; }

namespace {

TEST(SimEntryUart, HelloOperationsPassFourteenBytesWithoutNul) {
    for (uint32_t op : {SIM_UART0_HELLO, SIM_UART1_HELLO, SIM_UART2_HELLO}) {
        SimArgs args;
        EXPECT_EQ(simulation_entry(op, args), 0);
    }
    ASSERT_EQ(received.size(), 3u);
    for (uint8_t port = 0; port < 3; ++port) {
        EXPECT_EQ(received[port].port, port);
        EXPECT_EQ(received[port].bytes, std::string("Hello, World!!"));
        EXPECT_EQ(received[port].bytes.size(), 14u);
    }
}

TEST(SimEntryUart, ReceiveOperationsPassLengthAndBytes) {
    const char text[] = "abcdef";
    uint16_t length = 4;
    SimArgs args{&length, const_cast<char*>(text), 0};
    EXPECT_EQ(simulation_entry(SIM_UART2_RX, args), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].port, 2);
    EXPECT_EQ(received[0].bytes, "abcd");
}

}  // namespace
