// The server's capabilities: asked once, kept, asked again after a login;
// matching of capability words; refusals and failures.
#include "library/popclient.h"
#include "tests/fixtures/event_loop.h"
#include "tests/library/scripted_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kGreeting[] = "+OK ready\r\n";
// The opening status line and the closing dot line frame the list on the wire. PopGetCapabilities
// gives back the five lines between them, with their line ends.
const char kList[] =
    "+OK capability list follows\r\n"
    "TOP\r\n"
    "USER\r\n"
    "SASL PLAIN XOAUTH2\r\n"
    "RESP-CODES\r\n"
    "PIPELINING\r\n"
    ".\r\n";

class Capabilities : public ScriptedSession {
protected:
    // Folds a failure into the returned text, such as "(failed 5)" for error 5, so that a
    // comparison with the expected list also shows the error number when the question fails.
    std::string List() {
        char buffer[1024] = {};
        int length = PopGetCapabilities(handle_, buffer, sizeof buffer);
        return length < 0 ? "(failed " + std::to_string(PopGetLastError()) + ")" : std::string(buffer);
    }
};

TEST_F(Capabilities, AskedOnceAndMatchedByWords) {
    // The script fixes the order of the commands: one "CAPA", then "NOOP". The questions below
    // share that single exchange.
    server_.Send(kGreeting).Reply("CAPA", kList).Reply("NOOP", "+OK\r\n");
    ASSERT_NE(Connect(), -1);
    // An arbitrary marker is put in the last error first, so that a successful question which
    // reset it to 0 would show as well as one that set an error.
    PopSetLastError(4711);
    EXPECT_EQ(List(), "TOP\r\nUSER\r\nSASL PLAIN XOAUTH2\r\nRESP-CODES\r\nPIPELINING\r\n");
    EXPECT_EQ(PopGetLastError(), 4711) << "a successful question leaves the last error alone";
    // The first word must name a listed line, and the words after it must be found among that
    // line's parameters, in any order and in either case. So "SASL XOAUTH2 PLAIN" matches "SASL
    // PLAIN XOAUTH2", "PIPE" does not match "PIPELINING", and "PLAIN" alone fails because it is a
    // parameter and not the first word of a line. Blanks around the word do not count.
    struct Case {
        const char* asked;
        int listed;
    } cases[] = {
        {"PIPELINING", 1}, {"pipelining", 1},  {"SASL", 1},      {"SASL PLAIN", 1}, {"sasl xoauth2", 1},
        {"SASL XOAUTH2 PLAIN", 1}, {"SASL CRAM-MD5", 0}, {"PIPE", 0}, {"STLS", 0}, {"  TOP  ", 1},
        {"PLAIN", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PopHasCapability(handle_, c.asked), c.listed) << c.asked;
    EXPECT_EQ(PopHasCapability(handle_, u"SASL PLAIN"), 1);
    // An empty question is a wrong call and gives -1, which callers must tell apart from 0 for a
    // capability that is not listed.
    EXPECT_EQ(PopHasCapability(handle_, ""), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    // Only one "CAPA" went out for all these questions: a second one would
    // meet the script's "NOOP".
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Capabilities, LengthsAndCutCopies) {
    server_.Send(kGreeting).Reply("CAPA", "+OK\r\nUSER\r\nTOP\r\n.\r\n").Silence();
    ASSERT_NE(Connect(), -1);
    // A null buffer with size 0 asks for the length: "USER" and "TOP" with their line ends are 6 +
    // 5 = 11, without the closing zero.
    EXPECT_EQ(PopGetCapabilities(handle_, nullptr, 0), 11);
    // Five bytes hold "USER" and the zero. The return value is still the full 11, so a caller
    // detects a cut by comparing it with the buffer size. The array starts without a zero after
    // the fourth character's place being replaced, so the text compared below is what the call
    // wrote.
    char small[5] = "xxxx";
    EXPECT_EQ(PopGetCapabilities(handle_, small, sizeof small), 11);
    EXPECT_EQ(std::string(small), "USER");
    // Size 0 is a length query only together with a null pointer; with a real buffer it is
    // refused.
    EXPECT_EQ(PopGetCapabilities(handle_, small, 0), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    char16_t wide[64] = {};
    EXPECT_EQ(PopGetCapabilities(handle_, wide, 64), 11);
    EXPECT_EQ(std::u16string(wide), u"USER\r\nTOP\r\n");
    // The wide form counts characters, not bytes: three of them hold "US" and the zero.
    char16_t wideSmall[3] = {};
    EXPECT_EQ(PopGetCapabilities(handle_, wideSmall, 3), 11);
    EXPECT_EQ(std::u16string(wideSmall), u"US");
}

TEST_F(Capabilities, AServerWithoutCapaHasNoneAndIsAskedOnce) {
    server_.Send(kGreeting).Reply("CAPA", "-ERR unknown command\r\n").Reply("NOOP", "+OK\r\n");
    ASSERT_NE(Connect(), -1);
    // A refused "CAPA" counts as an empty list, not as a failure: the length is 0, the match below
    // is 0, and the last error stays 0.
    EXPECT_EQ(PopGetCapabilities(handle_, nullptr, 0), 0);
    EXPECT_EQ(PopHasCapability(handle_, "PIPELINING"), 0);
    EXPECT_EQ(PopGetLastError(), 0);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Capabilities, AskedAgainAfterTheLogin) {
    server_.Send(kGreeting)
        .Reply("CAPA", "+OK\r\nUSER\r\n.\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "+OK\r\n")
        .Reply("STAT", "+OK 0 0\r\n")
        .Reply("CAPA", "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n")
        .Silence();
    ASSERT_NE(Connect(), -1);
    // This answer comes from the list read before the login. The same question after PopLogin
    // gives 1, which needs the second "CAPA" reply, so the kept list must not outlive a login.
    EXPECT_EQ(PopHasCapability(handle_, "PIPELINING"), 0);
    ASSERT_EQ(PopLogin(handle_, "u", "p"), 0);
    EXPECT_EQ(PopHasCapability(handle_, "PIPELINING"), 1);
    EXPECT_EQ(List(), "USER\r\nPIPELINING\r\n");
}

TEST_F(Capabilities, RefusedWhileBusyAndFailedByACut) {
    server_.Send(kGreeting)
        .Reply("RETR 1", "+OK\r\nline\r\n.\r\n")
        .Reply("CAPA", "+OK\r\nUSER\r\nTO")
        .Close();
    ASSERT_NE(Connect(), -1);
    ASSERT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    // Marks the reply to "RETR" as followed by data. Until that data has been read to its end, the
    // session cannot send "CAPA", and the question fails as busy.
    PopSetMultiLine(handle_, 1);
    EXPECT_EQ(PopGetCapabilities(handle_, nullptr, 0), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    char data[64];
    // The one data line is "line" with its line end, 6 bytes. The read that returns 0 consumes the
    // end of the data, and after it the session takes commands again.
    EXPECT_EQ(PopReadData(handle_, data, sizeof data), 6);
    EXPECT_EQ(PopReadData(handle_, data, sizeof data), 0);
    // A list the server cut is no list: nothing is kept, and the session
    // stays inside the unfinished data, as after a cut message.
    EXPECT_EQ(PopHasCapability(handle_, "USER"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopHasCapability(handle_, "USER"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

// Stores 1 for success and -1 for failure, so that 0 keeps meaning "no event yet" for the loop
// that waits on it.
int OnConnected(int, int, int error, void* done) {
    *static_cast<int*>(done) = error == 0 ? 1 : -1;
    return 0;
}

// A non-blocking session reads the list in blocking mode, however slowly
// it comes, and gets its window back.
TEST_F(Capabilities, ANonBlockingSessionWaitsForTheWholeList) {
    using std::chrono::milliseconds;
    server_.Send(kGreeting)
        .Expect("CAPA")
        .SendPieces("+OK\r\nUSER\r\nPIPELINING\r\n.\r\n", {2, 9, 16, 25}, milliseconds(30))
        .Reply("NOOP", "+OK\r\n");
    server_.Start();
    HWND window = HiddenWindow(DefWindowProcA, "CapabilitiesTestWindow");
    handle_ = PopConnect("127.0.0.1", server_.Port(), 5, window, 2025);
    ASSERT_NE(handle_, -1) << PopGetLastError();
    int connected = 0;
    // The outcome arrives through the message loop, so a callback set after PopConnect returns
    // still hears it once PumpUntil runs.
    PopSetNotifyCallback(handle_, POP_NOTIFY_CONNECT, OnConnected, &connected);
    ASSERT_TRUE(PumpUntil([&] { return connected != 0; }));
    ASSERT_EQ(connected, 1);
    EXPECT_EQ(List(), "USER\r\nPIPELINING\r\n");
    EXPECT_EQ(PopGetAsyncWindow(handle_), window);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
    // The session goes first, while its window and the local variable its callback writes to both
    // still exist.
    PopFreeSession(handle_);
    handle_ = -1;
    DestroyWindow(window);
}

}  // namespace
