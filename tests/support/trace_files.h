// Capture files for the playback tests, written here byte by byte (no capture library), and a
// reader of the classic files the frame recorder writes. Also the example trace kept in the tree
// (examples/ping.pcap): an ARP request and, one second later, an echo request to the device of
// a fresh flash (MAC 00:00:00:00:00:00, 192.168.0.3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/frames.h"

namespace test {

struct TraceRecord {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    Bytes frame;
    // The captured length written in the record header; the frame's size when not set. A
    // larger value than the bytes written makes a cut-off record.
    int64_t captured_length = -1;
};

enum class TraceFormat { classic_micro, classic_nano, pcapng };

// The bytes of a capture file of Ethernet frames with these records.
Bytes trace_bytes(const std::vector<TraceRecord>& records, TraceFormat format = TraceFormat::classic_micro,
                  uint32_t link_type = 1);
void write_file(const std::string& path, const Bytes& bytes);
// One pcapng block of that type around the body (padded to 4 bytes), to build damaged files.
Bytes pcapng_block(uint32_t type, const Bytes& body);
Bytes read_file_bytes(const std::string& path);

// The records of a classic little-endian microsecond capture file (what the recorder writes);
// nothing when the file is not one.
struct ReadTrace {
    bool valid = false;
    uint32_t link_type = 0;
    std::vector<TraceRecord> records;
};
ReadTrace read_classic_trace(const Bytes& file);

// The peer of the example trace and the device it talks to.
inline constexpr Mac kTracePeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr Ipv4 kTracePeerIp{192, 168, 0, 10};
inline constexpr Ipv4 kTraceDeviceIp{192, 168, 0, 3};
inline constexpr uint16_t kTraceEchoIdentifier = 0x4B53;
// The example trace's records: the ARP request at `start` seconds, the echo request 1 s later.
std::vector<TraceRecord> example_trace_records(uint32_t start = 1700000000);
// The echo request's data.
Bytes example_echo_data();

}  // namespace test
