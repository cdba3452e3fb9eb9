// Capture-file playback (contract in playback.h).
#include "frontend/replay/playback.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "frontend/host/capture_bridge.h"
#include "frontend/replay/capture_reader.h"
#include "frontend/host/frame_path.h"

namespace {

constexpr uint32_t kMicrosecondsPerTick = 50000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr uint32_t kBackwardsSeconds = 0x80000000u;  // a seconds distance this large is a step back

struct {
    std::unique_ptr<CaptureRecordReader> file;  // null when idle
    // 0 idle; 1 the next record is handled at the next step; n > 1 the held record waits.
    uint32_t counter = 0;
    bool held = false;           // held_record's header is read, its frame still in the file
    CaptureRecord held_record;
    bool have_time_base = false;  // a record was seen since the file was opened
    uint32_t base_seconds = 0, base_microseconds = 0;
    std::string requested_path;   // --playback: the file of the next start; empty: ethernet.eth
    std::string path;             // the file playing
    uint32_t records = 0;         // the number of the record read last (or being read), from 1
    void (*end_action)() = capture_restart;
    std::array<uint8_t, PLAYBACK_FRAME_MAX> frame{};
} playback;

bool open_file() {
    playback.records = 0;
    if (!playback.requested_path.empty()) {
        std::string error;
        playback.path = playback.requested_path;
        playback.file = open_capture_file(playback.requested_path, error);
        playback.requested_path.clear();
    } else {
        playback.path = PLAYBACK_HOST_FILE;
        playback.file = open_plain_capture(PLAYBACK_HOST_FILE);
    }
    return playback.file != nullptr;
}

uint32_t end_playback() {
    // A file that ends at a record the reader cannot take says so once, naming the record.
    if (const std::string error = playback.file->error(); !error.empty())
        std::fprintf(stderr, "kestrel: playback of %s ended at record %u: %s\n", playback.path.c_str(),
                     static_cast<unsigned>(playback.records), error.c_str());
    playback.file.reset();
    playback.have_time_base = false;
    playback.held = false;
    if (playback.end_action != nullptr) playback.end_action();
    return 0;
}

uint32_t next_frame() {
    if (playback.file == nullptr && !open_file()) return 0;  // the live capture stays stopped

    CaptureRecord record;
    if (playback.held) {
        record = playback.held_record;
    } else {
        ++playback.records;  // the record being read: the one a failure names
        if (!playback.file->next(record)) return end_playback();
        const uint32_t delay = playback_delay(record.seconds, record.microseconds);
        if (delay != 1) {
            playback.held = true;
            playback.held_record = record;
            return delay;
        }
    }
    playback.held = false;

    const uint32_t length = record.captured_length;
    if (length < PLAYBACK_FRAME_MIN || length > PLAYBACK_FRAME_MAX) {
        if (!playback.file->skip_frame()) return end_playback();
        return 1;
    }
    if (!playback.file->read_frame(playback.frame.data())) return end_playback();
    inject_frame(playback.frame.data(), static_cast<uint16_t>(length));
    return 1;
}

}  // namespace

uint32_t playback_step(bool start) {
    if (playback.counter == 1 || start) {
        if (!start || playback.counter == 0) playback.counter = next_frame();
    } else if (playback.counter > 1) {
        --playback.counter;
    }
    return playback.counter;
}

bool playback_running() { return playback.counter != 0; }

bool playback_request_file(const std::string& path, std::string& error) {
    if (open_capture_file(path, error) == nullptr) return false;
    playback.requested_path = path;
    return true;
}

void set_playback_end_action(void (*action)()) { playback.end_action = action; }

uint32_t playback_delay(uint32_t seconds, uint32_t microseconds) {
    if (!playback.have_time_base) {
        playback.have_time_base = true;
        playback.base_seconds = seconds;
        playback.base_microseconds = microseconds;
        return 1;
    }
    // The seconds as a forward distance in 32 bits, so a counter that wrapped still counts on.
    const uint32_t seconds_ahead = seconds - playback.base_seconds;
    const int64_t elapsed = (seconds_ahead >= kBackwardsSeconds)
                                ? -1
                                : static_cast<int64_t>(seconds_ahead) * kMicrosecondsPerSecond +
                                      static_cast<int64_t>(microseconds) - static_cast<int64_t>(playback.base_microseconds);
    if (elapsed < 0) return 1;  // earlier than the previous record: at once, the base stays
    playback.base_seconds = seconds;
    playback.base_microseconds = microseconds;
    const int64_t ticks = elapsed / kMicrosecondsPerTick;
    if (ticks == 0) return 1;
    return ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
}

int inject_frame(const uint8_t* frame, uint16_t length) {
    if (length > PLAYBACK_FRAME_MAX) return 0;
    return deliver_received_frame(frame, length);
}
