// The SMTP client on the whole firmware: the commands of a whole mail with and without login,
// the body in chunks of at most 300 bytes, replies that come in pieces, the errors of the
// server's refusals (with what failed and the server's words), QUIT after the message was
// taken, the progress time-out, a server that hangs up, a second mail while one
// runs, content texts that try to add lines, the message sent without waiting for each
// acknowledgement and resent in order, and a connection still closing when the next mail
// starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocols_smtp/smtp_fixture.h"

namespace test {
namespace {

TEST_F(SmtpDevice, AWholeMailWithoutLoginGoesFromEhloStraightToMailFrom) {
    start_mail(0);
    EXPECT_EQ(only_text(say("220 mx ESMTP\r\n")), "EHLO dev.example\r\n");
    // A multi-line reply in two segments counts once, when its last line has come.
    EXPECT_TRUE(say("250-mx.example\r\n").empty());
    EXPECT_EQ(smtp_state(), SMTP_EHLO);
    EXPECT_EQ(only_text(say("250-SIZE 33554432\r\n250 HELP\r\n")), "MAIL FROM: <device@example.com>\r\n");
    EXPECT_EQ(smtp_state(), SMTP_MAIL_FROM) << "no login: never AUTH";
    // A reply line split between two segments.
    EXPECT_TRUE(say("25").empty());
    EXPECT_EQ(only_text(say("0 2.1.0 OK\r\n")), "RCPT TO: <user@example.org>\r\n");
    EXPECT_EQ(only_text(say("250 2.1.5 OK\r\n")), "DATA\r\n");
    const auto message = say("354 End data with <CR><LF>.<CR><LF>\r\n");
    ASSERT_EQ(message.size(), 3u) << "header, body and end mark";
    EXPECT_EQ(text_of(message[0]),
              "To: user@example.org\r\nSubject: Subject line\r\nFrom: device@example.com\r\n"
              "Date: Fri, 25 Dec 2026 21:30:00 +0100\r\nMessage-ID: <1a2b.3c4d@dev.example>\r\n\r\n");
    EXPECT_TRUE(message[0].flags & TCP_PSH);
    EXPECT_EQ(text_of(message[1]), "Hello");
    EXPECT_FALSE(message[1].flags & TCP_PSH) << "body chunks go without push";
    EXPECT_EQ(text_of(message[2]), "\r\n.\r\n");
    EXPECT_TRUE(ack().empty());
    EXPECT_EQ(only_text(say("250 2.0.0 queued\r\n")), "QUIT\r\n");
    EXPECT_TRUE(content_log().notifications.empty());
    say("221 bye\r\n");
    EXPECT_EQ(smtp_state(), SMTP_IDLE);
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_IDLE}));
}

TEST_F(SmtpDevice, TheBodyGoesInChunksOfAtMost300BytesAsSupplied) {
    auto sized = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i % 7 == 6 ? '\n' : 'a' + i % 26);
        return s;
    };
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {{203, {203}}, {650, {300, 300, 50}}, {300, {300}}, {0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        content_log() = ContentLog{};
        content_log().texts.body = sized(c.size);
        const auto chunks = run_whole_mail(0);
        std::vector<std::size_t> sizes;
        std::string all;
        for (const std::string& chunk : chunks) {
            sizes.push_back(chunk.size());
            all += chunk;
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(all, content_log().texts.body) << "the body's bytes as supplied";
        EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_IDLE}));
        // The server hangs up after QUIT; the next mail finds the client idle.
        server_closes();
        EXPECT_EQ(smtp_state(), SMTP_IDLE);
    }
}

TEST_F(SmtpDevice, LoginSendsUserAndPasswordInBase64WithEveryCharacter) {
    start_mail(1);
    say("220 mx\r\n");
    EXPECT_EQ(only_text(say("250 AUTH LOGIN\r\n")), "AUTH LOGIN\r\n");
    EXPECT_TRUE(say("334 UGFzc3dvcmQ6\r\n").empty()) << "the user name is sent on the prompt for it";
    EXPECT_EQ(only_text(say("334 VXNlcm5hbWU6\r\n")), "bWFpbGVy\r\n");           // "mailer"
    EXPECT_EQ(only_text(say("334 UGFzc3dvcmQ6\r\n")), "cGEkJCAmMQ==\r\n");       // "pa$$ &1"
    EXPECT_EQ(only_text(say("235 2.7.0 Authentication successful\r\n")), "MAIL FROM: <device@example.com>\r\n");
}

