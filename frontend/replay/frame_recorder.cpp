// The frame recorder (contract in frame_recorder.h). The recorder's mutex guards the dump
// writer against being closed by the front end's thread while another thread records a frame;
// it is taken inside the simulation lock only, never the other way round.
#include "frontend/replay/frame_recorder.h"

#include <pcap/pcap.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "frontend/host/frame_path.h"
#include "frontend/replay/output_file.h"

namespace {

constexpr int kSnapLength = 65535;
constexpr uint32_t kTicksPerSecond = 20;
constexpr uint32_t kMicrosecondsPerTick = 50000;

struct {
    std::mutex mutex;
    pcap_t* dead = nullptr;          // the link-type holder the dump writer belongs to
    pcap_dumper_t* dumper = nullptr;  // non-null while a recording is open
    RecordClock clock = RecordClock::host;
    std::atomic<uint32_t> tick{0};
    std::string path;     // as the user named it, for the message of a failed write
    bool failed = false;  // a write failed: the recording stopped there (kept until the next open)
} recorder;

// A classic pcap file, as this recorder writes it (microsecond or nanosecond stamps, either byte
// order): the only existing file a new recording may replace.
bool is_capture_file(const uint8_t* head, std::size_t length) {
    static constexpr uint32_t kMagics[] = {0xA1B2C3D4u, 0xD4C3B2A1u, 0xA1B23C4Du, 0x4D3CB2A1u};
    if (length < 4) return false;
    const uint32_t magic = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    for (const uint32_t known : kMagics)
        if (magic == known) return true;
    return false;
}

timeval time_stamp() {
    timeval stamp{};
    if (recorder.clock == RecordClock::simulated) {
        const uint32_t tick = recorder.tick.load(std::memory_order_relaxed);
        stamp.tv_sec = static_cast<time_t>(RECORD_SIMULATED_START + tick / kTicksPerSecond);
        stamp.tv_usec = static_cast<suseconds_t>((tick % kTicksPerSecond) * kMicrosecondsPerTick);
        return stamp;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    stamp.tv_sec = now.tv_sec;
    stamp.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return stamp;
}

void close_locked() {
    if (recorder.dumper != nullptr) pcap_dump_close(recorder.dumper);
    if (recorder.dead != nullptr) pcap_close(recorder.dead);
    recorder.dumper = nullptr;
    recorder.dead = nullptr;
}

// The file takes no more (a full disk, /dev/full): the recording stops here, once, with a
// message; the run goes on and its exit status tells (frame_recorder_failed).
void fail_locked(int error) {
    close_locked();
    recorder.failed = true;
    std::fprintf(stderr, "kestrel: cannot write the capture file %s: %s; the capture stops here\n",
                 recorder.path.c_str(), std::strerror(error));
}

// Whatever the writer holds reaches the file; false with errno when it does not.
bool flush_locked() {
    errno = 0;
    if (pcap_dump_flush(recorder.dumper) == 0 && std::ferror(pcap_dump_file(recorder.dumper)) == 0) return true;
    if (errno == 0) errno = EIO;
    return false;
}

void record_frame(FrameDirection, const uint8_t* frame, uint16_t length) {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    if (recorder.dumper == nullptr) return;
    pcap_pkthdr header{};
    header.ts = time_stamp();
    header.caplen = length;
    header.len = length;
    pcap_dump(reinterpret_cast<u_char*>(recorder.dumper), &header, frame);
    if (!flush_locked()) fail_locked(errno);
}

}  // namespace

bool frame_recorder_open(const std::string& path, RecordClock clock, std::string& error) {
    set_frame_record_hook(nullptr);
    std::lock_guard<std::mutex> hold(recorder.mutex);
    close_locked();
    recorder.dead = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (recorder.dead == nullptr) {
        error = path + ": cannot start a capture file";
        return false;
    }
    const int fd = output_file_open(path, "pcap capture file", is_capture_file, error);
    if (fd < 0) {
        close_locked();
        return false;
    }
    std::FILE* stream = ::fdopen(fd, "wb");
    recorder.dumper = stream != nullptr ? pcap_dump_fopen(recorder.dead, stream) : nullptr;
    if (recorder.dumper == nullptr) {
        error = stream != nullptr ? pcap_geterr(recorder.dead) : "";
        if (error.empty()) error = path + ": " + std::strerror(errno);
        if (stream != nullptr) std::fclose(stream);
        else ::close(fd);
        close_locked();
        return false;
    }
    // The file header reaches the file at once: an empty recording is a valid capture file.
    if (!flush_locked()) {
        error = path + ": " + std::strerror(errno);
        close_locked();
        return false;
    }
    recorder.path = path;
    recorder.failed = false;
    recorder.clock = clock;
    set_frame_record_hook(record_frame);
    return true;
}

void frame_recorder_close() {
    set_frame_record_hook(nullptr);
    std::lock_guard<std::mutex> hold(recorder.mutex);
    close_locked();
}

bool frame_recorder_failed() {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    return recorder.failed;
}

bool frame_recorder_is_open() {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    return recorder.dumper != nullptr;
}

void frame_recorder_set_tick(uint32_t tick) { recorder.tick.store(tick, std::memory_order_relaxed); }
