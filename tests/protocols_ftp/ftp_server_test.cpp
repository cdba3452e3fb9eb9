// FTP server on the whole firmware of a network board, driven by a TCP peer built in the test:
// the login, the reply texts, PORT and PASV, listings frame by frame, STOR into the file
// system, RETR frames, DELE and SIZE, one client at a time, reply pacing and resends.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "application/app_task.h"
#include "filesystem/file_system.h"
#include "protocols/ftp_server.h"
#include "tcpip/tcp_internal.h"
#include "tests/protocols_ftp/ftp_fixture.h"

namespace test {
namespace {

// The lines of a listing text, each with its CR LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end + 2 - at));
        at = end + 2;
    }
    return out;
}

std::string listing_line(uint32_t length, const std::string& name) {
    return "-rwxrwxrwx 1 502 502 " + std::to_string(length) + " Jan 1 2007  " + name + "\r\n";
}

// ---- Login ----------------------------------------------------------------------------------

TEST_F(FtpDevice, LoginAgainstTheApplicationsUserNameAndPassword) {
    struct Case {
        const char* user;
        const char* password;
        const char* reply;
    };
    const Case cases[] = {
        {"ADMIN", KESTREL_DEFAULT_PASSWORD, "230 Log OK.\r\n"},
        {"ADMIN", "wrong", "530 Log BAD.\r\n"},
        {"ADMIN", KESTREL_DEFAULT_PASSWORD "x", "530 Log BAD.\r\n"},  // a stored 7-character value ends there
        {"admin", KESTREL_DEFAULT_PASSWORD, "530 Log BAD.\r\n"},      // the user name's case counts
        {"ADMINX", KESTREL_DEFAULT_PASSWORD, "530 Log BAD.\r\n"},
        {"", KESTREL_DEFAULT_PASSWORD, "530 Log BAD.\r\n"},
    };
    Connection* control = &open(FTP_CONTROL_PORT, 41000);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.user) + " / " + k.password);
        ASSERT_EQ(ftp_state().login_state, FTP_WAIT_USER) << "a refused login starts again at USER";
        EXPECT_EQ(command(*control, std::string("USER ") + k.user), "331 Enter pass.\r\n");
        EXPECT_EQ(command(*control, std::string("PASS ") + k.password), k.reply);
        if (ftp_state().login_state == FTP_LOGGED_IN) {
            EXPECT_EQ(command(*control, "QUIT"), "221 Bye\r\n");
            send(*control, TCP_ACK | TCP_FIN);
            ack(*control);
            control = &open(FTP_CONTROL_PORT, static_cast<uint16_t>(control->peer_port + 1));
        }
    }
    EXPECT_EQ(ftp_state().typed_user[0], '\0') << "the typed user name is not kept after PASS";
}

TEST_F(FtpDevice, EightCharacterPasswordMatchesAnyLongerTypedOne) {
    uint8_t* live = app_live();
    ASSERT_NE(live, nullptr);
    const std::string eight = "abcdefgh";
    std::copy(eight.begin(), eight.end(), live + app_field::password);
    struct Case {
        const char* password;
        bool accepted;
    };
    const Case cases[] = {{"abcdefg", false}, {"abcdefgh", true}, {"abcdefghij", true}, {"abcdefgX", false}};
    uint16_t port = 41000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.password);
        Connection& control = open(FTP_CONTROL_PORT, port++);
        command(control, "USER ADMIN");
        EXPECT_EQ(command(control, std::string("PASS ") + k.password), k.accepted ? "230 Log OK.\r\n" : "530 Log BAD.\r\n");
        send(control, TCP_ACK | TCP_FIN);
        ack(control);
    }
}

TEST_F(FtpDevice, BeforeTheLoginOnlyUserAndPassAreServed) {
    store('0', as_bytes("secret page"), FILE_HTM);
    Connection& control = open(FTP_CONTROL_PORT, 41000);
    for (const char* line : {"LIST", "RETR 0.htm", "DELE 0.htm", "PASS " KESTREL_DEFAULT_PASSWORD, "SIZE 0"})
        EXPECT_EQ(command(control, line), "500 What?.\r\n") << line;
    EXPECT_EQ(stored("0"), as_bytes("secret page"));
    command(control, "USER ADMIN");
    EXPECT_EQ(command(control, "USER ADMIN"), "500 What?.\r\n") << "PASS is due";
}