// Every 4xx or 5xx reply ends the attempt at once, in whatever state it comes: the error (501,
// 535 and 550 where they are expected keep their own codes), the connection closed, and what
// the attempt was doing with the server's words for the page. Before, a reply without a rule
// (538 to AUTH LOGIN, as a server that wants TLS first sends it) was ignored and the attempt
// waited out its 30 s.
TEST_F(SmtpDevice, ANegativeReplyEndsTheAttemptAtOnceWithTheCommandAndTheServersWords) {
    const std::string ack_step = "(acknowledge)";
    const std::string unacked = "(before the acknowledgement) ";  // a reply that acknowledges nothing
    struct Case {
        uint8_t login;
        std::vector<std::string> steps;  // replies, or ack_step: the server acknowledges
        uint8_t error;
        const char* command;
        std::string reply;  // as kept
    };
    const std::string long_reply = "554 5.7.1 " + std::string(200, 'z');
    const Case cases[] = {
        {0, {"554 5.7.1 no service here\r\n"}, SMTP_ERROR_REFUSED, "the greeting", "554 5.7.1 no service here"},
        {0, {"220 mx\r\n", "500 5.5.1 what?\r\n"}, SMTP_ERROR_REFUSED, "EHLO", "500 5.5.1 what?"},
        {1, {"220 mx\r\n", "250 ok\r\n", "538 5.7.11 Encryption required\r\n"}, SMTP_ERROR_REFUSED, "AUTH LOGIN",
         "538 5.7.11 Encryption required"},
        {1, {"220 mx\r\n", "250 ok\r\n", "501 5.5.4 no\r\n"}, SMTP_ERROR_NO_AUTH, "AUTH LOGIN", "501 5.5.4 no"},
        {1, {"220 mx\r\n", "250 ok\r\n", "334 VXNlcm5hbWU6\r\n", "535 5.7.8 who?\r\n"}, SMTP_ERROR_REFUSED,
         "AUTH LOGIN (user name)", "535 5.7.8 who?"},
        {1, {"220 mx\r\n", "250 ok\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 bad\r\n"},
         SMTP_ERROR_LOGIN, "AUTH LOGIN (password)", "535 5.7.8 bad"},
        {0, {"220 mx\r\n", "250 ok\r\n", "530 5.7.0 Authentication required\r\n"}, SMTP_ERROR_REFUSED, "MAIL FROM",
         "530 5.7.0 Authentication required"},
        {0, {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "452 4.5.3 too many\r\n"}, SMTP_ERROR_REFUSED, "RCPT TO",
         "452 4.5.3 too many"},
        {0, {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n"}, SMTP_ERROR_RECIPIENT, "RCPT TO",
         "550 5.1.1 no such user"},
        {0, {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "554 5.5.1 no valid recipients\r\n"},
         SMTP_ERROR_REFUSED, "DATA", "554 5.5.1 no valid recipients"},
        {0, {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", unacked + "421 4.4.2 timeout\r\n"},
         SMTP_ERROR_REFUSED, "the message", "421 4.4.2 timeout"},
        {0, {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", ack_step, "552 5.3.4 too big\r\n"},
         SMTP_ERROR_REFUSED, "the end of the message", "552 5.3.4 too big"},
        // The last line of a multi-line reply, without its control characters.
        {0, {"220 mx\r\n", "250-mx\r\n250 ok\r\n", "250 ok\r\n", "550-5.1.1 first line\r\n550 5.1.1\tlast\x01 line\r\n"},
         SMTP_ERROR_RECIPIENT, "RCPT TO", "550 5.1.1last line"},
        {0, {long_reply + "\r\n"}, SMTP_ERROR_REFUSED, "the greeting", long_reply.substr(0, SMTP_REPLY_TEXT_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(": ") + c.reply);
        content_log() = ContentLog{};
        start_mail(c.login);
        std::vector<TcpView> last;
        for (const std::string& step : c.steps) {
            if (step == ack_step) {
                last = ack();
            } else if (step.rfind(unacked, 0) == 0) {
                server(TCP_PSH | TCP_ACK, step.substr(unacked.size()), false);
                last = take();
            } else {
                last = say(step);
            }
        }
        EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{c.error})) << "the error alone, at once";
        EXPECT_EQ(smtp_state(), SMTP_IDLE);
        EXPECT_STREQ(smtp_failed_command(), c.command);
        EXPECT_EQ(smtp_last_reply(), c.reply);
        // With a chunk in flight, the FIN follows once it has been acknowledged (the TCP task
        // sends the close it kept).
        if (last.empty() || !(last.back().flags & TCP_FIN)) {
            last = ack();
            for (int i = 0; i < 60 && last.empty(); ++i) {
                device.tick();
                last = take();
            }
        }
        ASSERT_FALSE(last.empty());
        EXPECT_TRUE(last.back().flags & TCP_FIN) << "the connection is closed";
        // The server closes too; the socket is free for the next case.
        server_closes();
        device.run(6 * 20);  // TIME_WAIT ends
        device.clear_sent();
    }
}

// Once the server has taken the message (250 after its end) the mail is sent: a QUIT that is
// refused, a server that hangs up instead of answering it, or no answer at all is no failure
// (before, they were, and the retries sent the mail again).
TEST_F(SmtpDevice, AfterTheMessageIsTakenTheMailIsSentWhateverBecomesOfQuit) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        content_log() = ContentLog{};
        start_mail(0);
        for (const char* r : {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) say(r);
        ack();
        ack();
        EXPECT_EQ(only_text(say("250 2.0.0 queued\r\n")), "QUIT\r\n");
        if (way == 0) say("500 5.5.1 what?\r\n");
        if (way == 1) server_closes();
        if (way == 2) device.run(SMTP_PROGRESS_TICKS + 1);
        EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_IDLE}));
        EXPECT_EQ(smtp_state(), SMTP_IDLE);
        if (way != 1) server_closes();
        device.run(6 * 20);
        device.clear_sent();
    }
}

