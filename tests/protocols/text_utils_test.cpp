// Text, Base64 and address-format utilities: exact results and stop positions, in tables.
// Outputs are checked with guard bytes around them, so a write past the stated end shows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/text_utils.h"

namespace {

// Runs the address, Base64, URL-escape and credential conversions one call at a time and compares
// the output, the return value and the extent of what was written. The larger tests loop over a
// local Case table and stream the row's text into each failure, so a broken row names itself.
// Writers of variable length get a fresh Guarded per row, while the address parsers write into
// arrays prefilled with 0xEE, where a skipped byte stays recognisable. The credential tests at the
// end share only two constant stored values, so the tests can run in any order.
constexpr char GUARD = '#';

// An output area with guard bytes on both sides.
struct Guarded {
    // Eight bytes lie before out(), which leaves 88 for the output and the guard behind it.
    // Expected outputs must stay well below 88 bytes, or an overrun could leave the array unseen.
    std::array<char, 96> bytes;
    Guarded() { bytes.fill(GUARD); }
    char* out() { return bytes.data() + 8; }
    // `used` counts from out() and must include any terminator: with 12, bytes 0 to 7 and 20 to 95
    // must still be GUARD. A stray '#' written there would go unnoticed.
    bool guards_intact(std::size_t used) const {
        for (std::size_t i = 0; i < 8; ++i)
            if (bytes[i] != GUARD) return false;
        for (std::size_t i = 8 + used; i < bytes.size(); ++i)
            if (bytes[i] != GUARD) return false;
        return true;
    }
};

TEST(IpText, ConvertsFourGroupsAndStopsAfterTheText) {
    struct Case {
        const char* text;
        std::array<uint8_t, 4> bytes;
        int end;  // position returned, -1 for none
        int written;  // destination bytes written (the rest keep 0xEE)
    };
    const Case cases[] = {
        {"192.168.0.3", {192, 168, 0, 3}, 11, 4},
        {"10.0.0.9&Is=255", {10, 0, 0, 9}, 9, 4},  // a form value: ends after its '&'
        {"1.2.3", {1, 2, 3, 0xEE}, -1, 3},         // the bytes read so far stay written
        {"1.2.3.4567", {1, 2, 3, 0xEE}, -1, 3},    // four digits is no group
        {"256.1.1.1", {0, 1, 1, 1}, 9, 4},         // the low byte is stored
        {"", {0xEE, 0xEE, 0xEE, 0xEE}, -1, 0},
        {"1..2.3", {1, 0xEE, 0xEE, 0xEE}, -1, 1},  // an empty group
        {"7.8.9.10 HTTP", {7, 8, 9, 10}, 9, 4},
    };
    for (const Case& k : cases) {
        std::array<uint8_t, 4> out;
        // No expected address contains 0xEE, so comparing the whole array also proves which bytes
        // were left alone.
        out.fill(0xEE);
        const char* end = ip_text_to_bytes(k.text, out.data());
        EXPECT_EQ(end == nullptr ? -1 : static_cast<int>(end - k.text), k.end) << k.text;
        // Compared after a failure too: a refused text may already have overwritten leading bytes,
        // so a caller that must keep its old address needs a scratch buffer.
        EXPECT_EQ(out, k.bytes) << k.text;
    }
}

TEST(IpText, FormatsWithoutLeadingZerosAndReturnsTheZeroByte) {
    struct Case {
        std::array<uint8_t, 4> bytes;
        const char* text;
    };
    // The last row is the longest possible text, 15 characters, so a destination needs 16 bytes
    // with the zero byte.
    const Case cases[] = {{{192, 168, 0, 3}, "192.168.0.3"}, {{0, 0, 0, 0}, "0.0.0.0"}, {{255, 255, 255, 255}, "255.255.255.255"}};
    for (const Case& k : cases) {
        Guarded g;
        char* end = ip_bytes_to_text(k.bytes.data(), g.out());
        EXPECT_STREQ(g.out(), k.text);
        EXPECT_EQ(end, g.out() + std::strlen(k.text));
        EXPECT_TRUE(g.guards_intact(std::strlen(k.text) + 1));
    }
}

// Unlike the IP parser, this one leaves the destination as it was when it refuses a text.
TEST(MacText, ConvertsSixGroupsOnlyWhenAllAreValid) {
    struct Case {
        const char* text;
        bool valid;
        std::array<uint8_t, 6> bytes;
        int end;
    };
    const Case cases[] = {
        {"00-1a-2B-3c-4d-5e", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 17},
        {"0-1-2-3-4-f&x", true, {0, 1, 2, 3, 4, 0xF}, 12},
        {"00:1a:2b:3c:4d:5e", false, {}, 0},  // a colon is no separator
        {"00-1a-2b-3c-4d", false, {}, 0},     // five groups
        {"000-1a-2b-3c-4d-5e", false, {}, 0},
    };
    for (const Case& k : cases) {
        std::array<uint8_t, 6> out;
        out.fill(0xEE);
        const char* end = mac_text_to_bytes(k.text, out.data());
        if (k.valid) {
            // ASSERT rather than EXPECT, because the subtraction below has no meaning for a null
            // pointer.
            ASSERT_NE(end, nullptr) << k.text;
            EXPECT_EQ(end - k.text, k.end) << k.text;
            EXPECT_EQ(out, k.bytes) << k.text;
        } else {
            EXPECT_EQ(end, nullptr) << k.text;
            // The outer parentheses keep the preprocessor from splitting the macro's arguments at
            // the commas inside the braces.
            EXPECT_EQ(out, (std::array<uint8_t, 6>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})) << k.text << ": untouched";
        }
    }
}

