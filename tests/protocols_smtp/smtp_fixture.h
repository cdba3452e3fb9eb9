// SMTP device tests: a mail server played segment by segment from the peer's address (port 25),
// and a content callback that answers with the texts a test sets and records every request
// and notification.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/smtp_client.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {

struct MailTexts {
    std::string domain = "dev.example";
    std::string sender = "device@example.com";
    std::string recipient = "user@example.org";
    std::string subject = "Subject line";
    std::string body = "Hello";
    std::string user = "mailer";
    std::string password = "pa$$ &1";
    std::string date = "Fri, 25 Dec 2026 21:30:00 +0100";
    std::string message_id = "<1a2b.3c4d@dev.example>";
};

struct ContentLog {
    MailTexts texts;
    std::vector<uint8_t> notifications;  // codes 8, 10 and up, in order
    std::vector<uint16_t> body_offsets;  // the offsets asked for
    std::string scratch;
};
inline ContentLog& content_log() {
    static ContentLog log;
    return log;
}

inline const char* fake_content(uint8_t code, uint16_t* value) {
    ContentLog& log = content_log();
    switch (code) {
    case SMTP_CONTENT_DOMAIN: return log.texts.domain.c_str();
    case SMTP_CONTENT_SENDER: return log.texts.sender.c_str();
    case SMTP_CONTENT_RECIPIENT: return log.texts.recipient.c_str();
    case SMTP_CONTENT_SUBJECT: return log.texts.subject.c_str();
    case SMTP_CONTENT_USER: return log.texts.user.c_str();
    case SMTP_CONTENT_PASSWORD: return log.texts.password.c_str();
    case SMTP_CONTENT_DATE: return log.texts.date.c_str();
    case SMTP_CONTENT_MESSAGE_ID: return log.texts.message_id.c_str();
    case SMTP_CONTENT_BODY: {
        log.body_offsets.push_back(*value);
        const std::size_t offset = *value;
        if (offset >= log.texts.body.size()) {
            *value = 0;
            return nullptr;
        }
        *value = static_cast<uint16_t>(log.texts.body.size() - offset);
        return log.texts.body.c_str() + offset;
    }
    default:
        log.notifications.push_back(code);
        return nullptr;
    }
}

class SmtpDevice : public TcpDevice {
  protected:
    void SetUp() override {
        TcpDevice::SetUp();
        content_log() = ContentLog{};
        receive(arp_request(kPeerMac, kPeerIp, kDeviceIp));  // the server's address is resolved
        device.clear_sent();
    }

