// The test e-mail of the headless simulator against real peers on the other end of a veth
// pair, inside the test's private network namespace (tests/network/lab.h): dnsmasq answers the
// lookup of the mail server's name (--address=/NAME/ADDR, on the peer address only), and a
// small aiosmtpd server of the test's own (Debian's python3-aiosmtpd, run with /usr/bin/python3)
// receives the mail and writes what it got to a file, without login, with AUTH LOGIN (without
// TLS), with a login only over TLS (which it does not offer: it answers AUTH with 538),
// refusing every recipient for good (550) or for now (451). The mail settings and the recipient
// are typed into the shipped e-mail page, by curl with the form's fields or by headless Chromium
// submitting it. Each test takes a few seconds, the one with the device's 30 s pause between
// attempts some 35 s; every wait is bounded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/lab.h"

namespace {

using std::chrono::seconds;

using lab::kDeviceIp;
const std::string kBase = std::string("http://") + kDeviceIp;
const std::string kPage = kBase + "/5mail.htm";
constexpr const char* kPeerIp = "192.168.0.1";
constexpr const char* kServerName = "mail.kestrel.test";
constexpr const char* kSender = "device@kestrel.test";
constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "pa$$ &1";  // characters that a form and Base64 must carry

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
bool installed(const std::string& program) { return lab::run({"sh", "-c", "command -v " + program}).status == 0; }
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The mail server: every RCPT TO and every mail received as one line of mails.txt; a login
// is checked against the user and password given.
const char kMailServer[] = R"PY(
import signal, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

address, mode, user, password = sys.argv[1:5]

def log(line):
    with open("mails.txt", "a", encoding="latin-1") as f:
        f.write(line.replace("\r", "\\r").replace("\n", "\\n") + "\n")

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log("RCPT " + address)
        if mode == "refuse":
            return "550 5.1.1 No such user here"
        if mode == "busy":
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        log("MAIL from=" + envelope.mail_from + " to=" + ",".join(envelope.rcpt_tos) +
            " content=" + envelope.content.decode("latin-1"))
        return "250 Message accepted for delivery"

def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword) and
          auth_data.login == user.encode("latin-1") and auth_data.password == password.encode("latin-1"))
    log("AUTH " + mechanism + (" accepted" if ok else " refused"))
    return AuthResult(success=ok)

options = {}
if mode == "login":
    options = dict(authenticator=authenticate, auth_required=True, auth_require_tls=False)
if mode == "tls-login":  # a login only over TLS, which this server does not offer: 538 to AUTH
    options = dict(authenticator=authenticate)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller = Controller(Handler(), hostname=address, port=25, **options)
controller.start()
print("mail server listening", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
)PY";

