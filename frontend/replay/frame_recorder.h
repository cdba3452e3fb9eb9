// The frame recorder: writes every frame the device receives and every frame it sends into a
// classic capture file (libpcap's dump writer, Ethernet link type), for --capture and the
// window's recording menu item. It is the frame path's record hook (frontend/frame_path.h), so
// it sees the frames of every host side, the playback and the port script, in the order the
// device saw them; each frame is flushed to the file at once, so tshark can read the file while
// the program runs.
//
// Time stamps: RecordClock::host takes the host's time of day as each frame is recorded (runs
// paced at 50 ms); RecordClock::simulated takes RECORD_SIMULATED_START plus 50 ms per tick of the
// loop (--fast runs), so that two runs with the same inputs write byte-identical files.
//
// Threads: opened and closed on the front end's thread; frames arrive under the simulation
// lock from whichever thread holds it. One recorder per process.
#pragma once

#include <cstdint>
#include <string>

enum class RecordClock : uint8_t { host, simulated };

inline constexpr int64_t RECORD_SIMULATED_START = 946684800;  // 2000-01-01 00:00:00 UTC

// Starts recording into path: a new file, or an existing capture file (or an empty file), which is
// emptied. False, with the reason in error, when the file cannot be written or is refused (the
// program's own files, anything that is not a capture file, a FIFO: see output_file.h); a
// recording already open is closed first.
bool frame_recorder_open(const std::string& path, RecordClock clock, std::string& error);
// Ends the recording; the file is complete. Nothing when none is open.
void frame_recorder_close();
bool frame_recorder_is_open();
// A write failed since the last open (a full disk): the recording stopped there, with a message
// on stderr.
bool frame_recorder_failed();
// The simulated clock: the loop's tick that is running (frames before the first tick: 0).
void frame_recorder_set_tick(uint32_t tick);