TEST(MacText, FormatsLowerCaseJoinedByDashes) {
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC0, 0xFF, 0x05};
    Guarded g;
    char* end = mac_bytes_to_text(mac, g.out());
    EXPECT_STREQ(g.out(), "00-1a-2b-c0-ff-05");
    EXPECT_EQ(end, g.out() + 17) << "the zero byte does not count";
    // Six groups of two digits, five dashes and the zero byte make 18.
    EXPECT_TRUE(g.guards_intact(18));
}

TEST(Base64, EncodesUpToTheFirstStopCharacter) {
    struct Case {
        const char* source;
        const char* encoded;
    };
    // Each started group of three bytes gives four characters: the 13 bytes of "ADMIN:kestrel"
    // make five groups, 20 characters.
    const Case cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"ADMIN:kestrel", "QURNSU46a2VzdHJlbA=="},
        {"user&ignored", "dXNlcg=="},  // '&' ends the source
        {"ab cd", "YWI="},             // so does a space
    };
    for (const Case& k : cases) {
        Guarded g;
        const uint16_t length = base64_encode(k.source, g.out());
        // The returned length is the only mark of the end, so the text is built from it and not
        // read as a C string.
        EXPECT_EQ(std::string(g.out(), length), k.encoded) << k.source;
        EXPECT_TRUE(g.guards_intact(length)) << k.source << ": no terminator written";
    }
}

TEST(Base64, EncodesEveryByteOfAGivenLengthStopCharactersIncluded) {
    struct Case {
        // A std::string because a source may hold zero bytes; built without its length of 2,
        // "\0\xff" would be empty.
        std::string source;
        const char* encoded;
    };
    const Case cases[] = {
        {"pa$$ &!", "cGEkJCAmIQ=="},         // what ends base64_encode's source is data here
        {"ab", "YWI="},
        {std::string("\0\xff", 2), "AP8="},  // any byte
        {"", ""},
    };
    for (const Case& k : cases) {
        Guarded g;
        const uint16_t length = base64_encode_bytes(reinterpret_cast<const uint8_t*>(k.source.data()),
                                                    static_cast<uint16_t>(k.source.size()), g.out());
        EXPECT_EQ(std::string(g.out(), length), k.encoded) << k.source;
        EXPECT_TRUE(g.guards_intact(length)) << k.source << ": nothing written past the output";
    }
}

TEST(Base64, DecodesUpToTheCarriageReturnAndEndsWithAmpersand) {
    struct Case {
        const char* source;
        std::string decoded;  // followed by '&'
    };
    // In the last row '+' is 62 and '/' is 63, so the bits 111110 111111 111110 111111 regroup
    // into FB FF BF.
    const Case cases[] = {
        {"YWJj\r", "abc"},
        {"YWI=\r", "ab"},
        {"YQ==\r", "a"},
        {"QURNSU46a2VzdHJlbA==\r\nX", "ADMIN:kestrel"},
        {"YW Jj\r", "abc"},  // characters outside the alphabet are skipped
        {"YQ==YWJj\r", "a"},  // the padding ends the decoding
        {"\r", ""},
        {"+/+/\r", std::string("\xfb\xff\xbf", 3)},
    };
    for (const Case& k : cases) {
        Guarded g;
        base64_decode(k.source, g.out());
        // The extra byte is the closing '&'; the guard check below shows that no zero byte follows
        // it.
        EXPECT_EQ(std::string(g.out(), k.decoded.size() + 1), k.decoded + "&") << k.source;
        EXPECT_TRUE(g.guards_intact(k.decoded.size() + 1)) << k.source;
    }
}

// Four characters yield at most three bytes, so the output can't overtake the unread source: 20
// characters and the carriage return shrink to 13 bytes and '&'.
TEST(Base64, DecodesInPlace) {
    char text[] = "QURNSU46a2VzdHJlbA==\r";
    base64_decode(text, text);
    EXPECT_EQ(std::string(text, 14), "ADMIN:kestrel&");
}