class EmailOnVeth : public ::testing::Test {
  protected:
    // Peers and the device: dnsmasq and the mail server on the peer address, then the
    // simulator with the shipped e-mail page, login on or off. False when skipped or failed.
    [[nodiscard]] bool start(const std::string& mode, bool login) {
        start_all(mode, login);
        return !IsSkipped() && !HasFatalFailure();
    }
    void start_all(const std::string& mode, bool login) {
        const std::string reason = lab::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        for (const char* program : {"curl", "dnsmasq"})
            if (!installed(program)) GTEST_SKIP() << "the program '" << program << "' is not installed";
        if (lab::run({"/usr/bin/python3", "-c", "import aiosmtpd"}).status != 0)
            GTEST_SKIP() << "the Python package aiosmtpd is not installed (Debian: python3-aiosmtpd)";
        network_ = std::make_unique<lab::PrivateNetwork>();
        ASSERT_TRUE(network_->ok()) << network_->error();
        // The mail server checks itself over its own address, which needs the loopback device
        // (of the test's own namespace).
        const lab::Result loopback = lab::run({"ip", "link", "set", "lo", "up"});
        ASSERT_EQ(loopback.status, 0) << loopback.output;

        const std::string here = std::filesystem::current_path().string();
        dns_ = std::make_unique<lab::Background>(
            std::vector<std::string>{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--no-poll", "--bind-interfaces",
                                     std::string("--listen-address=") + kPeerIp, "--port=53",
                                     std::string("--address=/") + kServerName + "/" + kPeerIp, "--pid-file=",
                                     "--log-queries", "--log-facility=" + here + "/dnsmasq.log"},
            "dnsmasq.txt");
        // Mode "none": no mail server, so the peer's kernel answers the SYN to port 25 with a reset.
        if (mode != "none") {
            write_file("mail_server.py", kMailServer);
            mail_ = std::make_unique<lab::Background>(
                std::vector<std::string>{"/usr/bin/python3", "mail_server.py", kPeerIp, mode, kUser, kPassword},
                "mail_server.txt");
            ASSERT_TRUE(lab::eventually(
                [] { return read_file("mail_server.txt").find("mail server listening") != std::string::npos; }, seconds(10)))
                << "the mail server did not start: " << read_file("mail_server.txt");
        }
        ASSERT_TRUE(lab::eventually([] { return read_file("dnsmasq.log").find("started") != std::string::npos; },
                                    seconds(5)))
            << "dnsmasq did not start: " << read_file("dnsmasq.txt");

        const lab::Result identity = lab::write_device_identity(KESTREL_FLASH_TOOL);
        ASSERT_EQ(identity.status, 0) << identity.output;
        ASSERT_NO_FATAL_FAILURE(tool({"add", "5mail.htm", std::string(KESTREL_WEB_DIR) + "/5mail.htm"}));
        ASSERT_NO_FATAL_FAILURE(tool({"set-app", "--flags", login ? "0x5D" : "0x5C"}));
        simulator_ = std::make_unique<lab::Background>(
            std::vector<std::string>{KESTREL_SIMULATOR, "--headless", "--interface", network_->device()},
            "simulator.txt");
        ASSERT_TRUE(simulator_->running());
        ASSERT_TRUE(lab::answers_ping(kDeviceIp, seconds(10))) << "the device never answered a ping";
    }
    static void tool(const std::vector<std::string>& arguments) {
        const lab::Result r = lab::flash_tool(KESTREL_FLASH_TOOL, arguments);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void TearDown() override {
        if (simulator_) {
            EXPECT_EQ(simulator_->stop(), 0);
        }
        simulator_.reset();
        mail_.reset();
        dns_.reset();
        network_.reset();
    }

    // The e-mail page with the form fields in its query, as a browser submits the form.
    static std::string page(const std::string& query) {
        const lab::Result r = lab::run({"curl", "-s", "--max-time", "10", "-o", "page.out", kPage + "?" + query},
                                       seconds(15));
        EXPECT_EQ(r.status, 0) << r.output;
        return read_file("page.out");
    }
    // The mail settings as typed into the page's settings form and saved.
    static void type_settings() {
        page(std::string("X3=") + kServerName + "&X2=device%40kestrel.test&X0=" + kUser +
             "&X1=pa%24%24+%261&es=1");
    }
    static std::string mails() { return read_file("mails.txt"); }
    static bool wait_for(const std::string& text, std::size_t count, seconds limit) {
        return lab::eventually([&] { return count_of(mails(), text) >= count; }, limit);
    }
    static void expect_the_test_mail(const std::string& recipient) {
        const std::string m = mails();
        EXPECT_NE(m.find(std::string("MAIL from=") + kSender + " to=" + recipient + " content="), std::string::npos) << m;
        for (const std::string& part :
             {"To: " + recipient + "\\r\\n", std::string("Subject: EK_LM3S6965 Test\\r\\n"),
              std::string("From: ") + kSender + "\\r\\n",
              std::string("Hello!!\\r\\nThis is an email message from the EK_LM3S6965.\\r\\n"),
              std::string("Regards your EK_LM3S6965!!")})
            EXPECT_NE(m.find(part), std::string::npos) << "missing " << part << " in\n" << m;
    }

    std::unique_ptr<lab::PrivateNetwork> network_;
    std::unique_ptr<lab::Background> dns_;
    std::unique_ptr<lab::Background> mail_;
    std::unique_ptr<lab::Background> simulator_;
};

TEST_F(EmailOnVeth, TheMailTypedIntoTheFormArrivesWithoutLogin) {
    if (!start("plain", false)) return;
    type_settings();
    const std::string answer = page("M=user%40example.org");
    ASSERT_TRUE(wait_for("MAIL ", 1, seconds(15))) << "no mail arrived:\n" << mails() << read_file("dnsmasq.log");
    expect_the_test_mail("user@example.org");
    EXPECT_NE(read_file("dnsmasq.log").find(std::string("query[A] ") + kServerName + " from " + kDeviceIp),
              std::string::npos)
        << "the device looked the server up";
    EXPECT_EQ(mails().find("AUTH"), std::string::npos);
    // The page now shows the request counted and the server's address.
    const std::string shown = page("");
    EXPECT_NE(shown.find("<th>Test e-mails requested</th><td>1</td>"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("<th>Mail server address</th><td>") + kPeerIp + "</td>"), std::string::npos)
        << shown;
}

TEST_F(EmailOnVeth, WithAuthLoginTheStoredUserAndPasswordAreAccepted) {
    if (!start("login", true)) return;
    type_settings();
    page("M=someone%40example.org");
    ASSERT_TRUE(wait_for("MAIL ", 1, seconds(15))) << "no mail arrived:\n" << mails();
    EXPECT_EQ(count_of(mails(), "AUTH LOGIN accepted"), 1u) << mails();
    expect_the_test_mail("someone@example.org");
}

// The factory settings log in; a standard server that allows that only over TLS refuses AUTH
// LOGIN with 538. The attempt ends at once and the page says so within a second; before, the
// 538 was ignored and each of the three attempts waited 30 s without a word on the page.
TEST_F(EmailOnVeth, AServerThatWantsTlsForTheLoginIsShownRefusingItWithinASecond) {
    if (!start("tls-login", true)) return;
    type_settings();
    const std::string refusal =
        "<th>Last test e-mail</th><td>refused at AUTH LOGIN: 538 5.7.11 Encryption required for requested "
        "authentication mechanism";
    const auto asked = std::chrono::steady_clock::now();
    page("M=someone%40example.org");
    std::string shown;
    EXPECT_TRUE(lab::eventually([&] { return (shown = page("")).find(refusal) != std::string::npos; },
                                std::chrono::milliseconds(1000), std::chrono::milliseconds(50)))
        << "not on the page within a second\n" << shown;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("the refusal on the page after %lld ms\n", static_cast<long long>(took.count()));
    // A 5xx: the attempt is the only one; no mail goes out.
    EXPECT_TRUE(lab::eventually([&] { return (shown = page("")).find(refusal + "</td>") != std::string::npos; }, seconds(10)))
        << shown;
    EXPECT_EQ(mails().find("MAIL "), std::string::npos) << mails();
}

// A recipient the server refuses for good (550) ends the mail after its one attempt, the
// reply on the page; before, the 550 was tried twice more at once.
TEST_F(EmailOnVeth, ARecipientTheServerRefusesForGoodGivesOneAttemptOnly) {
    if (!start("refuse", false)) return;
    type_settings();
    page("M=nobody%40example.org");
    const std::string refusal = "<th>Last test e-mail</th><td>refused at RCPT TO: 550 5.1.1 No such user here</td>";
    std::string shown;
    EXPECT_TRUE(lab::eventually([&] { return (shown = page("")).find(refusal) != std::string::npos; }, seconds(10)))
        << shown;
    // Nothing more comes after it.
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(count_of(mails(), "RCPT nobody@example.org"), 1u) << mails();
    EXPECT_EQ(count_of(read_file("dnsmasq.log"), std::string("query[A] ") + kServerName), 1u)
        << read_file("dnsmasq.log");
    EXPECT_EQ(mails().find("MAIL "), std::string::npos);
}

// A recipient the server refuses for now (451) is tried again 30 s later, after a new lookup;
// the page says so meanwhile.
TEST_F(EmailOnVeth, ARecipientTheServerRefusesForNowIsTriedAgainAfter30Seconds) {
    if (!start("busy", false)) return;
    type_settings();
    page("M=later%40example.org");
    ASSERT_TRUE(wait_for("RCPT ", 1, seconds(10))) << mails();
    const auto first = std::chrono::steady_clock::now();
    std::string shown;
    EXPECT_TRUE(lab::eventually(
        [&] {
            return (shown = page("")).find("refused at RCPT TO: 451 4.3.0 Try again later; trying again in 30 s</td>") !=
                   std::string::npos;
        },
        seconds(5)))
        << shown;
    ASSERT_TRUE(wait_for("RCPT ", 2, seconds(40))) << mails();
    const double apart =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::printf("the second attempt %.1f s after the first\n", apart);
    EXPECT_GE(apart, 29.0);
    EXPECT_LE(apart, 33.0);
    EXPECT_EQ(count_of(read_file("dnsmasq.log"), std::string("query[A] ") + kServerName), 2u)
        << "a new lookup before the second attempt\n" << read_file("dnsmasq.log");
    EXPECT_EQ(mails().find("MAIL "), std::string::npos);
}

// Nothing listens on port 25: Linux answers the SYN with a reset, and the page says that the
// server refused the connection (before: "the connection ended at the connection").
TEST_F(EmailOnVeth, AServerWhereNothingListensIsShownRefusingTheConnection) {
    if (!start("none", false)) return;
    type_settings();
    page("M=user%40example.org");
    std::string shown;
    EXPECT_TRUE(lab::eventually(
        [&] {
            return (shown = page("")).find("<th>Last test e-mail</th><td>the mail server refused the connection; "
                                           "trying again in 30 s</td>") != std::string::npos;
        },
        seconds(5)))
        << shown;
}

// The e-mail page in a browser: Chromium fills the recipient into the page's own test e-mail
// form, as the device sent it, and submits it; the answer is the page with the request counted,
// and the mail reaches the server. (The page is opened from a local copy with its base set to
// the device and a line of script that types and submits, which is what a user does by hand.)
TEST_F(EmailOnVeth, ChromiumSubmittingTheEmailPageSendsTheMail) {
    if (!installed("chromium")) GTEST_SKIP() << "the program 'chromium' is not installed";
    if (!start("plain", false)) return;
    type_settings();
    std::string form = page("");
    const std::size_t head = form.find("<head>");
    const std::size_t body_end = form.rfind("</body>");
    ASSERT_TRUE(head != std::string::npos && body_end != std::string::npos) << form;
    form.insert(body_end, "<script>document.getElementsByName('M')[0].value='browser@example.org';"
                          "document.getElementsByName('M')[0].form.submit();</script>");
    form.insert(head + 6, std::string("<base href=\"") + kBase + "/\">");
    write_file("form.htm", form);
    const lab::Result r = lab::chromium_dom("file://" + (std::filesystem::current_path() / "form.htm").string());
    ASSERT_EQ(r.status, 0) << r.output << read_file("chromium.err");
    EXPECT_NE(r.output.find("<th>Test e-mails requested</th><td>1</td>"), std::string::npos)
        << "the device's answer\n" << r.output;
    EXPECT_NE(r.output.find("value=\"browser@example.org\""), std::string::npos) << r.output;
    ASSERT_TRUE(wait_for("MAIL ", 1, seconds(15))) << "no mail arrived:\n" << mails();
    expect_the_test_mail("browser@example.org");
}

}  // namespace