// Lines longer than the server keeps, without their line end, or with zero bytes: each gets
// its answer from the bytes that arrived (a line without its end once its end comes in the
// next segment), and the session goes on (the sanitizer build checks that nothing is read or
// written beyond a buffer).
TEST_F(FtpDevice, OversizedAndBrokenLinesAreAnsweredFromTheBytesThatCame) {
    Connection& control = open(FTP_CONTROL_PORT, 41000);
    EXPECT_EQ(command(control, "USER " + std::string(1300, 'A')), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS " + std::string(1300, 'k')), "530 Log BAD.\r\n");
    command(control, "USER ADMIN");
    ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
    Connection& logged_in = control;
    struct Case {
        std::string bytes;  // sent as they are; without a line end, one follows in a segment of its own
        const char* reply;
    };
    const Case cases[] = {
        {"PORT " + std::string(1300, '1'), "425 Bad data port\r\n"},
        {"PORT 192,168,0,10,164", "425 Bad data port\r\n"},  // ends without a line end
        {"SIZE ", "550 Denied.\r\n"},
        {"RETR", "500 What?.\r\n"},
        {std::string("SY\0ST\r\n", 7), "500 What?.\r\n"},
        {std::string(1400, '\xff'), "500 What?.\r\n"},
        {"L", "500 What?.\r\n"},
        {"STOR " + std::string(1300, 'z'), "550 Denied.\r\n"},
        {"NOOP\n", "200 OK.\r\n"},  // a line end without CR
    };
    for (const Case& k : cases) {
        const std::size_t before = logged_in.stream.size();
        send(logged_in, TCP_ACK | TCP_PSH, as_bytes(k.bytes));
        ack(logged_in);
        if (k.bytes.back() != '\n') {
            EXPECT_EQ(logged_in.stream.size(), before) << k.bytes.substr(0, 20) << ": no answer before the line end";
            send(logged_in, TCP_ACK | TCP_PSH, as_bytes("\r\n"));
            ack(logged_in);
        }
        EXPECT_EQ(as_text(logged_in.stream).substr(before), k.reply) << k.bytes.substr(0, 20);
    }
    EXPECT_EQ(command(logged_in, "NOOP"), "200 OK.\r\n");
}

// Clients write several commands at once (and Linux merges what it sends again after a loss):
// once only the first line of a segment was answered ("USER ..\r\nPASS ..\r\n" got its 331 and
// no 230), and the client waited for ever. Every complete line is answered, in order; a line
// split between segments is answered when its end comes.
TEST_F(FtpDevice, EveryCommandLineOfASegmentIsAnsweredInOrder) {
    struct Case {
        const char* name;
        bool logged_in;                     // the login first, command by command
        std::vector<std::string> segments;  // sent one after the other
        std::string replies;
    };
    const std::string pass = "PASS " KESTREL_DEFAULT_PASSWORD "\r\n";
    const Case cases[] = {
        {"two commands", false, {"USER ADMIN\r\n" + pass}, "331 Enter pass.\r\n230 Log OK.\r\n"},
        {"three commands", false, {"USER ADMIN\r\n" + pass + "PWD\r\n"}, "331 Enter pass.\r\n230 Log OK.\r\n257 \"/\"\r\n"},
        {"a line split across segments", false, {"US", "ER ADM", "IN\r", "\n" + pass.substr(0, 3), pass.substr(3)},
         "331 Enter pass.\r\n230 Log OK.\r\n"},
        {"a command after a partial line", true, {"NO", "OP\r\nSYST\r\nSIZ", "E 0\r\n"},
         "200 OK.\r\n215 UNIX Type: L8\r\n550 Denied.\r\n"},
    };
    uint16_t port = 41000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection& control = open(FTP_CONTROL_PORT, port++);
        ASSERT_EQ(as_text(control.stream), "220 Welcome SAM7X FTP.\r\n");
        if (k.logged_in) {
            command(control, "USER ADMIN");
            ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        }
        const std::size_t before = control.stream.size();
        for (const std::string& segment : k.segments) send(control, TCP_ACK | TCP_PSH, as_bytes(segment));
        ack(control);
        EXPECT_EQ(as_text(control.stream).substr(before), k.replies);
        EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n") << "the session goes on";
        send(control, TCP_RST | TCP_ACK);
    }
}

// A segment of commands whose replies might not all fit beside the replies still unacknowledged
// is not taken (nor acknowledged): its client sends it again, and then every line is answered.
TEST_F(FtpDevice, CommandsWithoutRoomForTheirRepliesAreTakenWhenSentAgain) {
    Connection& control = login();
    send(control, TCP_ACK | TCP_PSH, as_bytes("SYST\r\n"));
    const uint32_t replies_end = control.expected;
    control.expected -= 19;  // the 215 stays unacknowledged
    const Bytes four = as_bytes("NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n");
    const std::size_t before = control.stream.size();
    const std::size_t segments = control.segments.size();
    send(control, TCP_ACK | TCP_PSH, four);
    EXPECT_EQ(control.stream.size(), before) << "nothing answered";
    EXPECT_EQ(control.segments.size(), segments) << "nothing acknowledged";
    control.expected = replies_end;
    ack(control);  // the 215 is acknowledged
    control.next -= static_cast<uint32_t>(four.size());
    send(control, TCP_ACK | TCP_PSH, four);
    ack(control);
    EXPECT_EQ(as_text(control.stream).substr(before), "200 OK.\r\n200 OK.\r\n200 OK.\r\n200 OK.\r\n");
}

// ---- Replies ----------------------------------------------------------------------------------

TEST_F(FtpDevice, CommandsInAnyLetterCaseGetTheirReplies) {
    store('0', Bytes(1234, 'x'), FILE_HTM);
    Connection& control = login();
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"SYST", "215 UNIX Type: L8\r\n"},  {"syst", "215 UNIX Type: L8\r\n"}, {"Pwd", "257 \"/\"\r\n"},
        {"CWD /pages", "250 Dir changed.\r\n"}, {"cwd ..", "250 Dir changed.\r\n"}, {"type I", "200 OK.\r\n"},
        {"NOOP", "200 OK.\r\n"},            {"SITE CHMOD 644 x", "550 Denied.\r\n"},
        {"size 0.htm", "213 1234\r\n"},     {"Size 0", "213 1234\r\n"},
        // What clients send beyond the commands served: "500 What?." and they fall back.
        {"FEAT", "500 What?.\r\n"},          {"EPSV", "500 What?.\r\n"}, {"EPRT |1|192.168.0.10|4000|", "500 What?.\r\n"},
        {"OPTS UTF8 ON", "500 What?.\r\n"},  {"MDTM 0.htm", "500 What?.\r\n"}, {"MLSD", "500 What?.\r\n"},
        {"AUTH TLS", "500 What?.\r\n"},      {"MKD x", "500 What?.\r\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(command(control, k.line), k.reply) << k.line;
    EXPECT_EQ(command(control, "quit"), "221 Bye\r\n");
}

