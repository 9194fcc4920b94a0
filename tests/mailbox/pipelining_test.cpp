// Pipelined commands: a bounded window of commands ahead of their replies,
// the replies read in order and each to its end, the session busy while a
// pipeline is open, and every failure that puts the replies out of step
// closing the connection, with nothing sent after it (so no "QUIT" that
// would carry out a deletion).
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/dovecot_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

std::string Text(int number, int lines) {
    std::string text = "Subject: " + std::to_string(number) + "\r\n\r\n";
    for (int i = 0; i < lines; ++i)
        text.append(i % 7 == 0 ? "." : "").append(std::to_string(number)).append(" line\r\n");
    return text;
}

std::string Retr(int number, int lines) { return "+OK\r\n" + DotStuffed(Text(number, lines)) + ".\r\n"; }

class Pipelining : public MailboxDialog {};

TEST_F(Pipelining, RepliesComeInOrderWithinTheWindowAndEachIsReadToItsEnd) {
    LoginScript()
        .Expect("RETR 1")
        .Expect("RETR 2")
        .Send(Retr(1, 40))
        .Expect("RETR 3")
        .Send("-ERR no such message\r\n")
        .Expect("LIST")
        .Send(Retr(3, 300))
        .Send("+OK 2 messages\r\n1 100\r\n3 200\r\n.\r\n")
        .Reply("NOOP", "+OK\r\n");
    int handle = Open();
    ASSERT_EQ(PopPipelineOpen(handle, 2), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "1", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "2", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "3", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "LIST", nullptr, 1), 0);
    // Two in flight: the third waits for the first reply. Once both have
    // come, a third sent too would be read by the server's next steps within
    // moments; nothing marks that it did not come, so that wait is short.
    ASSERT_TRUE(server.WaitSteps(kLoginSteps + 2)) << server.Transcript();
    ::usleep(100000);
    EXPECT_EQ(server.Received().find("RETR 3"), std::string::npos) << server.Transcript();

    ASSERT_EQ(PopPipelineNext(handle), 1);
    EXPECT_EQ(ReadData(handle), Text(1, 40));
    EXPECT_EQ(PopPipelineNext(handle), 0);
    EXPECT_EQ(PopGetLastError(), 0);
    char text[64];
    PopGetResultString(handle, text, sizeof text);
    EXPECT_STREQ(text, "no such message\r\n");
    EXPECT_EQ(PopPipelineNext(handle), 1);
    EXPECT_EQ(ReadData(handle), Text(3, 300));
    EXPECT_EQ(PopPipelineNext(handle), 1);
    EXPECT_EQ(ReadData(handle), "1 100\r\n3 200\r\n");
    EXPECT_EQ(PopPipelineNext(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);  // nothing queued

    // Busy while open: nothing goes out.
    size_t before = server.Received().size();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(server.Received().size(), before);
    EXPECT_EQ(PopPipelineClose(handle), 0);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    Finish(handle);
}

// Data the caller leaves unread, and replies still owed at the close, are
// read to their end, so the next command gets its own reply.
TEST_F(Pipelining, UnreadDataAndOwedRepliesAreReadToTheirEnd) {
    LoginScript()
        .Expect("RETR 1")
        .Expect("RETR 2")
        .Expect("DELE 1")
        .Send(Retr(1, 500) + Retr(2, 500) + "+OK deleted\r\n")
        .Reply("NOOP", "+OK fresh\r\n");
    int handle = Open();
    ASSERT_EQ(PopPipelineOpen(handle, 8), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "1", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "2", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "DELE", "1", 0), 0);
    ASSERT_EQ(PopPipelineNext(handle), 1);
    char some[10];
    ASSERT_EQ(PopReadData(handle, some, sizeof some), 10);
    ASSERT_EQ(PopPipelineNext(handle), 1);  // message 1's rest is dropped
    EXPECT_EQ(ReadData(handle), Text(2, 500));
    EXPECT_EQ(PopPipelineClose(handle), 0);  // reads "+OK deleted"
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    char text[64];
    PopGetResultString(handle, text, sizeof text);
    EXPECT_STREQ(text, "fresh\r\n");
    Finish(handle);
}

// A failure inside the window: the reply that failed has its code, the
// connection is closed, every later reply fails with 26717, and nothing is
// sent afterwards: no "QUIT", so the server deletes nothing.
struct Breakage {
    const char* name;
    std::string secondReply;  // the answer to "RETR 2", then the server ends
    bool close;               // the server closes (else it goes silent)
    int nextResult;           // PopPipelineNext for message 2
    int code;                 // the code of the failure
    std::string data;         // what reading message 2 gives
};

void PrintTo(const Breakage& b, std::ostream* os) { *os << b.name; }

class PipelineBreaks : public MailboxDialog, public ::testing::WithParamInterface<Breakage> {};

