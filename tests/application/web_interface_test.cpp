// The web interface with the whole firmware of a network board: the value inserter's and the
// state query's codes as tables against a known working copy, the parameter handler's fields
// (limits, cut texts, refused addresses, the MAC set once, the test e-mail's recipient,
// services and network forms, outputs and LEDs, saving with and without a trial), the upload
// answers, and requests through the HTTP server with the application's own callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "application/web_interface.h"
#include "chip/flash.h"
#include "boards/board.h"
#include "chip/chip.h"
#include "drivers/parameters.h"
#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "protocols/ftp_server.h"
#include "tcpip/arp.h"
#include "tcpip/ethernet_task.h"
#include "tests/protocols/http_fixture.h"

namespace test {
namespace {

uint8_t* work_net() { return app_work(); }
uint8_t* work_app_block() { return app_work() + NETWORK_PARAMETERS_SIZE; }
std::string field_text(uint16_t offset, uint16_t size) {
    const char* p = reinterpret_cast<const char*>(work_app_block() + offset);
    return std::string(p, strnlen(p, size));
}
Bytes bytes_at(const uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

std::string mac_text(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}
// Bytes 2..5 as one number, '-', bytes 0..1 as one number, each with at least two digits.
std::string serial_text(const Mac& mac) {
    const uint32_t high = (uint32_t{mac[2]} << 24) | (uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) | mac[5];
    const uint32_t low = (uint32_t{mac[0]} << 8) | mac[1];
    char text[24];
    std::snprintf(text, sizeof(text), "%02u-%02u", high, low);
    return text;
}

// Calls the handler as the HTTP server does: the code, then the text after it.
int field(const std::string& code_and_text) {
    HttpConnection c{};
    return web_parameter_handler(static_cast<uint8_t>(code_and_text[0]), code_and_text.c_str() + 1, c);
}

std::string value(const char* operands) {
    uint16_t length = 0xFFFF;
    const char* text = web_value_inserter(operands, 0, &length);
    if (text == nullptr) return "<none>";
    return std::string(text, length);
}

class Web : public HttpServer {
  protected:
    void SetUp() override {
        HttpServer::SetUp();  // parameters stored and loaded: defaults with kDeviceMac
        web_start();          // the application's own callbacks
    }
    // Ticks until the entry reports a watchdog reset; the ticks it took, or -1 after limit.
    int ticks_to_reset(int limit) {
        for (int i = 1; i <= limit; ++i)
            if (device.tick().result == SIM_WATCHDOG_RESET) return i;
        return -1;
    }
};

// ---- Value inserter -----------------------------------------------------------------------

TEST_F(Web, ValueMarkersGiveTheirTexts) {
    work_app_block()[app_field::limit_h] = 77;
    set_tick_count(20u * (3 * 86400 + 4 * 3600 + 5 * 60 + 6));
    const Ipv4 neighbour{192, 168, 0, 44};
    const Mac neighbour_mac{0x02, 0xAB, 0x00, 0x00, 0x00, 0x44};
    arp_flush();  // the table lists the neighbour alone
    receive(arp_request(neighbour_mac, neighbour, kDeviceIp));
    eth_stat_count(STAT_RX_UDP);

    struct Case {
        const char* operands;
        std::string text;
    };
    const Case cases[] = {
        {"Vx", "V1.3.005"},
        {"Ii", "192.168.0.3"},
        {"Is", "255.255.254.0"},
        {"Ig", "192.168.0.1"},
        {"Id", "0.0.0.0"},  // DHCP off: the four zero bytes of no assigned address
        {"Im", "0.0.0.0"},
        {"IG", "0.0.0.0"},
        {"IS", "0.0.0.0"},  // the mail server is not resolved
        {"Mx", mac_text(kDeviceMac)},
        {"Sx", serial_text(kDeviceMac)},
        {"Nx", "Kestrel Number 1"},
        {"ux", "ADMIN"},
        {"FH", "77"},
        {"FL", "20"},
        {"pT", "23"},
        {"X0", "User name"},
        {"X1", ""},  // never shown, but the marker goes
        {"ex", "0"},
        {"Ex", "someone@example.com"},
        {"Ab", "02-ab-00-00-00-44"},
        {"ab", "192.168.0.44"},
        {"Ac", "- - "},
        {"ac", "- - "},
        {"Aa", "- - "},
        {"U0", "3 Days 4:05:06"},
        {"Ux", "00:00:00"},  // no time received
        {"se", "1"},         // STAT_RX_UDP
        {"sa", std::to_string(eth_stat_get(STAT_RX_TOTAL))},
        {"Ka", "background-color:gray"},
        {"zz", "<none>"},    // unknown: the marker stays
        {"Iq", "<none>"},
        {"ss", "<none>"},    // beyond the 18 counters
    };
    for (const Case& k : cases) EXPECT_EQ(value(k.operands), k.text) << k.operands;

    const std::string heap = value("mf");
    EXPECT_EQ(heap.size(), 6u);
    EXPECT_EQ(heap.substr(0, 2), "0x");
    char expected[8];
    format_hex(heap_free(), FMT_HEX_PREFIX | 2, expected);
    EXPECT_EQ(heap, expected);

    uint16_t length = 0;
    EXPECT_EQ(web_value_inserter("Vx", 100, &length), nullptr) << "an H marker's room gives no text";
}

TEST_F(Web, LedColourFollowsThePortPin) {
    chip().gpio[board::kPortD].GPIODATA |= 0x04;  // LED 'k'
    EXPECT_EQ(value("Kk"), "background-color:red ");
    EXPECT_EQ(value("Kj"), "background-color:gray");
    EXPECT_EQ(value("Kq"), "<none>");
}

TEST_F(Web, DhcpAssignedAddressesShowWhenDhcpIsOn) {
    app_live()[app_field::app_flags] |= APP_FLAG_DHCP;
    const uint8_t lease[4] = {10, 9, 8, 7};
    std::memcpy(network_parameters.ip_address, lease, 4);
    EXPECT_EQ(value("Id"), "10.9.8.7");
    EXPECT_EQ(value("Ii"), "192.168.0.3") << "the configured address stays in the working copy";
}

// The network page shows the addresses in use beside the configured ones: the configured ones
// with DHCP off, the lease with DHCP on.
TEST_F(Web, TheAddressesInUseShowBesideTheConfiguredOnes) {
    EXPECT_EQ(value("Iu"), "192.168.0.3");
    EXPECT_EQ(value("In"), "255.255.254.0");
    EXPECT_EQ(value("Ir"), "192.168.0.1");
    app_live()[app_field::app_flags] |= APP_FLAG_DHCP;
    const uint8_t lease[12] = {10, 9, 8, 7, 255, 255, 0, 0, 10, 9, 0, 1};
    std::memcpy(network_parameters.ip_address, lease, 4);
    std::memcpy(network_parameters.subnet_mask, lease + 4, 4);
    std::memcpy(network_parameters.default_gateway, lease + 8, 4);
    EXPECT_EQ(value("Iu"), "10.9.8.7");
    EXPECT_EQ(value("In"), "255.255.0.0");
    EXPECT_EQ(value("Ir"), "10.9.0.1");
    EXPECT_EQ(value("Ii"), "192.168.0.3") << "the configured address beside it";
}

// The firmware runs on the host's stack: the page says that there is nothing measured, rather
// than 0x0000, which reads as a stack used up.
TEST_F(Web, StackHeadroomSaysThatTheSimulatedDeviceDoesNotMeasureIt) {
    EXPECT_EQ(value("ms"), "not measured on the simulated device");
}

TEST_F(Web, VersionMarkerInAStoredPage) {
    store('V', Bytes{'<', 'b', '>'} + marker("vVx") + Bytes{'<', '/', 'b', '>'}, FILE_HTM);
    EXPECT_EQ(as_text(get("/V.htm")), "<b>V1.3.005</b>");
}

// ---- Stored texts in pages -------------------------------------------------------------------

// Texts that users and peers set (the forms, FTP, an uploaded parameter block) show as text:
// each of & < > " ' becomes its entity, so a name that carries markup never becomes markup in
// the pages that show it.
TEST_F(Web, StoredTextsShowWithTheirMarkupEscaped) {
    const char* const hostile = "%22%3E%3Cb+id%3D%27x%27%3E%26";  // "><b id='x'>&
    const std::string shown = "&quot;&gt;&lt;b id=&#39;x&#39;&gt;&amp;";
    struct Case {
        std::string field;
        const char* operands;
    };
    const Case cases[] = {
        {"N=", "Nx"}, {"X0=", "X0"}, {"X2=", "X2"}, {"X3=", "X3"}, {"M=", "Ex"},
    };
    for (const Case& k : cases) {
        field(k.field + hostile);
        EXPECT_EQ(value(k.operands), shown) << k.field;
    }
    // The login user name comes from the stored block (set-app, an uploaded block); '&' ends it.
    std::memcpy(work_app_block() + app_field::user_name, "\"><b>'&", 7);
    EXPECT_EQ(value("ux"), "&quot;&gt;&lt;b&gt;&#39;");
    field("X1=%3Cb%3E");
    EXPECT_EQ(value("X1"), "") << "the password is never shown, escaped or not";
}

// Every text field filled to its full size (a block loaded from flash may lack the zero byte)
// with characters that become long entities; the recipient made of quotes gives the largest
// value text, 240 bytes.
struct LongTexts {
    std::map<std::string, std::string> shown;  // operands -> the text the page must show
};
std::string times(std::size_t count, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}
LongTexts fill_every_text_field() {
    uint8_t* app = work_app_block();
    std::memset(app + app_field::device_name, '&', 21);
    std::memset(app + app_field::smtp_user_name, '&', 23);
    std::memset(app + app_field::mail_address, '&', 31);
    std::memset(app + app_field::smtp_server, '&', 35);
    std::memset(app + app_field::user_name, '\'', 8);
    field("M=" + times(40, "%22"));  // no at sign: nothing is sent
    LongTexts t;
    t.shown = {{"Nx", times(21, "&amp;")}, {"X0", times(23, "&amp;")}, {"X2", times(31, "&amp;")},
               {"X3", times(35, "&amp;")}, {"ux", times(8, "&#39;")},  {"Ex", times(40, "&quot;")}};
    return t;
}

// The page as the client must receive it: each marker of `t` replaced by its text.
Bytes page_with(const Bytes& content, const LongTexts& t) {
    Bytes out;
    for (std::size_t i = 0; i < content.size();) {
        if (content[i] == HTTP_MARKER && i + 4 <= content.size() && content[i + 1] == 'v') {
            const auto found = t.shown.find(std::string(content.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                                         content.begin() + static_cast<std::ptrdiff_t>(i + 4)));
            if (found != t.shown.end()) {
                out.insert(out.end(), found->second.begin(), found->second.end());
                i += 4;
                continue;
            }
        }
        out.push_back(content[i++]);
    }
    return out;
}

Bytes long_text_page(std::size_t lead) {
    return repeat(lead, 'p') + marker("vEx") + Bytes{'|'} + marker("vNx") + Bytes{'|'} + marker("vX3") +
           repeat(900, 'q') + marker("vX0") + marker("vX2") + marker("vux") + Bytes{'!'};
}

// The longest texts through the HTTP server, where a text falls at the end of a frame (it goes
// whole into the next one) or pushes bytes out of it (they follow in the next one), also with a
// window just larger than the longest text: the page arrives whole and in order, as long as
// the stored page with every text in place.
TEST_F(Web, LongestEscapedTextsFitTheFramesAndThePageArrivesWhole) {
    const LongTexts t = fill_every_text_field();
    ASSERT_EQ(value("Ex").size(), 240u);
    for (const auto& [operands, text] : t.shown) ASSERT_EQ(value(operands.c_str()), text) << operands;
    struct Case {
        std::size_t lead;
        uint16_t window;
    };
    const Case cases[] = {{0, 8192},    {1100, 8192}, {1160, 8192}, {1300, 8192}, {1396, 8192},
                          {1397, 8192}, {1399, 8192}, {0, 244},     {150, 244},   {1160, 600}};
    uint16_t port = 41000;
    for (const Case& k : cases) {
        const Bytes content = long_text_page(k.lead);
        store('T', content, FILE_HTM);
        Client c = connect(port++);
        c.window = k.window;
        request(c, "GET /T.htm HTTP/1.0\r\n\r\n");
        const Bytes page = fetch(c, 400);
        const Bytes expected = page_with(content, t);
        EXPECT_EQ(page.size(), content.size() + 240 + 105 + 175 + 115 + 155 + 40 - 6 * 4)
            << "lead " << k.lead << " window " << k.window;
        EXPECT_EQ(as_text(page), as_text(expected)) << "lead " << k.lead << " window " << k.window;
        for (const TcpView& s : c.data_segments) EXPECT_LE(s.data.size(), k.window) << "within the window";
    }
}

// A frame sent again because its acknowledgement did not come carries the same bytes at the
// same sequence numbers: the client keeps whichever copy it got first.
TEST_F(Web, FramesSentAgainCarryTheSameEscapedBytes) {
    const LongTexts t = fill_every_text_field();
    const Bytes content = long_text_page(1160);
    store('T', content, FILE_HTM);
    Client c = connect();
    request(c, "GET /T.htm HTTP/1.0\r\n\r\n");
    ASSERT_EQ(c.data_segments.size(), 2u);
    const std::vector<TcpView> first = c.data_segments;
    std::size_t again = 0;
    for (int i = 0; i < 10 && again == 0; ++i) {
        poll();
        take_segments(c);
        for (std::size_t k = first.size(); k < c.data_segments.size(); ++k) {
            const TcpView& s = c.data_segments[k];
            for (const TcpView& original : first) {
                if (s.sequence != original.sequence) continue;
                ++again;
                EXPECT_EQ(as_text(s.data), as_text(original.data)) << "sent again at " << s.sequence;
            }
        }
    }
    EXPECT_GT(again, 0u) << "the unacknowledged frames went again";
    EXPECT_EQ(as_text(fetch(c)), as_text(page_with(content, t)));
}

// ---- State query --------------------------------------------------------------------------

TEST_F(Web, StateQueriesAnswerFromTheWorkingCopyAndThePorts) {
    // user port: pin 0 output high, pin 1 output low, pins 2-3 inputs
    GpioPort& user = chip().gpio[board::kUserPort];
    user.GPIODIR = (user.GPIODIR & ~0x0Fu) | 0x03;
    user.GPIODATA = (user.GPIODATA & ~0x0Fu) | 0x01 | 0x04;
    uint8_t* app = work_app_block();
    app[app_field::serial_selection] = 2;
    put_le16(app + app_field::serial_options, 0x0021);  // 7 and X
    put_le16(work_net(), ETH_FULL_DUPLEX);               // automatic speed, full duplex
    work_net()[9] = 99;                                  // IP address changed in the working copy

    struct Case {
        std::string text;
        uint8_t result;
    };
    const Case cases[] = {
        {"BC", 1}, {"BB", 0},
        {"SF", 2}, {"SD", 0}, {"SA", 0}, {"Ss", 2}, {"Sq", 0},
        {"ED", 2}, {"EA", 2}, {"EF", 0}, {"ES", 0},
        {"O1", 2}, {"O2", 2}, {"O3", 0}, {"I3", 2}, {"I1", 0}, {"P1", 2}, {"P2", 0}, {"P3", 2}, {"P9", 0},
        {"U7", 2}, {"UX", 2}, {"UE", 0}, {"U8", 0}, {"UN", 2}, {"U1", 2}, {"Un", 0},
        {"M0", 0}, {"M1", 2}, {"M2", 0}, {"M3", 0}, {"M4", 2}, {"M5", 0}, {"M6", 2},
        {"DSF", 0}, {"DSD", 3}, {"dSF", 3}, {"dSD", 0},
        {"DDS", 3}, {"dDS", 0},  // a D or d inside one is not evaluated: it counts as 0
        {"mx", 1}, {"nx", 1}, {"qx", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(web_state_query(k.text.c_str()), k.result) << k.text;
}

TEST_F(Web, ClientCheckAdmitsOnlyTheAllowedAddress) {
    const char any[] = {'a', 10, 0, 0, 5, 0};
    EXPECT_EQ(web_state_query(any), 1) << "0.0.0.0 admits every client";
    const uint8_t allowed[4] = {10, 0, 0, 7};
    std::memcpy(work_app_block() + app_field::allowed_client, allowed, 4);
    const char other[] = {'a', 10, 0, 0, 5, 0};
    const char same[] = {'a', 10, 0, 0, 7, 0};
    EXPECT_EQ(web_state_query(other), 0);
    EXPECT_EQ(web_state_query(same), 1);
    web_start();
    EXPECT_NE(http_flags() & HTTP_FLAG_CHECK_CLIENT, 0);
}

// ---- Parameter handler --------------------------------------------------------------------

TEST_F(Web, LimitsAreTheLowByteLimitedToTwoDigits) {
    struct Case {
        const char* field;
        uint16_t offset;
        uint8_t stored;
    };
    const Case cases[] = {
        {"FH=5", app_field::limit_h, 10},   {"FH=250", app_field::limit_h, 99}, {"FH=300", app_field::limit_h, 44},
        {"FH=++42", app_field::limit_h, 42}, {"FL=55&x", app_field::limit_l, 55}, {"Fz=12", app_field::limit_l, 12},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(field(k.field), 0);
        EXPECT_EQ(work_app_block()[k.offset], k.stored) << k.field;
    }
}

TEST_F(Web, TextsAreDecodedAndCutToTheirFields) {
    const std::string long_name(30, 'n');
    field("N=" + long_name + "&es=1");
    EXPECT_EQ(field_text(app_field::device_name, 21), std::string(20, 'n'));
    EXPECT_EQ(work_app_block()[app_field::device_name + 20], 0);
    field("N=Lab+box%21");
    EXPECT_EQ(field_text(app_field::device_name, 21), "Lab box!");
    EXPECT_EQ(bytes_at(app_live() + app_field::device_name, 9), Bytes({'L', 'a', 'b', ' ', 'b', 'o', 'x', '!', 0}))
        << "saved at once (no network change: no reset)";

    field("X0=" + std::string(40, 'u'));
    EXPECT_EQ(field_text(app_field::smtp_user_name, 23), std::string(22, 'u'));
    field("X3=smtp.lan");
    EXPECT_EQ(field_text(app_field::smtp_server, 35), "smtp.lan");
    field("X2=me%40lab.example");
    EXPECT_EQ(field_text(app_field::mail_address, 31), "me@lab.example");
    field("X1=secret");
    EXPECT_EQ(field_text(app_field::smtp_password, 11), "secret");
    field("X1=&X2=x");
    EXPECT_EQ(field_text(app_field::smtp_password, 11), "secret") << "an empty password field keeps it";
}

// An address field that is not four numbers of 0 to 255 joined by dots refuses the whole form:
// the working copy and the stored settings stay as they were, nothing resets, and the page says
// what was refused (the typed text escaped). Before, 999.1.1.1 became 231.1.1.1 and 1.2.3 kept
// the old last group, without a word.
TEST_F(Web, AnAddressThatIsNotFourNumbersOf0To255ChangesNothingAndThePageSaysSo) {
    store('W', Bytes{'<', 'p', '>'} + marker("vWx") + Bytes{'<', '/', 'p', '>'}, FILE_HTM);
    struct Case {
        const char* typed;        // as the request line carries it
        const char* shown;        // as the notice shows it
    };
    const Case refused[] = {
        {"999.1.1.1", "999.1.1.1"},  // a group above 255
        {"256.0.0.1", "256.0.0.1"},
        {"1.2.3", "1.2.3"},          // three groups
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"1.2.3.", "1.2.3."},
        {".1.2.3", ".1.2.3"},
        {"1..2.3", "1..2.3"},
        {"1.2.3.0004", "1.2.3.0004"},  // four digits
        {"1.2.3.4x", "1.2.3.4x"},
        {"-1.2.3.4", "-1.2.3.4"},
        {"a.b.c.d", "a.b.c.d"},
        {"1,2,3,4", "1,2,3,4"},
        {"", ""},
        {"<b>1.2.3.4", "&lt;b&gt;1.2.3.4"},  // the client's text never becomes markup
    };
    Bytes valid_before(NETWORK_PARAMETERS_SIZE);
    ASSERT_EQ(par_read(NETWORK_PARAMETERS_OFFSET, valid_before.data(), NETWORK_PARAMETERS_SIZE), 0);
    const Bytes work_before = bytes_at(work_net(), NETWORK_PARAMETERS_SIZE);
    for (const char* name : {"i", "s", "g"}) {
        for (const Case& c : refused) {
            // The form as the network page sends it, the bad field anywhere in it.
            const std::string good_first = std::string(name) == "i" ? "Is=255.0.0.0" : "Ii=10.0.0.9";
            const std::string query = "?" + good_first + "&I" + name + "=" + c.typed + "&E=F&SD=1&em=1&es=1";
            SCOPED_TRACE(query);
            const std::string page = as_text(get("/W.htm" + query));
            EXPECT_EQ(bytes_at(work_net(), NETWORK_PARAMETERS_SIZE), work_before) << "the working copy is as it was";
            const char* field_name = *name == 'i' ? "IP address" : *name == 's' ? "subnet mask" : "gateway";
            EXPECT_EQ(page, std::string("<p>Nothing was changed: the ") + field_name + " \"" + c.shown +
                                "\" is not four numbers of 0 to 255 joined by dots.</p>");
        }
    }
    Bytes valid_after(NETWORK_PARAMETERS_SIZE);
    ASSERT_EQ(par_read(NETWORK_PARAMETERS_OFFSET, valid_after.data(), NETWORK_PARAMETERS_SIZE), 0);
    EXPECT_EQ(valid_after, valid_before) << "nothing was saved";
    EXPECT_EQ(work_app_block()[app_field::app_flags] & APP_FLAG_DHCP, 0) << "the DHCP box of a refused form";
    EXPECT_EQ(ticks_to_reset(60), -1) << "no trial of new settings";

    // The next request shows no notice; addresses of four numbers of 0 to 255 are taken.
    EXPECT_EQ(as_text(get("/W.htm?Ii=10.0.0.9&Is=255.255.255.255&Ig=0.0.0.0")), "<p></p>");
    EXPECT_EQ(bytes_at(work_net() + 8, 12), (Bytes{10, 0, 0, 9, 255, 255, 255, 255, 0, 0, 0, 0}));
}

TEST_F(Web, MacIsSetOnlyWhileItIsAllZero) {
    field("c=00-1a-2B-3c-4d-5e");
    EXPECT_EQ(bytes_at(work_net() + 2, 6), Bytes(kDeviceMac.begin(), kDeviceMac.end())) << "already set: ignored";
    std::memset(work_net() + 2, 0, 6);
    EXPECT_EQ(web_state_query("M0"), 2);
    field("c=00:1a:2b:3c:4d:5e");
    EXPECT_EQ(bytes_at(work_net() + 2, 6), Bytes(6, 0)) << "malformed: unchanged";
    field("c=00-1a-2B-3c-4d-5e&es=1");
    EXPECT_EQ(bytes_at(work_net() + 2, 6), (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
}

TEST_F(Web, TestMailNeedsAnAtSign) {
    field("M=nobody");
    EXPECT_EQ(web_mails_sent(), 0);
    EXPECT_STREQ(web_mail_recipient(), "nobody");
    EXPECT_EQ(value("ex"), "0");
    field("M=ops%40lab.example&x=1");
    EXPECT_EQ(web_mails_sent(), 1);
    EXPECT_STREQ(web_mail_recipient(), "ops@lab.example");
    field("M=" + std::string(60, 'a') + "@b");
    EXPECT_EQ(std::strlen(web_mail_recipient()), 40u) << "cut at 40 characters";
    EXPECT_EQ(web_mails_sent(), 1) << "the at sign was cut off";
}

TEST_F(Web, ServicesFormSetsTheFlagsKeepsDhcpAndRestartsTheServer) {
    work_app_block()[app_field::app_flags] = APP_FLAG_DHCP | APP_FLAG_FTP | APP_FLAG_HTTP;
    app_live()[app_field::app_flags] = work_app_block()[app_field::app_flags];
    field("");  // code 0: a named page
    HttpConnection c{};
    web_parameter_handler(HTTP_CODE_NAMED_PAGE, "2", c);
    field("SA=on");
    field("Ss=on");
    EXPECT_EQ(web_form_flags(), APP_FLAG_HTTP_AUTH | APP_FLAG_SMTP_LOGIN);
    field("A=2");
    EXPECT_EQ(work_app_block()[app_field::app_flags], APP_FLAG_HTTP_AUTH | APP_FLAG_SMTP_LOGIN | APP_FLAG_HTTP | APP_FLAG_DHCP)
        << "FTP off (not in the form), DHCP kept, HTTP always on";
    EXPECT_EQ(app_live()[app_field::app_flags], work_app_block()[app_field::app_flags]) << "saved as valid";
    EXPECT_EQ(par_find_block(false), 0) << "no trial for services";
    EXPECT_EQ(http_flags(), kAuthenticated) << "the server restarted with authentication";
    EXPECT_EQ(web_form_flags(), APP_FLAG_HTTP_AUTH | APP_FLAG_SMTP_LOGIN) << "not cleared by A=2";
    web_parameter_handler(HTTP_CODE_NAMED_PAGE, "2", c);
    EXPECT_EQ(web_form_flags(), 0);
}

TEST_F(Web, ServicesFormAndReloadStartAndStopTheFtpServer) {
    work_app_block()[app_field::app_flags] = APP_FLAG_FTP | APP_FLAG_HTTP;
    app_live()[app_field::app_flags] = work_app_block()[app_field::app_flags];
    app_follow_ftp_flag(APP_FLAG_FTP);
    ASSERT_TRUE(ftp_running());
    HttpConnection c{};
    web_parameter_handler(HTTP_CODE_NAMED_PAGE, "2", c);
    field("A=2");
    EXPECT_FALSE(ftp_running()) << "FTP left out of the form: stopped";
    web_parameter_handler(HTTP_CODE_NAMED_PAGE, "2", c);
    field("SF=on");
    field("A=2");
    EXPECT_TRUE(ftp_running()) << "FTP in the form: started";
    // An unsaved change of the FTP bit, then a reload: the server follows the stored flags.
    work_app_block()[app_field::app_flags] &= static_cast<uint8_t>(~APP_FLAG_FTP);
    ftp_stop();
    web_reload();
    EXPECT_TRUE(ftp_running()) << "the stored flags have FTP on";
}

TEST_F(Web, NetworkFormTakesTheModeAndFlagsOfTheForm) {
    work_app_block()[app_field::app_flags] = 0xFF;
    field("E=D");
    field("E=F");
    field("SD=on");
    field("em=1");
    EXPECT_EQ(get_le16(work_net()), ETH_FULL_DUPLEX | ETH_SPEED_100 | (0x0018 & ~0x000B));
    EXPECT_EQ(work_app_block()[app_field::app_flags], APP_FLAG_DHCP | APP_FLAG_HTTP | 0x55);
}

TEST_F(Web, SerialSelectionPortAndToggles) {
    field("B=C");
    EXPECT_EQ(work_app_block()[app_field::serial_selection], 2);
    field("nT=8080");
    EXPECT_EQ(get_le16(work_app_block() + app_field::service_port), 8080);
    field("sF");
    EXPECT_EQ(work_app_block()[app_field::app_flags] & APP_FLAG_FTP, 0);
    field("sF");
    EXPECT_NE(work_app_block()[app_field::app_flags] & APP_FLAG_FTP, 0);
}

TEST_F(Web, OutputsLedsAndPinDirections) {
    GpioPort& user = chip().gpio[board::kUserPort];
    // default: pins 0 and 1 outputs
    field("O1=on");
    field("p=1");
    EXPECT_EQ(user.GPIODATA & 0x03, 0x02u) << "pin 0 low, pin 1 high";
    EXPECT_EQ(work_app_block()[app_field::user_port_outputs], 0x02);
    EXPECT_EQ(web_form_flags(), 0);

    const uint32_t pin2 = user.GPIODATA & 0x04;
    field("O2=on");
    field("p=1");
    EXPECT_EQ(user.GPIODATA & 0x04, pin2) << "pin 2 is an input: not driven";
    EXPECT_EQ(work_app_block()[app_field::user_port_outputs], 0x00);

    field("P2=o");
    field("P0=i");
    field("P7=o");
    EXPECT_EQ(work_app_block()[app_field::user_port_direction], 0x06);
    EXPECT_EQ(user.GPIODIR & 0x0F, 0x06u);

    field("ob=1");
    field("oi=1");
    EXPECT_EQ(chip().gpio[board::kPortA].GPIODATA & 0xFF, 0x02u);
    EXPECT_EQ(chip().gpio[board::kPortD].GPIODATA & 0xFF, 0x01u);
    EXPECT_EQ(get_le16(work_app_block() + app_field::led_states), 0x0102);
    field("ob=1");
    EXPECT_EQ(get_le16(work_app_block() + app_field::led_states), 0x0100);

    field("eq=1");  // store the outputs
    Bytes stored_app(app_parameters_size());
    ASSERT_EQ(par_read(APP_PARAMETERS_OFFSET, stored_app.data(), app_parameters_size()), 0);
    EXPECT_EQ(stored_app[app_field::user_port_direction], 0x06);
    EXPECT_EQ(get_le16(stored_app.data() + app_field::led_states), 0x0100);
    EXPECT_EQ(stored_app[app_field::user_port_outputs], static_cast<uint8_t>(user.GPIODATA));
    EXPECT_EQ(par_find_block(false), 0) << "stored as the valid parameters";
}

TEST_F(Web, SavingANewAddressTriesItAfterAReset) {
    field("Ii=10.0.0.9");
    EXPECT_EQ(web_state_query("M1"), 2);
    field("es=1");
    EXPECT_EQ(par_find_block(false), 1) << "into the temporary block";
    Bytes temporary(NETWORK_PARAMETERS_SIZE);
    ASSERT_EQ(par_read(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, temporary.data(), NETWORK_PARAMETERS_SIZE), 0);
    EXPECT_EQ(Bytes(temporary.begin() + 8, temporary.begin() + 12), (Bytes{10, 0, 0, 9}));
    EXPECT_EQ(ticks_to_reset(39), -1);
    EXPECT_GT(ticks_to_reset(5), 0) << "reset in 2 s";
}

// The second save comes before the first one's reset: its temporary block must not be written
// over the first one (flash only clears bits).
TEST_F(Web, FactorySettingsKeepTheMacInUse) {
    field("N=Other");
    field("Ii=10.1.1.1");
    field("es=1");  // new settings wait for their reset in the temporary block
    field("A=3");
    EXPECT_EQ(bytes_at(work_net() + 2, 6), Bytes(kDeviceMac.begin(), kDeviceMac.end()));
    EXPECT_EQ(bytes_at(work_net() + 8, 4), (Bytes{192, 168, 0, 3}));
    EXPECT_EQ(field_text(app_field::device_name, 21), "Kestrel Number 1");
}

TEST_F(Web, ReloadDropsUnsavedChanges) {
    field("FH=44");
    field("er=1");
    EXPECT_EQ(work_app_block()[app_field::limit_h], 80);
    field("FH=44");
    field("A=1");
    EXPECT_EQ(work_app_block()[app_field::limit_h], 80);
}

TEST_F(Web, UploadAnswers) {
    HttpConnection c{};
    EXPECT_EQ(web_parameter_handler(HTTP_CODE_UPLOAD_PART, "", c), 0) << "parts are stored";
    EXPECT_EQ(web_parameter_handler(HTTP_CODE_UPLOAD_FAILED, "", c), HTTP_ANSWER_PREPARED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.content), c.total), web_upload_failed_page);
    c = HttpConnection{};
    c.answer_page = '1';
    EXPECT_EQ(web_parameter_handler(HTTP_CODE_UPLOAD_STORED, "", c), 0) << "answered with file 1";
    EXPECT_EQ(ticks_to_reset(60), -1);
    c.answer_page = 'S';
    EXPECT_EQ(web_parameter_handler(HTTP_CODE_UPLOAD_STORED, "", c), HTTP_ANSWER_PREPARED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.content), c.total), web_software_uploaded_page);
    EXPECT_EQ(c.file_type, 0);
    EXPECT_GT(ticks_to_reset(45), 0) << "the device resets into the uploaded program";
}

// ---- Through the HTTP server ---------------------------------------------------------------

TEST_F(Web, FormRequestChangesTheWorkingCopyAndTheAnswerShowsIt) {
    store('1', Bytes{'['} + marker("vFH") + Bytes{']'}, FILE_HTM);
    EXPECT_EQ(as_text(get("/1.htm?FH=42&es=1", 41001)), "[42]");
    EXPECT_EQ(app_live()[app_field::limit_h], 42) << "saved";
    EXPECT_EQ(ticks_to_reset(60), -1) << "no network change: no reset";
}


// ---- Saves while a file is being written ------------------------------------------------------

// A multipart upload of `data` as a GIF to `path`: the request header and the body.
std::string gif_upload_request(const std::string& path, const Bytes& data) {
    const std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.gif\"\r\n"
                             "Content-Type: image/gif\r\n\r\n" +
                             std::string(data.begin(), data.end()) + "\r\n--bnd--\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: k\r\nContent-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string host_file() {
    std::FILE* f = std::fopen("FLASH_LM3SXXXX.ini", "rb");
    if (f == nullptr) return {};
    std::string bytes(FLASH_WINDOW_SIZE + 1, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
}
// The bytes the host file holds for the flash range [address, address + length).
std::string host_range(const std::string& image, uint32_t address, uint32_t length) {
    if (image.size() != FLASH_WINDOW_SIZE) return "<no image>";
    return image.substr(address - FLASH_WINDOW_START, length);
}
std::string flash_range(uint32_t address, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(chip().flash.data()) + address, length);
}

// An upload that stalls in the middle once kept every save off the host file until it ended
// (and a client sending a byte within each idle period kept it from ending): a device name
// saved meanwhile never reached the disk and was lost after a kill or a stop. Now the name is
// saved at once, and the host file keeps the upload's room as it was before the upload (the
// old file of its slot), in the saves of every tick, after a stop in the middle, and until the
// upload completes.
TEST_F(Web, SettingsSavedDuringAStalledUploadReachTheHostFileBesideTheOldFile) {
    const Bytes old(2500, 'o');
    store('G', old, FILE_TXT);
    const uint32_t room = fs_file_address("G");
    const uint32_t room_length = fs_room(room) + FS_HEADER_SIZE;
    device.tick();
    const std::string slot_before = flash_range(room, room_length);
    ASSERT_EQ(host_range(host_file(), room, room_length), slot_before) << "the old file was saved";

    Bytes data(4000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    const std::string upload = gif_upload_request("/G0", data);
    const std::size_t half = upload.size() / 2;
    Client uploader = connect(41000);
    request_in_pieces(uploader, upload.substr(0, half));
    ASSERT_TRUE(fs_write_in_progress());
    ASSERT_NE(flash_range(room, room_length), slot_before) << "half of the new file is in the flash";

    get("/2?N=Stalled7", 41001);
    EXPECT_EQ(field_text(app_field::device_name, 21), "Stalled7");
    device.tick();
    std::string image = host_file();
    EXPECT_NE(image.find("Stalled7"), std::string::npos) << "the name saved during the upload is not in the host file";
    EXPECT_EQ(host_range(image, room, room_length), slot_before) << "the host file holds half a file";

    // A stop in the middle of the upload: the final save succeeds and holds the same.
    EXPECT_TRUE(flash_save());
    image = host_file();
    EXPECT_NE(image.find("Stalled7"), std::string::npos);
    EXPECT_EQ(host_range(image, room, room_length), slot_before);

    // The upload completes: its file reaches the host file with the next tick.
    request_in_pieces(uploader, upload.substr(half));
    fetch(uploader);
    ASSERT_FALSE(fs_write_in_progress());
    ASSERT_EQ(stored('G'), data);
    device.tick();
    EXPECT_EQ(host_range(host_file(), room, room_length), flash_range(room, room_length));
}

// An upload must end within HTTP_UPLOAD_SECONDS of its request line: a client that trickles a
// byte within every idle period once held the file system's write context (and the hold on the
// host file) for ever. At the deadline the device closes, the upload is dropped and the slot
// keeps its old file.
TEST_F(Web, UploadTricklingOneByteWithinEachIdlePeriodEndsAtItsDeadline) {
    const Bytes old(700, 'o');
    store('G', old, FILE_TXT);
    const std::string upload = gif_upload_request("/G0", Bytes(3000, 'n'));
    Client uploader = connect(41000);
    request_in_pieces(uploader, upload.substr(0, upload.size() / 2));
    ASSERT_TRUE(fs_write_in_progress());
    std::size_t at = upload.size() / 2;
    int polls = 0;
    for (; polls < HTTP_UPLOAD_SECONDS + 60 && fs_write_in_progress() && !uploader.fin && !uploader.reset; ++polls) {
        if (polls % 20 == 0 && at + 1 < upload.size()) request(uploader, upload.substr(at++, 1));
        poll();
        take_segments(uploader, false);
    }
    EXPECT_FALSE(fs_write_in_progress()) << "the upload still holds the write context after " << polls << " s";
    EXPECT_LE(polls, HTTP_UPLOAD_SECONDS + 2) << "later than the upload's deadline";
    EXPECT_GE(polls, HTTP_UPLOAD_SECONDS - 2) << "long before the deadline";
    EXPECT_TRUE(uploader.fin || uploader.reset) << "the device did not end the connection";
    EXPECT_EQ(stored('G'), old);
}

}  // namespace
}  // namespace test
