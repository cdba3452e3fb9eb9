// Capture-file playback driven the way the loop drives it: the start command, then one step per
// pass after the tick. Frames are seen on their way into the device through the frame path's
// record hook; the end of a playback is seen through its end action. The firmware runs in this
// process, so what the device answers is real.
#include <gtest/gtest.h>

#include "chip/host_interface.h"

#include <string>
#include <vector>

#include "frontend/host/frame_path.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/run/loop_pass.h"
#include "frontend/replay/playback.h"
#include "tests/support/trace_files.h"

namespace {

using test::Bytes;
using test::TraceFormat;
using test::TraceRecord;

std::vector<Bytes>& delivered() {
    static std::vector<Bytes> frames;
    return frames;
}
std::vector<Bytes>& answered() {
    static std::vector<Bytes> frames;
    return frames;
}
int ended = 0;

void record(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    (direction == FrameDirection::received ? delivered() : answered()).push_back(Bytes(frame, frame + length));
}

// A frame of n bytes that no protocol of the device handles, numbered by its last byte.
Bytes frame_of(std::size_t n, uint8_t number) {
    Bytes frame = test::ethernet_frame(test::kBroadcastMac, test::kTracePeerMac, 0x88B5, Bytes(n - 14, 0x5A));
    frame.back() = number;
    return frame;
}

class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        // No time server: the device's only frames are its answers to the trace.
        static constexpr uint8_t no_server[1][4] = {{0, 0, 0, 0}};
        set_host_time_servers(no_server, 1);
        loop_.start();
        set_frame_record_hook(record);
        set_playback_end_action([] { ++ended; });
        // The Ethernet task opens the interface within the first ticks.
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(loop_.tick().ended);
        delivered().clear();
        answered().clear();
        ended = 0;
    }
    void TearDown() override { set_frame_record_hook(nullptr); }

    // The start command, then passes (tick and step) until the playback has ended or `limit`
    // passes are done. Returns, for each delivered frame, the pass that delivered it (0: the
    // start command itself).
    std::vector<int> play(int limit = 400) {
        std::vector<int> passes;
        pass_.start_playback();
        passes.resize(delivered().size(), 0);
        for (int pass = 1; pass <= limit && playback_running(); ++pass) {
            EXPECT_FALSE(pass_.run().tick.ended);
            passes.resize(delivered().size(), pass);
        }
        return passes;
    }

    FrontEndLoop loop_;
    LoopPass pass_{loop_};
};

}  // namespace

TEST_F(Playback, OneRecordIsDeliveredAtOnceAndTheSamePassEndsThePlayback) {
    test::write_file(PLAYBACK_HOST_FILE, test::trace_bytes({{10, 0, frame_of(60, 1)}}));
    EXPECT_EQ(play(), std::vector<int>{0});
    EXPECT_EQ(delivered()[0], frame_of(60, 1));
    EXPECT_EQ(ended, 1) << "the step of the first pass found the end and restarted the live capture";
    EXPECT_FALSE(playback_running());
}

TEST_F(Playback, RecordsArePacedByTheirTimeStampsInTicks) {
    struct Case {
        const char* what;
        uint32_t s0, u0, s1, u1;
        int passes_apart;
    };
    const Case cases[] = {
        {"1.0 s apart: delay 20, delivered 21 passes later", 100, 0, 101, 0, 21},
        {"30 ms apart: delay 0 counts as 1, the next pass", 100, 0, 100, 30000, 1},
        {"the borrow: 5.99 s then 6.01 s is 20 ms, the next pass", 5, 990000, 6, 10000, 1},
        {"0.25 s apart: delay 5", 7, 500000, 7, 750000, 6},
        {"a seconds counter that wraps still counts forward", 0xFFFFFFFFu, 500000, 0, 500000, 21},
        {"time going backwards counts as 1 instead of stalling", 200, 0, 150, 0, 1},
    };
    for (const Case& c : cases) {
        delivered().clear();
        // A first record well into the file, so that its delay is a real distance too.
        test::write_file(PLAYBACK_HOST_FILE,
                         test::trace_bytes({{c.s0, c.u0, frame_of(60, 1)}, {c.s0, c.u0, frame_of(60, 2)},
                                            {c.s1, c.u1, frame_of(60, 3)}}));
        const std::vector<int> passes = play();
        ASSERT_EQ(passes.size(), 3u) << c.what;
        EXPECT_EQ(passes[2] - passes[1], c.passes_apart) << c.what;
        EXPECT_EQ(delivered()[2], frame_of(60, 3)) << c.what;
    }
}

TEST_F(Playback, AStepBackInTimeKeepsTheLaterTimeAsTheBase) {
    // 10 s, 5 s (at once), then 11 s: one second after the latest time, not six.
    test::write_file(PLAYBACK_HOST_FILE, test::trace_bytes({{10, 0, frame_of(60, 1)}, {5, 0, frame_of(60, 2)},
                                                            {11, 0, frame_of(60, 3)}}));
    const std::vector<int> passes = play();
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[1] - passes[0], 1);
    EXPECT_EQ(passes[2] - passes[1], 21);
}

