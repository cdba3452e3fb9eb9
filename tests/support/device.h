// In-process device harness: starts the firmware through the simulation entry, ticks it and
// keeps the front-end records of every tick, injects received frames with SIM_ETHERNET_RX and
// records every frame the device transmits (the recorder of tests/support/frames.h, installed as
// the host transmit sink by start). It drives the process's default device and
// records into one process-wide recorder, so each test that uses it runs in its own process
// (firmware/embedded_device.h holds devices as objects, several in a process).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "chip/report.h"
#include "kernel/sim_entry.h"

namespace test {

struct PortReport {
    uint32_t states, outputs, peripherals;
};

struct TickReport {
    int32_t result = 0;
    bool has_ports = false;
    std::vector<PortReport> ports;  // from the type 7 record
    bool has_address = false;
    std::string address;            // type 14 payload without its zero byte
    std::vector<uint8_t> raw;       // the front-end buffer up to its end marker
};

class Device {
  public:
    // SIM_START; returns the board title. The device starts without a time server (its time
    // client stays quiet) unless keep_time_servers() was called: then the table set with
    // set_host_time_servers, or the firmware's own, is used.
    std::string start();
    void keep_time_servers() { keep_time_servers_ = true; }
    TickReport tick();
    // Ticks n times; returns the report of the last tick.
    TickReport run(int n);
    // The reports of every tick so far.
    const std::vector<TickReport>& history() const { return history_; }
    // SIM_ETHERNET_RX with the frame: the controller's answer in the argument block's result
    // (1 stored and handed to the driver, 0 refused). The firmware's passes run inside the call,
    // so replies are in sent() when it returns.
    int32_t inject(const std::vector<uint8_t>& frame);
    // Every frame the device transmitted since start (or clear_sent), in order.
    const std::vector<std::vector<uint8_t>>& sent() const;
    void clear_sent();

  private:
    std::array<uint8_t, FRONT_END_BUFFER_SIZE> buffer_{};
    std::vector<TickReport> history_;
    bool keep_time_servers_ = false;
};

// Parses a front-end buffer as the front end reads it.
TickReport parse_front_end_buffer(const uint8_t* buffer, int32_t result);

}  // namespace test