TEST_F(FtpDevice, PasvAnnouncesTheDevicesAddressAndTheListeningPort) {
    // The port of a "227 PASV MODE (192,168,0,3,p1,p2)." reply, 0 for another reply.
    const auto announced_port = [](const std::string& reply) -> uint16_t {
        std::smatch m;
        if (!std::regex_match(reply, m, std::regex(R"(227 PASV MODE \(192,168,0,3,(\d+),(\d+)\)\.\r\n)"))) return 0;
        return static_cast<uint16_t>(std::stoi(m[1]) * 256 + std::stoi(m[2]));
    };
    Connection& control = login();
    const std::string first = command(control, "PASV");
    const uint16_t port = announced_port(first);
    EXPECT_GE(port, 49152) << first;
    const TcpControlBlock* data = tcp_block(ftp_state().data_socket);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->state, TCP_LISTEN);
    EXPECT_EQ(data->local_port, port);
    // A second PASV opens a new port and keeps the session.
    const std::string again = command(control, "pasv");
    EXPECT_GE(announced_port(again), 49152) << again;
    EXPECT_NE(announced_port(again), port);
    EXPECT_EQ(tcp_block(ftp_state().data_socket)->local_port, announced_port(again));
    EXPECT_FALSE(control.fin) << "the control connection stays open";
    EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n");
}

TEST_F(FtpDevice, PortArgumentsThatAreNotTheClientsDataAddressAreRefused) {
    Connection& control = login();
    struct Case {
        const char* argument;
        const char* reply;
    };
    const Case cases[] = {
        {"192,168,0,10,164,16", "200 OK.\r\n"},
        {"0,0,0,0,164,16", "425 Bad data port\r\n"},
        {"0,0,0,0,0,0", "425 Bad data port\r\n"},
        {"1192,168,0,10,164,16", "425 Bad data port\r\n"},   // four digits
        {"192,168,,0,10,164", "425 Bad data port\r\n"},      // an empty number
        {"192,168,0,10,164", "425 Bad data port\r\n"},       // the port's low byte missing
        {"192,168,0,10,1640,16", "425 Bad data port\r\n"},
        {"192,168,0,256,164,16", "425 Bad data port\r\n"},   // above 255
        {"192,168,0,10,164,16x", "425 Bad data port\r\n"},
        {"192,168,0,99,164,16", "425 Bad data port\r\n"},    // another host: no data connection there
        {"192,168,0,10,0,0", "425 Bad data port\r\n"},       // port 0
        {"", "425 Bad data port\r\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(command(control, std::string("PORT ") + k.argument), k.reply) << k.argument;
}

// ---- Listings ---------------------------------------------------------------------------------

TEST_F(FtpDevice, EmptyFileSystemListsEmpty) {
    Connection& control = login();
    Connection& data = passive_data(control);
    EXPECT_EQ(command(control, "LIST"), "150 Data.\r\n");
    EXPECT_EQ(as_text(fetch(data)), "-r Empty\r\n");
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "226 OK.\r\n");
}

TEST_F(FtpDevice, ThirtyFiveFilesListInTwoFramesBefore226) {
    const std::string names = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";
    ASSERT_EQ(names.size(), 35u);
    for (std::size_t i = 0; i < names.size(); ++i) store(names[i], Bytes(100 + i, 'f'), FILE_TXT);
    Connection& control = login();
    Connection& data = passive_data(control);
    command(control, "LIST");
    const std::string listing = as_text(fetch(data));
    ASSERT_EQ(data.data_segments.size(), 2u);
    EXPECT_EQ(lines_of(as_text(data.data_segments[0].data)).size(), 31u);
    EXPECT_EQ(lines_of(as_text(data.data_segments[1].data)).size(), 4u);
    const auto lines = lines_of(listing);
    ASSERT_EQ(lines.size(), 35u);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i], listing_line(100 + i, std::string(1, names[i]) + ".TXT")) << "in flash order";
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "226 OK.\r\n");
}

TEST_F(FtpDevice, ListingLinesOfEveryFileType) {
    struct Case {
        char name;
        uint8_t type;
        const char* shown;
    };
    // Type 4 has a two-letter extension: its line is one byte shorter; a type byte above 7
    // shows as 7.
    const Case cases[] = {{'0', FILE_HTM, "0.HTM"}, {'1', FILE_JPG, "1.JPG"}, {'2', FILE_GIF, "2.GIF"},
                          {'3', FILE_CSS, "3.CSS"}, {'4', FILE_JS, "4.JS"},   {'5', FILE_BIN, "5.BIN"},
                          {'6', FILE_TXT, "6.TXT"}, {'7', FILE_OTHER, "7.???"}, {'8', 200, "8.???"}};
    for (const Case& k : cases) store(k.name, Bytes(10, 'z'), k.type);
    Connection& control = login();
    Connection& data = passive_data(control);
    command(control, "list -la");
    const auto lines = lines_of(as_text(fetch(data)));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], listing_line(10, cases[i].shown));
}

TEST_F(FtpDevice, NameListGivesTheNamesAndNothingForNoFiles) {
    Connection& control = login();
    Connection& empty = passive_data(control, 42000);
    EXPECT_EQ(command(control, "NLST"), "150 Data.\r\n226 OK.\r\n") << "no files: done at once";
    EXPECT_EQ(as_text(fetch(empty)), "") << "no names";
    store('0', Bytes(5, 'a'), FILE_HTM);
    store('B', Bytes(5, 'b'), FILE_JS);
    Connection& data = passive_data(control, 42001);
    command(control, "nlst");
    EXPECT_EQ(as_text(fetch(data)), "0.HTM\r\nB.JS\r\n");
}

// ---- STOR, RETR, DELE, SIZE -------------------------------------------------------------------

TEST_F(FtpDevice, StoredFileIsListedAndRetrievedByAnyNameOfItsSlot) {
    const Bytes page = pattern(3000, 1);
    Connection& control = login();
    Connection& up = passive_data(control, 42000);
    EXPECT_EQ(command(control, "STOR 0index.htm"), "150 Data.\r\n");
    upload(up, page);
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "226 OK.\r\n");
    EXPECT_EQ(stored("0"), page);

    Connection& list = passive_data(control, 42001);
    command(control, "LIST");
    EXPECT_EQ(as_text(fetch(list)), listing_line(3000, "0.HTM"));

    Connection& down = passive_data(control, 42002);
    EXPECT_EQ(command(control, "Retr 0whatever"), "150 Data.\r\n");
    EXPECT_EQ(fetch(down), page);
    EXPECT_EQ(command(control, "SIZE 0.HTM"), "213 3000\r\n");
}