TEST_F(SmtpDevice, AnUnexpectedPositiveReplyIsIgnoredUntilTheProgressTimeout) {
    start_mail(0);
    say("220 mx\r\n");
    const uint32_t sent_ehlo = tick_count();
    EXPECT_TRUE(say("354 go ahead\r\n").empty());
    while (tick_count() < sent_ehlo + SMTP_PROGRESS_TICKS - 1) device.tick();
    EXPECT_TRUE(content_log().notifications.empty());
    EXPECT_EQ(smtp_state(), SMTP_EHLO);
    device.tick();
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_ERROR_TIMEOUT})) << "after 30 s";
    EXPECT_STREQ(smtp_failed_command(), "EHLO");
    EXPECT_STREQ(smtp_last_reply(), "") << "no reply ended it";
    bool closed = false;
    for (const TcpView& s : take()) closed |= (s.flags & TCP_FIN) != 0;
    EXPECT_TRUE(closed);
}

TEST_F(SmtpDevice, ASecondMailWhileOneRunsIsRefusedAndChangesNothing) {
    start_mail(0);
    say("220 mx\r\n");
    const uint8_t other_server[4] = {192, 168, 0, 99};
    EXPECT_EQ(smtp_send_mail(other_server, 1, fake_content), SMTP_ERR_BUSY);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(smtp_state(), SMTP_EHLO);
    EXPECT_EQ(only_text(say("250 ok\r\n")), "MAIL FROM: <device@example.com>\r\n") << "still without login";
}

TEST_F(SmtpDevice, AServerThatHangsUpMidMailIsAnErrorNotASuccess) {
    start_mail(0);
    say("220 mx\r\n");
    say("250 ok\r\n");
    server_closes();  // the device's FIN is acknowledged: closed
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_ERROR_ABORTED}));
    EXPECT_STREQ(smtp_failed_command(), "MAIL FROM");
    EXPECT_EQ(smtp_state(), SMTP_IDLE);
}

TEST_F(SmtpDevice, ContentTextsCannotAddLinesToCommandsOrHeader) {
    content_log().texts.recipient = "a@b.example\r\nRCPT TO: <other@c.example>";
    content_log().texts.subject = "Hi\nBcc: other@c.example";
    content_log().texts.date = "Fri, 25 Dec 2026 21:30:00 +0100\r\nBcc: other@c.example";
    content_log().texts.message_id = "";  // no text: no line
    start_mail(0);
    say("220 mx\r\n");
    say("250 ok\r\n");
    EXPECT_EQ(only_text(say("250 ok\r\n")), "RCPT TO: <a@b.example>\r\n");
    say("250 ok\r\n");
    const auto message = say("354 go\r\n");
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(text_of(message[0]), "To: a@b.example\r\nSubject: Hi\r\nFrom: device@example.com\r\n"
                                   "Date: Fri, 25 Dec 2026 21:30:00 +0100\r\n\r\n");
}

