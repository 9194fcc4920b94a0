// A retrieval asks only what the session has not read yet: a message's
// size and id do not change within a session, so a "LIST n" or "UIDL n"
// answered before (for the message, by a query or an earlier retrieval)
// is not sent again, with PIPELINING or without.
#include "tests/mailbox/mailbox_session.h"

#include <functional>
#include <ostream>
#include <string>

namespace {

// Checks which commands a retrieval sends once the session has already learned a message's size or
// id. Each test scripts a POP3 server in the exact order of the expected commands, asks for
// PIPELINING first, then runs queries or earlier retrievals before the retrieval under test. The
// table covers facts learned by query or by retrieval, with and without PIPELINING; the single
// tests cover answers that do not count as known, queries about a message that is not the current
// one, and a deleted message. What a query learns is kept for a later retrieval, even where a
// repeated query would ask the server again.
const std::string kPipelining = "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";
const std::string kLockStep = "+OK\r\nUIDL\r\n.\r\n";
const std::string kMessage = "+OK\r\nSubject: a\r\n\r\n..dot\r\n.\r\n";
const std::string kText = "Subject: a\r\n\r\n.dot\r\n";

// One row pairs the steps before the retrieval with the calls that cause them: scriptBefore and
// before must match command for command, or the script and the session part ways.
struct Reuse {
    const char* name;
    bool pipelining;
    // What the session does (and the server answers) before the retrieval
    // of message 2.
    std::function<void(DialogServer&)> scriptBefore;
    std::function<void(int handle)> before;
    // The retrieval's (last) write, and the answers to it.
    std::string sent;
    // Holds one reply for each command in sent, in the same order; commands already answered in
    // scriptBefore have none here.
    std::string answers;
    DWORD size;
    const char* uid;
};

// GoogleTest calls this to print a row; the std::function members have no readable form of their
// own.
void PrintTo(const Reuse& r, std::ostream* os) { *os << r.name; }

class RetrievalReuse : public MailboxDialog, public ::testing::WithParamInterface<Reuse> {};

// Makes both facts about message 2 known without retrieving it. With a null buffer of size 0 the
// id query still returns the id's length, 4 for "id-2".
void AskBoth(int handle) {
    EXPECT_EQ(PopGetMessageSize(handle, 2), 19);
    EXPECT_EQ(PopGetMessageUid(handle, 2, nullptr, 0), 4);
}

// Ends with message 3 as the current one, so a later retrieval of message 2 must draw on facts
// kept per message. A failed ASSERT here leaves only this helper, not the test that called it.
void RetrieveTwoThenThree(int handle) {
    ASSERT_EQ(PopRetrieveMessage(handle, 2, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
    ASSERT_EQ(PopRetrieveMessage(handle, 3, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
}

// The lock-step script for RetrieveTwoThenThree, with each command answered before the next is
// sent.
void ScriptTwoThenThree(DialogServer& server) {
    server.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n").Reply("RETR 2", kMessage);
    server.Reply("LIST 3", "+OK 3 19\r\n").Reply("UIDL 3", "+OK 3 id-3\r\n").Reply("RETR 3", kMessage);
}

// The row's earlier steps are scripted before the retrieval's own, and run in that order too. For
// SizeAskedPipelined that is "LIST 2" for the query, then "UIDL 2" and "RETR 2" in one piece, so
// the size of 19 returned at the end is the one the query read.
TEST_P(RetrievalReuse, OnlyWhatIsNotKnownIsAsked) {
    const Reuse& r = GetParam();
    LoginScript("3 57").Reply("CAPA", r.pipelining ? kPipelining : kLockStep);
    r.scriptBefore(server);
    server.ExpectBytes(r.sent).Send(r.answers);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), r.pipelining ? 1 : 0) << PopGetLastError();
    r.before(handle);
    DWORD size = 0;
    ASSERT_EQ(PopRetrieveMessage(handle, 2, &size), 0) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(ReadData(handle), kText);
    // Starts as "?" so that a call which writes nothing cannot pass for one that found the id.
    char uid[128] = "?";
    PopGetMessageUid(handle, 2, uid, sizeof uid);
    EXPECT_STREQ(uid, r.uid) << "the current message's id, with nothing sent";
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrievalReuse,
    ::testing::Values(
        Reuse{"BothAskedLockStep", false,
              [](DialogServer& s) { s.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n"); }, AskBoth,
              "RETR 2\r\n", kMessage, 19, "id-2"},
        Reuse{"BothAskedPipelined", true,
              [](DialogServer& s) { s.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n"); }, AskBoth,
              "RETR 2\r\n", kMessage, 19, "id-2"},
        Reuse{"SizeAskedPipelined", true, [](DialogServer& s) { s.Reply("LIST 2", "+OK 2 19\r\n"); },
              [](int h) { EXPECT_EQ(PopGetMessageSize(h, 2), 19); }, "UIDL 2\r\nRETR 2\r\n",
              "+OK 2 id-2\r\n" + kMessage, 19, "id-2"},
        Reuse{"UidAskedPipelined", true, [](DialogServer& s) { s.Reply("UIDL 2", "+OK 2 id-2\r\n"); },
              [](int h) { EXPECT_EQ(PopGetMessageUid(h, 2, nullptr, 0), 4); }, "LIST 2\r\nRETR 2\r\n",
              "+OK 2 19\r\n" + kMessage, 19, "id-2"},
        // The retrieval's own "UIDL 2" is the second reply scripted.
        Reuse{"SizeAskedLockStep", false,
              [](DialogServer& s) { s.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n"); },
              [](int h) { EXPECT_EQ(PopGetMessageSize(h, 2), 19); }, "RETR 2\r\n", kMessage, 19, "id-2"},
        // Another message retrieved in between, then a reset: the facts stay.
        Reuse{"RetrievedBeforeAnotherAndAReset", false,
              [](DialogServer& s) {
                  ScriptTwoThenThree(s);
                  // A reset takes two exchanges, RSET and then STAT, so both have to stand before
                  // the final RETR.
                  s.Reply("RSET", "+OK\r\n").Reply("STAT", "+OK 3 57\r\n");
              },
              [](int h) {
                  RetrieveTwoThenThree(h);
                  EXPECT_EQ(PopReset(h), 1) << PopGetLastError();
              },
              "RETR 2\r\n", kMessage, 19, "id-2"},
        Reuse{"RetrievedBeforePipelined", true,
              [](DialogServer& s) {
                  // Nothing is known of either message yet, so each first retrieval still sends
                  // all three commands together.
                  s.ExpectBytes("LIST 2\r\nUIDL 2\r\nRETR 2\r\n").Send("+OK 2 19\r\n+OK 2 id-2\r\n" + kMessage);
                  s.ExpectBytes("LIST 3\r\nUIDL 3\r\nRETR 3\r\n").Send("+OK 3 19\r\n+OK 3 id-3\r\n" + kMessage);
              },
              RetrieveTwoThenThree, "RETR 2\r\n", kMessage, 19, "id-2"}),
    [](const ::testing::TestParamInfo<Reuse>& info) { return std::string(info.param.name); });

class RetrievalReuseAskedAgain : public MailboxDialog {};

// A size of 0 and a refused id do not count as known. The queries get 0 and -1, then the retrieval
// sends LIST and UIDL once more and takes the second answers, which is why the size is 19 and not
// 0.
TEST_F(RetrievalReuseAskedAgain, ARefusedIdAndASizeOfZeroAreAskedByTheRetrieval) {
    LoginScript("3 57").Reply("CAPA", kLockStep);
    server.Reply("LIST 2", "+OK 2 0\r\n").Reply("UIDL 2", "-ERR not yet\r\n");
    server.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n").Reply("RETR 2", kMessage);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 0) << PopGetLastError();
    EXPECT_EQ(PopGetMessageSize(handle, 2), 0);
    EXPECT_EQ(PopGetMessageUid(handle, 2, nullptr, 0), -1);
    DWORD size = 0;
    ASSERT_EQ(PopRetrieveMessage(handle, 2, &size), 0) << PopGetLastError();
    EXPECT_EQ(size, 19u);
    EXPECT_EQ(ReadData(handle), kText);
    Finish(handle);
}

// The queries keep their rule: only the current message is answered from
// the session, so asking about another message asks the server each time.
TEST_F(RetrievalReuseAskedAgain, QueriesAboutAnotherMessageStillAsk) {
    LoginScript("3 57").Reply("CAPA", kLockStep);
    server.Reply("LIST 2", "+OK 2 19\r\n").Reply("UIDL 2", "+OK 2 id-2\r\n").Reply("RETR 2", kMessage);
    // Each query about message 3 is scripted twice because message 2 is the current one. The size
    // of 30 differs from message 2's 19, so a mix-up between the two would show.
    server.Reply("LIST 3", "+OK 3 30\r\n").Reply("LIST 3", "+OK 3 30\r\n");
    server.Reply("UIDL 3", "+OK 3 id-3\r\n").Reply("UIDL 3", "+OK 3 id-3\r\n");
    server.Reply("RETR 3", kMessage);
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 0) << PopGetLastError();
    ASSERT_EQ(PopRetrieveMessage(handle, 2, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(PopGetMessageSize(handle, 3), 30) << round;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(PopGetMessageUid(handle, 3, nullptr, 0), 4) << round;
    EXPECT_EQ(PopGetMessageSize(handle, 2), 19) << "the current message: nothing sent";
    DWORD size = 0;
    // Only "RETR 3" is left in the script, so the size of 30 must come from the LIST replies that
    // the queries read.
    ASSERT_EQ(PopRetrieveMessage(handle, 3, &size), 0) << "its size and id known: RETR alone";
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(ReadData(handle), kText);
    Finish(handle);
}

// A message marked deleted keeps its facts but the server refuses it: the
// retrieval fails as when "LIST n" was refused.
TEST_F(RetrievalReuseAskedAgain, ADeletedMessageIsRefusedByItsRetr) {
    LoginScript("3 57").Reply("CAPA", kPipelining);
    server.ExpectBytes("LIST 2\r\nUIDL 2\r\nRETR 2\r\n").Send("+OK 2 19\r\n+OK 2 id-2\r\n" + kMessage);
    server.Reply("DELE 2", "+OK\r\n");
    // The second retrieval sends RETR alone, as the size and id are still kept, so the refusal
    // arrives here and not at LIST. It gives the same POP_ERROR_INVALID_MESSAGE, and the session
    // stays usable for Finish.
    server.Reply("RETR 2", "-ERR message 2 already deleted\r\n");
    int handle = Open();
    ASSERT_EQ(PopHasCapability(handle, "PIPELINING"), 1) << PopGetLastError();
    ASSERT_EQ(PopRetrieveMessage(handle, 2, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadData(handle), kText);
    ASSERT_EQ(PopDeleteMessage(handle, 2), 0) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(PopRetrieveMessage(handle, 2, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    Finish(handle);
}

}  // namespace
