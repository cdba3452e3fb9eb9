// HTTP server on the whole firmware of a network board, driven by a TCP peer built in the
// test: frames of a file as sent (lengths, push flags, two in flight), the insertion pass
// against a plain replacement of the markers, request-line parameters, Basic authentication
// with the Authorization header in one or several segments, multipart uploads split over
// segments, and the connection lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/file_system.h"
#include "kernel/timers.h"
#include "protocols/http_server.h"
#include "tests/protocols/http_fixture.h"

namespace test {
namespace {

// ---- Files as frames ----------------------------------------------------------------------

// A missing file is answered with a whole HTTP/1.0 404 answer (clients that speak only HTTP/1.x
// read it), never with a zero byte: the built-in page where no not-found page is stored.
TEST_F(HttpServer, MissingFileWithoutStoredNotFoundPageAnswersTheBuiltIn404) {
    serve(kDynamic);
    uint16_t port = 41000;
    for (const char* path : {"/", "/xyz.htm"}) {
        const std::string page = as_text(get(path, port++));
        ASSERT_EQ(page.size(), HTTP_NOT_FOUND_SIZE) << path;
        EXPECT_EQ(page, std::string(http_not_found_page)) << path;
        EXPECT_EQ(page.rfind("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n", 0), 0u) << path;
        EXPECT_NE(page.find("\r\n\r\n<html>"), std::string::npos) << path;
        EXPECT_EQ(page.find('\0'), std::string::npos) << path << ": no zero byte";
    }
}

// With a not-found page stored as file E, every missing name gets that page, markers filled in.
TEST_F(HttpServer, MissingFileAnswersTheStoredNotFoundPage) {
    serve(kDynamic);
    const std::string stored = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>";
    store(HTTP_NOT_FOUND_FILE, Bytes(stored.begin(), stored.end()), FILE_HTM);
    uint16_t port = 41000;
    for (const char* path : {"/", "/xyz.htm", "/Enotfound.htm"}) EXPECT_EQ(as_text(get(path, port++)), stored) << path;
}

// A name whose slot lies inside a longer file is no file: with file A of 61,440 bytes (slots A
// to P) every missing name was answered with 102,395 bytes of A's content read from slot E,
// without a status line. Now they get the built-in 404, and A itself is served whole.
TEST_F(HttpServer, MissingNamesBesideAFileSpanningTheNotFoundSlotGetTheBuiltIn404) {
    serve(kDynamic);
    Bytes big(61440);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('a' + i % 23);
    store('A', big, FILE_BIN);
    uint16_t port = 41000;
    for (const char* path : {"/5", "/Z", "/nosuch", "/Enotfound.htm", "/G"})
        EXPECT_EQ(as_text(get(path, port++)), std::string(http_not_found_page)) << path;
    EXPECT_EQ(get("/A", port++), big);
}

TEST_F(HttpServer, FileOfOneFrameAndOneByteMoreAsSent) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
        std::vector<bool> push;
    };
    const Case cases[] = {{1400, {1400}, {true}}, {1401, {1400, 1}, {false, true}}, {1399, {1399}, {true}}};
    uint16_t port = 41000;
    for (const Case& k : cases) {
        Bytes content(k.size);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
        store('T', content, FILE_TXT);
        Client c = connect(port++);
        request(c, "GET /T.txt HTTP/1.0\r\n\r\n");
        // Both frames go out in answer to the request, before any acknowledgement.
        ASSERT_EQ(c.data_segments.size(), k.frames.size()) << k.size;
        for (std::size_t i = 0; i < k.frames.size(); ++i) {
            EXPECT_EQ(c.data_segments[i].data.size(), k.frames[i]) << k.size << " frame " << i;
            EXPECT_EQ((c.data_segments[i].flags & TCP_PSH) != 0, k.push[i]) << k.size << " frame " << i;
        }
        EXPECT_EQ(fetch(c), content) << k.size;
    }
}

// A client that announces a small maximum segment size (a link of small MTU behind it) gets
// no segment larger than it: before, every frame went out at 1,400 bytes whatever the client
// announced, and over such a link a page never arrived. Stored files, the dynamic pages and the
// not-found page alike arrive whole and in order.
TEST_F(HttpServer, NoSegmentIsLargerThanTheMssTheClientAnnounced) {
    Bytes content(3000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    store('T', content, FILE_TXT);
    struct Case {
        uint16_t mss;
        const char* request;
    } cases[] = {{100, "GET /T.txt HTTP/1.0\r\n\r\n"}, {536, "GET /T.txt HTTP/1.0\r\n\r\n"},
                 {100, "GET /nothing.htm HTTP/1.0\r\n\r\n"}};
    uint16_t port = 41000;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.mss) + " " + k.request);
        Client c;
        c.port = port++;
        c.mss = k.mss;
        c.next = 5000;
        send_segment(c, TCP_SYN);
        const auto syn_ack = take_segments(c);
        ASSERT_EQ(syn_ack.size(), 1u);
        c.expected = syn_ack[0].sequence + 1;
        send_segment(c, TCP_ACK);
        take_segments(c);
        request(c, k.request);
        const Bytes received = fetch(c);
        ASSERT_FALSE(c.data_segments.empty());
        for (const TcpView& s : c.data_segments) EXPECT_LE(s.data.size(), k.mss);
        if (k.request[5] == 'T') {
            EXPECT_EQ(received, content);
        } else {
            EXPECT_GT(received.size(), 100u) << "the not-found page, whole";
        }
    }
}