// 'i' (and anything after 'c') selects a slot beyond the end of the flash.
TEST_F(FtpDevice, NameWhoseSlotLiesOutsideTheFileAreaIsDenied) {
    Connection& control = login();
    for (const char* name : {"index.htm", "d.txt", "zz", "/0.htm", "~x"}) {
        Connection& data = passive_data(control, static_cast<uint16_t>(42000 + (name[0] & 0x3F)));
        EXPECT_EQ(command(control, std::string("STOR ") + name), "550 Denied.\r\n") << name;
        EXPECT_EQ(ftp_state().data_state, FTP_DATA_IDLE);
        send(data, TCP_ACK | TCP_PSH, as_bytes("content"));
        EXPECT_FALSE(fs_write_in_progress()) << name << ": nothing is written";
        send(data, TCP_ACK | TCP_FIN);
        ack(data);
    }
    uint32_t length = 0;
    uint8_t type = 0;
    EXPECT_EQ(fs_find_next_file(0, &length, &type), 0u) << "no file appeared";
    EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n");
}

TEST_F(FtpDevice, RetrieveSendsFramesOf1457BytesWithPush) {
    const Bytes file = pattern(4000, 2);
    store('5', file, FILE_BIN);
    Connection& control = login();
    Connection& data = passive_data(control);
    command(control, "RETR 5.bin");
    EXPECT_EQ(fetch(data), file);
    ASSERT_EQ(data.data_segments.size(), 3u);
    const std::size_t sizes[] = {1457, 1457, 1086};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data.data_segments[i].data.size(), sizes[i]);
        EXPECT_TRUE(data.data_segments[i].flags & TCP_PSH) << "frame " << i;
        EXPECT_EQ(data.data_segments[i].type_of_service, FTP_DATA_TOS);
    }
    EXPECT_EQ(control.segments.back().type_of_service, FTP_CONTROL_TOS);
}

TEST_F(FtpDevice, TransferCommandsWhileATransferRunsAreDenied) {
    const Bytes file = pattern(4000, 11);
    store('5', file, FILE_BIN);
    store('6', pattern(3000, 12), FILE_BIN);
    Connection& control = login();
    Connection& data = passive_data(control);
    command(control, "RETR 5");
    ASSERT_EQ(data.data_segments.size(), 1u) << "the first frame is out, unacknowledged";
    for (const char* line : {"RETR 6", "LIST", "NLST", "STOR 6.bin"})
        EXPECT_EQ(command(control, line), "550 Denied.\r\n") << line;
    const Bytes got = fetch(data);
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "the running transfer is not disturbed";
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "226 OK.\r\n");
    EXPECT_EQ(stored("6"), pattern(3000, 12));
}

TEST_F(FtpDevice, MissingFilesAreDeniedAndDeleteRemovesOnlyItsFile) {
    store('1', pattern(2000, 3), FILE_TXT);
    store('2', pattern(500, 4), FILE_TXT);
    Connection& control = login();
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"RETR 3.txt", "550 Denied.\r\n"}, {"RETR /1.TXT", "550 Denied.\r\n"}, {"SIZE 3", "550 Denied.\r\n"},
        {"SIZE /1", "550 Denied.\r\n"},    {"DELE 3.txt", "550 Denied.\r\n"},  {"SIZE 1", "213 2000\r\n"},
        {"DELE 1.TXT", "250 Del OK.\r\n"}, {"SIZE 1", "550 Denied.\r\n"},      {"RETR 1", "550 Denied.\r\n"},
        {"DELE 1.TXT", "550 Denied.\r\n"}, {"SIZE 2", "213 500\r\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(command(control, k.line), k.reply) << k.line;
    EXPECT_EQ(stored("2"), pattern(500, 4));
}

// A slot inside a longer file holds no file: with file A of 61,440 bytes (slots A to P), SIZE,
// RETR and DELE of E once took A's content at slot E for a header (SIZE said 102,395, DELE
// erased a page of A).
TEST_F(FtpDevice, NamesWhoseSlotLiesInsideALongerFileFindNothing) {
    const Bytes big = pattern(61440, 5);
    store('A', big, FILE_BIN);
    Connection& control = login();
    for (const char* line : {"SIZE E", "SIZE P.txt", "RETR E", "DELE E", "DELE B.gif"})
        EXPECT_EQ(command(control, line), "550 Denied.\r\n") << line;
    EXPECT_EQ(command(control, "SIZE A"), "213 61440\r\n");
    EXPECT_EQ(stored("A"), big) << "a delete changed file A";
}

TEST_F(FtpDevice, ActiveModeConnectsFromPort20) {
    const Bytes file = pattern(2000, 5);
    store('7', file, FILE_BIN);
    Connection& control = login();
    EXPECT_EQ(command(control, "PORT 192,168,0,10,164,16"), "200 OK.\r\n");
    EXPECT_EQ(command(control, "RETR 7"), "") << "150 waits for the data connection";
    Connection& data = accept_active(164 * 256 + 16);
    EXPECT_EQ(as_text(control.stream).substr(as_text(control.stream).size() - 11), "150 Data.\r\n");
    // The 150 stays unacknowledged while the file is delivered: the 226 follows it anyway.
    const std::size_t before = control.stream.size();
    EXPECT_EQ(fetch(data), file);
    EXPECT_EQ(as_text(control.stream).substr(before), "226 OK.\r\n");
    ack(control);

    // Active STOR: the data connection is opened, then the bytes are stored.
    command(control, "PORT 192,168,0,10,164,17");
    command(control, "STOR 8new.txt");
    Connection& up = accept_active(164 * 256 + 17);
    ack(control);
    upload(up, pattern(2500, 6));
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "226 OK.\r\n");
    EXPECT_EQ(stored("8"), pattern(2500, 6));
}

