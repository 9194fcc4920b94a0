// A retrieval against a server known to offer PIPELINING: "LIST n",
// "UIDL n" and "RETR n" go out before any reply is read, every reply is
// read whatever the one before said, and a reply that puts them out of
// step closes the connection with nothing sent after it.
#include "tests/mailbox/mailbox_session.h"

#include <chrono>
#include <ostream>
#include <string>

namespace {


// Plays a scripted POP3 server against the retrieval of one message and checks the result, the
// error code and whether the session can still be used. The script is laid down first; then the
// session opens, learns from CAPA whether it may send LIST, UIDL and RETR in one piece, and
// retrieves. The table-driven test varies the three replies, while the single tests cover the
// facts kept, a store, a connection closed midway and a server without PIPELINING. A script has to
// list the commands in the order in which the calls send them.
const std::string kCapabilities = "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";
// As sent over the wire: "..dot" carries an added leading dot, and the lone "." ends the message.
const std::string kMessage = "+OK\r\nSubject: a\r\n\r\n..dot\r\n.\r\n";
// The same message as the reader gives it. It is 20 bytes long (12 + 2 + 6) while the scripts
// announce 19, so a size of 19 can come only from the LIST reply.
const std::string kText = "Subject: a\r\n\r\n.dot\r\n";

class RetrievalPipelining : public MailboxDialog {};

// A failed result does not imply a lost session: a refused message gives -1 with inStep true,
// because the replies could still be told apart. The size and data are compared only when result
// is 0, the code only otherwise.
struct Answers {
    const char* name;
    std::string replies;  // to "LIST 2", "UIDL 2", "RETR 2", sent together
    bool inStep;          // the session can go on (else the server waits for the close)
    int result;           // PopRetrieveMessage
    int code;             // its code when it fails
    DWORD size;           // and when it succeeds
    std::string data;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Answers;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Answers& a, std::ostream* os) { *os << a.name; }

class PipelinedAnswers : public RetrievalPipelining, public ::testing::WithParamInterface<Answers> {};

TEST_P(PipelinedAnswers, EveryReplyIsReadAndKeepsItsMeaning) {
    const Answers& a = GetParam();
    LoginScript().Reply("CAPA", kCapabilities).ExpectBytes("LIST 2\r\nUIDL 2\r\nRETR 2\r\n").Send(a.replies);
    if (a.inStep) {
        server.Reply("NOOP", "+OK\r\n");
    } else {
        // The server does not hang up here, so the POP_ERROR_CLOSED checked below comes from the
        // session closing its own side.
        server.Silence();
    }
    int handle = Open(true, a.inStep);
    // This sends the CAPA that the script expects first; the retrieval relies on its answer to
    // send three lines at once.
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 1) << PopGetLastError();
    DWORD size = 0;
    PopSetTimeout(handle, 5);
    EXPECT_EQ(PopRetrieveMessage(handle, 2, &size), a.result);
    if (a.result == 0) {
        EXPECT_EQ(size, a.size);
        EXPECT_EQ(ReadData(handle), a.data);
    } else {
        EXPECT_EQ(PopGetLastError(), a.code);
    }
    if (a.inStep) {
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError();
        Finish(handle);
    } else {
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
        EXPECT_EQ(PopDisconnect(handle), 0);
        // Waiting for the script's end first means the searches below look at all that the server
        // received.
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        EXPECT_EQ(server.Received().find("NOOP"), std::string::npos) << server.Transcript();
        EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << server.Transcript();
    }
}