TEST_F(Playback, TheCommandAgainDuringAPlaybackChangesNothing) {
    test::write_file(PLAYBACK_HOST_FILE, test::trace_bytes({{1, 0, frame_of(60, 1)}, {2, 0, frame_of(60, 2)}}));
    pass_.start_playback();
    ASSERT_EQ(delivered().size(), 1u);
    pass_.run();  // reads the second record: it waits 20 steps
    const uint32_t waiting = playback_step(false);
    EXPECT_EQ(playback_step(true), waiting) << "a start while playing is ignored";
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_TRUE(playback_running());
}

TEST_F(Playback, RecordsTooShortOrTooLongAreSkippedWithoutReachingTheFrameBuffer) {
    // 3 bytes, 1515 bytes (one more than a frame), then the largest frame and a normal one.
    test::write_file(PLAYBACK_HOST_FILE,
                     test::trace_bytes({{1, 0, Bytes{1, 2, 3}}, {1, 0, frame_of(1515, 1)},
                                        {1, 0, frame_of(PLAYBACK_FRAME_MAX, 2)}, {1, 0, frame_of(60, 3)}}));
    play();
    ASSERT_EQ(delivered().size(), 2u);
    EXPECT_EQ(delivered()[0], frame_of(PLAYBACK_FRAME_MAX, 2));
    EXPECT_EQ(delivered()[1], frame_of(60, 3));
    EXPECT_EQ(ended, 1);
}

TEST_F(Playback, DamagedFilesEndThePlaybackCleanly) {
    struct Case {
        const char* what;
        Bytes file;
        std::size_t frames;
    };
    Bytes cut_header = test::trace_bytes({{1, 0, frame_of(60, 1)}, {1, 0, frame_of(60, 2)}});
    cut_header.resize(cut_header.size() - 60 - 9);  // the second header ends after 7 bytes
    std::vector<TraceRecord> long_claim = {{1, 0, frame_of(60, 1)}, {1, 0, frame_of(60, 2)}};
    long_claim[1].captured_length = 200;  // more than the file holds
    Bytes garbage;
    for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<uint8_t>(i * 7919 >> 3));
    const Case cases[] = {
        {"a record header cut short", cut_header, 1},
        {"a frame cut off by the end of the file", test::trace_bytes(long_claim), 1},
        {"shorter than the file header", Bytes(10, 0xA1), 0},
        {"no capture file at all", garbage, 0},
    };
    for (const Case& c : cases) {
        delivered().clear();
        ended = 0;
        test::write_file(PLAYBACK_HOST_FILE, c.file);
        play(100000);
        EXPECT_FALSE(playback_running()) << c.what;
        EXPECT_EQ(delivered().size(), c.frames) << c.what;
        EXPECT_EQ(ended, 1) << c.what;
    }
}

// pcapng blocks the library does not take end a playback after the records before them, and
// the end says once, on stderr, at which record and why (it once ended silently).
TEST_F(Playback, APcapngBlockTheLibraryRefusesEndsThePlaybackAndSaysAtWhichRecordAndWhy) {
    const auto le32 = [](Bytes& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto packet = [&](uint32_t interface, const Bytes& frame) {
        Bytes body;
        for (uint32_t v : {interface, 0u, 2000000u, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())})
            le32(body, v);
        body.insert(body.end(), frame.begin(), frame.end());
        return test::pcapng_block(6, body);
    };
    const Bytes good = test::trace_bytes({{1, 0, frame_of(60, 1)}}, TraceFormat::pcapng);
    Bytes raw_interface;
    le32(raw_interface, 101);  // LINKTYPE_RAW, snap length 0
    le32(raw_interface, 65535);
    Bytes bad_length;
    le32(bad_length, 6);
    le32(bad_length, 7);  // a total length no block can have
    bad_length.resize(32, 0);
    struct Case {
        const char* what;
        Bytes tail;
    };
    const Case cases[] = {
        {"a second interface of another link type", [&] {
             Bytes t = test::pcapng_block(1, raw_interface);
             const Bytes p = packet(1, frame_of(60, 2));
             t.insert(t.end(), p.begin(), p.end());
             return t;
         }()},
        {"a packet naming an interface that is not there", packet(5, frame_of(60, 2))},
        {"a corrupt block length", bad_length},
        {"a record of 300 KB", packet(0, Bytes(300 * 1000, 0x5A))},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        const Bytes after = packet(0, frame_of(60, 3));
        file.insert(file.end(), after.begin(), after.end());
        test::write_file("trace.pcapng", file);
        delivered().clear();
        ended = 0;
        std::string error;
        ASSERT_TRUE(playback_request_file("trace.pcapng", error)) << c.what << ": " << error;
        testing::internal::CaptureStderr();
        play(1000);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(delivered(), std::vector<Bytes>{frame_of(60, 1)}) << c.what;
        EXPECT_EQ(ended, 1) << c.what;
        const std::string line = "kestrel: playback of trace.pcapng ended at record 2: ";
        EXPECT_EQ(said.rfind(line, 0), 0u) << c.what << ": " << said;
        EXPECT_GT(said.size(), line.size() + 1) << c.what << ": the reason follows";
        EXPECT_EQ(said.find('\n'), said.size() - 1) << c.what << ": once, on one line: " << said;
    }
}