// A client delays its acknowledgement of "150" (Linux by some 40 ms): the "226" of the
// transfer must not wait for it, but go out at once behind it, in order.
struct Transfer {
    const char* name;
    const char* command;
    bool upload;
};
void PrintTo(const Transfer& t, std::ostream* out) { *out << t.name; }
constexpr Transfer kTransfers[] = {
    {"RETR", "RETR 5.bin", false},
    {"LIST", "LIST", false},
    {"STOR", "STOR 6.bin", true},
};

class FtpReplies : public FtpDevice, public ::testing::WithParamInterface<Transfer> {
  protected:
    // The transfer with the control connection's replies left unacknowledged; the index of the
    // 150's segment among the control connection's data segments.
    std::size_t transfer_unacknowledged(Connection& control) {
        Connection& data = passive_data(control);
        send(control, TCP_ACK | TCP_PSH, as_bytes(std::string(GetParam().command) + "\r\n"));
        const std::size_t at = control.data_segments.size() - 1;
        EXPECT_EQ(as_text(control.data_segments[at].data), "150 Data.\r\n");
        if (GetParam().upload) {
            upload(data, pattern(4000, 13));
        } else {
            fetch(data);
        }
        return at;
    }
};

TEST_P(FtpReplies, FinalReplyGoesOutWhileThe150IsUnacknowledged) {
    store('5', pattern(4000, 12), FILE_BIN);
    Connection& control = login();
    const std::size_t at = transfer_unacknowledged(control);
    ASSERT_EQ(control.data_segments.size(), at + 2) << "226 sent before the client acknowledged 150";
    const TcpView& done = control.data_segments[at + 1];
    EXPECT_EQ(as_text(done.data), "226 OK.\r\n");
    EXPECT_EQ(done.sequence, control.data_segments[at].sequence + 11) << "right behind the 150";
    EXPECT_TRUE(done.flags & TCP_PSH);
    ack(control);
    EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n");
    if (GetParam().upload) {
        EXPECT_EQ(stored("6"), pattern(4000, 13));
    }
}

// Lost replies come again, as one segment from the first unacknowledged byte: both when nothing
// was acknowledged, only the 226 when the client acknowledged the 150.
TEST_P(FtpReplies, UnacknowledgedRepliesAreSentAgainInOrder) {
    store('5', pattern(4000, 12), FILE_BIN);
    for (const bool first_acknowledged : {false, true}) {
        SCOPED_TRACE(first_acknowledged ? "150 acknowledged" : "nothing acknowledged");
        Connection& control = open(FTP_CONTROL_PORT, first_acknowledged ? 41001 : 41000);
        command(control, "USER ADMIN");
        ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        const std::size_t at = transfer_unacknowledged(control);
        ASSERT_EQ(control.data_segments.size(), at + 2);
        const uint32_t first = control.data_segments[at].sequence;
        if (first_acknowledged) {
            const uint32_t expected = control.expected;
            control.expected = first + 11;  // acknowledges the 150 only
            ack(control);
            control.expected = expected;
        }
        const std::size_t sent = control.data_segments.size();
        for (int i = 0; i < 8 && control.data_segments.size() == sent; ++i) {
            poll();
            pump();
        }
        ASSERT_GT(control.data_segments.size(), sent) << "sent again";
        const TcpView& again = control.data_segments.back();
        EXPECT_EQ(again.sequence, first_acknowledged ? first + 11 : first);
        EXPECT_EQ(as_text(again.data), first_acknowledged ? "226 OK.\r\n" : "150 Data.\r\n226 OK.\r\n");
        ack(control);
        EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n") << "the connection goes on";
        send(control, TCP_ACK | TCP_FIN);
        ack(control);
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, FtpReplies, ::testing::ValuesIn(kTransfers),
                         [](const auto& info) { return std::string(info.param.name); });

// A client whose path carries smaller segments announces a smaller MSS. Replies (up to some 190
// bytes at a time) and data frames (1,457 bytes) once went out whole, whatever it announced.
struct MssCase {
    uint16_t mss;
    bool loss;  // one segment of each part is lost and comes again from the poll
};
void PrintTo(const MssCase& k, std::ostream* out) { *out << "MSS " << k.mss << (k.loss ? ", a loss" : ""); }

class FtpMss : public FtpDevice, public ::testing::WithParamInterface<MssCase> {
  protected:
    // Acknowledges what comes until `done`; when nothing new comes, polls until the device sends
    // again (a resend).
    void deliver(Connection& c, const std::function<bool()>& done) {
        for (int round = 0; round < 300 && !done() && !c.reset; ++round) {
            const uint32_t before = c.expected;
            ack(c);
            if (c.expected != before || done()) continue;
            const std::size_t seen = c.segments.size();
            for (int i = 0; i < 8 && c.segments.size() == seen; ++i) {
                poll();
                pump();
            }
        }
        EXPECT_TRUE(done()) << "everything arrived";
    }
    // No data segment to `c` larger than the MSS; in a case with a loss, something was sent again.
    void expect_within_mss(const Connection& c, const char* what) {
        bool resent = false;
        for (std::size_t i = 0; i < c.data_segments.size(); ++i) {
            EXPECT_LE(c.data_segments[i].data.size(), GetParam().mss) << what << ", segment " << i;
            for (std::size_t j = 0; j < i; ++j) resent |= c.data_segments[j].sequence == c.data_segments[i].sequence;
        }
        if (GetParam().loss) {
            EXPECT_TRUE(resent) << what << ": the lost segment came again";
        }
    }
    void lose_next(Connection& c) const {
        if (GetParam().loss) c.lose_index = static_cast<int>(c.data_segments.size());
    }
};

TEST_P(FtpMss, EverySegmentFitsTheClientsMssAndTheBytesArriveWholeAndInOrder) {
    mss_ = GetParam().mss;
    const std::string names = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";
    const Bytes file = pattern(3000, 4);
    std::string listing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Bytes content = names[i] == '5' ? file : Bytes(100 + i, 'f');
        store(names[i], content, FILE_TXT);
        listing += listing_line(static_cast<uint32_t>(content.size()), std::string(1, names[i]) + ".TXT");
    }
    Connection& control = login();

    // A listing of two frames: the second piece of the first is lost.
    Connection& list = passive_data(control, 42000);
    if (GetParam().loss) list.lose_index = 1;
    command(control, "LIST");
    deliver(list, [&] { return list.fin; });
    EXPECT_EQ(as_text(list.stream), listing);
    expect_within_mss(list, "listing");
    send(list, TCP_ACK | TCP_FIN);

    // A file of three frames: the first piece is lost.
    Connection& down = passive_data(control, 42001);
    lose_next(down);
    command(control, "RETR 5.txt");
    deliver(down, [&] { return down.fin; });
    EXPECT_EQ(down.stream, file);
    expect_within_mss(down, "file");
    send(down, TCP_ACK | TCP_FIN);
    deliver(control, [&] { return lines_of(as_text(control.stream)).back() == "226 OK.\r\n"; });

    // Seven commands in one segment, 104 bytes of replies: the first reply is lost, and the
    // resend repeats them all from it, in pieces.
    const std::size_t before = control.stream.size();
    lose_next(control);
    send(control, TCP_ACK | TCP_PSH, as_bytes("SYST\r\nSYST\r\nPWD\r\nSIZE 5\r\nSYST\r\nSYST\r\nNOOP\r\n"));
    const std::string syst = "215 UNIX Type: L8\r\n";
    const std::string replies = syst + syst + "257 \"/\"\r\n213 3000\r\n" + syst + syst + "200 OK.\r\n";
    deliver(control, [&] { return control.stream.size() >= before + replies.size(); });
    EXPECT_EQ(as_text(control.stream).substr(before), replies);
    expect_within_mss(control, "replies");
    EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Mss, FtpMss,
                         ::testing::Values(MssCase{100, false}, MssCase{100, true}, MssCase{536, false},
                                           MssCase{536, true}),
                         [](const auto& info) {
                             return "Mss" + std::to_string(info.param.mss) + (info.param.loss ? "WithALoss" : "");
                         });

