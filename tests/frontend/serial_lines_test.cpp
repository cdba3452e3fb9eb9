// The serial console's lines: UART 0's bytes, in pieces of any size, turned into whole lines
// (CR LF, LF, CRs inside a line, lines too long for a buffer), and the log a console view shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/display/serial_lines.h"

namespace {

// Feeds each piece in turn; the texts of the lines completed, and their raw bytes.
struct Split {
    std::vector<std::string> texts;
    std::vector<std::string> raws;
    std::string pending;
};

Split split(const std::vector<std::string>& pieces) {
    SerialLineSplitter splitter;
    std::vector<SerialLine> lines;
    for (const std::string& piece : pieces)
        splitter.feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), lines);
    Split out;
    for (const SerialLine& line : lines) {
        out.texts.push_back(line.text);
        out.raws.push_back(line.raw);
    }
    out.pending = splitter.pending();
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(SerialLines, LinesEndAtLfWithTheirCrsAsPartOfTheEndWhereverThePiecesBreak) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        Texts texts;
        std::string pending;
    };
    const Case cases[] = {
        {"CR LF ends a line", {"address 1\r\nDHCP off\r\n"}, {"address 1", "DHCP off"}, ""},
        {"a piece ends between CR and LF", {"abc\r", "\ndef\r\n"}, {"abc", "def"}, ""},
        {"each byte a piece of its own", {"a", "b", "\r", "\n", "c", "\r", "\n"}, {"ab", "c"}, ""},
        {"LF alone ends a line", {"one\ntwo\n"}, {"one", "two"}, ""},
        {"an empty line is a line", {"\r\n\r\nx\r\n"}, {"", "", "x"}, ""},
        {"a CR inside a line stays in its text", {"a\rb\r\n"}, {"a\rb"}, ""},
        {"several CRs before the LF are all its end", {"a\r\r\n"}, {"a"}, ""},
        {"a line not ended yet is pending, not handed on", {"done\r\n", "half"}, {"done"}, "half"},
        {"a CR at the end waits for what follows", {"prompt\r"}, {}, "prompt\r"},
    };
    for (const Case& c : cases) {
        const Split got = split(c.pieces);
        EXPECT_EQ(got.texts, c.texts) << c.what;
        EXPECT_EQ(got.pending, c.pending) << c.what;
    }
    // The raw bytes keep the line's end exactly as it came.
    EXPECT_EQ(split({"abc\r", "\n", "x\n"}).raws, (Texts{"abc\r\n", "x\n"}));
}

TEST(SerialLines, ALineWithoutLfIsHandedOnAtTheLimitAndTheRestGoesOn) {
    const std::string long_text(SERIAL_LINE_TEXT_MAX * 2 + 10, 'x');
    const Split got = split({long_text.substr(0, 700), long_text.substr(700), "\r\n"});
    ASSERT_EQ(got.texts.size(), 3u);
    EXPECT_EQ(got.texts[0].size(), SERIAL_LINE_TEXT_MAX);
    EXPECT_EQ(got.texts[1].size(), SERIAL_LINE_TEXT_MAX);
    EXPECT_EQ(got.texts[2], std::string(10, 'x'));
    EXPECT_EQ(got.pending, "");

    // CRs at the limit are not cut into the text: an LF after them still ends the line there.
    const std::string full(SERIAL_LINE_TEXT_MAX, 'y');
    const Split at_limit = split({full + "\r", "\r\n"});
    EXPECT_EQ(at_limit.texts, (Texts{full, ""}));
}

TEST(SerialLines, FlushHandsOnThePendingStartOfALine) {
    SerialLineSplitter splitter;
    std::vector<SerialLine> lines;
    SerialLine rest;
    EXPECT_FALSE(splitter.flush(rest));
    const std::string bytes = "ok\r\nprompt> ";
    splitter.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), lines);
    ASSERT_TRUE(splitter.flush(rest));
    EXPECT_EQ(rest.text, "prompt> ");
    EXPECT_EQ(splitter.pending(), "");
    EXPECT_FALSE(splitter.flush(rest));
}

TEST(SerialLog, KeepsTheLastLinesAndShowsTheLineBeingReceived) {
    SerialLog log(3);
    const uint64_t start = log.version();
    const std::string bytes = "one\r\ntwo\r\nthree\r\nfour\r\nfi";
    log.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_GT(log.version(), start);
    EXPECT_EQ(log.lines(), (Texts{"two", "three", "four", "fi"}));
    EXPECT_EQ(log.text(), "two\nthree\nfour\nfi");
    const std::string more = "ve\r\n";
    log.append(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    EXPECT_EQ(log.text(), "three\nfour\nfive");
    const uint64_t before_clear = log.version();
    log.clear();
    EXPECT_EQ(log.text(), "");
    EXPECT_GT(log.version(), before_clear);
    // An empty first line keeps its place in the text.
    const std::string blank = "\r\nx\r\n";
    log.append(reinterpret_cast<const uint8_t*>(blank.data()), blank.size());
    EXPECT_EQ(log.text(), "\nx");
}