TEST_P(PipelineBreaks, FailThatMessageCloseTheConnectionAndSendNothingMore) {
    const Breakage& b = GetParam();
    LoginScript().Expect("RETR 1").Expect("RETR 2").Expect("DELE 1").Send(Retr(1, 20) + b.secondReply);
    if (b.close) {
        server.Close();
    } else {
        server.Silence(milliseconds(2500));
    }
    int handle = Open(true, false);
    PopSetTimeout(handle, 1);
    ASSERT_EQ(PopPipelineOpen(handle, 4), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "1", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "2", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "DELE", "1", 0), 0);
    ASSERT_EQ(PopPipelineNext(handle), 1);
    EXPECT_EQ(ReadData(handle), Text(1, 20));
    EXPECT_EQ(PopPipelineNext(handle), b.nextResult);
    if (b.nextResult == 1) {
        EXPECT_EQ(ReadData(handle), b.data);
        EXPECT_EQ(PopPipelineNext(handle), -1);  // the rest of message 2 is read first, and fails
    }
    EXPECT_EQ(PopGetLastError(), b.code);
    EXPECT_EQ(PopPipelineNext(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopPipelineQueue(handle, "RETR", "3", 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopPipelineClose(handle), -1);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone(milliseconds(5000))) << server.Transcript();
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineBreaks,
    ::testing::Values(
        Breakage{"ClosedInsideData", "+OK\r\nhalf of it\r\nand", true, 1, POP_ERROR_CLOSED,
                 "half of it\r\nand-26717"},
        Breakage{"ClosedBeforeTheReply", "", true, -1, POP_ERROR_CLOSED, ""},
        Breakage{"SilentInsideData", "+OK\r\nhalf of it\r\n", false, 1, POP_ERROR_TIMEOUT, "half of it\r\n-26711"},
        Breakage{"SilentBeforeTheReply", "", false, -1, POP_ERROR_TIMEOUT, ""},
        Breakage{"NeitherOkNorErr", "hello\r\nFrom: x\r\n\r\n.\r\n", false, -1, POP_ERROR_UNEXPECTED_REPLY, ""}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

// Long lines fill the bytes allowed in flight before the window's count:
// the rest wait for replies, so the lines out never outgrow the buffers.
TEST_F(Pipelining, LinesInFlightStayUnderTheirByteBound) {
    const std::string argument(200, 'a');
    const std::string line = "XTND " + argument;  // 207 bytes with its CR LF: nine fit in 2,048
    DialogServer& script = LoginScript();
    for (int i = 0; i < 9; ++i) script.Expect(line);
    for (int i = 0; i < 3; ++i) script.Send("+OK\r\n").Expect(line);
    for (int i = 0; i < 12; ++i) script.Send("+OK\r\n");
    int handle = Open();
    size_t before = server.Received().size();
    ASSERT_EQ(PopPipelineOpen(handle, POP_PIPELINE_MAX_WINDOW), 0);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(PopPipelineQueue(handle, "XTND", argument.c_str(), 0), 0);
    auto linesOut = [&] {
        std::string out = server.Received().substr(before);
        return std::count(out.begin(), out.end(), '\n');
    };
    ASSERT_TRUE(server.WaitSteps(kLoginSteps + 9)) << server.Transcript();
    // A tenth line would come within moments; nothing marks its absence, so
    // the wait for it is short and bounded.
    ::usleep(100000);
    EXPECT_EQ(linesOut(), 9) << server.Transcript();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(PopPipelineNext(handle), 1) << i;
    EXPECT_EQ(PopPipelineClose(handle), 0);
    Finish(handle);
}

TEST_F(Pipelining, RefusalsSendNothing) {
    LoginScript().Reply("NOOP", "+OK\r\n");
    int handle = Open();
    size_t before = server.Received().size();
    EXPECT_EQ(PopPipelineQueue(handle, "RETR", "1", 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);  // no pipeline
    EXPECT_EQ(PopPipelineNext(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    for (int window : {0, -1, POP_PIPELINE_MAX_WINDOW + 1}) {
        EXPECT_EQ(PopPipelineOpen(handle, window), -1) << window;
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    }
    ASSERT_EQ(PopPipelineOpen(handle, POP_PIPELINE_MAX_WINDOW), 0);
    EXPECT_EQ(PopPipelineOpen(handle, 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    for (const char* argument : {"1\r\nDELE 1", "1\nDELE 1", "1\r"}) {
        EXPECT_EQ(PopPipelineQueue(handle, "RETR", argument, 1), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(PopPipelineQueue(handle, "", nullptr, 0), -1);
    EXPECT_EQ(PopPipelineQueue(handle, "RETR", std::string(260, '1').c_str(), 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(server.Received().size(), before);
    EXPECT_EQ(PopPipelineClose(handle), 0);
    EXPECT_EQ(PopPipelineClose(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    Finish(handle);
}

// Against the real server: many messages through a small window are the
// same bytes as one retrieval after another.
class PipeliningDovecot : public DovecotTest {
protected:
    std::vector<std::string> Messages() const override {
        std::vector<std::string> messages;
        for (int n = 1; n <= 60; ++n) messages.push_back(Text(n, 10 + n * 13));
        return messages;
    }
};

TEST_F(PipeliningDovecot, EveryMessageArrivesWholeAndInOrder) {
    StartLibraryForTests();
    int handle = PopConnect("127.0.0.1", server().Port(), 10);
    ASSERT_GE(handle, 0) << PopGetLastError();
    ASSERT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword), 0) << PopGetLastError();
    ASSERT_EQ(PopPipelineOpen(handle, 5), 0);
    std::vector<std::string> expected = Messages();
    for (int n = 1; n <= 60; ++n) ASSERT_EQ(PopPipelineQueue(handle, "RETR", std::to_string(n).c_str(), 1), 0);
    for (int n = 1; n <= 60; ++n) {
        ASSERT_EQ(PopPipelineNext(handle), 1) << n << ": " << PopGetLastError();
        EXPECT_EQ(ReadData(handle), expected[static_cast<size_t>(n - 1)]) << n;
    }
    EXPECT_EQ(PopPipelineClose(handle), 0);
    EXPECT_EQ(PopSendCommand(handle, "QUIT", nullptr), 1);
    PopFreeSession(handle);
}

}  // namespace