TEST_F(FtpDevice, ActiveOpenThatIsResetAnswers550) {
    Connection& control = login();
    command(control, "PORT 192,168,0,10,164,18");
    command(control, "LIST");
    Connection refused;
    refused.peer_port = 164 * 256 + 18;
    refused.device_port = FTP_DATA_PORT;
    ASSERT_FALSE(syn_segments_.empty());
    refused.expected = syn_segments_.back().sequence + 1;
    send(refused, TCP_RST | TCP_ACK);
    ack(control);
    EXPECT_EQ(lines_of(as_text(control.stream)).back(), "550 Denied.\r\n");
    EXPECT_EQ(ftp_state().data_state, FTP_DATA_IDLE);
}

// A STOR larger than its room (to the end of the flash, or to the next stored file) is denied
// and the old file of its slot stays as it was (a 9,000-byte STOR 1 once erased file 1).
TEST_F(FtpDevice, StorThatRunsPastItsRoomIsDeniedAndKeepsTheOldFile) {
    store('2', as_bytes("next file"), FILE_TXT);
    uint16_t port = 41000;
    for (const char* name : {"c.bin", "1.htm"}) {
        SCOPED_TRACE(name);
        const Bytes old = pattern(1500, 3);
        store(name[0], old, FILE_HTM);
        Connection& control = open(FTP_CONTROL_PORT, port++);
        command(control, "USER ADMIN");
        ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        Connection& data = passive_data(control, port++);
        command(control, std::string("STOR ") + name);  // c: 4096 bytes to the end of the flash; 1: to file 2
        upload(data, pattern(9000, 7));
        ack(control);
        EXPECT_EQ(lines_of(as_text(control.stream)).back(), "550 Denied.\r\n");
        EXPECT_EQ(stored(std::string(1, name[0]).c_str()), old);
        EXPECT_EQ(stored("2"), as_bytes("next file"));
        EXPECT_FALSE(fs_write_in_progress());
        send(control, TCP_RST | TCP_ACK);
    }
}

// Whichever connection is reset in the middle of a STOR, the half file never shows and the
// write context is free for the next upload.
// A reset in the middle of a STOR over a stored file drops the unfinished file, and the old one
// stays as it was (the first chunk once erased it for good).
TEST_F(FtpDevice, ResetInTheMiddleOfAStorDropsTheUnfinishedFileAndKeepsTheOldOne) {
    uint16_t port = 41000;
    for (const bool control_reset : {false, true}) {
        SCOPED_TRACE(control_reset ? "control connection reset" : "data connection reset");
        store('3', as_bytes("old content"), FILE_TXT);
        Connection& control = open(FTP_CONTROL_PORT, port++);
        command(control, "USER ADMIN");
        ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        Connection& data = passive_data(control, port++);
        command(control, "STOR 3.txt");
        send(data, TCP_ACK | TCP_PSH, pattern(1000, 8));
        EXPECT_TRUE(fs_write_in_progress());
        send(control_reset ? control : data, TCP_RST | TCP_ACK);
        if (!control_reset) {
            ack(control);
            EXPECT_EQ(lines_of(as_text(control.stream)).back(), "550 Denied.\r\n");
            send(control, TCP_RST | TCP_ACK);
        }
        EXPECT_FALSE(fs_write_in_progress());
        EXPECT_EQ(stored("3"), as_bytes("old content")) << "the half file never shows, the old one stays";
    }
}

