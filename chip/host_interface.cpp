// The chip model's link to the host side (contract in host_interface.h). The busy word is
// shared by the packet-capture bridge (writer) and the simulation entry's pass loop (reader) on
// different threads, so it is atomic; a stale read only delays one pass. The two function
// pointers are installed by the front end's thread and read by whichever thread holds the
// simulation lock, so they are atomic as well.
#include "chip/host_interface.h"
#include "chip/device_context.h"

#include <atomic>

namespace {
struct HostRecord {
    std::atomic<bool> transmit_busy{false};
    std::atomic<HostTransmitSink> transmit_sink{nullptr};
    void* transmit_context;  // written before the sink it belongs to
    std::atomic<HostAdapterOpener> adapter_opener{nullptr};
    // Set together while no entry call runs; read under the entry's lock.
    HostSerialSink serial_sink;
    void* serial_context;
    // Written by the front end before SIM_START, read by the firmware afterwards.
    uint8_t time_servers[HOST_TIME_SERVER_MAX][4];
    uint8_t time_server_count;
};
const DeviceRecord<HostRecord> host_record;
#define host (*host_record)
}  // namespace

bool host_transmit_busy() { return host.transmit_busy.load(std::memory_order_acquire); }

void set_host_transmit_busy(bool busy) { host.transmit_busy.store(busy, std::memory_order_release); }

void set_host_transmit_sink(HostTransmitSink sink, void* context) {
    host.transmit_context = context;
    host.transmit_sink.store(sink, std::memory_order_release);
}

int host_transmit(const uint8_t* frame, uint16_t length) {
    const HostTransmitSink sink = host.transmit_sink.load(std::memory_order_acquire);
    return sink != nullptr ? sink(host.transmit_context, frame, length) : 0;
}

void set_host_serial_sink(HostSerialSink sink, void* context) {
    host.serial_sink = sink;
    host.serial_context = context;
}

void host_serial_transmit(uint8_t port, const uint8_t* bytes, uint16_t count) {
    if (host.serial_sink != nullptr && count != 0) host.serial_sink(host.serial_context, port, bytes, count);
}

void set_host_adapter_opener(HostAdapterOpener opener) {
    host.adapter_opener.store(opener, std::memory_order_release);
}

void host_open_adapter() {
    const HostAdapterOpener opener = host.adapter_opener.load(std::memory_order_acquire);
    if (opener != nullptr) opener();
}

void set_host_time_servers(const uint8_t (*servers)[4], uint8_t count) {
    if (count > HOST_TIME_SERVER_MAX) count = HOST_TIME_SERVER_MAX;
    for (uint8_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) host.time_servers[i][b] = servers[i][b];
    host.time_server_count = count;
}

uint8_t host_time_servers(uint8_t (*out)[4]) {
    for (uint8_t i = 0; i < host.time_server_count; ++i)
        for (int b = 0; b < 4; ++b) out[i][b] = host.time_servers[i][b];
    return host.time_server_count;
}