// A server that delays its acknowledgements (Linux by some 40 ms) must not hold back every
// chunk: the message's segments go out at once, each right behind the one before, as far as
// SMTP_IN_FLIGHT_MAX allows; an acknowledgement of part of them lets the next one follow.
TEST_F(SmtpDevice, TheNextChunkGoesOutWhileThePreviousIsUnacknowledged) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += static_cast<char>('a' + i % 23);
    content_log().texts.body = body;
    start_mail(0);
    for (const char* r : {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n"}) say(r);
    std::vector<TcpView> message = say("354 go\r\n");
    ASSERT_GE(message.size(), 3u) << "the header and body chunks before any acknowledgement";
    std::size_t in_flight = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(message[i].sequence, message[i - 1].sequence + message[i - 1].data.size()) << i;
        }
        in_flight += message[i].data.size();
    }
    EXPECT_LE(in_flight, SMTP_IN_FLIGHT_MAX);
    EXPECT_EQ(text_of(message[1]), body.substr(0, SMTP_BODY_CHUNK));
    // The header acknowledged: one more chunk follows the last one in flight.
    const auto next = ack_up_to(message[1].sequence);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].sequence, message.back().sequence + message.back().data.size());
    message.push_back(next[0]);
    for (int i = 0; i < 20 && text_of(message.back()) != "\r\n.\r\n"; ++i) {
        const auto more = ack();
        ASSERT_FALSE(more.empty());
        message.insert(message.end(), more.begin(), more.end());
    }
    std::string received;
    for (std::size_t i = 1; i + 1 < message.size(); ++i) received += text_of(message[i]);
    EXPECT_EQ(received, body);
    EXPECT_EQ(only_text(say("250 queued\r\n")), "QUIT\r\n");
}

// Segments of the message that stay unacknowledged come again after the retransmission
// timeout, from the first unacknowledged byte on, in order and with the same bytes at the same
// sequence numbers: all of them (the header too), or those behind the part the server
// acknowledged.
TEST_F(SmtpDevice, UnacknowledgedChunksAreSentAgainInOrderWithTheSameBytes) {
    for (const std::size_t acknowledged : {0u, 2u}) {
        SCOPED_TRACE(acknowledged);
        content_log() = ContentLog{};
        content_log().texts.body = std::string(650, 'x');
        content_log().texts.body[300] = 'Y';
        start_mail(0);
        for (const char* r : {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n"}) say(r);
        const auto message = say("354 go\r\n");
        ASSERT_EQ(texts_of(message).size(), 5u) << "header, 300, 300, 50, end mark";
        // Asked again, the content gives another Message-ID (the application's does): the
        // header goes again as it went first.
        content_log().texts.message_id = "<other.id@dev.example>";
        if (acknowledged != 0) {
            EXPECT_TRUE(ack_up_to(message[acknowledged].sequence).empty()) << "all of it is in flight";
        }
        std::vector<TcpView> again;
        for (int i = 0; i < 6 * 20 && again.empty(); ++i) {
            device.tick();
            again = take();
        }
        ASSERT_EQ(again.size(), message.size() - acknowledged);
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].sequence, message[acknowledged + i].sequence) << i;
            EXPECT_EQ(again[i].data, message[acknowledged + i].data) << i;
        }
        EXPECT_TRUE(ack().empty());
        EXPECT_EQ(only_text(say("250 queued\r\n")), "QUIT\r\n");
        say("221 bye\r\n");
        EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_IDLE}));
        server_closes();
        device.run(6 * 20);  // TIME_WAIT ends
        device.clear_sent();
    }
}

