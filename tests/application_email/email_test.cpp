// The test e-mail request on the whole firmware: the mail server looked up by name (the
// working smtp_server) at the DNS server 192.168.0.1, the mail with the stored sender, the
// recipient and the board's texts, the kept address for the next mail, which failures are tried
// again (4xx replies and the network's failures, three attempts in all, each after a 30 s pause
// and a new lookup) and which end the request at once (5xx replies); the header's Date and
// Message-ID, and the result the e-mail page shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "application/email.h"
#include "application/web_interface.h"
#include "netconfig/dns.h"
#include "tests/protocols_smtp/smtp_fixture.h"

namespace test {
namespace {

// The last test e-mail's result as the e-mail page shows it.
std::string shown_result() {
    uint16_t length = 0;
    const char* text = web_value_inserter("Lx", 0, &length);
    return text != nullptr ? std::string(text, length) : "<none>";
}

class EmailRequest : public SmtpDevice {
  protected:
    void SetUp() override {
        SmtpDevice::SetUp();
        receive(arp_request(kGatewayMac, kGatewayIp, kDeviceIp));  // the DNS server
        device.clear_sent();
        app()[app_field::app_flags] &= static_cast<uint8_t>(~APP_FLAG_SMTP_LOGIN);
    }
    static uint8_t* app() { return app_work() + NETWORK_PARAMETERS_SIZE; }
    static Ipv4 server_ip() { return {mail_server_ip()[0], mail_server_ip()[1], mail_server_ip()[2], mail_server_ip()[3]}; }

    // The DNS queries sent so far (to port 53 of the DNS server), taken from what was sent.
    std::vector<Bytes> queries() {
        take();
        std::vector<Bytes> out;
        for (const Ipv4View& ip : udp_sent)
            if (ip.destination == kGatewayIp && ip.payload.size() > 8 && get16(ip.payload, 2) == 53) {
                out.emplace_back(ip.payload.begin() + 8, ip.payload.end());
                query_port_ = get16(ip.payload, 0);
            }
        return out;
    }
    uint16_t query_port_ = 0;  // the local port of the last query
    // Answers the last query with an A record for the mail server (the peer).
    void answer_lookup(const Ipv4& address = kPeerIp) {
        const auto sent = queries();
        ASSERT_FALSE(sent.empty()) << "a lookup was sent";
        Bytes reply(sent.back().begin(), sent.back().end() - 1);  // the query without its extra zero byte
        reply[2] = 0x81;
        reply[3] = 0x80;
        put16(reply, 6, 1);
        reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4});
        reply.insert(reply.end(), address.begin(), address.end());
        Bytes u(8 + reply.size(), 0);
        std::copy(reply.begin(), reply.end(), u.begin() + 8);
        put16(u, 0, 53);
        put16(u, 2, query_port_);
        put16(u, 4, static_cast<uint16_t>(u.size()));
        put16(u, 6, transport_checksum(kGatewayIp, kDeviceIp, kProtocolUdp, u));
        Ipv4Fields f;
        f.source = kGatewayIp;
        f.destination = kDeviceIp;
        f.protocol = kProtocolUdp;
        receive(ipv4_frame(kDeviceMac, kGatewayMac, f, u));
    }
    static Bytes name_labels(const std::string& dotted) {
        Bytes out;
        std::size_t start = 0;
        for (std::size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                       dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        }
        out.push_back(static_cast<uint8_t>(dotted.size() - start));
        out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start), dotted.end());
        return out;
    }
    // Ticks until the next DNS query goes out (at most `limit` ticks); the ticks it took, or
    // limit + 1 when none came.
    uint32_t ticks_until_query(uint32_t limit = MAIL_RETRY_PAUSE_TICKS + 100) {
        const std::size_t before = queries().size();
        const uint32_t start = tick_count();
        while (tick_count() - start <= limit) {
            device.tick();
            if (queries().size() > before) return tick_count() - start;
        }
        return limit + 1;
    }
    // The server answers the device's SYN with a reset.
    void refuse_connect() {
        const auto syn = take();
        ASSERT_EQ(syn.size(), 1u);
        ASSERT_EQ(syn[0].flags, TCP_SYN);
        TcpFields f;
        f.source_port = SMTP_PORT;
        f.destination_port = syn[0].source_port;
        f.acknowledgement = syn[0].sequence + 1;
        f.flags = TCP_RST | TCP_ACK;
        f.window = 0;
        peer(f);
    }
    // From the greeting to RCPT TO; returns the RCPT TO line.
    std::string up_to_recipient() {
        EXPECT_EQ(only_text(say("220 mx\r\n")), "EHLO kestrel.localdomain\r\n");
        EXPECT_EQ(only_text(say("250 ok\r\n")), "MAIL FROM: <kestrel@example.com>\r\n");
        return only_text(say("250 ok\r\n"));
    }
};

