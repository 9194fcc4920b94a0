// The readers of the mailbox replies, as tables on memory.
#include "library/mailbox_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Numbers are found by their digits, whatever stands between them: "count=3, size=999 octets"
// gives 3 and 999, and in "12\t34 56" the third number is ignored. A number that is missing counts
// as 0.
TEST(MailboxParse, Stat) {
    struct Case {
        const char* text;
        int count;
        int size;
    } cases[] = {
        {"2 320\r\n", 2, 320},
        {"0 0\r\n", 0, 0},
        {"5\r\n", 5, 0},
        {"no digits here\r\n", 0, 0},
        {"", 0, 0},
        {"   7    1024   \r\n", 7, 1024},
        {"count=3, size=999 octets\r\n", 3, 999},
        {"12\t34 56\r\n", 12, 34},
    };
    for (const Case& c : cases) {
        // Both start at -1, which no case expects, so an expected 0 shows that the reader stored
        // it.
        int count = -1;
        int size = -1;
        PopParseStat(c.text, &count, &size);
        EXPECT_EQ(count, c.count) << '"' << c.text << '"';
        EXPECT_EQ(size, c.size) << '"' << c.text << '"';
    }
}

// The text has 1 + 509 + 2 = 512 characters. The 511th is the "4" and the "2" lies past the limit,
// so the size is 4 and not 42.
TEST(MailboxParse, StatReadsAtMost511Characters) {
    // A size beyond the reply text's limit is not seen.
    std::string text = "1" + std::string(509, ' ') + "42";
    int count = 0;
    int size = -1;
    PopParseStat(text.c_str(), &count, &size);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 4);
}

// The first number is the echoed message number and the second is the size, so "7" alone gives 0.
TEST(MailboxParse, ListSize) {
    struct Case {
        const char* text;
        DWORD size;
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
    for (const Case& c : cases) EXPECT_EQ(PopParseListSize(c.text), c.size) << '"' << c.text << '"';
}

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