// A request line that arrives in pieces (a slow client, a proxy) is gathered: every piece is
// acknowledged, and the name is read only once its first byte has come.
TEST_F(HttpServer, RequestLineSplitOverSegmentsIsGathered) {
    serve(kDynamic);
    store('0', Bytes{'r', 'o', 'o', 't'}, FILE_TXT);
    store('2', Bytes{'t', 'w', 'o'}, FILE_TXT);
    struct Case {
        std::vector<std::string> pieces;
        std::string page;
    };
    const Case cases[] = {
        {{"GET", " /2 HTTP/1.0\r\n\r\n"}, "two"},
        {{"GET /", "2 HTTP/1.0\r\n\r\n"}, "two"},
        {{"G", "ET", " ", "/", "2 HTTP/1.0\r\n\r\n"}, "two"},
        {{"GET /", " HTTP/1.0\r\n\r\n"}, "root"},
        {{"GET /2", " HTTP/1.0\r\n\r\n"}, "two"},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        Client c = connect(port++);
        std::string so_far;
        for (std::size_t i = 0; i + 1 < k.pieces.size(); ++i) {
            request(c, k.pieces[i]);
            so_far += k.pieces[i];
            const std::size_t slash = so_far.find('/');
            if (slash == std::string::npos || slash + 1 == so_far.size()) {
                EXPECT_TRUE(c.data_segments.empty()) << so_far << ": answered before the name came";
            }
            EXPECT_FALSE(c.fin) << so_far;
        }
        request(c, k.pieces.back());
        EXPECT_EQ(as_text(fetch(c)), k.page) << k.pieces[0] << "|" << k.pieces[1];
    }
}

// Data that cannot become a request ends the connection (FIN) instead of holding one of the four
// sockets until its idle time-out; the socket serves the next client.
TEST_F(HttpServer, DataThatCannotBeARequestEndsTheConnection) {
    serve(kDynamic);
    store('0', Bytes{'o', 'k'}, FILE_TXT);
    const std::vector<std::string> junk = {"PUT / HTTP/1.0\r\n\r\n", "get / HTTP/1.0\r\n\r\n", "\x16\x03\x01\x02",
                                           "GET" + std::string(20, ' ') + "x"};
    uint16_t port = 41000;
    for (const std::string& text : junk) {
        Client c = connect(port++);
        send_segment(c, TCP_ACK | TCP_PSH, Bytes(text.begin(), text.end()));
        const auto replies = take_segments(c);
        ASSERT_EQ(replies.size(), 1u) << text;
        EXPECT_TRUE(replies[0].flags & TCP_FIN) << text << ": " << flag_text(replies[0].flags);
        EXPECT_TRUE(c.data_segments.empty()) << text;
        send_segment(c, TCP_ACK | TCP_FIN);
        take_segments(c);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(as_text(get("/", static_cast<uint16_t>(42000 + i))), "ok") << "socket " << i;
}

// Four connections that have not sent their request within HTTP_REQUEST_SECONDS (nothing, a
// request line cut short, or one byte every three seconds) are closed, so that they cannot lock
// the server; meanwhile a fifth client's SYN is dropped (no reset: its kernel sends it again),
// and afterwards every connection serves again.
TEST_F(HttpServer, ConnectionsWithoutARequestAreClosedAfterTheDeadline) {
    serve(kDynamic);
    store('0', Bytes{'o', 'k'}, FILE_TXT);
    Client silent = connect(41000);
    Client cut_short = connect(41001);
    request(cut_short, "GET /");
    Client method_only = connect(41002);
    request(method_only, "GET");
    Client trickle = connect(41003);
    const std::string trickled = "GET /";
    // A fifth client completes its handshake from the SYN cache while the four hold every
    // block; its request is not acknowledged until a block frees.
    Client fifth;
    fifth.port = 41004;
    fifth.next = 5000;
    send_segment(fifth, TCP_SYN);
    const auto answer = take_segments(fifth);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].flags, TCP_SYN | TCP_ACK) << "a SYN for four busy connections is answered, not reset";
    fifth.expected = answer[0].sequence + 1;
    send_segment(fifth, TCP_ACK);
    const std::string fifth_request = "GET / HTTP/1.0\r\n\r\n";
    send_segment(fifth, TCP_ACK | TCP_PSH, Bytes(fifth_request.begin(), fifth_request.end()));
    EXPECT_TRUE(take_segments(fifth).empty()) << "the waiting client's request is not acknowledged";

    Client* idle[] = {&silent, &cut_short, &method_only, &trickle};
    int polls = 0;
    for (; polls < HTTP_REQUEST_SECONDS + 3; ++polls) {
        if (polls % 3 == 0 && polls / 3 < static_cast<int>(trickled.size()) - 1)
            request(trickle, trickled.substr(static_cast<std::size_t>(polls / 3), 1));
        poll();
        bool all_closed = true;
        for (Client* c : idle) {
            take_segments(*c, false);
            all_closed = all_closed && c->fin;
        }
        device.clear_sent();
        if (polls < HTTP_REQUEST_SECONDS - 1) {
            for (Client* c : idle) EXPECT_FALSE(c->fin) << "poll " << polls << ": closed before the deadline";
        }
        if (all_closed) break;
    }
    for (Client* c : idle) {
        EXPECT_TRUE(c->fin) << "port " << c->port << " not closed after " << polls << " polls";
        EXPECT_FALSE(c->reset);
        EXPECT_TRUE(c->stream.empty());
    }
    // The first block closing from the deadline took the fifth client's connection: its
    // request, sent again, is served.
    fifth.next -= static_cast<uint32_t>(fifth_request.size());
    request(fifth, fifth_request);
    EXPECT_EQ(as_text(fetch(fifth)), "ok");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(as_text(get("/", static_cast<uint16_t>(42000 + i))), "ok") << "socket " << i;
}

