// Capture-file record readers (contract in capture_reader.h).
#include "frontend/replay/capture_reader.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;

uint32_t get_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

class PlainReader final : public CaptureRecordReader {
  public:
    explicit PlainReader(std::FILE* file) : file_(file) {
        uint8_t header[kFileHeaderSize];
        // Skipped, not examined; a file shorter than the header has no records.
        if (std::fread(header, 1, sizeof header, file_) != sizeof header) at_end_ = true;
    }
    ~PlainReader() override { std::fclose(file_); }
    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;

    bool next(CaptureRecord& record) override {
        uint8_t header[kRecordHeaderSize];
        if (at_end_) return false;
        const std::size_t got = std::fread(header, 1, sizeof header, file_);
        if (got != sizeof header) {
            if (got != 0) error_ = "the record header is cut short by the end of the file";
            return false;
        }
        record.seconds = get_le32(header);
        record.microseconds = get_le32(header + 4);
        record.captured_length = get_le32(header + 8);  // bytes 12..15, the wire length, are not used
        length_ = record.captured_length;
        return true;
    }
    bool read_frame(uint8_t* buffer) override {
        if (std::fread(buffer, 1, length_, file_) == length_) return true;
        error_ = "the record's " + std::to_string(length_) + " bytes are cut short by the end of the file";
        return false;
    }
    bool skip_frame() override {
        // A length past the end of the file simply ends the file at the next header.
        return std::fseek(file_, static_cast<long>(length_), SEEK_CUR) == 0;
    }
    std::string error() const override { return error_; }

  private:
    std::FILE* file_;
    std::string error_;
    uint32_t length_ = 0;  // of the record last returned by next()
    bool at_end_ = false;
};

class LibpcapReader final : public CaptureRecordReader {
  public:
    explicit LibpcapReader(pcap_t* capture) : capture_(capture) {}
    ~LibpcapReader() override { pcap_close(capture_); }
    LibpcapReader(const LibpcapReader&) = delete;
    LibpcapReader& operator=(const LibpcapReader&) = delete;

    bool next(CaptureRecord& record) override {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // 1: a record; -2: the end of the file; -1: a damaged or cut-off record, or a block the
        // library does not take (another link type, an unknown interface, an oversized block).
        const int result = pcap_next_ex(capture_, &header, &data);
        if (result == -1) error_ = pcap_geterr(capture_);
        if (result != 1 || header == nullptr || data == nullptr) return false;
        record.seconds = static_cast<uint32_t>(header->ts.tv_sec);
        record.microseconds = static_cast<uint32_t>(header->ts.tv_usec);
        record.captured_length = header->caplen;
        data_ = data;
        length_ = header->caplen;
        return true;
    }
    // The library has read the whole record into its own buffer already, valid until the next
    // record is read.
    bool read_frame(uint8_t* buffer) override {
        if (data_ == nullptr) return false;
        std::memcpy(buffer, data_, length_);
        return true;
    }
    bool skip_frame() override { return true; }
    std::string error() const override { return error_; }

  private:
    pcap_t* capture_;
    std::string error_;
    const u_char* data_ = nullptr;
    uint32_t length_ = 0;
};

}  // namespace

std::unique_ptr<CaptureRecordReader> open_plain_capture(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    return std::make_unique<PlainReader>(file);
}

std::unique_ptr<CaptureRecordReader> open_capture_file(const std::string& path, std::string& error) {
    char text[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, text);
    if (capture == nullptr) {
        error = path + ": " + (text[0] != '\0' ? text : "not a capture file");
        return nullptr;
    }
    const int link_type = pcap_datalink(capture);
    if (link_type != DLT_EN10MB) {
        const char* name = pcap_datalink_val_to_name(link_type);
        error = path + ": not an Ethernet capture (link type " + (name != nullptr ? name : std::to_string(link_type)) + ")";
        pcap_close(capture);
        return nullptr;
    }
    return std::make_unique<LibpcapReader>(capture);
}
