// The test e-mail's texts as the SMTP client asks for them, on the board this test is built for
// (every board with Ethernet). The kit each board's mail names is written here, one row per
// board: a board without a row fails, so a new board cannot send another board's kit name.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "application/app_task.h"
#include "application/email.h"
#include "protocols/smtp_client.h"
#include "boards/board.h"
#include "tests/support/device.h"

namespace {

struct KitRow {
    const char* board;  // the board's title
    const char* kit;    // the evaluation kit its test e-mail names
};
constexpr KitRow kKitNames[] = {
    {"LUMINARY LM3S6965 BOARD", "EK_LM3S6965"},
    {"LUMINARY LM3S8962 BOARD", "EK_LM3S8962"},
    {"KESTREL K4 TEST BOARD", "EK_KESTREL_K4"},
};

// The row of the board this test is built for; empty when it has none.
std::string kit_of_this_board() {
    for (const KitRow& row : kKitNames)
        if (std::strcmp(row.board, board::kBoardName) == 0) return row.kit;
    return {};
}
const std::string kKit = kit_of_this_board();

std::string expected_body() {
    return "Hello!!\r\nThis is an email message from the " + kKit +
           ".\r\nI hope that you have received this test and have fun using the Kestrel operating "
           "system with integrated TCP/IP stack.\r\r\nRegards your " +
           kKit + "!!";
}

std::string ask(uint8_t code, uint16_t* value = nullptr) {
    uint16_t ignored = 0;
    const char* text = mail_content(code, value != nullptr ? value : &ignored);
    return text != nullptr ? std::string(text) : std::string("(none)");
}

// Writes a text into a field of the working application block (zero-filled to its size).
void set_field(uint16_t offset, uint16_t size, const std::string& value) {
    uint8_t* app = app_work() + NETWORK_PARAMETERS_SIZE;
    for (uint16_t i = 0; i < size; ++i) app[offset + i] = i < value.size() ? static_cast<uint8_t>(value[i]) : 0;
}

class EmailTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(kKit.empty()) << "no kit name for the board " << board::kBoardName << ": give it a row";
        device.start();
        for (int i = 0; i < 5 && app_work() == nullptr; ++i) device.tick();
        ASSERT_NE(app_work(), nullptr);
    }
    test::Device device;
};

TEST_F(EmailTexts, SubjectBodyAndDomainNameTheBoard) {
    EXPECT_EQ(ask(SMTP_CONTENT_SUBJECT), kKit + " Test");
    EXPECT_EQ(ask(SMTP_CONTENT_DOMAIN), "kestrel.localdomain");
    uint16_t value = 0;
    const std::string body = ask(SMTP_CONTENT_BODY, &value);
    EXPECT_EQ(body, expected_body());
    EXPECT_EQ(value, expected_body().size());
    if (kKit.size() == 11) {
        EXPECT_EQ(value, 203) << "the length the shipped boards' mail has";
    }
    // The body goes out as it is: none of its lines may begin with the end-of-data dot.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind('.', 0), 0u) << line;
}

TEST_F(EmailTexts, TheBodyFromAnOffsetAndItsEnd) {
    struct Case {
        uint16_t offset, left;
        std::string text;
    };
    const auto end = static_cast<uint16_t>(expected_body().size());
    const Case cases[] = {{static_cast<uint16_t>(end - 3), 3, kKit.substr(kKit.size() - 1) + "!!"},
                          {static_cast<uint16_t>(end - 1), 1, "!"},
                          {end, 0, "(none)"},
                          {static_cast<uint16_t>(end + 97), 0, "(none)"},
                          {0xFFFF, 0, "(none)"}};
    for (const Case& c : cases) {
        uint16_t value = c.offset;
        EXPECT_EQ(ask(SMTP_CONTENT_BODY, &value), c.text) << c.offset;
        EXPECT_EQ(value, c.left) << c.offset;
    }
}

TEST_F(EmailTexts, SenderAndLoginComeFromTheWorkingParametersWithinTheirFields) {
    set_field(app_field::mail_address, 31, "sender@example.net");
    set_field(app_field::smtp_user_name, 23, "smtp-user");
    set_field(app_field::smtp_password, 11, "s3cr&t pw");
    EXPECT_EQ(ask(SMTP_CONTENT_SENDER), "sender@example.net");
    EXPECT_EQ(ask(SMTP_CONTENT_USER), "smtp-user");
    EXPECT_EQ(ask(SMTP_CONTENT_PASSWORD), "s3cr&t pw");
    // A field that fills its whole size without a zero byte ends at the field.
    set_field(app_field::smtp_user_name, 23, std::string(23, 'u'));
    set_field(app_field::smtp_password, 11, std::string(11, 'p'));
    EXPECT_EQ(ask(SMTP_CONTENT_USER), std::string(22, 'u'));
    EXPECT_EQ(ask(SMTP_CONTENT_PASSWORD), std::string(10, 'p'));
}

}  // namespace