TEST_F(EmailRequest, TheFirstMailLooksTheServerUpAndTheSecondUsesTheKeptAddress) {
    EXPECT_EQ(shown_result(), "none yet");
    ASSERT_TRUE(email_request("user@example.org"));
    EXPECT_EQ(shown_result(), "in progress");
    EXPECT_TRUE(email_busy());
    const auto sent = queries();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].end() - 6), name_labels("mail.example.com"));
    EXPECT_TRUE(sent_tcp().empty()) << "nothing for SMTP before the address is known";
    answer_lookup();
    EXPECT_EQ(server_ip(), kPeerIp);
    accept_connect();

    EXPECT_EQ(up_to_recipient(), "RCPT TO: <user@example.org>\r\n");
    EXPECT_EQ(only_text(say("250 ok\r\n")), "DATA\r\n");
    // RFC 5322's Date and Message-ID: without a time of day, the uptime from 1970 (a clock never set).
    const auto message = say("354 go\r\n");
    ASSERT_EQ(message.size(), 3u) << "header, body and end mark at once";
    const std::string header = text_of(message[0]);
    EXPECT_TRUE(std::regex_match(header, std::regex("To: user@example.org\r\nSubject: EK_LM3S6965 Test\r\n"
                                                    "From: kestrel@example.com\r\n"
                                                    "Date: Thu, 01 Jan 1970 00:00:0[0-9] \\+0000\r\n"
                                                    "Message-ID: <[0-9a-f]{8}\\.[0-9a-f]{8}\\.000003@kestrel\\.localdomain>\r\n\r\n")))
        << header;
    const std::string body = text_of(message[1]);
    EXPECT_EQ(body.size(), 203u);
    EXPECT_EQ(body.rfind("Hello!!\r\n", 0), 0u);
    EXPECT_EQ(text_of(message[2]), "\r\n.\r\n");
    EXPECT_EQ(only_text(say("250 queued\r\n")), "QUIT\r\n");
    say("221 bye\r\n");
    EXPECT_FALSE(email_busy());
    EXPECT_EQ(shown_result(), "sent");
    server_closes();

    udp_sent.clear();
    ASSERT_TRUE(email_request("second@example.org"));
    accept_connect();  // at once: the SYN to the kept address
    EXPECT_TRUE(queries().empty()) << "no second lookup";
    up_to_recipient();
    say("250 ok\r\n");
    const auto second = say("354 go\r\n");
    ASSERT_FALSE(second.empty());
    const std::string second_header = text_of(second[0]);
    const std::regex id("Message-ID: (<[^>]*>)");
    std::smatch first_id, second_id;
    ASSERT_TRUE(std::regex_search(header, first_id, id));
    ASSERT_TRUE(std::regex_search(second_header, second_id, id)) << second_header;
    EXPECT_NE(first_id[1].str(), second_id[1].str()) << "every mail its own Message-ID";
}

