// The test e-mail's texts as the SMTP client asks for them, on the board this test is built for.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "application/app_task.h"
#include "application/email.h"
#include "protocols/smtp_client.h"
#include "tests/support/device.h"

namespace {

#if defined(KESTREL_BOARD_LM3S8962)
const std::string kKit = "EK_LM3S8962";
#else
const std::string kKit = "EK_LM3S6965";
#endif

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
    EXPECT_EQ(value, 203);
    EXPECT_EQ(body, "Hello!!\r\nThis is an email message from the " + kKit +
                        ".\r\nI hope that you have received this test and have fun using the Kestrel operating "
                        "system with integrated TCP/IP stack.\r\r\nRegards your " +
                        kKit + "!!");
    // The body goes out as it is: none of its lines may begin with the end-of-data dot.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind('.', 0), 0u) << line;
}

TEST_F(EmailTexts, TheBodyFromAnOffsetAndItsEnd) {
    struct Case {
        uint16_t offset, left;
        std::string text;
    };
    const Case cases[] = {{200, 3, kKit.substr(10) + "!!"}, {202, 1, "!"}, {203, 0, "(none)"}, {300, 0, "(none)"},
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
