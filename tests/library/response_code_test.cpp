// Response codes at the start of "-ERR" texts: the reader on memory, and
// what a session keeps of them across a login and later replies.
#include "library/popclient.h"
#include "library/reply_line.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts are given without the "-ERR " in front, so a leading blank already means there is no
// code. Levels are parted by "/", and each must hold at least one character: "SYS/TEMP" is taken,
// while "SYS/", "/TEMP" and "SYS//TEMP" yield nothing.
TEST(ResponseCodeText, TakesOnlyAWellFormedCodeAtTheStart) {
    struct Case {
        const char* text;
        const char* code;  // nullptr: none
    } cases[] = {
        {"[IN-USE] mailbox locked\r\n", "IN-USE"},
        {"[SYS/TEMP] try later\r\n", "SYS/TEMP"},
        {"[SYS/PERM]\r\n", "SYS/PERM"},
        {"[AUTH] wrong password\r\n", "AUTH"},
        {"[LOGIN-DELAY] wait 5 minutes\r\n", "LOGIN-DELAY"},
        {"[X-VENDOR/DETAIL/MORE] text", "X-VENDOR/DETAIL/MORE"},
        {"[in-use] any case is kept as sent", "in-use"},
        {"[IN-USE]", "IN-USE"},
        {" [IN-USE] not at the start\r\n", nullptr},
        {"no code\r\n", nullptr},
        {"\n", nullptr},
        {"", nullptr},
        {"[] empty\r\n", nullptr},
        {"[SYS/] empty level\r\n", nullptr},
        {"[/TEMP] empty level\r\n", nullptr},
        {"[SYS//TEMP] empty level\r\n", nullptr},
        {"[IN USE] blank inside\r\n", nullptr},
        {"[IN-USE never closed\r\n", nullptr},
        {"[A[B] bracket inside\r\n", nullptr},
        {"[0123456789012345678901234567890] 31 characters", "0123456789012345678901234567890"},
        {"[01234567890123456789012345678901] 32 do not fit", nullptr},
    };
    for (const Case& c : cases) {
        // The buffer starts with other text so that a refused row proves it is emptied, not just
        // left alone. Its 32 bytes hold 31 characters and the ending null; the row with 32
        // characters must give an empty code, not a cut one.
        char code[32] = "unchanged";
        int found = PopTakeResponseCode(c.text, code, sizeof code);
        EXPECT_EQ(found, c.code ? 1 : 0) << c.text;
        EXPECT_EQ(std::string(code), c.code ? c.code : "") << c.text;
    }
}

class ResponseCodes : public ::testing::Test {
protected:
    void SetUp() override { StartLibraryForTests(); }
    void TearDown() override {
        if (handle_ != -1) PopFreeSession(handle_);
    }
    // The string is built from the returned length, so a wrong count shows up as a wrong code. No
    // code gives length 0 and therefore "", which stays distinct from "(failed)".
    std::string Code() {
        char code[32] = "unread";
        int length = PopGetResponseCode(handle_, code, sizeof code);
        return length < 0 ? "(failed)" : std::string(code, static_cast<size_t>(length));
    }

    DialogServer server_;
    int handle_ = -1;
};

// All four logins share one connection, because a refused login leaves the session open for
// another USER and PASS. The calls below must keep the order of the script.
TEST_F(ResponseCodes, ALockedMailboxIsToldFromAWrongPassword) {
    server_.Send("+OK ready\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "-ERR [IN-USE] Mailbox is locked by another session\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "-ERR [AUTH] Authentication failed\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "-ERR plain refusal\r\n")
        .Reply("NOOP", "+OK\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "-ERR [SYS/TEMP] try again\r\n")
        .Reply("NOOP", "+OK\r\n");
    server_.Start();
    handle_ = PopConnect("127.0.0.1", server_.Port(), 5);
    ASSERT_NE(handle_, -1) << PopGetLastError();
    EXPECT_EQ(Code(), "");
    EXPECT_EQ(PopLogin(handle_, "u", "p"), -1);
    // The error says just that the login failed; the code read next is what names the lock.
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_FAILED);
    EXPECT_EQ(Code(), POP_RESPONSE_IN_USE);
    char text[128];
    PopGetResultString(handle_, text, sizeof text);
    EXPECT_STREQ(text, "[IN-USE] Mailbox is locked by another session\r\n") << "the text stays as sent";
    EXPECT_EQ(PopLogin(handle_, "u", "p"), -1);
    EXPECT_EQ(Code(), POP_RESPONSE_AUTH);
    EXPECT_EQ(PopLogin(handle_, "u", "p"), -1);
    EXPECT_EQ(Code(), "") << "a refusal without a code clears the last one";
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_EQ(PopLogin(handle_, "u", "p"), -1);
    char16_t wide[32] = {};
    // The size counts char16_t elements, not bytes, and the result counts characters without the
    // ending null.
    EXPECT_EQ(PopGetResponseCode(handle_, wide, 32), 8);
    EXPECT_EQ(std::u16string(wide), u"SYS/TEMP");
    char cut[4];
    // Four bytes take "SYS" and a null, and the result is the 3 characters copied, not the full 8.
    // Reading does not use the code up, so the same one can be read again.
    EXPECT_EQ(PopGetResponseCode(handle_, cut, sizeof cut), 3);
    EXPECT_STREQ(cut, "SYS");
    // With size 0 not even the ending null fits, so this is a parameter error and not a cut to
    // nothing.
    EXPECT_EQ(PopGetResponseCode(handle_, cut, 0), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_EQ(Code(), "") << "a positive reply clears it";
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

}  // namespace
