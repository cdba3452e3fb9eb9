// Serial console lines (contract in serial_lines.h).
#include "frontend/display/serial_lines.h"

namespace {

// The text of a line's raw bytes: the CRs before its LF and the LF itself are its end.
std::string text_of(const std::string& raw) {
    std::size_t end = raw.size();
    if (end != 0 && raw[end - 1] == '\n') --end;
    while (end != 0 && raw[end - 1] == '\r') --end;
    return raw.substr(0, end);
}

}  // namespace

void SerialLineSplitter::feed(const uint8_t* bytes, std::size_t count, std::vector<SerialLine>& lines) {
    for (std::size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(bytes[i]);
        raw_ += c;
        if (c == '\n') {
            lines.push_back({text_of(raw_), std::move(raw_)});
            raw_.clear();
            crs_ = 0;
            continue;
        }
        crs_ = c == '\r' ? crs_ + 1 : 0;
        // A line without an LF is cut once its text is full; CRs at the end wait, since an LF
        // may still make them the line's end.
        if (raw_.size() - crs_ >= SERIAL_LINE_TEXT_MAX) {
            std::string rest = raw_.substr(SERIAL_LINE_TEXT_MAX);
            raw_.resize(SERIAL_LINE_TEXT_MAX);
            lines.push_back({raw_, std::move(raw_)});
            raw_ = std::move(rest);
        }
    }
}

bool SerialLineSplitter::flush(SerialLine& line) {
    if (raw_.empty()) return false;
    line = {text_of(raw_), std::move(raw_)};
    raw_.clear();
    crs_ = 0;
    return true;
}

SerialLog::SerialLog(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void SerialLog::append(const uint8_t* bytes, std::size_t count) {
    std::vector<SerialLine> done;
    std::lock_guard<std::mutex> hold(mutex_);
    splitter_.feed(bytes, count, done);
    for (SerialLine& line : done) {
        lines_.push_back(std::move(line.text));
        if (lines_.size() > capacity_) lines_.pop_front();
    }
    if (count != 0) ++version_;
}

std::vector<std::string> SerialLog::lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    if (!splitter_.pending().empty()) out.push_back(text_of(splitter_.pending()));
    return out;
}

std::string SerialLog::text() const {
    const std::vector<std::string> all = lines();
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i != 0) out += '\n';
        out += all[i];
    }
    return out;
}

uint64_t SerialLog::version() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return version_;
}

void SerialLog::clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
    splitter_ = SerialLineSplitter{};
    ++version_;
}
