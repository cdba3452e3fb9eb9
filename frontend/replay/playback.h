// Capture-file playback: replays the frames of a capture file into the simulated Ethernet
// controller as if the network had delivered them, paced by the file's time stamps in 50 ms
// loop passes.
//
//   command 32800 (or --playback) -> capture_stop -> playback_step(start) -> playback_next_frame
//   every loop pass, after the tick -> playback_step -> ... -> inject_frame
//       -> deliver_received_frame (frontend/frame_path.h) -> SIM_ETHERNET_RX
//   end of the file -> the end action (capture_restart: the live capture of the NIC setting)
//
// The menu command plays ethernet.eth from the working directory with the plain reader (its
// file header is not examined); --playback FILE plays FILE once with libpcap's reader, so that
// pcapng and nanosecond files work too (frontend/capture_reader.h).
//
// Pacing: a record whose delay is 1 is delivered by the step call that reads it; one with
// delay d >= 2 is held and delivered d + 1 step calls after the previous record. The delay is
// the time since the previous record in whole 50 ms ticks (the seconds as a wrap-safe 32-bit
// distance), 0 counted as 1; a time stamp before the previous one counts as 1 and leaves the time
// base at the later time, so a step back in time never stalls the playback. Records of fewer
// than 6 bytes or more than PLAYBACK_FRAME_MAX are paced like the others but skipped: their bytes
// are never read into the frame buffer. A cut-off record ends the playback like the end of the
// file.
//
// Runs on the front end's thread only, between ticks; frames reach the firmware under the
// simulation lock. One playback per process (file-local state).
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* PLAYBACK_HOST_FILE = "ethernet.eth";
inline constexpr uint16_t PLAYBACK_FRAME_MAX = 1514;  // the largest frame inject_frame delivers
inline constexpr uint16_t PLAYBACK_FRAME_MIN = 6;     // a destination address at least

// The loop's step (start false, once per pass after the tick) and the start command (start
// true). A start while a playback runs changes nothing. Returns the playback counter: 0 idle,
// 1 the next record is handled by the next step, n > 1 a held record waits n - 1 more steps.
uint32_t playback_step(bool start);
bool playback_running();

// The next start plays path through libpcap's reader instead of ethernet.eth (once). False,
// with the reason in error, when path is no readable Ethernet capture; nothing is changed then.
bool playback_request_file(const std::string& path, std::string& error);

// What the end of a playback does; capture_restart unless replaced (tests).
void set_playback_end_action(void (*action)());

// The ticks since the previous record's time stamp, at least 1 (the first record of a file: 1).
uint32_t playback_delay(uint32_t seconds, uint32_t microseconds);

// Delivers a received frame of at most PLAYBACK_FRAME_MAX bytes (longer ones: nothing happens);
// shared with the port script. Returns the controller's answer (non-zero: stored).
int inject_frame(const uint8_t* frame, uint16_t length);