// A STOR must end within FTP_STORE_SECONDS of its first bytes. A client trickling a byte within
// every idle period once held the file system's write context for ever; one that fell silent
// was closed at the data connection's idle time-out, and that close was taken for the client's
// end of the data: the file cut short was stored. Either way the STOR now ends at its deadline
// with 550, and the slot keeps its old file.
TEST_F(FtpDevice, StorThatTricklesOrFallsSilentEndsAtItsDeadlineAndKeepsTheOldFile) {
    uint16_t port = 41000;
    for (const bool trickle : {true, false}) {
        SCOPED_TRACE(trickle ? "a byte every 20 s" : "silent after the first bytes");
        store('3', as_bytes("old content"), FILE_TXT);
        Connection& control = open(FTP_CONTROL_PORT, port++);
        command(control, "USER ADMIN");
        ASSERT_EQ(command(control, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");
        Connection& data = passive_data(control, port++);
        command(control, "STOR 3.txt");
        send(data, TCP_ACK | TCP_PSH, pattern(1000, 8));
        ASSERT_TRUE(fs_write_in_progress());
        int polls = 0;
        for (; polls < FTP_STORE_SECONDS + 60 && fs_write_in_progress() && !data.fin && !data.reset; ++polls) {
            if (polls % 20 == 19) {
                if (trickle)
                    send(data, TCP_ACK | TCP_PSH, Bytes{'x'});
                else
                    command(control, "NOOP");  // the control connection stays busy
            }
            poll();
            pump();
        }
        EXPECT_FALSE(fs_write_in_progress()) << "the STOR still holds the write context after " << polls << " s";
        EXPECT_LE(polls, FTP_STORE_SECONDS + 2) << "later than the deadline";
        EXPECT_GE(polls, FTP_STORE_SECONDS - 2) << "long before the deadline";
        ack(control);
        EXPECT_EQ(lines_of(as_text(control.stream)).back(), "550 Denied.\r\n");
        EXPECT_EQ(stored("3"), as_bytes("old content")) << "the file cut short was stored";
        if (data.fin) send(data, TCP_ACK | TCP_FIN);
        send(control, TCP_RST | TCP_ACK);
        for (int i = 0; i < 5; ++i) poll();
    }
}

TEST_F(FtpDevice, StorWhileAnotherUploadHoldsTheWriteContextIsDenied) {
    const Bytes other = pattern(500, 9);
    ASSERT_EQ(fs_write_chunk(fs_file_address("9"), other.data(), 500), 500u);  // an HTTP upload, say
    Connection& control = login();
    passive_data(control);
    EXPECT_EQ(command(control, "STOR 1.txt"), "550 Denied.\r\n");
    EXPECT_EQ(fs_open_file(), fs_file_address("9")) << "the other upload goes on";
}

// ---- Connections --------------------------------------------------------------------------------

// One client at a time, and never a reset for the next: a second client's SYN is dropped (its
// kernel sends it again) while the first is busy, and gets the server at once when the first's
// connection is closing or the first has been idle for FTP_YIELD_IDLE_SECONDS without a transfer.
TEST_F(FtpDevice, ASecondClientWaitsAndTakesTheServerFromAnIdleOrClosingOne) {
    Connection& first = login();
    // The second client's handshake completes from the SYN cache; it waits without a welcome.
    Connection& second = open(FTP_CONTROL_PORT, 41001);
    EXPECT_TRUE(second.syn_ack);
    EXPECT_FALSE(second.reset) << "no reset while one is served";
    EXPECT_EQ(command(first, "NOOP"), "200 OK.\r\n") << "the first goes on";
    EXPECT_TRUE(second.stream.empty());

    // A transfer running keeps the first client however long it is quiet.
    store('1', Bytes(5000, 'x'), FILE_HTM);
    Connection& data = passive_data(first);
    data.window = 0;  // the client reads nothing for a while
    EXPECT_EQ(command(first, "RETR 1.htm").substr(0, 4), "150 ");
    poll(FTP_YIELD_IDLE_SECONDS + 1);
    pump();
    EXPECT_TRUE(second.stream.empty()) << "a transfer runs";
    data.window = 8192;
    EXPECT_EQ(fetch(data).size(), 5000u);
    ack(first);

    // Quiet for less than FTP_YIELD_IDLE_SECONDS: the first keeps the server.
    poll(FTP_YIELD_IDLE_SECONDS - 2);
    pump();
    EXPECT_TRUE(second.stream.empty()) << "not idle long enough";
    EXPECT_FALSE(first.fin);
    // Idle: the first is closed (its FIN), and the waiting client welcomed (the poll asks for
    // the block once a second).
    poll(3);
    pump();
    EXPECT_TRUE(first.fin) << "the idle client was closed";
    EXPECT_FALSE(first.reset);
    EXPECT_FALSE(second.reset);
    EXPECT_EQ(as_text(second.stream), "220 Welcome SAM7X FTP.\r\n");
    command(second, "USER ADMIN");
    EXPECT_EQ(command(second, "PASS " KESTREL_DEFAULT_PASSWORD), "230 Log OK.\r\n");

    // Closing: QUIT, the client's FIN and the server's; the last ACK has not come yet.
    EXPECT_EQ(command(second, "QUIT"), "221 Bye\r\n");
    send(second, TCP_ACK | TCP_FIN);
    EXPECT_TRUE(second.fin);
    EXPECT_EQ(tcp_block(ftp_state().control_socket)->state, TCP_LAST_ACK);
    Connection& third = open(FTP_CONTROL_PORT, 41004);
    EXPECT_EQ(as_text(third.stream), "220 Welcome SAM7X FTP.\r\n") << "taken while the last one closes";
}

TEST_F(FtpDevice, PassiveDataConnectionOnlyFromTheClient) {
    Connection& control = login();
    const uint16_t port = passive(control);
    // Every handshake completes from the SYN cache; the data listener decides then.
    const Ipv4 stranger_ip{192, 168, 0, 99};
    announce(Mac{0x02, 0, 0, 0, 0, 0x99}, stranger_ip);
    Connection& stranger = open(port, 42000, stranger_ip);
    EXPECT_TRUE(stranger.syn_ack);
    EXPECT_TRUE(stranger.reset) << "refused";
    Connection& data = open(port, 42001);
    EXPECT_FALSE(data.reset);
    EXPECT_EQ(tcp_block(ftp_state().data_socket)->state, TCP_ESTABLISHED);
    Connection& another = open(port, 42002);
    EXPECT_FALSE(another.reset) << "waits for the busy data port";
    EXPECT_EQ(tcp_block(ftp_state().data_socket)->remote_port, 42001) << "one data connection";
}

TEST_F(FtpDevice, LostReplyAndLostFramesAreSentAgain) {
    const std::string names = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";
    for (char n : names) store(n, Bytes(20, 'r'), FILE_HTM);
    Connection& control = login();
    // A reply the client never acknowledges comes again from the poll.
    send(control, TCP_ACK | TCP_PSH, as_bytes("SYST\r\n"));
    const std::string syst = "215 UNIX Type: L8\r\n";
    ASSERT_EQ(as_text(control.stream).substr(control.stream.size() - syst.size()), syst);
    const std::size_t segments = control.data_segments.size();
    for (int i = 0; i < 8 && control.data_segments.size() == segments; ++i) {
        poll();
        pump();
    }
    ASSERT_GT(control.data_segments.size(), segments) << "the reply was sent again";
    EXPECT_EQ(as_text(control.data_segments.back().data), syst);
    ack(control);

    // A listing frame lost: the same 31 lines again, then the remaining 4.
    Connection& data = passive_data(control);
    send(control, TCP_ACK | TCP_PSH, as_bytes("LIST\r\n"));
    ack(control);
    ASSERT_EQ(data.data_segments.size(), 1u);
    const Bytes first = data.data_segments[0].data;
    for (int i = 0; i < 8 && data.data_segments.size() == 1; ++i) {
        poll();
        pump();
    }
    ASSERT_EQ(data.data_segments.size(), 2u) << "the frame was sent again";
    EXPECT_EQ(data.data_segments[1].data, first);
    EXPECT_EQ(data.data_segments[1].sequence, data.data_segments[0].sequence);
    const auto lines = lines_of(as_text(fetch(data)));
    EXPECT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines.back(), listing_line(20, "Y.HTM"));
}

TEST_F(FtpDevice, DataConnectionKeepsTheControlConnectionFromIdling) {
    const TcpControlBlock* control_block = tcp_block(ftp_state().control_socket);
    ASSERT_NE(control_block, nullptr);
    EXPECT_EQ(control_block->idle_timeout, 60) << "the application's 60 s";
    Connection& control = login();
    Connection& data = passive_data(control);
    command(control, "STOR 4.bin");
    tcp_block_of(ftp_state().control_socket)->idle_counter = 3;
    send(data, TCP_ACK | TCP_PSH, pattern(100, 10));
    EXPECT_EQ(control_block->idle_counter, 60);
}

TEST_F(FtpDevice, StopReleasesBothSocketsAndStartServesAgain) {
    login();
    const uint8_t control = ftp_state().control_socket;
    const uint8_t data = ftp_state().data_socket;
    ftp_stop();
    EXPECT_FALSE(ftp_running());
    EXPECT_EQ(tcp_block(control)->state, TCP_FREE);
    EXPECT_EQ(tcp_block(data)->state, TCP_FREE);
    Connection& refused = open(FTP_CONTROL_PORT, 41001);
    EXPECT_TRUE(refused.reset);
    ftp_start(60, APP_FLAG_FTP_OPTION);
    EXPECT_EQ(ftp_options(), APP_FLAG_FTP_OPTION);
    Connection& served = open(FTP_CONTROL_PORT, 41002);
    EXPECT_EQ(as_text(served.stream), "220 Welcome SAM7X FTP.\r\n");
    const uint8_t again = ftp_state().control_socket;
    ftp_start(30, 0);
    EXPECT_EQ(ftp_state().control_socket, again) << "a running server is left alone";
}

// ---- Started by the application ---------------------------------------------------------------

// The application's first run starts the server with a 60 s control idle time-out and its option
// bit when the FTP bit of the stored flags is set, and leaves it stopped otherwise. One device
// per case: each runs in a process of its own.
struct StartCase {
    uint8_t flags;
    bool running;
    uint8_t option;
};
class FtpApplication : public ::testing::TestWithParam<StartCase> {};

TEST_P(FtpApplication, FirstRunFollowsTheStoredFtpBit) {
    const StartCase k = GetParam();
    Device device;
    device.start();
    Bytes net(NETWORK_PARAMETERS_SIZE);
    network_parameters_to_bytes(network_parameters_defaults(), net.data());
    Bytes application(app_parameters_size());
    app_parameters_defaults(application.data());
    application[app_field::app_flags] = k.flags;
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, net.data(), NETWORK_PARAMETERS_SIZE), 0);
    ASSERT_EQ(par_write(PAR_TEMPORARY_REF | APP_PARAMETERS_OFFSET, application.data(), app_parameters_size()), 0);
    ASSERT_EQ(par_action(PAR_VALIDATE_TEMPORARY), 0);
    for (int i = 0; i < 10 && app_state() == APP_NOT_STARTED; ++i) device.tick();
    ASSERT_EQ(app_state(), APP_NORMAL);
    ASSERT_EQ(ftp_running(), k.running);
    if (!k.running) return;
    EXPECT_EQ(ftp_options(), k.option);
    const TcpControlBlock* control = tcp_block(ftp_state().control_socket);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->state, TCP_LISTEN);
    EXPECT_EQ(control->local_port, FTP_CONTROL_PORT);
    EXPECT_EQ(control->idle_timeout, 60);
}

INSTANTIATE_TEST_SUITE_P(Flags, FtpApplication,
                         ::testing::Values(StartCase{APP_FLAG_FTP | APP_FLAG_HTTP, true, 0},
                                           StartCase{APP_FLAG_FTP | APP_FLAG_FTP_OPTION, true, APP_FLAG_FTP_OPTION},
                                           StartCase{APP_FLAG_HTTP | APP_FLAG_FTP_OPTION, false, 0}));

}  // namespace
}  // namespace test
