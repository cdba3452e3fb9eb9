// Capture files for tests (contract in trace_files.h).
#include "tests/support/trace_files.h"

#include <fstream>
#include <iterator>

namespace test {

namespace {

// Magics are written low byte first, so a classic microsecond file begins D4 C3 B2 A1. A reader
// learns from them both the byte order and the unit of the time stamps' fraction field.
constexpr uint32_t kClassicMicroMagic = 0xA1B2C3D4;
constexpr uint32_t kClassicNanoMagic = 0xA1B23C4D;
constexpr uint32_t kSnapLength = 65535;
// This value reads the same in either byte order, so a reader can recognise the block before
// kByteOrderMagic, the first field of its body, tells it the order.
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 1;
constexpr uint32_t kBlockEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

void put_le16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void put_le32(Bytes& out, uint32_t value) {
    put_le16(out, static_cast<uint16_t>(value));
    put_le16(out, static_cast<uint16_t>(value >> 16));
}
// The caller must make sure that four bytes exist from `at`. Each byte is widened before its
// shift, because a plain uint8_t would be promoted to a signed int.
uint32_t get_le32(const Bytes& in, std::size_t at) {
    return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
           static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// Only a negative value means "not set"; 0 is written as given. A 60-byte frame with
// captured_length 100 gets a header that says 100 while 60 bytes follow.
uint32_t captured(const TraceRecord& record) {
    return record.captured_length >= 0 ? static_cast<uint32_t>(record.captured_length)
                                       : static_cast<uint32_t>(record.frame.size());
}

// A pcapng block: type, total length, body (padded to 4 bytes), total length.
void put_block(Bytes& out, uint32_t type, Bytes body) {
    while (body.size() % 4 != 0) body.push_back(0);
    // The 12 bytes are the type and the two copies of the length. Padding comes first so that the
    // total includes it: a 5-byte body grows to 8 and gives 20. The body is a copy, so the
    // caller's bytes stay unpadded.
    const auto total = static_cast<uint32_t>(body.size() + 12);
    put_le32(out, type);
    put_le32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    put_le32(out, total);
}

}  // namespace

Bytes pcapng_block(uint32_t type, const Bytes& body) {
    Bytes out;
    put_block(out, type, body);
    return out;
}

Bytes trace_bytes(const std::vector<TraceRecord>& records, TraceFormat format, uint32_t link_type) {
    Bytes out;
    if (format == TraceFormat::pcapng) {
        Bytes section;
        put_le32(section, kByteOrderMagic);
        put_le16(section, 1);
        put_le16(section, 0);
        put_le32(section, 0xFFFFFFFF);  // section length not given
        put_le32(section, 0xFFFFFFFF);
        put_block(out, kBlockSectionHeader, section);
        Bytes interface;
        // The interface block has 16 bits for the link type, where the classic header has 32, so
        // higher bits are dropped here.
        put_le16(interface, static_cast<uint16_t>(link_type));
        put_le16(interface, 0);
        put_le32(interface, kSnapLength);
        put_block(out, kBlockInterface, interface);  // no options: microsecond time stamps
        for (const TraceRecord& record : records) {
            // Widening before the multiplication is needed: 1700000000 s is 1.7e15 microseconds,
            // far beyond 32 bits. The high half, 395812 in this example, is written before the low
            // half.
            const uint64_t stamp = static_cast<uint64_t>(record.seconds) * 1000000u + record.microseconds;
            Bytes packet;
            put_le32(packet, 0);
            put_le32(packet, static_cast<uint32_t>(stamp >> 32));
            put_le32(packet, static_cast<uint32_t>(stamp));
            put_le32(packet, captured(record));
            // The original length stays the frame's real size even when the record overrides its
            // captured length.
            put_le32(packet, static_cast<uint32_t>(record.frame.size()));
            packet.insert(packet.end(), record.frame.begin(), record.frame.end());
            put_block(out, kBlockEnhancedPacket, packet);
        }
        return out;
    }
    const bool nano = format == TraceFormat::classic_nano;
    put_le32(out, nano ? kClassicNanoMagic : kClassicMicroMagic);
    put_le16(out, 2);
    put_le16(out, 4);
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, kSnapLength);
    put_le32(out, link_type);
    for (const TraceRecord& record : records) {
        put_le32(out, record.seconds);
        // A fraction below one second stays within 32 bits: 999999 becomes 999999000.
        put_le32(out, nano ? record.microseconds * 1000u : record.microseconds);
        put_le32(out, captured(record));
        put_le32(out, static_cast<uint32_t>(record.frame.size()));
        out.insert(out.end(), record.frame.begin(), record.frame.end());
    }
    return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ReadTrace read_classic_trace(const Bytes& file) {
    ReadTrace trace;
    // The size test must come first, since it keeps both get_le32 calls inside the 24-byte file
    // header. Nanosecond, big-endian and pcapng files also leave here, with valid still false.
    if (file.size() < 24 || get_le32(file, 0) != kClassicMicroMagic) return trace;
    trace.link_type = get_le32(file, 20);
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
        TraceRecord record;
        record.seconds = get_le32(file, at);
        record.microseconds = get_le32(file, at + 4);
        const uint32_t length = get_le32(file, at + 8);
        at += 16;
        // The loop condition guarantees at <= file.size() after the step over the record header,
        // so the subtraction cannot wrap. Records read so far are kept, but valid stays false.
        if (length > file.size() - at) return trace;  // cut off
        record.frame.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        trace.records.push_back(std::move(record));
    }
    // One to 15 leftover bytes, too few for a record header, make the trace invalid. A bare
    // 24-byte header is valid and has no records.
    trace.valid = at == file.size();
    return trace;
}

Bytes example_echo_data() {
    Bytes data;
    // The letters wrap after 'z', so the 32 bytes are a to z followed by a to f.
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<uint8_t>('a' + i % 26));
    return data;
}

std::vector<TraceRecord> example_trace_records(uint32_t start) {
    Ipv4Fields fields;
    fields.source = kTracePeerIp;
    fields.destination = kTraceDeviceIp;
    return {
        {start, 0, arp_request(kTracePeerMac, kTracePeerIp, kTraceDeviceIp)},
        {start + 1, 0,
         ipv4_frame(kZeroMac, kTracePeerMac, fields, icmp_echo_request(kTraceEchoIdentifier, 1, example_echo_data()))},
    };
}

}  // namespace test
