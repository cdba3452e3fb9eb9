// The frame recorder (contract in frame_recorder.h). The recorder's mutex guards the dump
// writer against being closed by the front end's thread while another thread records a frame;
// it is taken inside the simulation lock only, never the other way round.
#include "frontend/frame_recorder.h"

#include <pcap/pcap.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frontend/frame_path.h"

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
} recorder;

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

void record_frame(FrameDirection, const uint8_t* frame, uint16_t length) {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    if (recorder.dumper == nullptr) return;
    pcap_pkthdr header{};
    header.ts = time_stamp();
    header.caplen = length;
    header.len = length;
    pcap_dump(reinterpret_cast<u_char*>(recorder.dumper), &header, frame);
    pcap_dump_flush(recorder.dumper);
}

void close_locked() {
    if (recorder.dumper != nullptr) pcap_dump_close(recorder.dumper);
    if (recorder.dead != nullptr) pcap_close(recorder.dead);
    recorder.dumper = nullptr;
    recorder.dead = nullptr;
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
    // The library takes "-" for standard output, where the headless program prints its lines:
    // here it is a file of that name.
    const std::string file = path == "-" ? "./-" : path;
    recorder.dumper = pcap_dump_open(recorder.dead, file.c_str());
    if (recorder.dumper == nullptr) {
        error = pcap_geterr(recorder.dead);
        if (error.empty()) error = path + ": " + std::strerror(errno);
        close_locked();
        return false;
    }
    // The file header reaches the file at once: an empty recording is a valid capture file.
    pcap_dump_flush(recorder.dumper);
    recorder.clock = clock;
    set_frame_record_hook(record_frame);
    return true;
}

void frame_recorder_close() {
    set_frame_record_hook(nullptr);
    std::lock_guard<std::mutex> hold(recorder.mutex);
    close_locked();
}

bool frame_recorder_is_open() {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    return recorder.dumper != nullptr;
}

void frame_recorder_set_tick(uint32_t tick) { recorder.tick.store(tick, std::memory_order_relaxed); }
