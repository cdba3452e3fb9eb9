// HTTP device tests: a device whose application has started the HTTP server, application
// callbacks that record what they are asked (handler calls, state queries, value texts), and
// TCP clients on the subnet peer that connect to port 80, send requests in one or several
// segments and collect the answer in order, acknowledging as a browser does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "chip/chip.h"
#include "drivers/parameters.h"
#include "filesystem/file_system.h"
#include "protocols/http_server.h"
#include "tests/support/stored_files.h"
#include "tests/tcpip_tcp/tcp_fixture.h"

namespace test {

// ---- Application callbacks that record what they are asked ---------------------------------

struct HandlerCall {
    uint8_t code;
    std::string text;
};

struct Application {
    std::vector<HandlerCall> calls;
    std::function<int(uint8_t code, const std::string& text, HttpConnection& c)> answer;
    std::map<std::string, std::string> values;  // value inserter: operands -> text
    std::map<std::string, uint8_t> states;      // state query: first three characters -> result
    std::string value_text;
};

inline Application& app_calls() {
    static Application application;
    return application;
}

inline int record_parameter(uint8_t code, const char* text, HttpConnection& c) {
    app_calls().calls.push_back({code, text});
    return app_calls().answer ? app_calls().answer(code, text, c) : 0;
}

inline uint8_t answer_state(const char* text) {
    const auto found = app_calls().states.find(std::string(text, 3));
    return found == app_calls().states.end() ? 0 : found->second;
}

inline const char* insert_value(const char* operands, uint16_t room, uint16_t* length) {
    if (room != 0) return nullptr;
    const auto found = app_calls().values.find(std::string(operands, 2));
    if (found == app_calls().values.end()) return nullptr;
    app_calls().value_text = found->second;
    *length = static_cast<uint16_t>(app_calls().value_text.size());
    return app_calls().value_text.data();
}

// The page a client must receive: every marker whose code has a text replaced by it.
inline Bytes expected_page(const Bytes& content) {
    Bytes out;
    for (std::size_t i = 0; i < content.size();) {
        if (content[i] == HTTP_MARKER && i + 4 <= content.size()) {
            const std::string operands(content.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                       content.begin() + static_cast<std::ptrdiff_t>(i + 4));
            const char code = static_cast<char>(content[i + 1]);
            std::string text;
            bool replaced = false;
            if (code == 'v' && app_calls().values.count(operands)) {
                text = app_calls().values[operands];
                replaced = true;
            }
            if (replaced) {
                out.insert(out.end(), text.begin(), text.end());
                i += 4;
                continue;
            }
        }
        out.push_back(content[i++]);
    }
    return out;
}

inline Bytes repeat(std::size_t count, char c) { return Bytes(count, static_cast<uint8_t>(c)); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes marker(const char* code_and_operands) {
    return Bytes{HTTP_MARKER, static_cast<uint8_t>(code_and_operands[0]), static_cast<uint8_t>(code_and_operands[1]),
                 static_cast<uint8_t>(code_and_operands[2])};
}
inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline constexpr HttpFlags kDynamic = HTTP_FLAG_DYNAMIC | HTTP_FLAG_PARAMETERS;
inline constexpr HttpFlags kAuthenticated = kDynamic | HTTP_FLAG_AUTHENTICATE;
// The default login: ADMIN and the build's default password.
inline const std::string kGoodCredentials = "ADMIN:" KESTREL_DEFAULT_PASSWORD;

inline std::string base64(const std::string& in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// ---- The fixture: a device whose application has started the server, and HTTP clients ------

class HttpServer : public TcpDevice {
  protected:
    void SetUp() override {
        TcpDevice::SetUp();  // the application's first run has started the server on port 80
        app_calls() = Application{};
        // The network fixture stores the network record only; give the parameter store the
        // default application record too (the login ADMIN and the default password) and load it.
        ASSERT_NO_FATAL_FAILURE(store_default_parameters());
    }

    static void serve(HttpFlags flags) { http_start(record_parameter, answer_state, insert_value, flags); }

    static void store(char name, const Bytes& content, uint8_t type) { ASSERT_TRUE(store_file(name, content, type)) << "the file system took all of the file"; }
    static Bytes stored(char name) { return stored_file(name); }

    struct Client {
        uint16_t port = 0;
        uint32_t next = 0;      // our next sequence number
        uint32_t expected = 0;  // the device's next sequence number
        uint16_t window = 8192;
        uint16_t mss = 1460;    // announced in the SYN
        Bytes stream;           // content received in order
        bool fin = false;
        bool reset = false;
        std::vector<TcpView> data_segments;  // every data segment, as sent
        Ipv4 from = kPeerIp;                 // the client's address
    };

    void send_segment(Client& c, uint8_t flags, const Bytes& data = {}) {
        TcpFields f;
        f.source_port = c.port;
        f.destination_port = HTTP_PORT;
        f.sequence = c.next;
        f.acknowledgement = c.expected;
        f.flags = flags;
        f.window = c.window;
        if (flags & TCP_SYN) f.options = {2, 4, static_cast<uint8_t>(c.mss >> 8), static_cast<uint8_t>(c.mss)};
        peer(f, data, c.from);
        c.next += static_cast<uint32_t>(data.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    }

    Client connect(uint16_t port = 41000, const Ipv4& from = kPeerIp) {
        Client c;
        c.port = port;
        c.from = from;
        c.next = 5000;
        send_segment(c, TCP_SYN);
        const auto replies = take_segments(c);
        EXPECT_EQ(replies.size(), 1u);
        if (!replies.empty()) {
            EXPECT_EQ(replies[0].flags, TCP_SYN | TCP_ACK) << flag_text(replies[0].flags);
            c.expected = replies[0].sequence + 1;
        }
        send_segment(c, TCP_ACK);
        take_segments(c);
        return c;
    }

    // The segments the device sent to this client since the last call; in-order data goes to
    // the stream. `clear`: forget what was sent (to all clients) afterwards.
    std::vector<TcpView> take_segments(Client& c, bool clear = true) {
        std::vector<TcpView> mine;
        for (const TcpView& s : sent_tcp()) {
            if (s.destination_port != c.port) continue;
            mine.push_back(s);
            if (s.flags & TCP_RST) c.reset = true;
            if (!s.data.empty()) {
                c.data_segments.push_back(s);
                if (s.sequence == c.expected) {
                    c.stream.insert(c.stream.end(), s.data.begin(), s.data.end());
                    c.expected += static_cast<uint32_t>(s.data.size());
                }
            }
            if ((s.flags & TCP_FIN) && s.sequence + s.data.size() == c.expected) {
                c.fin = true;
                ++c.expected;
            }
        }
        if (clear) device.clear_sent();
        return mine;
    }

    void request(Client& c, const std::string& text) {
        send_segment(c, TCP_ACK | TCP_PSH, Bytes(text.begin(), text.end()));
        take_segments(c);
    }
    // A request too long for one segment, in segments of at most 1400 bytes.
    void request_in_pieces(Client& c, const std::string& text) {
        for (std::size_t at = 0; at < text.size(); at += 1400) request(c, text.substr(at, 1400));
    }

    // Acknowledges everything received until the device closes, then closes our side.
    Bytes fetch(Client& c, int rounds = 200) {
        for (int i = 0; i < rounds && !c.fin && !c.reset; ++i) {
            const uint32_t before = c.expected;
            send_segment(c, TCP_ACK);
            take_segments(c);
            if (c.expected == before && !c.fin) break;
        }
        EXPECT_TRUE(c.fin) << "the device closed the connection";
        if (c.fin) {
            send_segment(c, TCP_ACK | TCP_FIN);
            take_segments(c);
        }
        return c.stream;
    }

    Bytes get(const std::string& path, uint16_t port = 41000, const std::string& headers = "") {
        Client c = connect(port);
        request(c, "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
        return fetch(c);
    }
};

}  // namespace test