// A server whose path carries smaller segments announces a smaller MSS. The first segment of
// the message (the header, up to 360 bytes, or a body chunk of 300) once went out whole
// whatever it announced.
struct SmtpMssCase {
    uint16_t mss;
    bool loss;  // the second message segment is lost and comes again after the timeout
};
void PrintTo(const SmtpMssCase& k, std::ostream* out) { *out << "MSS " << k.mss << (k.loss ? ", a loss" : ""); }
class SmtpMss : public SmtpDevice, public ::testing::WithParamInterface<SmtpMssCase> {};

TEST_P(SmtpMss, EveryMessageSegmentFitsTheServersMssAndTheMessageArrivesWholeAndInOrder) {
    mss_ = GetParam().mss;
    MailTexts& t = content_log().texts;
    for (int i = 0; i < 1000; ++i) t.body += static_cast<char>('a' + i % 26);
    const std::string message = "To: " + t.recipient + "\r\nSubject: " + t.subject + "\r\nFrom: " + t.sender +
                                "\r\nDate: " + t.date + "\r\nMessage-ID: " + t.message_id + "\r\n\r\n" + t.body +
                                "\r\n.\r\n";
    start_mail(0);
    for (const char* r : {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n"}) say(r);
    std::vector<TcpView> sent = say("354 go\r\n");
    ASSERT_FALSE(sent.empty());
    const uint32_t start = sent[0].sequence;
    // The server's side: what arrived in order; it acknowledges that, and waits for a resend
    // when nothing new came.
    std::string received;
    bool resent = false;
    std::size_t seen = 0;
    for (int round = 0; round < 200 && received.size() < message.size(); ++round) {
        const std::size_t before = received.size();
        for (; seen < sent.size(); ++seen) {
            const TcpView& s = sent[seen];
            EXPECT_LE(s.data.size(), GetParam().mss) << "segment " << seen;
            const auto at = static_cast<int32_t>(s.sequence - start);
            for (std::size_t j = 0; j < seen; ++j) resent |= sent[j].sequence == s.sequence;
            if (GetParam().loss && seen == 1) continue;  // lost
            if (at == static_cast<int32_t>(received.size())) received += text_of(s);
        }
        std::vector<TcpView> more;
        if (received.size() != before) more = ack_up_to(start + static_cast<uint32_t>(received.size()));
        for (int i = 0; i < 6 * 20 && more.empty() && received.size() < message.size(); ++i) {
            device.tick();
            more = take();
        }
        sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(received, message);
    if (GetParam().loss) {
        EXPECT_TRUE(resent) << "the lost segment came again";
    }
    EXPECT_EQ(only_text(say("250 queued\r\n")), "QUIT\r\n");
    say("221 bye\r\n");
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_IDLE}));
}

INSTANTIATE_TEST_SUITE_P(Mss, SmtpMss,
                         ::testing::Values(SmtpMssCase{100, false}, SmtpMssCase{100, true}, SmtpMssCase{536, false},
                                           SmtpMssCase{536, true}),
                         [](const auto& info) {
                             return "Mss" + std::to_string(info.param.mss) + (info.param.loss ? "WithALoss" : "");
                         });

TEST_F(SmtpDevice, TheNextMailWaitsWhileTheLastConnectionStillCloses) {
    start_mail(0);
    for (const char* r : {"220 mx\r\n", "250 ok\r\n", "250 ok\r\n"}) say(r);
    const auto fin = say("550 no such user\r\n");
    ASSERT_EQ(fin.size(), 1u);
    ASSERT_EQ(fin[0].flags, TCP_FIN | TCP_ACK);
    // The FIN is not acknowledged yet: the socket cannot connect again.
    ASSERT_EQ(smtp_send_mail(kPeerIp.data(), 0, fake_content), SMTP_STARTED);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(smtp_state(), SMTP_CONNECT);
    server(TCP_FIN | TCP_ACK, {});  // acknowledges our FIN and closes: TIME_WAIT
    server_next += 1;
    take();
    std::vector<TcpView> syn;
    for (int i = 0; i < SMTP_CONNECT_RETRY_TICKS && syn.empty(); ++i) {
        device.tick();
        syn = take();
    }
    ASSERT_EQ(syn.size(), 1u) << "the connect is tried again within a second";
    EXPECT_EQ(syn[0].flags, TCP_SYN);
    EXPECT_NE(syn[0].source_port, client_port);
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_ERROR_RECIPIENT}))
        << "the closing connection's end is not the new mail's";
}

