// The readers of the mailbox replies, as tables on memory.
#include "library/mailbox_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(MailboxParse, Stat) {
    struct Case {
        const char* text;
        bool read;
        int64_t count;
        int64_t size;
    } cases[] = {
        {"2 320\r\n", true, 2, 320},
        {"0 0\r\n", true, 0, 0},
        {"5\r\n", true, 5, 0},
        // No count: the reply says nothing about the mailbox.
        {"no digits here\r\n", false, 0, 0},
        {"", false, 0, 0},
        {"   7    1024   \r\n", true, 7, 1024},
        {"count=3, size=999 octets\r\n", true, 3, 999},
        {"12\t34 56\r\n", true, 12, 34},
    };
    for (const Case& c : cases) {
        int64_t count = -1;
        int64_t size = -1;
        ASSERT_EQ(PopParseStat(c.text, &count, &size), c.read) << '"' << c.text << '"';
        if (!c.read) continue;
        EXPECT_EQ(count, c.count) << '"' << c.text << '"';
        EXPECT_EQ(size, c.size) << '"' << c.text << '"';
    }
}

TEST(MailboxParse, StatReadsAtMost511Characters) {
    // A size beyond the reply text's limit is not seen.
    std::string text = "1" + std::string(509, ' ') + "42";
    int64_t count = 0;
    int64_t size = -1;
    ASSERT_TRUE(PopParseStat(text.c_str(), &count, &size));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 4);
}

TEST(MailboxParse, ListSize) {
    struct Case {
        const char* text;
        int64_t size;
    } cases[] = {
        {"7 1234\r\n", 1234},
        {"7\r\n", 0},
        {"7   88 extra 9\r\n", 88},
        {"x 55\r\n", 55},  // nothing echoed: the first number is the size
        {"", 0},
        // Runs of blanks before the echoed number, as STAT's reader allows.
        {" 1 10000\r\n", 10000},
        {"  \t1   10000\r\n", 10000},
    };
    for (const Case& c : cases) {
        int64_t size = -1;
        ASSERT_TRUE(PopParseListSize(c.text, &size)) << '"' << c.text << '"';
        EXPECT_EQ(size, c.size) << '"' << c.text << '"';
    }
}

// A number of a reply at the limits of 32 and 64 bits: each reader gives it
// whole or refuses it, never a wrapped value.
struct NumberCase {
    const char* name;
    std::string digits;
    bool fits;
    int64_t value;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }


class MailboxNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(MailboxNumbers, DecimalValue) {
    const NumberCase& c = GetParam();
    int64_t value = -1;
    ASSERT_EQ(PopParseDecimal(c.digits.c_str(), &value), c.fits);
    if (c.fits) {
        EXPECT_EQ(value, c.value);
    }
}

TEST_P(MailboxNumbers, StatCountAndSize) {
    const NumberCase& c = GetParam();
    std::string asSize = "3 " + c.digits + "\r\n";
    std::string asCount = c.digits + " 120\r\n";
    int64_t count = -1;
    int64_t size = -1;
    ASSERT_EQ(PopParseStat(asSize.c_str(), &count, &size), c.fits);
    if (c.fits) {
        EXPECT_EQ(count, 3);
        EXPECT_EQ(size, c.value);
    }
    ASSERT_EQ(PopParseStat(asCount.c_str(), &count, &size), c.fits);
    if (c.fits) {
        EXPECT_EQ(count, c.value);
        EXPECT_EQ(size, 120);
    }
}