TEST(UrlDecode, DecodesEscapesAndStopsAtTheFieldEnd) {
    struct Case {
        const char* source;
        const char* decoded;
    };
    // In the first row %41 becomes 'A', '+' a space, and '&' ends the field, so four characters
    // and a zero byte are written and the end is out() + 5. A raw byte above ASCII ends the text
    // as well.
    const Case cases[] = {
        {"a%41+b&c", "aA b"},
        {"%7e%7E", "~~"},
        {"name%2", "name"},  // '%' without two digits ends the text
        {"x y", "x"},
        {"caf\xc3\xa9", "caf"},
        {"", ""},
    };
    for (const Case& k : cases) {
        Guarded g;
        char* end = url_decode(g.out(), k.source);
        EXPECT_STREQ(g.out(), k.decoded) << k.source;
        EXPECT_EQ(end, g.out() + std::strlen(k.decoded) + 1) << k.source << ": after the zero byte";
        EXPECT_TRUE(g.guards_intact(std::strlen(k.decoded) + 1)) << k.source;
    }
}

// The limit counts decoded characters without the zero byte, so a limit of 10 needs a destination
// of 11 bytes.
TEST(UrlDecode, WritesAtMostTheLimitBeforeTheZeroByte) {
    Guarded g;
    char* end = url_decode(g.out(), "Kestrel+Number+1+and+more", 10);
    EXPECT_STREQ(g.out(), "Kestrel Nu");
    EXPECT_EQ(end, g.out() + 11);
    EXPECT_TRUE(g.guards_intact(11));
}

TEST(CredentialMatches, FollowsTheEightCharacterRule) {
    struct Case {
        const char* stored;  // 8 bytes
        const char* given;
        // 0 means a match, so the result must not be read as a boolean.
        int result;
    };
    // The stored field has no zero byte to rely on: '&' ends a shorter value and whatever pads it
    // is ignored, while a value of eight characters ends with the field.
    const Case cases[] = {
        {"ADMIN&  ", "ADMIN&", 0},
        {"ADMIN&  ", "ADMINX&", 1},     // one character more
        {"ADMIN&  ", "ADMI&", 1},       // one less
        {"ADMIN&  ", "ADMIn&", 1},      // case matters
        {"ADMIN&  ", "ADMIN", 0},       // a zero byte ends the given value too
        {"password", "password&", 0},   // 8 characters, no '&'
        {"password", "password12&", 0},  // 8 characters match any longer given value
        {"password", "passwor&", 1},
        {"&       ", "&", 0},            // empty
        {"&       ", "x&", 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(credential_matches(reinterpret_cast<const uint8_t*>(k.stored), k.given), k.result)
            << k.stored << " / " << k.given;
    }
}

// check_credentials against a stored user and password in the application block's form.
constexpr uint8_t kStoredUser[8] = {'r', 'o', 'o', 't', '&', 0, 0, 0};
constexpr uint8_t kStoredPassword[8] = {'s', '3', 'c', 'r', 'e', 't', '&', 0};

// Success is 0 and refusal -1, where credential_matches reports a mismatch as 1.
TEST(CheckCredentials, AcceptsOnlyTheStoredPair) {
    struct Case {
        const char* text;
        uint8_t flags;
        int result;
    };
    // The flags pick the stored value to compare with: "s3cret\r\n" passes as a password and fails
    // as a user name.
    const Case cases[] = {
        {"root:s3cret&", CRED_HTTP, 0},
        {"root:s3cre&", CRED_HTTP, -1},
        {"root:s3cretX&", CRED_HTTP, -1},
        {"ROOT:s3cret&", CRED_HTTP, -1},
        {"roots3cret&", CRED_HTTP, -1},  // no separator
        {"root:wrong&", CRED_CHECK_USER | CRED_USER_AND_PASSWORD, 0},  // the password is not checked
        {"root\r\n", CRED_CHECK_USER | CRED_CR_SEPARATOR, 0},          // FTP's USER line
        {"s3cret\r\n", CRED_CHECK_PASSWORD | CRED_CR_SEPARATOR, 0},    // and its PASS line
        {"s3cret\r\n", CRED_CHECK_USER | CRED_CR_SEPARATOR, -1},
        {":&", CRED_HTTP, -1},
    };
    for (const Case& k : cases) {
        // The function takes a mutable char pointer, so each row gets a writable copy of its
        // literal.
        std::string text = k.text;
        EXPECT_EQ(check_credentials(text.data(), k.flags, kStoredUser, kStoredPassword), k.result) << k.text;
    }
}

// With no stored value to compare against, the answer is a refusal, also when only the password is
// absent.
TEST(CheckCredentialsBeforeStart, RefusesWithoutParameters) {
    char text[] = "ADMIN:kestrel&";
    EXPECT_EQ(check_credentials(text, CRED_HTTP, nullptr, nullptr), -1);
    EXPECT_EQ(check_credentials(text, CRED_HTTP, kStoredUser, nullptr), -1);
}

}  // namespace