TEST_F(SmtpDevice, AServerUnreachableOnTheLinkIsError10) {
    const uint8_t absent[4] = {192, 168, 0, 98};
    ASSERT_EQ(smtp_send_mail(absent, 0, fake_content), SMTP_STARTED);
    for (int i = 0; i < 3 * 20 && content_log().notifications.empty(); ++i) device.tick();
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_ERROR_UNREACHABLE}));
    EXPECT_EQ(smtp_state(), SMTP_IDLE);
}

// A server that refuses the connection (a reset answering the SYN) and one that never answers
// the SYN end the attempt with errors of their own: at once, and after SMTP_CONNECT_TICKS while
// TCP is still sending the SYN again. Before, both ended as a connection that ended
// (SMTP_ERROR_ABORTED: the reset at once, the silence when TCP gave the SYN up after some 24 s),
// which the e-mail page showed as "the connection ended at the connection".
TEST_F(SmtpDevice, ARefusedOrUnansweredConnectEndsWithItsOwnError) {
    struct Case {
        bool reset;
        uint8_t error;
        uint32_t ticks;  // from the SYN to the error
    };
    const Case cases[] = {{true, SMTP_ERROR_CONNECT_REFUSED, 0}, {false, SMTP_ERROR_NO_ANSWER, SMTP_CONNECT_TICKS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reset ? "reset" : "no answer");
        content_log() = ContentLog{};
        ASSERT_EQ(smtp_send_mail(kPeerIp.data(), 0, fake_content), SMTP_STARTED);
        const uint32_t started = tick_count();
        const auto syn = take();
        ASSERT_EQ(syn.size(), 1u);
        ASSERT_EQ(syn[0].flags, TCP_SYN);
        int syns = 1;
        if (c.reset) {
            TcpFields f;
            f.source_port = SMTP_PORT;
            f.destination_port = syn[0].source_port;
            f.acknowledgement = syn[0].sequence + 1;
            f.flags = TCP_RST | TCP_ACK;
            f.window = 0;
            peer(f);
        }
        while (content_log().notifications.empty() && tick_count() - started < SMTP_CONNECT_TICKS + 100) {
            device.tick();
            for (const TcpView& s : take()) syns += s.flags == TCP_SYN ? 1 : 0;
        }
        EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{c.error}));
        EXPECT_EQ(tick_count() - started, c.ticks);
        EXPECT_EQ(smtp_state(), SMTP_IDLE);
        EXPECT_STREQ(smtp_failed_command(), "the connection");
        EXPECT_STREQ(smtp_last_reply(), "");
        if (!c.reset) {
            EXPECT_GE(syns, 5) << "TCP sent the SYN again meanwhile";
        }
        device.run(40);
        for (const TcpView& s : take()) EXPECT_NE(s.flags, TCP_SYN) << "no SYN after the attempt ended";
    }
}

// The pause between two attempts runs on the SMTP task's timer: nothing is sent meanwhile, a
// mail cannot start, and the content hears SMTP_CONTENT_RESUME once, after exactly the ticks
// asked for; after it a mail starts again.
TEST_F(SmtpDevice, APauseEndsWithOneResumeAfterItsTicksAndHoldsBackMails) {
    constexpr uint16_t kPause = 100;
    ASSERT_EQ(smtp_wait(kPause, fake_content), SMTP_STARTED);
    const uint32_t started = tick_count();
    EXPECT_TRUE(smtp_waiting());
    EXPECT_EQ(smtp_wait(kPause, fake_content), SMTP_ERR_BUSY);
    EXPECT_EQ(smtp_send_mail(kPeerIp.data(), 0, fake_content), SMTP_ERR_BUSY);
    while (content_log().notifications.empty() && tick_count() - started < 2 * kPause) {
        device.tick();
        EXPECT_TRUE(take().empty()) << "nothing is sent during the pause";
    }
    EXPECT_EQ(tick_count() - started, kPause);
    EXPECT_EQ(content_log().notifications, (std::vector<uint8_t>{SMTP_CONTENT_RESUME}));
    EXPECT_FALSE(smtp_waiting());
    device.run(2 * kPause);
    EXPECT_EQ(content_log().notifications.size(), 1u) << "one notice";
    start_mail(0);  // a mail starts after the pause
    EXPECT_EQ(only_text(say("220 mx\r\n")), "EHLO dev.example\r\n");
}

}  // namespace
}  // namespace test
