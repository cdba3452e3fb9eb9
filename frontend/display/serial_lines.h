// The lines of a serial console: the bytes a UART sends, as they come in pieces of any size,
// turned into complete lines (SerialLineSplitter), and the last lines kept for a view
// (SerialLog).
//
// A line ends at LF; CRs just before the LF belong to its end, not to its text (the device ends
// its lines with CR LF), and a CR elsewhere stays in the text. A line that reaches
// SERIAL_LINE_TEXT_MAX characters without an LF is handed on at that length and the rest goes
// on as the next line, so that a device that never sends LF cannot grow a buffer without bound.
// Each line keeps its raw bytes too (with its CRs and its LF) for a reader that wants them.
//
// The splitter is a plain object of its owner (one per reader: the headless output, the control
// socket, the window's log), fed from the serial sink under the simulation lock. SerialLog locks
// itself: the sink appends on the simulation's thread, a view reads on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

inline constexpr std::size_t SERIAL_LINE_TEXT_MAX = 1024;

struct SerialLine {
    std::string text;  // without its end
    std::string raw;   // the bytes as they came, its CRs and LF included
};

class SerialLineSplitter {
  public:
    // Appends every line that `bytes` completes to `lines`, in order.
    void feed(const uint8_t* bytes, std::size_t count, std::vector<SerialLine>& lines);
    // The start of a line not ended yet (its raw bytes), and whether there is one.
    const std::string& pending() const { return raw_; }
    // Hands on the pending start of a line as a line of its own (the end of a run); false
    // when there was none.
    bool flush(SerialLine& line);

  private:
    std::string raw_;         // the bytes of the line being received, as they came
    std::size_t crs_ = 0;     // CRs at the end of raw_ (not yet known to be text or line end)
};

// The last `capacity` lines, and the start of the line being received (a console view shows it
// as its last line). version() grows with every change, so a view can tell when to refresh.
class SerialLog {
  public:
    explicit SerialLog(std::size_t capacity = 500);
    void append(const uint8_t* bytes, std::size_t count);
    // The lines, oldest first, then the pending start of a line when there is one; joined by LF.
    std::string text() const;
    std::vector<std::string> lines() const;
    uint64_t version() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::string> lines_;  // at most capacity_
    SerialLineSplitter splitter_;
    uint64_t version_ = 0;
};