// A plain ethernet.eth whose last record is cut short says so too; a clean end says nothing.
TEST_F(Playback, ACutOffRecordOfEthernetEthIsNamedAndACleanEndIsSilent) {
    std::vector<TraceRecord> long_claim = {{1, 0, frame_of(60, 1)}, {1, 0, frame_of(60, 2)}};
    long_claim[1].captured_length = 200;
    for (const auto& [file, said] : {std::pair{test::trace_bytes(long_claim), std::string("kestrel: playback of ethernet.eth ended at record 2: the record's 200 bytes are cut short by the end of the file\n")},
                                     std::pair{test::trace_bytes({{1, 0, frame_of(60, 1)}}), std::string()}}) {
        test::write_file(PLAYBACK_HOST_FILE, file);
        testing::internal::CaptureStderr();
        play(1000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    }
}

TEST_F(Playback, WithoutEthernetEthTheStartDoesNothing) {
    pass_.start_playback();
    EXPECT_FALSE(playback_running());
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(ended, 0) << "the live capture stays stopped";
}

TEST_F(Playback, TheFileHeaderOfEthernetEthIsNotExamined) {
    Bytes file = test::trace_bytes({{1, 0, frame_of(60, 1)}}, TraceFormat::classic_micro, 147);
    for (int i = 0; i < 4; ++i) file[static_cast<std::size_t>(i)] = 0;  // no magic number either
    test::write_file(PLAYBACK_HOST_FILE, file);
    play();
    EXPECT_EQ(delivered(), std::vector<Bytes>{frame_of(60, 1)});
}

TEST_F(Playback, RequestedFilesPlayThroughTheLibraryInEveryFormat) {
    const std::vector<TraceRecord> records = {{1, 0, frame_of(60, 1)}, {2, 0, frame_of(60, 2)}};
    for (TraceFormat format : {TraceFormat::classic_micro, TraceFormat::classic_nano, TraceFormat::pcapng}) {
        delivered().clear();
        test::write_file("trace", test::trace_bytes(records, format));
        std::string error;
        ASSERT_TRUE(playback_request_file("trace", error)) << error;
        const std::vector<int> passes = play();
        ASSERT_EQ(passes.size(), 2u) << static_cast<int>(format);
        EXPECT_EQ(passes[1] - passes[0], 21) << static_cast<int>(format);
        EXPECT_EQ(delivered()[1], frame_of(60, 2));
    }
    // Once played, the next start is the menu's ethernet.eth again: missing here.
    pass_.start_playback();
    EXPECT_FALSE(playback_running());
}

TEST_F(Playback, RequestedFilesThatAreNoEthernetCaptureAreRefusedWithTheReason) {
    std::string error;
    EXPECT_FALSE(playback_request_file("missing.pcap", error));
    EXPECT_NE(error.find("missing.pcap"), std::string::npos) << error;

    test::write_file("wifi.pcap", test::trace_bytes({{1, 0, frame_of(60, 1)}}, TraceFormat::classic_micro, 105));
    error.clear();
    EXPECT_FALSE(playback_request_file("wifi.pcap", error));
    EXPECT_NE(error.find("not an Ethernet capture"), std::string::npos) << error;

    test::write_file("text.pcap", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    error.clear();
    EXPECT_FALSE(playback_request_file("text.pcap", error));
    EXPECT_FALSE(error.empty());

    // Nothing was requested: the start looks for ethernet.eth.
    pass_.start_playback();
    EXPECT_TRUE(delivered().empty());
}

TEST_F(Playback, TheDeviceAnswersTheExampleTrace) {
    test::write_file(PLAYBACK_HOST_FILE, test::trace_bytes(test::example_trace_records()));
    play();
    ASSERT_EQ(delivered().size(), 2u);
    ASSERT_GE(answered().size(), 2u);
    const auto arp = test::parse_arp(answered()[0]);
    ASSERT_TRUE(arp.has_value());
    EXPECT_EQ(arp->opcode, 2);
    EXPECT_EQ(arp->target_mac, test::kTracePeerMac);
    const auto ip = test::parse_ipv4(answered()[1]);
    ASSERT_TRUE(ip.has_value());
    const auto echo = test::parse_icmp(ip->payload);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->type, 0);
    EXPECT_EQ(echo->identifier, test::kTraceEchoIdentifier);
    EXPECT_EQ(echo->data, test::example_echo_data());
}
