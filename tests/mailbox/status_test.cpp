// Status, listing, retrieval, deletion and reset on the scripted server.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using Status = MailboxDialog;

// Drains the open reply in pieces of up to 100 bytes. Tests call it after a retrieval because the
// session stays busy until the data is read to its end.
std::string ReadToEnd(int handle) {
    std::string text;
    char buffer[100];
    int r;
    while ((r = PopReadData(handle, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(r));
    // The loop stops on 0, the end of the data, and also on a negative result. This check tells
    // them apart, so a failed read is not taken for a short message.
    EXPECT_EQ(r, 0) << PopGetLastError();
    return text;
}

// No message is retrieved here, so nothing is cached and each answer comes from a fresh "LIST" or
// "UIDL". The three scripted "UIDL 2" replies match the three calls for message 2.
TEST_F(Status, SizeAndUidAskTheServer) {
    // At 200 characters this is longer than the 128-byte buffer below, which forces truncation.
    std::string longUid(200, 'u');
    LoginScript()
        .Reply("LIST 7", "+OK 7 1234\r\n")
        .Reply("LIST 8", "-ERR no such message\r\n")
        .Reply("UIDL 2", "+OK 2 abc-XYZ\r\n")
        .Reply("UIDL 2", "+OK 2 abc-XYZ\r\n")
        .Reply("UIDL 2", "+OK 2 abc-XYZ\r\n")
        .Reply("UIDL 3", "+OK 3 " + longUid + "\r\n")
        .Reply("UIDL 4", "+OK 4 tiny\r\n")
        .Reply("UIDL -1", "-ERR bad\r\n");
    int handle = Open();
    EXPECT_EQ(PopGetMessageSize(handle, 7), 1234);
    EXPECT_EQ(PopGetMessageSize(handle, 8), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);

    char uid[128];
    EXPECT_EQ(PopGetMessageUid(handle, 2, uid, sizeof uid), 7);
    EXPECT_STREQ(uid, "abc-XYZ");
    char16_t wide[4];
    // Room for 4 means 3 characters and the terminator. The result is the number copied, 3, not
    // the full length of 7.
    EXPECT_EQ(PopGetMessageUid(handle, 2, wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(PopGetMessageUid(handle, 2, nullptr, 0), 7) << "no buffer: the full length";
    // The buffer's 128 bytes leave 127 for text, so 73 of the 200 characters are dropped without
    // an error.
    EXPECT_EQ(PopGetMessageUid(handle, 3, uid, sizeof uid), 127);
    EXPECT_EQ(std::string(uid), std::string(127, 'u'));
    // The 'x' makes the write visible: with room for 1, only the terminator fits, so the result is
    // 0 and the 'x' must become a zero byte.
    uid[0] = 'x';
    EXPECT_EQ(PopGetMessageUid(handle, 4, uid, 1), 0);
    EXPECT_EQ(uid[0], 0);
    // The number is not checked locally. "UIDL -1" goes to the server, and its refusal becomes the
    // error.
    EXPECT_EQ(PopGetMessageUid(handle, -1, uid, sizeof uid), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    // The single scripted "UIDL 4" was used by the call with room for 1, so this failure must come
    // before any command is sent.
    EXPECT_EQ(PopGetMessageUid(handle, 4, uid, 0), -1) << "a buffer with no room";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    Finish(handle);
}

// A retrieval keeps the message's listed size and UID. The script holds one "LIST 3" and one "UIDL
// 3", so later questions about message 3 must be answered from what was kept.
TEST_F(Status, CurrentMessageAnswersWithoutAsking) {
    LoginScript("5 900")
        .Reply("LIST 3", "+OK 3 120\r\n")
        .Reply("UIDL 3", "+OK 3 uid-3\r\n")
        .Reply("RETR 3", "+OK\r\nSubject: x\r\n\r\n..dot\r\n.\r\n")
        .Reply("LIST 5", "+OK 5 50\r\n")
        .Reply("UIDL 5", "+OK 5 uid-5\r\n");
    int handle = Open();
    DWORD size = 0;
    ASSERT_EQ(PopRetrieveMessage(handle, 3, &size), 0) << PopGetLastError();
    // The size is the 120 from the "LIST" reply, not a count of the text, which is only 20 bytes
    // long.
    EXPECT_EQ(size, 120u);
    DWORD listed = 0;
    EXPECT_EQ(PopGetTransferStatus(handle, &listed), 0);
    EXPECT_EQ(listed, 120u);
    // Multi-line data is unread: the session is busy.
    EXPECT_EQ(PopGetMessageSize(handle, 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(ReadToEnd(handle), "Subject: x\r\n\r\n.dot\r\n");
    // 12 bytes of subject line, 2 of blank line and 6 of ".dot" line make 20. The stuffed dot and
    // the closing "." line are not counted.
    EXPECT_EQ(PopGetTransferStatus(handle, nullptr), 20);

    EXPECT_EQ(PopGetMessageSize(handle, 3), 120);
    char uid[128];
    EXPECT_EQ(PopGetMessageUid(handle, 3, uid, sizeof uid), 5);
    EXPECT_STREQ(uid, "uid-3");
    // Message 5 is asked of the server without becoming the current message, as the last size
    // check on message 3 shows.
    EXPECT_EQ(PopGetMessageSize(handle, 5), 50);
    EXPECT_EQ(PopGetMessageUid(handle, 5, uid, sizeof uid), 5);
    EXPECT_STREQ(uid, "uid-5");
    EXPECT_EQ(PopGetMessageSize(handle, 3), 120) << "message 3 is still the current one";
    Finish(handle);
}

// A kept size of 0 counts as not known, so the size question after the retrieval sends "LIST 4" a
// second time. The refused UID is likewise asked for again.
TEST_F(Status, ListedSizeZeroIsAskedAgain) {
    LoginScript()
        .Reply("LIST 4", "+OK 4 0\r\n")
        .Reply("UIDL 4", "-ERR no UIDL here\r\n")
        .Reply("TOP 4 0", "+OK\r\n.\r\n")
        .Reply("LIST 4", "+OK 4 0\r\n")
        .Reply("UIDL 4", "-ERR no UIDL here\r\n");
    int handle = Open();
    // A refused "UIDL" does not stop the retrieval.
    ASSERT_EQ(PopRetrieveHeaders(handle, 4, nullptr), 0) << PopGetLastError();
    EXPECT_EQ(ReadToEnd(handle), "");
    // Zero from the server is a valid answer here, distinct from the -1 of a failure.
    EXPECT_EQ(PopGetMessageSize(handle, 4), 0);
    char uid[8];
    EXPECT_EQ(PopGetMessageUid(handle, 4, uid, sizeof uid), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    Finish(handle);
}

// The refusal can come at two points. Message 9 ends at "LIST", with no "UIDL" or "RETR" sent;
// message 2 gets as far as "RETR".
TEST_F(Status, RefusedMessagesAreNotRetrieved) {
    LoginScript()
        .Reply("LIST 9", "-ERR no such message\r\n")
        .Reply("LIST 2", "+OK 2 10\r\n")
        .Reply("UIDL 2", "+OK 2 u\r\n")
        .Reply("RETR 2", "-ERR locked\r\n");
    int handle = Open();
    EXPECT_EQ(PopRetrieveMessage(handle, 9, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopRetrieveMessage(handle, 2, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    // Starts at 1 so that the call has to write the 0. A refused "RETR" has no data after it, and
    // a session left in multi-line state would wait for some.
    int multiLine = 1;
    PopGetMultiLine(handle, &multiLine);
    EXPECT_EQ(multiLine, 0);
    Finish(handle);
}

// A deletion needs the message's size to lower the total, so "LIST" goes out before "DELE" when
// the size is not cached.
TEST_F(Status, DeleteKeepsTheCountersInStep) {
    LoginScript("3 600")
        .Reply("LIST 2", "+OK 2 200\r\n")
        .Reply("DELE 2", "+OK marked\r\n")
        .Reply("LIST 2", "-ERR message 2 already deleted\r\n")
        .Reply("LIST 1", "+OK 1 100\r\n")
        .Reply("DELE 1", "-ERR cannot\r\n");
    int handle = Open();
    EXPECT_EQ(PopDeleteMessage(handle, 2), 0);
    int last = 0;
    int size = 0;
    // The count falls from 3 to 2 and the size from 600 to 400, but the last number stays 3
    // because a deletion does not renumber the messages.
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 2);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(size, 400);
    // The refused "LIST 2" ends this attempt, so no second "DELE 2" is sent and nothing is
    // subtracted twice.
    EXPECT_EQ(PopDeleteMessage(handle, 2), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    // Here "LIST 1" succeeds and "DELE 1" is refused. The 100 bytes already learned must not be
    // subtracted, so the size below is still 400.
    EXPECT_EQ(PopDeleteMessage(handle, 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 2);
    EXPECT_EQ(size, 400);
    Finish(handle);
}

TEST_F(Status, ResetRestoresTheCountersThenTakesTheServers) {
    LoginScript("3 600")
        .Reply("LIST 1", "+OK 1 100\r\n")
        .Reply("DELE 1", "+OK\r\n")
        .Reply("LIST 2", "+OK 2 200\r\n")
        .Reply("DELE 2", "+OK\r\n")
        .Reply("RSET", "+OK\r\n")
        .Reply("STAT", "-ERR later\r\n")
        .Reply("RSET", "+OK\r\n")
        .Reply("STAT", "+OK 4 650\r\n")
        .Reply("RSET", "-ERR no\r\n");
    int handle = Open();
    ASSERT_EQ(PopDeleteMessage(handle, 1), 0);
    ASSERT_EQ(PopDeleteMessage(handle, 2), 0);
    int size = 0;
    // Two deletions leave 3 - 2 = 1 message and 600 - 100 - 200 = 300 bytes.
    EXPECT_EQ(PopGetMailboxStatus(handle, nullptr, &size), 1);
    EXPECT_EQ(size, 300);
    // "RSET" is accepted but the "STAT" after it is refused. The reset still succeeds, and the
    // counters return to the login's 3 and 600.
    EXPECT_EQ(PopReset(handle), 1);
    EXPECT_EQ(PopGetMailboxStatus(handle, nullptr, &size), 3);
    EXPECT_EQ(size, 600);
    // This time "STAT" answers, and its 4 and 650 replace the restored values, the last message
    // number included.
    EXPECT_EQ(PopReset(handle), 1);
    int last = 0;
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 4);
    EXPECT_EQ(last, 4);
    EXPECT_EQ(size, 650);
    // A refused "RSET" gives 0, and no "STAT" follows it.
    EXPECT_EQ(PopReset(handle), 0);
    Finish(handle);
}

TEST_F(Status, DeleteForgetsTheCurrentMessage) {
    LoginScript()
        .Reply("LIST 1", "+OK 1 5\r\n")
        .Reply("UIDL 1", "+OK 1 one\r\n")
        .Reply("RETR 1", "+OK\r\nabc\r\n.\r\n")
        .Reply("DELE 1", "+OK\r\n")  // its size came from the cache
        .Reply("LIST 1", "-ERR deleted\r\n");
    int handle = Open();
    ASSERT_EQ(PopRetrieveMessage(handle, 1, nullptr), 0);
    EXPECT_EQ(ReadToEnd(handle), "abc\r\n");
    EXPECT_EQ(PopDeleteMessage(handle, 1), 0);
    // Starts at 9 so that the 0 below proves the call wrote it: the deleted message's listed size
    // is gone.
    DWORD listed = 9;
    PopGetTransferStatus(handle, &listed);
    EXPECT_EQ(listed, 0u);
    // With the cached 5 forgotten, the question goes to the server again, whose refusal is the
    // result.
    EXPECT_EQ(PopGetMessageSize(handle, 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    Finish(handle);
}

TEST_F(Status, EveryOperationWantsALoginAndAValidHandle) {
    // "RSET" is the only command scripted after the greeting, so the operations in the table must
    // fail without sending anything.
    server.Send(kGreeting).Reply("RSET", "-ERR not logged in\r\n");
    int handle = Open(false);
    char text[64];
    char16_t wide[64];
    // The lambdas give calls of different shapes one form, int(int), so a single loop can check
    // them. Some capture the buffers by reference, so text and wide must outlive the table.
    std::vector<std::pair<const char*, std::function<int(int)>>> operations = {
        {"count", [](int h) { return PopGetMessageCount(h); }},
        {"status", [](int h) { return PopGetMailboxStatus(h, nullptr, nullptr); }},
        {"size", [](int h) { return PopGetMessageSize(h, 1); }},
        {"uid", [&](int h) { return PopGetMessageUid(h, 1, text, 64); }},
        {"uid wide", [&](int h) { return PopGetMessageUid(h, 1, wide, 64); }},
        // The handle and the login come before the buffer's size.
        {"uid, no room", [&](int h) { return PopGetMessageUid(h, 1, text, 0); }},
        {"uid wide, no room", [&](int h) { return PopGetMessageUid(h, 1, wide, 0); }},
        {"retrieve", [](int h) { return PopRetrieveMessage(h, 1, nullptr); }},
        {"headers", [](int h) { return PopRetrieveHeaders(h, 1, nullptr); }},
        {"store", [](int h) { return PopStoreMessage(h, 1, "/tmp/never-written"); }},
        {"header value", [&](int h) { return PopGetHeaderValue(h, 1, "From", text, 64); }},
        {"sender", [&](int h) { return PopGetMessageSender(h, 1, text, 64); }},
        {"delete", [](int h) { return PopDeleteMessage(h, 1); }},
    };
    for (auto& [name, operation] : operations) {
        EXPECT_EQ(operation(handle), -1) << name;
        EXPECT_EQ(PopGetLastError(), POP_ERROR_NOT_LOGGED_IN) << name;
        // The handle plus 1000 stands for one that is not open. Its error must be the handle's,
        // not the missing login's.
        EXPECT_EQ(operation(handle + 1000), -1) << name;
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE) << name;
    }
    EXPECT_EQ(PopGetTransferStatus(handle + 1000, nullptr), -1);
    EXPECT_GE(PopGetTransferStatus(handle, nullptr), 0) << "needs no login";
    // Reset asks the server, whose refusal is the answer.
    EXPECT_EQ(PopReset(handle), 0);
    EXPECT_EQ(PopReset(handle + 1000), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    Finish(handle);
}

}  // namespace

namespace {

// Two blanks follow "+OK". The parser must skip both before matching the echoed 1, or the size and
// UID would be read from the wrong field.
TEST_F(Status, BlanksBeforeTheEchoedNumber) {
    LoginScript("1 10000");
    server.Reply("LIST 1", "+OK  1 10000\r\n").Reply("UIDL 1", "+OK  1 uid-one\r\n");
    int handle = Open();
    EXPECT_EQ(PopGetMessageSize(handle, 1), 10000);
    char uid[32];
    EXPECT_EQ(PopGetMessageUid(handle, 1, uid, sizeof uid), 7);
    EXPECT_STREQ(uid, "uid-one");
    Finish(handle);
}

// A reply line that the server's close ends before its CR LF is no reply.
TEST_F(Status, StatCutByACloseLeavesTheCountersEmpty) {
    server.Send(kGreeting).Reply("USER tester", "+OK\r\n").Reply("PASS secret", "+OK\r\n").Reply("STAT", "+OK 2 10").Close();
    int handle = Open(false, false);
    // The "STAT" that follows "PASS" fails, yet the login returns success. The closed connection
    // shows only in the last error.
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), 0) << "the login itself stands";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    // Both start at -1, so the zeros below must have been written by the call.
    int last = -1;
    int size = -1;
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 0);
    EXPECT_EQ(size, 0) << "a cut \"+OK 2 10\" taken for the size";
    EXPECT_EQ(last, 0);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(Status, ListCutByACloseFails) {
    LoginScript();
    // The text "+OK 1 1000" is well formed on its own. Only the missing CR LF shows that digits
    // may have been lost.
    server.Reply("LIST 1", "+OK 1 1000").Close();
    int handle = Open(true, false);
    EXPECT_EQ(PopGetMessageSize(handle, 1), -1) << "a cut 10000 read as 1000";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Counts and sizes past 32 bits: the 32-bit results give the largest value
// of their type, the 64-bit forms the server's number.
struct LargeStat {
    const char* name;
    // Count and size are kept as text, exactly as the server sends them, so that a case can carry
    // leading zeros. The 64-bit fields hold the values expected from them.
    std::string count;
    std::string size;
    int64_t count64;
    int64_t size64;
};
// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const LargeStat& c, std::ostream* os) { *os << c.name; }


class LargeMailbox : public MailboxDialog, public ::testing::WithParamInterface<LargeStat> {};

TEST_P(LargeMailbox, StatIsKeptWholeAndLimitedInThirtyTwoBits) {
    const LargeStat& c = GetParam();
    LoginScript(c.count + " " + c.size);
    int handle = Open();
    int last = -1;
    int size = -1;
    // The expected value is capped: a count of 4294967296 must read as 2147483647, where plain
    // truncation to 32 bits would give 0.
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), c.count64 > INT32_MAX ? INT32_MAX : c.count64);
    EXPECT_EQ(last, c.count64 > INT32_MAX ? INT32_MAX : c.count64);
    EXPECT_EQ(size, c.size64 > INT32_MAX ? INT32_MAX : c.size64) << "never wrapped";
    EXPECT_EQ(PopGetMessageCount(handle), c.count64 > INT32_MAX ? INT32_MAX : c.count64);
    int64_t last64 = -1;
    int64_t size64 = -1;
    EXPECT_EQ(PopGetMailboxStatus64(handle, &last64, &size64), c.count64) << PopGetLastError();
    EXPECT_EQ(last64, c.count64);
    EXPECT_EQ(size64, c.size64);
    Finish(handle);
}

// The sizes sit on both sides of the 32-bit limits. 2147483647 is the last that fits an int,
// 2147483648 would wrap to a negative number, and 4294967800 would wrap to a believable 504.
INSTANTIATE_TEST_SUITE_P(
    Limits, LargeMailbox,
    ::testing::Values(LargeStat{"Int32Max", "3", "2147483647", 3, 2147483647LL},
                      LargeStat{"TwoGiB", "3", "2147483648", 3, 2147483648LL},
                      LargeStat{"Uint32Max", "3", "4294967295", 3, 4294967295LL},
                      LargeStat{"PastUint32", "3", "4294967800", 3, 4294967800LL},
                      LargeStat{"Int64Max", "3", "9223372036854775807", 3, INT64_MAX},
                      LargeStat{"CountPastInt32", "4294967296", "10", 4294967296LL, 10},
                      LargeStat{"LeadingZeros", "0003", "000004294967296", 3, 4294967296LL}),
    [](const ::testing::TestParamInfo<LargeStat>& info) { return std::string(info.param.name); });

// A listed size of 2^32 - 1 or more: LIST, the retrieval, the transfer
// status and a deletion keep it whole.
TEST_F(Status, ListedSizesPastThirtyTwoBits) {
    // The total is the sum of the two listed sizes, 4294967295 + 4294967296, so deleting message 2
    // must leave exactly 4294967295.
    LoginScript("2 8589934591")
        .Reply("LIST 1", "+OK 1 4294967295\r\n")  // the retrieval reuses it
        .Reply("UIDL 1", "+OK 1 big-one\r\n")
        .Reply("RETR 1", "+OK\r\nSubject: big\r\n\r\nbody\r\n.\r\n")
        .Reply("LIST 2", "+OK 2 4294967296\r\n")
        .Reply("DELE 2", "+OK\r\n");
    int handle = Open();
    EXPECT_EQ(PopGetMessageSize(handle, 1), INT32_MAX) << "not -1 for 4294967295";
    DWORD listed = 0;
    ASSERT_EQ(PopRetrieveMessage(handle, 1, &listed), 0) << PopGetLastError();
    // 4294967295 is the largest value a DWORD holds, so it comes back exact here while the int
    // result above is capped.
    EXPECT_EQ(listed, 4294967295u);
    EXPECT_EQ(PopGetMessageSize64(handle, 1), 4294967295LL) << "the current message, asked of nobody";
    std::string text = ReadToEnd(handle);
    EXPECT_EQ(text, "Subject: big\r\n\r\nbody\r\n");
    int64_t size64 = 0;
    // The result counts the bytes received, 22 here, while the output parameter gives the listed
    // size. The two differ because the scripted body is far shorter than its listing.
    EXPECT_EQ(PopGetTransferStatus64(handle, &size64), static_cast<int64_t>(text.size()));
    EXPECT_EQ(size64, 4294967295LL);
    DWORD size32 = 0;
    EXPECT_EQ(PopGetTransferStatus(handle, &size32), static_cast<int>(text.size()));
    EXPECT_EQ(size32, 4294967295u);

    // Message 2 is not the current one, so its size is fetched with "LIST 2" first. That size
    // needs 33 bits and would be subtracted as 0 if cut to 32.
    EXPECT_EQ(PopDeleteMessage(handle, 2), 0) << PopGetLastError();
    int64_t left = 0;
    EXPECT_EQ(PopGetMailboxStatus64(handle, nullptr, &left), 1);
    EXPECT_EQ(left, 4294967295LL);
    int left32 = 0;
    EXPECT_EQ(PopGetMailboxStatus(handle, nullptr, &left32), 1);
    EXPECT_EQ(left32, INT32_MAX);
    Finish(handle);
}

// A listed size beyond 63 bits is no size: the retrieval stops before
// "RETR" with the code, not with a wrapped size.
TEST_F(Status, ListedSizeBeyondSixtyThreeBitsIsRefused) {
    // The first size has 20 digits and overflows even an unsigned 64-bit number. The second is
    // 2^63, just one more than INT64_MAX, and tests the exact limit.
    LoginScript()
        .Reply("LIST 1", "+OK 1 99999999999999999999\r\n")
        .Reply("LIST 1", "+OK 1 9223372036854775808\r\n");
    int handle = Open();
    EXPECT_EQ(PopGetMessageSize64(handle, 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_RESPONSE);
    DWORD listed = 7;
    EXPECT_EQ(PopRetrieveMessage(handle, 1, &listed), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_RESPONSE);
    // The caller's variable keeps its 7 when the retrieval fails.
    EXPECT_EQ(listed, 7u);
    Finish(handle);
}

}  // namespace