    // Starts a mail to the peer and answers the SYN; the device's ACK completes the open.
    void start_mail(uint8_t login = 0) {
        ASSERT_EQ(smtp_send_mail(kPeerIp.data(), login, fake_content), SMTP_STARTED);
        accept_connect();
    }
    void accept_connect() {
        const auto sent = take();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].flags, TCP_SYN);
        ASSERT_EQ(sent[0].destination_port, SMTP_PORT);
        client_port = sent[0].source_port;
        server_next = 5000;
        device_next = sent[0].sequence + 1;
        server(TCP_SYN | TCP_ACK, {});
        server_next += 1;
        EXPECT_TRUE(take().empty()) << "only the ACK completing the open";
        ASSERT_EQ(smtp_state(), SMTP_GREETING);
    }

    // A segment from the server (with ACK of everything the device sent, unless told otherwise).
    void server(uint8_t flags, const std::string& data, bool acknowledge = true) {
        TcpFields f;
        f.source_port = SMTP_PORT;
        f.destination_port = client_port;
        f.sequence = server_next;
        f.acknowledgement = acknowledge ? device_next : device_acked;
        f.flags = static_cast<uint8_t>(flags | ((flags & TCP_SYN) != 0 ? TCP_ACK : 0));
        if (acknowledge) device_acked = device_next;
        // The MSS option, 1460 as servers on Ethernet announce unless a test sets another.
        if (flags & TCP_SYN) f.options = {2, 4, static_cast<uint8_t>(mss_ >> 8), static_cast<uint8_t>(mss_)};
        peer(f, text(data));
        server_next += static_cast<uint32_t>(data.size());
    }
    // The server sends text (PSH|ACK); returns the segments the device answered with.
    std::vector<TcpView> say(const std::string& data) {
        server(TCP_PSH | TCP_ACK, data);
        return take();
    }
    // The server acknowledges everything (a bare ACK).
    std::vector<TcpView> ack() {
        server(TCP_ACK, {});
        return take();
    }
    // The segments sent since the last call, bare acknowledgements left out; device_next
    // follows their data and FIN.
    std::vector<TcpView> take() {
        for (const Bytes& frame : device.sent())
            if (auto ip = parse_ipv4(frame); ip && ip->protocol == kProtocolUdp) udp_sent.push_back(*ip);
        std::vector<TcpView> out;
        for (const TcpView& s : sent_tcp()) {
            const uint32_t end = s.sequence + static_cast<uint32_t>(s.data.size()) + ((s.flags & TCP_FIN) ? 1 : 0);
            if (end - device_next < 0x80000000u && end != device_next) device_next = end;
            if (s.flags != TCP_ACK || !s.data.empty()) out.push_back(s);
        }
        device.clear_sent();
        return out;
    }
    // The server closes its side (FIN) and acknowledges what the device answers (its FIN too).
    void server_closes(const std::string& last_words = {}) {
        server(TCP_FIN | TCP_ACK, last_words);
        server_next += 1;
        take();
        ack();
    }
    // A segment's data as text; the texts of segments.
    static std::string text_of(const TcpView& s) { return std::string(s.data.begin(), s.data.end()); }
    static std::vector<std::string> texts_of(const std::vector<TcpView>& sent) {
        std::vector<std::string> out;
        for (const TcpView& s : sent) out.push_back(text_of(s));
        return out;
    }
    // The server acknowledges the device's bytes up to `sequence` (a bare ACK).
    std::vector<TcpView> ack_up_to(uint32_t sequence) {
        const uint32_t next = device_next;
        device_next = sequence;
        server(TCP_ACK, {});
        device_next = next;
        return take();
    }
    // The data of the one segment the device sent; fails the test otherwise.
    static std::string only_text(const std::vector<TcpView>& sent) {
        EXPECT_EQ(sent.size(), 1u) << "one segment";
        return sent.empty() ? std::string() : std::string(sent[0].data.begin(), sent[0].data.end());
    }

    // Drives a mail from the greeting to the QUIT's answer, with or without login, the server
    // acknowledging the message only when nothing more comes; returns the data of every body
    // segment.
    std::vector<std::string> run_whole_mail(uint8_t login) {
        std::vector<std::string> chunks;
        start_mail(login);
        EXPECT_EQ(only_text(say("220 mx ready\r\n")), "EHLO " + content_log().texts.domain + "\r\n");
        if (login != 0) {
            EXPECT_EQ(only_text(say("250-mx\r\n250 AUTH LOGIN\r\n")), "AUTH LOGIN\r\n");
            say("334 VXNlcm5hbWU6\r\n");
            say("334 UGFzc3dvcmQ6\r\n");
            EXPECT_EQ(only_text(say("235 ok\r\n")), "MAIL FROM: <" + content_log().texts.sender + ">\r\n");
        } else {
            EXPECT_EQ(only_text(say("250-mx\r\n250 HELP\r\n")), "MAIL FROM: <" + content_log().texts.sender + ">\r\n");
        }
        say("250 ok\r\n");
        say("250 ok\r\n");
        std::vector<std::string> message = texts_of(say("354 go ahead\r\n"));
        for (int i = 0; i < 10 && (message.empty() || message.back() != "\r\n.\r\n"); ++i) {
            const auto more = texts_of(ack());
            if (more.empty()) break;
            message.insert(message.end(), more.begin(), more.end());
        }
        EXPECT_FALSE(message.empty() || message.back() != "\r\n.\r\n") << "the message ends";
        for (std::size_t i = 1; i + 1 < message.size(); ++i) chunks.push_back(message[i]);
        EXPECT_EQ(only_text(say("250 queued\r\n")), "QUIT\r\n");
        say("221 bye\r\n");
        return chunks;
    }

    uint16_t mss_ = 1460;       // announced in the server's SYN|ACK
    std::vector<Ipv4View> udp_sent;  // UDP datagrams that take() passed over, in order
    uint16_t client_port = 0;
    uint32_t server_next = 0;   // the server's next sequence number
    uint32_t device_next = 0;   // after the last byte the device sent
    uint32_t device_acked = 0;  // what the server acknowledged last
};

}  // namespace test