TEST_P(MailboxNumbers, ListSize) {
    const NumberCase& c = GetParam();
    std::string reply = "1 " + c.digits + "\r\n";
    int64_t size = -1;
    ASSERT_EQ(PopParseListSize(reply.c_str(), &size), c.fits);
    if (c.fits) {
        EXPECT_EQ(size, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MailboxNumbers,
    ::testing::Values(NumberCase{"Int32Max", "2147483647", true, 2147483647LL},
                      NumberCase{"Int32MaxPlus1", "2147483648", true, 2147483648LL},
                      NumberCase{"Uint32Max", "4294967295", true, 4294967295LL},
                      NumberCase{"Uint32MaxPlus1", "4294967296", true, 4294967296LL},
                      NumberCase{"StatOfTheIssue", "4294967800", true, 4294967800LL},
                      NumberCase{"Int64Max", "9223372036854775807", true, INT64_MAX},
                      NumberCase{"Int64MaxPlus1", "9223372036854775808", false, 0},
                      NumberCase{"Uint64MaxPlus1", "18446744073709551616", false, 0},
                      NumberCase{"TwentyNines", "99999999999999999999", false, 0},
                      NumberCase{"LeadingZeros", "000000000000000000000004294967296", true, 4294967296LL},
                      NumberCase{"LeadingZerosInt64Max", std::string(40, '0') + "9223372036854775807", true,
                                 INT64_MAX},
                      NumberCase{"JunkAfter", "4294967296octets", true, 4294967296LL},
                      NumberCase{"Zero", "0", true, 0}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// The identifier runs to the line's end, so inner blanks stay. 200 letters are cut to 127, which
// with the closing zero fill the 128 bytes.
TEST(MailboxParse, Uid) {
    struct Case {
        std::string text;
        std::string uid;
    } cases[] = {
        {"2 abc-XYZ.1\r\n", "abc-XYZ.1"},
        {"2 \t id with space \r\n", "id with space"},
        {"2\r\n", ""},
        {"2 " + std::string(200, 'u') + "\r\n", std::string(127, 'u')},
        {" 1 uid\r\n", "uid"},
        {" \t 1 \t uid-2\r\n", "uid-2"},
    };
    for (const Case& c : cases) {
        char uid[128];
        // Without this fill a missing closing zero could go unnoticed; with it, the string
        // compared below would run on into the Z's.
        memset(uid, 'Z', sizeof uid);
        EXPECT_EQ(PopParseUid(c.text.c_str(), uid), static_cast<int>(c.uid.size()));
        EXPECT_EQ(std::string(uid), c.uid) << '"' << c.text << '"';
    }
}

// A header name goes only up to the first colon, so "X-Note: a: b" keeps "a: b". A lone dot ends
// the list even with blanks around it, while ".." is a value and keeps both dots.
TEST(MailboxParse, ListLine) {
    struct Case {
        const char* line;
        bool value;
        const char* text;
    } cases[] = {
        {"2 From: Ann <ann@example.test>\r\n", true, "Ann <ann@example.test>"},
        {"2 Subject:no space\r\n", true, "no space"},
        {"2 X-Note: a: b\r\n", true, "a: b"},
        {"2 bare text\r\n", true, "bare text"},
        {"2 From:   \r\n", true, ""},
        {".\r\n", false, ""},
        {"  .  \r\n", false, ""},
        {"..\r\n", true, ".."},
    };
    for (const Case& c : cases) {
        char line[256];
        std::snprintf(line, sizeof line, "%s", c.line);
        const char* value = nullptr;
        size_t length = 0;
        // This has to stop the test on a mismatch, because value may still be null when no line
        // was recognised.
        ASSERT_EQ(PopParseListLine(line, &value, &length), c.value) << '"' << c.line << '"';
        if (c.value) {
            EXPECT_EQ(std::string(value, length), c.text) << '"' << c.line << '"';
        }
    }
}

// Angle brackets win over a comment in parentheses, wherever each stands. An opening mark without
// its partner takes the rest of the text, and with neither mark the whole value is the sender.
TEST(MailboxParse, Sender) {
    struct Case {
        const char* value;
        const char* sender;
    } cases[] = {
        {"Ann Example <ann@example.test>", "ann@example.test"},
        {"ann@example.test (Ann Example)", "Ann Example"},
        {"Ann <ann@example.test", "ann@example.test"},
        {"ann@example.test (Ann", "Ann"},
        {"ann@example.test", "ann@example.test"},
        {"(comment) <ann@example.test>", "ann@example.test"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const char* start = nullptr;
        size_t length = 0;
        PopPickSender(c.value, &start, &length);
        EXPECT_EQ(std::string(start, length), c.sender) << '"' << c.value << '"';
    }
}

}  // namespace