// A permanent (5xx) refusal of the recipient ends the mail after its one attempt, with the
// reply on the page; a transient one (4xx) is tried three times in all, each time after a
// pause of 30 s (600 ticks from the failure to the next lookup and its SYN) and a new lookup.
// Before, every refusal was tried again at once, a 550 three times within a second.
TEST_F(EmailRequest, OnlyATransientRefusalIsTriedAgainAfterAPause) {
    struct Case {
        const char* reply;
        int attempts;
    };
    const Case cases[] = {{"550 5.1.1 no such user", 1},
                          {"553 5.1.3 bad recipient address syntax", 1},
                          {"451 4.3.0 try again later", 3},
                          {"452 4.5.3 too many recipients", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        udp_sent.clear();
        ASSERT_TRUE(email_request("nobody@example.org"));
        uint32_t failed_at = 0;
        for (int attempt = 1; attempt <= c.attempts; ++attempt) {
            SCOPED_TRACE(attempt);
            if (attempt > 1) {
                EXPECT_FALSE(email_request("other@example.org")) << "the request is still in progress";
                EXPECT_EQ(ticks_until_query(), MAIL_RETRY_PAUSE_TICKS) << "the next lookup after the pause";
            }
            ASSERT_EQ(queries().size(), static_cast<std::size_t>(attempt)) << "a new lookup for every attempt";
            answer_lookup();
            const uint32_t syn_at = tick_count();
            accept_connect();
            if (attempt > 1) {
                EXPECT_EQ(syn_at - failed_at, MAIL_RETRY_PAUSE_TICKS) << "the SYN 30 s after the failure";
            }
            EXPECT_EQ(up_to_recipient(), "RCPT TO: <nobody@example.org>\r\n");
            const auto fin = say(std::string(c.reply) + "\r\n");
            failed_at = tick_count();
            ASSERT_EQ(fin.size(), 1u);
            EXPECT_EQ(fin[0].flags, TCP_FIN | TCP_ACK);
            EXPECT_EQ(shown_result(),
                      std::string("refused at RCPT TO: ") + c.reply + (attempt < c.attempts ? "; trying again in 30 s" : ""));
            server_closes();
        }
        EXPECT_FALSE(email_busy());
        EXPECT_EQ(ticks_until_query(2 * MAIL_RETRY_PAUSE_TICKS), 2u * MAIL_RETRY_PAUSE_TICKS + 1)
            << "no lookup after the last attempt";
        EXPECT_TRUE(take().empty()) << "and no SYN";
        EXPECT_EQ(server_ip(), Ipv4{}) << "the address is forgotten after a failure";
    }
}

// A mail server that refuses the connection (a reset answering the SYN) or never answers it:
// the page says so, and the attempt is tried again after the pause, three attempts in all.
// Before, both read "the connection ended at the connection".
TEST_F(EmailRequest, ARefusedOrUnansweredConnectionIsShownAsSuchAndTriedAgainAfterThePause) {
    struct Case {
        bool reset;
        std::string shown;
    };
    const Case cases[] = {{true, "the mail server refused the connection"},
                          {false, "the mail server did not answer the connection for 20 s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        udp_sent.clear();
        ASSERT_TRUE(email_request("user@example.org"));
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(attempt);
            if (attempt > 1) {
                EXPECT_EQ(ticks_until_query(), MAIL_RETRY_PAUSE_TICKS);
            }
            answer_lookup();
            if (c.reset) {
                refuse_connect();
            } else {
                device.run(SMTP_CONNECT_TICKS);
                take();
            }
            EXPECT_EQ(shown_result(), c.shown + (attempt < 3 ? "; trying again in 30 s" : ""));
        }
        EXPECT_FALSE(email_busy());
        EXPECT_EQ(ticks_until_query(), MAIL_RETRY_PAUSE_TICKS + 101u) << "nothing after the third";
    }
}

// A lookup that finds no address (six queries without an answer) is a failure of the network:
// tried again after the pause, three lookups in all, and never an SMTP attempt. Before, the
// first failed lookup ended the request.
TEST_F(EmailRequest, ALookupThatFailsIsTriedAgainAfterThePauseWithoutAnyMail) {
    ASSERT_TRUE(email_request("user@example.org"));
    for (int lookup = 1; lookup <= 3; ++lookup) {
        SCOPED_TRACE(lookup);
        if (lookup > 1) {
            EXPECT_EQ(ticks_until_query(), MAIL_RETRY_PAUSE_TICKS);
        }
        for (int i = 0; i < 14 * 20 && dns_state() != DNS_IDLE; ++i) {
            device.tick();
            EXPECT_TRUE(take().empty()) << "no SMTP attempt";
        }
        EXPECT_EQ(queries().size(), 6u * static_cast<std::size_t>(lookup));
        EXPECT_EQ(shown_result(),
                  std::string("the mail server's name was not found") + (lookup < 3 ? "; trying again in 30 s" : ""));
    }
    EXPECT_FALSE(email_busy());
    EXPECT_EQ(ticks_until_query(), MAIL_RETRY_PAUSE_TICKS + 101u) << "nothing after the third";
    ASSERT_TRUE(email_request("user@example.org")) << "the next request starts afresh";
    EXPECT_EQ(queries().size(), 19u);
}

TEST_F(EmailRequest, ARequestWhileOneIsInProgressChangesNothing) {
    ASSERT_TRUE(email_request("first@example.org"));
    EXPECT_FALSE(email_request("second@example.org"));
    EXPECT_EQ(queries().size(), 1u);
    answer_lookup();
    accept_connect();
    EXPECT_EQ(up_to_recipient(), "RCPT TO: <first@example.org>\r\n");
}

TEST_F(EmailRequest, TheLoginBitOfTheWorkingFlagsLogsInWithTheStoredUser) {
    app()[app_field::app_flags] |= APP_FLAG_SMTP_LOGIN;
    ASSERT_TRUE(email_request("user@example.org"));
    answer_lookup();
    accept_connect();
    say("220 mx\r\n");
    EXPECT_EQ(only_text(say("250 AUTH LOGIN\r\n")), "AUTH LOGIN\r\n");
    EXPECT_EQ(only_text(say("334 VXNlcm5hbWU6\r\n")), "VXNlciBuYW1l\r\n");  // "User name", the default
}

}  // namespace
}  // namespace test