// A client that acknowledges the first of the two frames in flight each time (as a Linux peer
// often does): the second stays in flight, one new frame follows it, and every frame goes out
// exactly once.
TEST_F(HttpServer, AcknowledgingTheFirstOfTwoFramesSendsEveryFrameOnce) {
    serve(kDynamic);
    Bytes content(10000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 11 + i / 300);
    store('0', content, FILE_TXT);
    Client c = connect();
    request(c, "GET / HTTP/1.0\r\n\r\n");
    uint32_t acknowledged = c.data_segments.at(0).sequence;
    for (int round = 0; round < 40 && !c.fin; ++round) {
        const std::size_t seen = c.data_segments.size();
        const TcpView newest = c.data_segments.back();  // copies: take_segments adds to the list
        const TcpView before = c.data_segments[seen >= 2 ? seen - 2 : 0];
        const bool two_in_flight = seen >= 2 && before.sequence >= acknowledged &&
                                   before.sequence + before.data.size() == newest.sequence;
        const bool first_only = two_in_flight && round % 5 != 4;
        const uint32_t everything = c.expected;
        if (first_only) c.expected = newest.sequence;
        acknowledged = c.expected;
        send_segment(c, TCP_ACK);
        c.expected = everything;
        take_segments(c);
        if (first_only && newest.sequence + newest.data.size() < c.data_segments[0].sequence + content.size()) {
            EXPECT_EQ(c.data_segments.size(), seen + 1) << "one new frame behind the one still in flight";
        }
    }
    fetch(c);
    EXPECT_EQ(c.stream, content);
    std::size_t bytes = 0;
    for (const TcpView& s : c.data_segments) bytes += s.data.size();
    EXPECT_EQ(bytes, content.size()) << "a frame was sent twice";
    EXPECT_EQ(c.data_segments.size(), 8u);
}

// A client that half-closes right after its request (shutdown(SHUT_WR)): its FIN acknowledges
// none of the answer. The whole file still arrives, and the device's FIN follows its last byte.
TEST_F(HttpServer, ClientThatHalfClosesAfterItsRequestGetsTheWholeFile) {
    serve(kDynamic);
    Bytes content(6000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 5 + i / 700);
    store('0', content, FILE_TXT);
    Client c = connect();
    const uint32_t before_answer = c.expected;
    request(c, "GET / HTTP/1.0\r\n\r\n");
    const uint32_t received = c.expected;
    c.expected = before_answer;
    send_segment(c, TCP_ACK | TCP_FIN);
    c.expected = received;
    const auto replies = take_segments(c);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(flag_text(replies[0].flags), "ACK") << "no FIN while the answer is in flight";
    EXPECT_EQ(replies[0].acknowledgement, c.next);
    for (int i = 0; i < 20 && !c.fin; ++i) {
        send_segment(c, TCP_ACK);
        take_segments(c);
    }
    EXPECT_TRUE(c.fin) << "the device's FIN at the end of the file";
    EXPECT_EQ(c.stream, content);
    send_segment(c, TCP_ACK);
    EXPECT_TRUE(take_segments(c).empty());
    EXPECT_EQ(get("/", 41001), content) << "the connection has ended and its socket serves again";
}

