// Readers of the records of a capture file, for the playback (frontend/playback.h). Two kinds:
//
// - the plain reader of ethernet.eth: a 24-byte file header that is skipped unexamined, then
//   records of a 16-byte header (little-endian seconds, microseconds, captured length, length
//   on the wire) and the frame bytes;
// - libpcap's offline reader (the only other file that includes pcap.h besides the capture
//   bridge and the frame recorder), for --playback: classic capture files with microsecond or
//   nanosecond time stamps in either byte order, and pcapng; time stamps are given in
//   microseconds either way.
//
// Both run on the front end's thread. next() reads a record's header; the frame of that record
// is then either read into the caller's buffer or passed over, so that a record too large for
// the buffer never reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct CaptureRecord {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint32_t captured_length = 0;  // the frame bytes in the file
};

class CaptureRecordReader {
  public:
    virtual ~CaptureRecordReader() = default;
    // The next record's header: false at the end of the file, or when the header (or, for
    // libpcap's reader, the record) is cut short or damaged.
    virtual bool next(CaptureRecord& record) = 0;
    // The frame of the record next() returned, into buffer (room for its captured length):
    // false when the file ends before all of it.
    virtual bool read_frame(uint8_t* buffer) = 0;
    // Passes over the frame of the record next() returned without reading it into memory.
    virtual bool skip_frame() = 0;
    // Why the last next() or read_frame() failed: empty at the clean end of the file, else a
    // text for the user (a damaged or cut-off record, a block the reader cannot take).
    virtual std::string error() const = 0;
};

// The plain reader; nothing when the file cannot be opened. The 24-byte header is read on
// opening (a shorter file simply has no records).
std::unique_ptr<CaptureRecordReader> open_plain_capture(const std::string& path);
// libpcap's offline reader for an Ethernet capture; nothing, with the reason in error, when the
// file cannot be opened, is no capture file or holds no Ethernet frames.
std::unique_ptr<CaptureRecordReader> open_capture_file(const std::string& path, std::string& error);