// The same stray "hello" is harmless as the UIDL reply, since the id is optional, but closes the
// session as the LIST or RETR reply. In ListSizeTooLarge the 20-digit size exceeds 64 bits (about
// 1.8e19), yet the line is a proper +OK, so only the retrieval fails and the session goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinedAnswers,
    ::testing::Values(
        Answers{"AllAnswered", "+OK 2 19\r\n+OK 2 id-2\r\n" + kMessage, true, 0, 0, 19, kText},
        Answers{"ListRefusedRetrRefused", "-ERR no such message\r\n-ERR no\r\n-ERR no\r\n", true, -1,
                POP_ERROR_INVALID_MESSAGE, 0, ""},
        // The message is read and dropped, so its lines are no later reply.
        Answers{"ListRefusedRetrAnswered", "-ERR no such message\r\n+OK 2 id-2\r\n" + kMessage, true, -1,
                POP_ERROR_INVALID_MESSAGE, 0, ""},
        Answers{"ListSizeTooLarge", "+OK 2 99999999999999999999\r\n+OK 2 id-2\r\n" + kMessage, true, -1, POP_ERROR_INVALID_RESPONSE, 0, ""},
        Answers{"UidlRefused", "+OK 2 19\r\n-ERR no UIDL\r\n" + kMessage, true, 0, 0, 19, kText},
        Answers{"UidlNeitherOkNorErr", "+OK 2 19\r\nhello\r\n" + kMessage, true, 0, 0, 19, kText},
        Answers{"RetrRefused", "+OK 2 19\r\n+OK 2 id-2\r\n-ERR gone\r\n", true, -1, POP_ERROR_INVALID_MESSAGE, 0, ""},
        Answers{"ListNeitherOkNorErr", "hello\r\n+OK 2 id-2\r\n" + kMessage, false, -1, POP_ERROR_UNEXPECTED_REPLY,
                0, ""},
        Answers{"RetrNeitherOkNorErr", "+OK 2 19\r\n+OK 2 id-2\r\nSubject: a\r\n\r\n.\r\n", false, -1,
                POP_ERROR_UNEXPECTED_REPLY, 0, ""}),
    [](const ::testing::TestParamInfo<Answers>& info) { return std::string(info.param.name); });

// No step follows the retrieval's three replies but those of Finish, so the id and the size asked
// for afterwards must come from what the session kept. The 4 returned is the length of "id-2"
// without its terminating null.
TEST_F(RetrievalPipelining, TheIdReadAlongIsKeptForTheMessage) {
    LoginScript()
        .Reply("CAPA", kCapabilities)
        .ExpectBytes("LIST 2\r\nUIDL 2\r\nRETR 2\r\n")
        .Send("+OK 2 19\r\n+OK 2 id-2\r\n" + kMessage);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 1) << PopGetLastError();
    ASSERT_EQ(PopRetrieveMessage(handle, 2, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
    char uid[128];
    EXPECT_EQ(PopGetMessageUid(handle, 2, uid, sizeof uid), 4);
    EXPECT_STREQ(uid, "id-2");
    EXPECT_EQ(PopGetMessageSize(handle, 2), 19);
    Finish(handle);
}

TEST_F(RetrievalPipelining, AStoreGoesOutInOnePieceToo) {
    LoginScript()
        .Reply("CAPA", kCapabilities)
        .ExpectBytes("LIST 1\r\nUIDL 1\r\nRETR 1\r\n")
        .Send("+OK 1 19\r\n+OK 1 id-1\r\n" + kMessage);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 1) << PopGetLastError();
    EXPECT_EQ(PopStoreMessage(handle, 1, ""), 0) << PopGetLastError();
    Finish(handle);
}

// Only LIST is answered before the close, so the failure falls while two replies are still owed.
// The session stays closed for later commands, but PopDisconnect still returns 0 on it.
TEST_F(RetrievalPipelining, ClosedMidwayFailsAndClosesTheSession) {
    LoginScript().Reply("CAPA", kCapabilities).ExpectBytes("LIST 1\r\nUIDL 1\r\nRETR 1\r\n").Send("+OK 1 19\r\n").Close();
    int handle = Open(true, false);
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 1) << PopGetLastError();
    EXPECT_EQ(PopRetrieveMessage(handle, 1, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Without PIPELINING the commands go one at a time, and no more is asked.
TEST_F(RetrievalPipelining, LockStepWhenNotOffered) {
    LoginScript()
        .Reply("CAPA", "+OK\r\nUIDL\r\n.\r\n")
        .Reply("LIST 1", "+OK 1 19\r\n")
        .Reply("UIDL 1", "+OK 1 id-1\r\n")
        .Reply("RETR 1", kMessage);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 0) << PopGetLastError();
    ASSERT_EQ(PopRetrieveMessage(handle, 1, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
    Finish(handle);
}

}  // namespace