// A zero-window probe that falls on an insertion marker: a client that accepts whatever the
// probe carries still receives exactly the page.
TEST_F(HttpServer, AProbeOnAMarkerLeavesThePageAsItIs) {
    serve(kDynamic);
    app_calls().values["Lx"] = "inserted text";
    const Bytes content = repeat(2800, 'p') + marker("vLx") + repeat(300, 'q');
    store('0', content, FILE_HTM);
    Client c = connect();
    request(c, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(c.stream.size(), 2800u);
    c.window = 0;
    send_segment(c, TCP_ACK);
    take_segments(c);
    int probes = 0;
    for (int i = 0; i < 12 && probes < 2; ++i) {
        const std::size_t segments = sent_tcp().size();
        poll();
        if (sent_tcp().size() > segments) ++probes;
        take_segments(c);  // anything the probe carries goes into the page
        send_segment(c, TCP_ACK);
        take_segments(c);
    }
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(c.stream.size(), 2800u) << "the probe carried a byte of no page";
    c.window = 8192;
    EXPECT_EQ(fetch(c), expected_page(content));
}

// A client that stops reading: it takes the first two frames with window 0 and answers every
// probe with an acknowledgement that does not take the byte, window still 0. The connection
// stays open through more than the retransmission timer's retries and, once the window opens,
// the rest of the file follows.
TEST_F(HttpServer, PausedReaderAnsweringProbesWithAClosedWindowKeepsItsConnection) {
    serve(kDynamic);
    Bytes content(5000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
    store('0', content, FILE_TXT);
    Client c = connect();
    request(c, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(c.data_segments.size(), 2u);
    c.window = 0;
    send_segment(c, TCP_ACK);
    take_segments(c);
    const std::size_t paused_at = c.stream.size();
    ASSERT_EQ(paused_at, 2800u);

    int probes = 0;
    for (int i = 0; i < 60 && !c.reset; ++i) {
        poll();
        const std::size_t before = c.data_segments.size();
        take_segments(c);
        if (c.data_segments.size() == before) continue;
        for (std::size_t k = before; k < c.data_segments.size(); ++k) {
            EXPECT_EQ(c.data_segments[k].data.size(), 1u) << "only the probe byte into a closed window";
            EXPECT_EQ(c.data_segments[k].sequence, static_cast<uint32_t>(c.expected - (c.stream.size() - paused_at)));
        }
        ++probes;
        // The byte is not taken: the acknowledgement stays where it was.
        c.expected -= static_cast<uint32_t>(c.stream.size() - paused_at);
        c.stream.resize(paused_at);
        send_segment(c, TCP_ACK);
        take_segments(c);
    }
    EXPECT_FALSE(c.reset) << "the paused reader is not reset";
    EXPECT_GT(probes, 8) << "probed beyond the retransmission retries";

    // The window opens: the window update itself resumes sending from the probe byte on (it used
    // to wait for the poll's next resend, seconds later).
    c.window = 8192;
    send_segment(c, TCP_ACK);
    take_segments(c);
    EXPECT_GT(c.stream.size(), paused_at) << "sending resumes on the window update, before any poll";
    EXPECT_EQ(fetch(c), content);
    EXPECT_FALSE(c.reset);
}

// ---- Parameters -----------------------------------------------------------------------------

TEST_F(HttpServer, ParametersOfTheRequestLineReachTheHandler) {
    serve(kDynamic);
    store('5', Bytes{'f', 'i', 'v', 'e'}, FILE_HTM);
    const Bytes page = get("/5net.htm?Ii=10.0.0.9&N=Kestrel+2&e");
    EXPECT_EQ(as_text(page), "five");
    const std::vector<std::pair<uint8_t, std::string>> expected = {
        {0, "5net.htm?Ii=10.0.0.9&N=Kestrel+2&e"}, {'I', "i=10.0.0.9&N=Kestrel+2&e"}, {'N', "=Kestrel+2&e"}, {'e', ""}};
    ASSERT_EQ(app_calls().calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(app_calls().calls[i].code, expected[i].first) << i;
        EXPECT_EQ(app_calls().calls[i].text, expected[i].second) << i;
    }
}

TEST_F(HttpServer, HandlerResultChoosesTheAnswer) {
    serve(kDynamic);
    store('Q', Bytes{'q'}, FILE_TXT);
    store('1', Bytes{'o', 'n', 'e'}, FILE_TXT);
    static const char prepared[] = "prepared in memory";
    struct Case {
        int result;
        std::string answer;
    };
    const Case cases[] = {
        {'Q', "q"},
        {HTTP_ANSWER_PREPARED, "prepared in memory"},
        {HTTP_ANSWER_AUTH, http_auth_request},
        {HTTP_ANSWER_NOTHING, ""},  // closed without an answer
        {0, "one"},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        app_calls().answer = [&k](uint8_t code, const std::string&, HttpConnection& c) {
            if (code != 'A') return 0;
            if (k.result == HTTP_ANSWER_PREPARED) {
                c.content = reinterpret_cast<uintptr_t>(prepared);
                c.total = sizeof(prepared) - 1;
                c.file_type = FILE_HTM;
            }
            return k.result;
        };
        EXPECT_EQ(as_text(get("/1?A=1&B=2", port++)), k.answer) << k.result;
    }
}

// A request line that runs to the end of the data (no " HTTP/1.0" in this segment) ends there:
// its last parameter is passed as received. A line longer than the copy's room loses the
// parameter cut by the room, never passes it cut.
TEST_F(HttpServer, ParameterRunningIntoTheEndOfTheDataIsPassed) {
    serve(kDynamic);
    store('1', Bytes{'x'}, FILE_TXT);
    struct Case {
        std::string line;
        std::vector<std::pair<uint8_t, std::string>> calls;  // after the named page
    };
    const std::string long_value(1430, 'v');  // the line outgrows the 1420-byte copy, the segment fits
    const Case cases[] = {
        {"GET /1?A=1&B=2", {{'A', "=1&B=2"}, {'B', "=2"}}},
        {"GET /1?A=1&B=", {{'A', "=1&B="}, {'B', "="}}},
        {"GET /1?A=1&B=2 HTTP/1.0\r\n\r\n", {{'A', "=1&B=2"}, {'B', "=2"}}},
        {"GET /1?A=1&C=" + long_value + " HTTP/1.0\r\n\r\n", {{'A', "=1"}}},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        app_calls() = Application{};
        Client c = connect(port++);
        request(c, k.line);
        EXPECT_EQ(as_text(fetch(c)), "x") << k.line.substr(0, 20);
        ASSERT_EQ(app_calls().calls.size(), k.calls.size() + 1) << k.line.substr(0, 20);
        for (std::size_t i = 0; i < k.calls.size(); ++i) {
            EXPECT_EQ(app_calls().calls[i + 1].code, k.calls[i].first) << k.line.substr(0, 20) << " " << i;
            EXPECT_EQ(app_calls().calls[i + 1].text, k.calls[i].second) << k.line.substr(0, 20) << " " << i;
        }
    }
}

// ---- Authentication -------------------------------------------------------------------------

TEST_F(HttpServer, BasicAuthenticationDecidesEveryRequest) {
    serve(kAuthenticated);
    store('1', Bytes{'s', 'e', 'c', 'r', 'e', 't'}, FILE_TXT);
    struct Case {
        const char* name;
        std::string headers;
        bool admitted;
    };
    const Case cases[] = {
        {"good", "Host: k\r\nAuthorization: Basic " + base64(kGoodCredentials) + "\r\n", true},
        {"wrong password", "Authorization: Basic " + base64("ADMIN:nothing") + "\r\n", false},
        {"wrong user", "Authorization: Basic " + base64("admin:" KESTREL_DEFAULT_PASSWORD) + "\r\n", false},
        {"no header", "Host: k\r\nAccept: */*\r\n", false},
        {"no colon", "Authorization: Basic " + base64("ADMIN" KESTREL_DEFAULT_PASSWORD) + "\r\n", false},
        {"24 characters", "Authorization: Basic " + base64("ADMIN:" KESTREL_DEFAULT_PASSWORD "xyz1") + "\r\n", false},
        // RFC 9110: the field name and the scheme in any case, optional white space after the
        // colon, one or more spaces before the credentials (before, only "Authorization: Basic ").
        {"lower-case name and scheme", "authorization: basic " + base64(kGoodCredentials) + "\r\n", true},
        {"upper-case", "AUTHORIZATION: BASIC " + base64(kGoodCredentials) + "\r\n", true},
        {"no space after the colon", "Authorization:Basic " + base64(kGoodCredentials) + "\r\n", true},
        {"tabs and spaces around", "aUtHoRiZaTiOn:\t bAsIc   " + base64(kGoodCredentials) + " \t\r\n", true},
        {"no space after the scheme", "Authorization: Basic" + base64(kGoodCredentials) + "\r\n", false},
        {"another scheme", "Authorization: Bearer " + base64(kGoodCredentials) + "\r\n", false},
        {"another field", "X-Authorization: Basic " + base64(kGoodCredentials) + "\r\n", false},
        {"a space before the colon", "Authorization : Basic " + base64(kGoodCredentials) + "\r\n", false},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        set_tick_count(tick_count() + 20 * 600);  // the failed logins of the cases before are forgotten
        Client c = connect(port++);
        request(c, "GET /1 HTTP/1.0\r\n" + k.headers + "\r\n");
        if (k.admitted) {
            EXPECT_EQ(as_text(fetch(c)), "secret") << k.name;
            continue;
        }
        ASSERT_EQ(c.data_segments.size(), 1u) << k.name;
        EXPECT_EQ(as_text(c.data_segments[0].data), std::string(http_auth_request, HTTP_AUTH_REQUEST_SIZE)) << k.name;
        EXPECT_FALSE(c.fin) << k.name << ": open until the answer is acknowledged";
        EXPECT_EQ(as_text(fetch(c)), http_auth_request) << k.name << ": then closed";
    }
}

// Wrong passwords cost time: after three failures from one address its next request is read
// only 1 s after the last failure, then 2 s, then 4 s (its data is not acknowledged until then,
// so the client sends it again); the right password then waits the same, and another address
// is served at once meanwhile. Before, every wrong password was answered at once.
TEST_F(HttpServer, AfterThreeFailuresFromOneAddressItsAnswersComeOnlyAfterAGrowingDelay) {
    serve(kAuthenticated);
    store('1', Bytes{'o', 'k'}, FILE_TXT);
    const std::string wrong = "GET /1 HTTP/1.0\r\nAuthorization: Basic " + base64("ADMIN:nothing") + "\r\n\r\n";
    const std::string right = "GET /1 HTTP/1.0\r\nAuthorization: Basic " + base64(kGoodCredentials) + "\r\n\r\n";
    const Ipv4 other{192, 168, 0, 77};
    receive(arp_request({0x02, 0x00, 0x00, 0x00, 0x00, 0x77}, other, kDeviceIp));
    uint16_t port = 41000;
    for (int i = 0; i < 3; ++i) {
        Client c = connect(port++);
        request(c, wrong);
        ASSERT_EQ(c.data_segments.size(), 1u) << "failure " << i + 1 << " is answered at once";
        fetch(c);
    }
    // Sends the request and again every tick (as a client's retransmission timer would, only more
    // often) until it is answered; the ticks that took.
    const auto ticks_to_answer = [&](Client& c, const std::string& text) {
        for (int ticks = 0; ticks < 200; ++ticks) {
            request(c, text);
            if (!c.data_segments.empty()) return ticks;
            c.next -= static_cast<uint32_t>(text.size());  // not acknowledged: the same bytes again
            device.tick();
        }
        return -1;
    };
    for (const int delay : {20, 40, 80, 80}) {
        SCOPED_TRACE(delay);
        Client c = connect(port++);
        Client elsewhere = connect(port++, other);  // meanwhile, from another address
        request(elsewhere, right);
        EXPECT_EQ(as_text(fetch(elsewhere)), "ok") << "another address is served at once";
        Client again = connect(port++);
        request(c, wrong);
        EXPECT_TRUE(c.data_segments.empty());
        request(again, wrong);  // a second connection of the waiting address: 401 without a look
        ASSERT_EQ(again.data_segments.size(), 1u);
        EXPECT_EQ(as_text(fetch(again)), http_auth_request);
        c.next -= static_cast<uint32_t>(wrong.size());
        const int ticks = ticks_to_answer(c, wrong);
        EXPECT_GE(ticks, delay - 1);
        EXPECT_LE(ticks, delay + 1);
        EXPECT_EQ(as_text(fetch(c)), http_auth_request);
    }
    // The right password waits out the delay too (an impatient client learns nothing), then is
    // served, and the address's failures are forgotten.
    Client c = connect(port++);
    EXPECT_GE(ticks_to_answer(c, right), 79);
    EXPECT_EQ(as_text(fetch(c)), "ok");
    Client next = connect(port++);
    request(next, wrong);
    EXPECT_EQ(next.data_segments.size(), 1u) << "a fresh count after the success";
}

TEST_F(HttpServer, AuthorizationHeaderInLaterSegments) {
    serve(kAuthenticated);
    store('1', Bytes{'o', 'k'}, FILE_TXT);
    const std::string value = base64(kGoodCredentials);
    Client c = connect();
    request(c, "GET /1?A=5&B=6 HTTP/1.1\r\nHost: k\r\nAuthori");
    EXPECT_TRUE(c.data_segments.empty());
    EXPECT_TRUE(app_calls().calls.empty()) << "nothing acted on before the credentials";
    request(c, "zation: Basic " + value.substr(0, 7));
    request(c, value.substr(7) + "\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(as_text(fetch(c)), "ok");
    ASSERT_EQ(app_calls().calls.size(), 3u) << "the held request line";
    EXPECT_EQ(app_calls().calls[1].text, "=5&B=6");
    EXPECT_EQ(app_calls().calls[2].text, "=6");

    Client late = connect(41001);
    request(late, "GET /1 HTTP/1.1\r\nHost: k\r\n");
    request(late, "Accept: */*\r\n\r\n");
    EXPECT_EQ(as_text(fetch(late)), http_auth_request) << "the header ended without credentials";
}

TEST_F(HttpServer, SecondRequestWaitingForCredentialsIsAskedAgainWhileTheHoldIsTaken) {
    serve(kAuthenticated);
    store('1', Bytes{'o', 'k'}, FILE_TXT);
    const std::string value = base64(kGoodCredentials);
    Client first = connect(41000);
    request(first, "GET /1?A=1 HTTP/1.1\r\nAuthori");
    Client second = connect(41001);
    const std::string line = "GET /1?B=2 HTTP/1.1\r\nAuthori";
    send_segment(second, TCP_ACK | TCP_PSH, Bytes(line.begin(), line.end()));
    EXPECT_TRUE(take_segments(second).empty()) << "not acknowledged: the peer sends it again";
    second.next -= static_cast<uint32_t>(line.size());

    request(first, "zation: Basic " + value + "\r\n\r\n");
    EXPECT_EQ(as_text(fetch(first)), "ok");
    request(second, line);  // sent again, now the hold is free
    request(second, "zation: Basic " + value + "\r\n\r\n");
    EXPECT_EQ(as_text(fetch(second)), "ok");
    std::vector<std::string> texts;
    for (const auto& call : app_calls().calls)
        if (call.code != 0) texts.push_back(std::string(1, static_cast<char>(call.code)) + call.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"A=1", "B=2"}));
}

// ---- Uploads --------------------------------------------------------------------------------

struct Upload {
    std::string head, body;
};

Upload gif_upload(const std::string& path, const Bytes& data, bool length_first, const std::string& extra_headers = "",
                  const std::string& boundary = "----KestrelBoundary7") {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.gif\"\r\n" +
                       "Content-Type: image/gif\r\n\r\n" + std::string(data.begin(), data.end()) + "\r\n--" +
                       boundary + "--\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string type = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: k\r\n" + extra_headers +
                       (length_first ? length + type : type + length) + "\r\n";
    return {head, body};
}

Bytes upload_data(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
    // Bytes that look like protocol text inside the file: most of a delimiter, then a CR that
    // may start the next one.
    const std::string lookalike = "\r\n------KestrelBoundary\r\n\r\n";
    std::copy(lookalike.begin(), lookalike.end(), data.begin() + static_cast<std::ptrdiff_t>(size / 2));
    return data;
}

TEST_F(HttpServer, UploadSplitOverSegmentsIsStoredWithItsExactLength) {
    serve(kDynamic);
    store('a', Bytes{'s', 't', 'o', 'r', 'e', 'd'}, FILE_HTM);  // the answer page
    const Bytes data = upload_data(3000);
    uint16_t port = 41000;
    for (bool length_first : {true, false}) {
        app_calls().calls.clear();
        const Upload u = gif_upload("/Ga.gif", data, length_first);
        const std::string all = u.head + u.body;
        Client c = connect(port++);
        // Cut inside the tokens and the header's end, then the body in pieces.
        std::vector<std::size_t> cuts = {20, u.head.find("undary="), u.head.find("ength:") + 2, u.head.size() - 2,
                                         u.head.size() + 60, u.head.size() + 100, u.head.size() + 1500, all.size() - 5};
        std::sort(cuts.begin(), cuts.end());
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            request_in_pieces(c, all.substr(from, cut - from));
            from = cut;
        }
        request_in_pieces(c, all.substr(from));
        EXPECT_EQ(as_text(fetch(c)), "stored") << length_first;
        EXPECT_EQ(stored('G'), data) << length_first;
        EXPECT_EQ(chip().flash[fs_file_address("G") + 4], FILE_GIF);
        std::vector<uint8_t> codes;
        for (const auto& call : app_calls().calls) codes.push_back(call.code);
        EXPECT_EQ(codes, (std::vector<uint8_t>{HTTP_CODE_UPLOAD_PART, HTTP_CODE_UPLOAD_STORED})) << length_first;
        EXPECT_FALSE(fs_write_in_progress());
    }
}

// The ways RFC 2046 and RFC 7578 let a client write the body: the file ends exactly where its
// delimiter begins, however the boundary parameter is written (quoted, with more parameters
// after it, of 1 to 70 characters), whatever parts come before or after the file and whether a
// CRLF follows the closing delimiter. What cannot be stored exactly is refused and the old
// file stays. (The stored length was once Content-Length minus counted bytes: a quoted boundary
// stored 2 bytes short, a closing delimiter without CRLF 2 short, a part after the file 58 long.)
// A stored upload whose answer page (the name's second character) is not stored was answered
// with the not-found page, so the client saw a 404 for a file that had been stored. It is
// answered with the menu page (file 0), and without one with the built-in success page; the
// named page, where it is stored, stays the answer.
TEST_F(HttpServer, StoredUploadWhoseAnswerPageIsMissingIsAnsweredAsASuccess) {
    serve(kDynamic);
    const std::string not_found = "HTTP/1.0 404 Not Found\r\n\r\n<p>gone</p>";
    store(HTTP_NOT_FOUND_FILE, Bytes(not_found.begin(), not_found.end()), FILE_HTM);
    const Bytes data = upload_data(1500);
    struct Case {
        const char* what;
        const char* path;
        const char* menu;        // file 0, or nullptr for none
        const char* named_page;  // file b, or nullptr for none
        std::string answer;
    };
    const Case cases[] = {
        {"the named page is missing", "/9a.gif", "menu", nullptr, "menu"},
        {"no answer page in the name", "/9.gif", "menu", nullptr, "menu"},
        {"the named page and the menu are missing", "/9a.gif", nullptr, nullptr, http_upload_stored_page},
        {"the named page is stored", "/9b.gif", "menu", "page b", "page b"},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        for (const char name : {'0', 'b', '9'}) fs_delete_file(fs_file_address(&name));
        if (k.menu != nullptr) store('0', Bytes(k.menu, k.menu + std::strlen(k.menu)), FILE_HTM);
        if (k.named_page != nullptr) store('b', Bytes(k.named_page, k.named_page + std::strlen(k.named_page)), FILE_HTM);
        app_calls().calls.clear();
        const Upload u = gif_upload(k.path, data, true);
        Client c = connect(port++);
        request_in_pieces(c, u.head + u.body);
        EXPECT_EQ(as_text(fetch(c)), k.answer) << k.what;
        EXPECT_EQ(stored('9'), data) << k.what;
        ASSERT_FALSE(app_calls().calls.empty());
        EXPECT_EQ(app_calls().calls.back().code, HTTP_CODE_UPLOAD_STORED) << k.what;
    }
    EXPECT_EQ(std::string(http_upload_stored_page).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

TEST_F(HttpServer, MultipartVariantsAreStoredExactlyOrRefused) {
    serve(kDynamic);
    const Bytes old = Bytes{'o', 'l', 'd'};
    const Bytes data = upload_data(3000);
    const std::string file(data.begin(), data.end());
    const std::string part = "Content-Disposition: form-data; name=\"f\"; filename=\"a.gif\"\r\nContent-Type: image/gif\r\n\r\n";
    const std::string form = "Content-Disposition: form-data; name=\"note\"\r\n\r\nsome words of a form field";
    const auto body = [&](const std::string& b, const std::string& before, const std::string& after, const std::string& end) {
        return before + "--" + b + "\r\n" + part + file + "\r\n--" + b + after + end;
    };
    const std::string b70(70, 'x'), b71(71, 'x');
    struct Case {
        const char* what;
        std::string type;  // the request's Content-Type value
        std::string body;
        bool stored;
        std::size_t cut = 0;  // Content-Length this many bytes short
    };
    const Case cases[] = {
        {"as curl sends it", "multipart/form-data; boundary=ppp", body("ppp", "", "", "--\r\n"), true},
        {"a quoted boundary", "multipart/form-data; boundary=\"qqq\"", body("qqq", "", "", "--\r\n"), true},
        {"a parameter after the boundary", "multipart/form-data; boundary=ppp; charset=utf-8", body("ppp", "", "", "--\r\n"), true},
        {"a quoted boundary with a space", "multipart/form-data; boundary=\"q q\"", body("q q", "", "", "--\r\n"), true},
        {"no CRLF after the closing delimiter", "multipart/form-data; boundary=ppp", body("ppp", "", "", "--"), true},
        {"a form part after the file", "multipart/form-data; boundary=ppp",
         body("ppp", "", "\r\n" + form + "\r\n--ppp", "--\r\n"), true},
        {"a form part and a preamble before the file", "multipart/form-data; boundary=ppp",
         body("ppp", "a preamble\r\n--ppp\r\n" + form + "\r\n", "", "--\r\n"), true},
        {"an epilogue and padding", "multipart/form-data; boundary=ppp", body("ppp", "", " \t", "--\r\nthe end\r\n"), true},
        {"header names in capitals", "multipart/form-data; BOUNDARY=ppp",
         "--ppp\r\nCONTENT-TYPE: IMAGE/GIF\r\n\r\n" + file + "\r\n--ppp--\r\n", true},
        {"a one-character boundary", "multipart/form-data; boundary=1", body("1", "", "", "--\r\n"), true},
        {"a boundary of 70 characters", "multipart/form-data; boundary=" + b70, body(b70, "", "", "--\r\n"), true},
        {"a boundary of 71 characters", "multipart/form-data; boundary=" + b71, body(b71, "", "", "--\r\n"), false},
        {"an empty boundary", "multipart/form-data; boundary=\"\"", body("", "", "", "--\r\n"), false},
        {"a body that ends before the file's delimiter", "multipart/form-data; boundary=ppp",
         body("ppp", "", "", "--\r\n"), false, 12},
        {"an empty file part", "multipart/form-data; boundary=ppp", "--ppp\r\n" + part + "\r\n--ppp--\r\n", false},
    };
    uint16_t port = 41000;
    for (const Case& c : cases) {
        ASSERT_GE(fs_delete_file(fs_file_address("G")), -1);
        store('G', old, FILE_TXT);
        app_calls().calls.clear();
        const std::string head = "POST /G0 HTTP/1.1\r\nHost: k\r\nContent-Type: " + c.type +
                                 "\r\nContent-Length: " + std::to_string(c.body.size() - c.cut) + "\r\n\r\n";
        Client client = connect(port++);
        request_in_pieces(client, head + c.body.substr(0, c.body.size() - c.cut));
        fetch(client);
        ASSERT_FALSE(app_calls().calls.empty()) << c.what;
        EXPECT_EQ(app_calls().calls.back().code, c.stored ? HTTP_CODE_UPLOAD_STORED : HTTP_CODE_UPLOAD_FAILED) << c.what;
        const Bytes now = stored('G');
        EXPECT_TRUE(now == (c.stored ? data : old)) << c.what << ": " << now.size() << " bytes stored";
        EXPECT_FALSE(fs_write_in_progress()) << c.what;
    }
}

// An upload larger than the room its slot has before the next stored file is refused with the
// failure answer before anything is written or erased: the old file of its slot and the next
// file stay as they were (a 40 KB upload to 5 once replaced file A).
TEST_F(HttpServer, UploadThatWouldRunOverAnotherFileIsRefusedAndEveryFileStays) {
    serve(kDynamic);
    const Bytes old = Bytes{'o', 'l', 'd'};
    const Bytes next(500, 'A');
    store('5', old, FILE_TXT);
    store('A', next, FILE_TXT);
    uint16_t port = 41000;
    for (const std::size_t size : {40000u, 5u * 4096u - 4u, 5u * 4096u - 5u}) {
        app_calls().calls.clear();
        const Bytes data = upload_data(size);
        const Upload u = gif_upload("/50", data, true);
        Client c = connect(port++);
        request_in_pieces(c, u.head + u.body);
        fetch(c);
        ASSERT_FALSE(app_calls().calls.empty()) << size;
        const bool fits = size <= 5 * FS_SLOT - FS_HEADER_SIZE;  // slots 5 to 9 are free
        EXPECT_EQ(app_calls().calls.back().code, fits ? HTTP_CODE_UPLOAD_STORED : HTTP_CODE_UPLOAD_FAILED) << size;
        EXPECT_TRUE(stored('5') == (fits ? data : old)) << size;
        EXPECT_EQ(stored('A'), next) << size << ": the next file was changed";
    }
}

TEST_F(HttpServer, UploadOfAnotherTypeOrRefusedByTheHandlerStoresNothing) {
    serve(kDynamic);
    const Bytes old = Bytes{'o', 'l', 'd'};
    store('G', old, FILE_TXT);
    const Bytes data = upload_data(500);
    Upload text = gif_upload("/G0", data, true);
    const std::size_t at = text.body.find("image/gif");
    text.body.replace(at, 9, "text/html");  // same length: Content-Length stays right
    Client c = connect();
    request(c, text.head + text.body);
    fetch(c);
    EXPECT_EQ(stored('G'), old) << "the part was read and dropped";
    ASSERT_FALSE(app_calls().calls.empty());
    EXPECT_EQ(app_calls().calls.back().code, HTTP_CODE_UPLOAD_FAILED);

    app_calls().calls.clear();
    app_calls().answer = [](uint8_t code, const std::string&, HttpConnection&) { return code == HTTP_CODE_UPLOAD_PART ? 1 : 0; };
    const Upload gif = gif_upload("/G0", data, true);
    Client refused = connect(41001);
    request(refused, gif.head + gif.body);
    fetch(refused);
    EXPECT_EQ(stored('G'), old) << "refused by the handler";
    EXPECT_EQ(app_calls().calls.back().code, HTTP_CODE_UPLOAD_FAILED);
}

// A connection that ends in the middle of an upload over a stored file (a reset, a FIN, a client
// that stalls until the device gives up on it) leaves the old file as it was, byte for byte, and
// the write context free (the first chunk once erased the old file for good).
TEST_F(HttpServer, ConnectionEndingInTheMiddleOfAnUploadLeavesTheOldFile) {
    serve(kDynamic);
    const Bytes old = upload_data(2500);
    store('G', old, FILE_TXT);
    const Bytes slot_before(chip().flash.begin() + fs_file_address("G"), chip().flash.begin() + fs_file_address("G") + FS_SLOT);
    const Bytes data = upload_data(4000);
    const Upload u = gif_upload("/G0", data, true);
    const std::string all = u.head + u.body;
    uint16_t port = 41000;
    constexpr uint8_t STALL = 0;
    for (const uint8_t end : {uint8_t(TCP_RST), uint8_t(TCP_ACK | TCP_FIN), STALL}) {
        Client c = connect(port++);
        request(c, all.substr(0, u.head.size() + 1000));
        request(c, all.substr(u.head.size() + 1000, 1000));
        EXPECT_TRUE(fs_write_in_progress());
        if (end != STALL) {
            send_segment(c, end);
        } else {
            for (int polls = 0; polls < HTTP_IDLE_TIMEOUT + 30 && !c.fin && !c.reset; ++polls) {
                poll();
                take_segments(c, false);
            }
            EXPECT_TRUE(c.fin || c.reset) << "the device never gave up on the stalled upload";
            if (c.fin) send_segment(c, TCP_ACK | TCP_FIN);
        }
        EXPECT_FALSE(fs_write_in_progress()) << flag_text(end) << ": the write context is free again";
        EXPECT_EQ(stored('G'), old) << flag_text(end) << ": the old file is back";
        EXPECT_TRUE(Bytes(chip().flash.begin() + fs_file_address("G"), chip().flash.begin() + fs_file_address("G") + FS_SLOT) ==
                    slot_before)
            << flag_text(end);
    }

    // The next upload works.
    Client again = connect(port);
    request_in_pieces(again, all);
    fetch(again);
    EXPECT_EQ(stored('G'), data);
}

TEST_F(HttpServer, SecondUploadWhileAFileIsBeingWrittenIsDroppedNotMixedIn) {
    serve(kDynamic);
    const Bytes data = upload_data(2500);
    const Bytes other = upload_data(900);
    const Upload a = gif_upload("/G0", data, true);
    const Upload b = gif_upload("/H0", Bytes(other.rbegin(), other.rend()), true);
    const std::string all_a = a.head + a.body;
    Client first = connect(41000);
    request(first, all_a.substr(0, a.head.size() + 600));  // storing has begun
    ASSERT_TRUE(fs_write_in_progress());
    Client second = connect(41001);
    request_in_pieces(second, b.head + b.body);
    fetch(second);
    EXPECT_EQ(app_calls().calls.back().code, HTTP_CODE_UPLOAD_FAILED) << "the second upload stored nothing";
    request_in_pieces(first, all_a.substr(a.head.size() + 600));
    fetch(first);
    EXPECT_EQ(stored('G'), data) << "the first file holds its own bytes only";
    EXPECT_EQ(fs_file_length(fs_file_address("H")), 0u);
}

TEST_F(HttpServer, UploadWaitsForItsCredentials) {
    serve(kAuthenticated);
    const Bytes data = upload_data(800);
    const Upload bad = gif_upload("/G0", data, true, "Authorization: Basic " + base64("ADMIN:nothing") + "\r\n");
    Client c = connect();
    request(c, bad.head + bad.body);
    EXPECT_EQ(as_text(fetch(c)), http_auth_request);
    EXPECT_EQ(fs_file_length(fs_file_address("G")), 0u);
    EXPECT_FALSE(fs_write_in_progress());

    const Upload good = gif_upload("/G0", data, false, "Authorization: Basic " + base64(kGoodCredentials) + "\r\n");
    Client ok = connect(41001);
    request(ok, good.head.substr(0, 30));
    request(ok, good.head.substr(30) + good.body);
    fetch(ok);
    EXPECT_EQ(stored('G'), data);
}

// ---- Lifecycle ------------------------------------------------------------------------------

TEST_F(HttpServer, StartedByTheApplicationStoppedAndStartedAgain) {
    // The application's first run started the server with the web interface's callbacks.
    EXPECT_EQ(http_flags(), kDynamic) << "the working flags: HTTP on, no authentication";
    store('0', Bytes{'h', 'i'}, FILE_TXT);
    EXPECT_EQ(as_text(get("/")), "hi");

    http_stop();
    Client refused;
    refused.port = 41001;
    refused.next = 1;
    send_segment(refused, TCP_SYN);
    const auto replies = take_segments(refused);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].flags & TCP_RST) << "nobody listens on port 80";

    serve(kDynamic);
    for (uint16_t port = 41010; port < 41016; ++port) EXPECT_EQ(as_text(get("/", port)), "hi") << port;
}

TEST_F(HttpServer, ClientCheckRefusesPeersTheStateQueryDoesNotAdmit) {
    serve(kDynamic | HTTP_FLAG_CHECK_CLIENT);
    Client c;
    c.port = 41000;
    c.next = 1;
    send_segment(c, TCP_SYN);
    auto replies = take_segments(c);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].flags, TCP_SYN | TCP_ACK) << "the SYN cache answers before the server is asked";
    c.expected = replies[0].sequence + 1;
    send_segment(c, TCP_ACK);
    replies = take_segments(c);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].flags & TCP_RST) << "the refused client's completed handshake is reset";

    const std::string admitted = std::string("a") + std::string(kPeerIp.begin(), kPeerIp.end());
    app_calls().states[admitted.substr(0, 3)] = 1;
    store('0', Bytes{'h', 'i'}, FILE_TXT);
    EXPECT_EQ(as_text(get("/", 41001)), "hi");
}

}  // namespace
}  // namespace test
