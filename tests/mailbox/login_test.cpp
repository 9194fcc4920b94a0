// PopLogin on the scripted server: the lines it sends, the counters it
// reads from "STAT", and each way it can fail.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Login = MailboxDialog;

TEST_F(Login, UserAndPassThenStat) {
    LoginScript("2 320");
    int handle = Open();
    // Both outputs start at -1, a value the reply "2 320" cannot give, so they match only if the
    // call fills them in.
    int last = -1;
    int size = -1;
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 2);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(size, 320);
    EXPECT_EQ(PopGetMessageCount(handle), 2);
    // A second login is refused without a word to the server.
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_ALREADY_AUTHENTICATED);
    Finish(handle);
}

TEST_F(Login, ApopSendsUserAndDigestOfTimestampAndPassword) {
    // RFC 1939's example, through the wide form.
    server.Send(kGreeting)
        .Reply("APOP mrose c4c9334bac560ecc979e58001b3e22fb", "+OK maildrop has 1 message (369 octets)\r\n")
        .Reply("STAT", "+OK 1 369\r\n");
    // Connects without logging in, since Open's own login would send "USER" where this script
    // expects "APOP".
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, POP_AUTH_APOP, u"mrose", u"tanstaaf"), 0) << PopGetLastError();
    int size = 0;
    // The caller may pass null for an output it does not want; the count still comes back as the
    // result.
    EXPECT_EQ(PopGetMailboxStatus(handle, nullptr, &size), 1);
    EXPECT_EQ(size, 369);
    Finish(handle);
}

// A "STAT" that gives no counters keeps the login, and its failure is not
// taken for an empty mailbox: the 32-bit counters read 0, the 64-bit form
// fails with the code the login left.
struct FailedStat {
    const char* name;
    std::string reply;
    int error;
    bool statusLine;  // "+OK" or "-ERR": its text is the last reply's
};
void PrintTo(const FailedStat& c, std::ostream* os) { *os << c.name; }


class LoginWithFailedStat : public MailboxDialog, public ::testing::WithParamInterface<FailedStat> {};

TEST_P(LoginWithFailedStat, KeepsTheLoginAndTellsTheCountersAreUnknown) {
    const FailedStat& c = GetParam();
    server.Send(kGreeting)
        .Reply("USER tester", "+OK\r\n")
        .Reply("PASS secret", "+OK\r\n")
        .Reply("STAT", c.reply)
        .Reply("RSET", "+OK\r\n")
        .Reply("STAT", "+OK 4 4294967296\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), 0) << "the login itself stands";
    EXPECT_EQ(PopGetLastError(), c.error);
    if (c.statusLine) {
        char text[128] = {};
        PopGetResultString(handle, text, sizeof text);
        EXPECT_NE(std::string(text).find("busy"), std::string::npos) << "the server's text stays for the caller";
    }
    int last = -1;
    int size = -1;
    EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 0);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(size, 0);
    int64_t last64 = -1;
    int64_t size64 = -1;
    EXPECT_EQ(PopGetMailboxStatus64(handle, &last64, &size64), -1);
    EXPECT_EQ(PopGetLastError(), c.error);
    EXPECT_EQ(last64, -1) << "nothing written";
    EXPECT_EQ(size64, -1);
    // A "STAT" read after "RSET" gives the counters again.
    EXPECT_EQ(PopReset(handle), 1);
    EXPECT_EQ(PopGetMailboxStatus64(handle, &last64, &size64), 4) << PopGetLastError();
    EXPECT_EQ(size64, 4294967296LL);
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LoginWithFailedStat,
    ::testing::Values(FailedStat{"Refused", "-ERR maildrop busy\r\n", POP_ERROR_UNEXPECTED_REPLY, true},
                      FailedStat{"NeitherOkNorErr", "* maildrop busy\r\n", POP_ERROR_UNEXPECTED_REPLY, false},
                      FailedStat{"NoCount", "+OK maildrop busy\r\n", POP_ERROR_INVALID_RESPONSE, true},
                      FailedStat{"CountBeyond63Bits", "+OK 99999999999999999999 1 busy\r\n",
                                 POP_ERROR_INVALID_RESPONSE, true},
                      FailedStat{"SizeBeyond63Bits", "+OK 1 9223372036854775808 busy\r\n",
                                 POP_ERROR_INVALID_RESPONSE, true}),
    [](const ::testing::TestParamInfo<FailedStat>& info) { return std::string(info.param.name); });

// One failing login: what goes in, the exchange it causes and the code it must leave. An empty
// dialog means the login is turned down locally, before any command is sent.
struct Refusal {
    const char* name;
    const char* greeting;
    int method;
    std::string user;
    std::string password;
    std::vector<std::pair<std::string, std::string>> dialog;  // command, reply
    int error;
};

class LoginRefusal : public MailboxDialog, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LoginRefusal, FailsWithItsCodeAndStaysLoggedOut) {
    const Refusal& r = GetParam();
    server.Send(r.greeting);
    // The replies are queued in order behind the greeting. With an empty dialog the next command
    // expected is the "USER tester" of the later login, so a stray line from the refused one would
    // break the script.
    for (const auto& [command, reply] : r.dialog) server.Reply(command, reply);
    // The session still takes a login afterwards: it was left in step.
    server.Reply("USER tester", "+OK\r\n").Reply("PASS secret", "+OK\r\n").Reply("STAT", "+OK 0 0\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, r.method, r.user.c_str(), r.password.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), r.error);
    // This call fails too and replaces the last error, which is why the login's own code is
    // compared first.
    EXPECT_EQ(PopGetMessageCount(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_NOT_LOGGED_IN);
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), 0);
    Finish(handle);
}

// Has angle brackets but no "@" between them, so it does not count as an APOP timestamp and the
// method is reported as unavailable.
const char* kNoAtGreeting = "+OK ready <1896.697170952>\r\n";

// A refused "USER" gives POP_ERROR_LOGIN, a refused "PASS" or "APOP" gives POP_ERROR_AUTH_FAILED.
// The two rows with 99 characters are one over the limit: 33 + 99 = 132 for the digest input, and
// 99 + 1 + 32 = 132 for the argument. An empty user name is sent as "USER" with no trailing space,
// while APOP turns it down unsent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefusal,
    ::testing::Values(
        Refusal{"UserRefused", kGreeting, POP_AUTH_USER, "nobody", "pw", {{"USER nobody", "-ERR who?\r\n"}},
                POP_ERROR_LOGIN},
        Refusal{"PassRefused", kGreeting, POP_AUTH_USER, "ann", "bad",
                {{"USER ann", "+OK\r\n"}, {"PASS bad", "-ERR no\r\n"}}, POP_ERROR_AUTH_FAILED},
        Refusal{"ApopRefused", kGreeting, POP_AUTH_APOP, "mrose", "wrong",
                {{"APOP mrose e578a46980172682bdd742405bfe7df7", "-ERR no\r\n"}}, POP_ERROR_AUTH_FAILED},
        Refusal{"EmptyUserGoesOutBare", kGreeting, POP_AUTH_USER, "", "pw", {{"USER", "-ERR who?\r\n"}},
                POP_ERROR_LOGIN},
        Refusal{"UnknownMethod", kGreeting, 2, "ann", "pw", {}, POP_ERROR_AUTH_TYPE},
        Refusal{"ApopWithoutTimestamp", kNoAtGreeting, POP_AUTH_APOP, "ann", "pw", {}, POP_ERROR_AUTH_TYPE},
        Refusal{"ApopEmptyPassword", kGreeting, POP_AUTH_APOP, "ann", "", {}, POP_ERROR_INVALID_PARAMETER},
        Refusal{"ApopEmptyUser", kGreeting, POP_AUTH_APOP, "", "pw", {}, POP_ERROR_INVALID_PARAMETER},
        // The 132-byte work buffer: the timestamp (33) and the password may
        // take 131 characters, the user name 98.
        Refusal{"ApopPasswordTooLong", kGreeting, POP_AUTH_APOP, "ann", std::string(99, 'p'), {},
                POP_ERROR_INVALID_PARAMETER},
        Refusal{"ApopUserTooLong", kGreeting, POP_AUTH_APOP, std::string(99, 'u'), "pw", {},
                POP_ERROR_INVALID_PARAMETER},
        Refusal{"UserWithLineBreak", kGreeting, POP_AUTH_USER, "ann\r\nDELE 1", "pw", {}, POP_ERROR_LOGIN}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 1939 bounds a reply line at 512 octets, yet servers greet at
// length: the timestamp is looked for in the first 4,096 octets of the
// greeting, while the reply text keeps its first 511 as every reply.
struct LongGreeting {
    const char* name;
    std::string greeting;
};

void PrintTo(const LongGreeting& c, std::ostream* os) { *os << c.name; }

class ApopLongGreeting : public MailboxDialog, public ::testing::WithParamInterface<LongGreeting> {};

TEST_P(ApopLongGreeting, FindsTheTimestamp) {
    server.Send(GetParam().greeting)
        .Reply("APOP mrose c4c9334bac560ecc979e58001b3e22fb", "+OK maildrop has 1 message (369 octets)\r\n")
        .Reply("STAT", "+OK 1 369\r\n");
    int handle = Open(false);
    char text[600];
    EXPECT_EQ(PopGetResultString(handle, text, sizeof text), 511 - 4) << "the reply text as for any long reply";
    EXPECT_EQ(PopLogin(handle, POP_AUTH_APOP, "mrose", "tanstaaf"), 0) << PopGetLastError();
    EXPECT_EQ(PopGetMessageCount(handle), 1);
    Finish(handle);
}

const std::string kStamp = "<1896.697170952@dbc.mtview.ca.us>";

INSTANTIATE_TEST_SUITE_P(
    Greetings, ApopLongGreeting,
    ::testing::Values(
        LongGreeting{"TimestampAfterTheReplyText", "+OK " + std::string(560, 'w') + " " + kStamp + "\r\n"},
        LongGreeting{"TimestampAcrossTheReplyTextsEnd", "+OK " + std::string(490, 'w') + " " + kStamp + "\r\n"},
        LongGreeting{"TimestampEndingTheBound", "+OK " + std::string(4096 - 4 - 1 - 33, 'w') + " " + kStamp + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond the bound the greeting is read and dropped, a timestamp in it
// unseen: APOP is refused as for a server that offers none.
TEST_F(Login, ApopTimestampBeyondTheGreetingBoundIsNotSeen) {
    server.Send("+OK " + std::string(4096 - 4, 'w') + " " + kStamp + "\r\n")
        .Reply("USER tester", "+OK\r\n")
        .Reply("PASS secret", "+OK\r\n")
        .Reply("STAT", "+OK 0 0\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, POP_AUTH_APOP, "mrose", "tanstaaf"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_TYPE);
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), 0) << "the next reply starts clean";
    Finish(handle);
}

TEST_F(Login, ApopInputsThatJustFit) {
    // 33 + 98 = 131 bytes of digest input; 98 + 1 + 32 = 131 of argument.
    std::string password(98, 'p');
    std::string user(98, 'u');
    // The server refuses on purpose: POP_ERROR_AUTH_FAILED can then only come from a command that
    // was sent, whereas inputs over the limit would stop earlier with POP_ERROR_INVALID_PARAMETER.
    server.Send(kGreeting)
        .Reply("APOP " + user + " f9ad4b2cc86fc5b91686cc663861ff28", "-ERR checked\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, POP_AUTH_APOP, user.c_str(), password.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_FAILED);
    Finish(handle);
}

}  // namespace

namespace {

// The PASS line leaves nothing of the password in the session's command
// buffer, whether the server takes it (STAT follows) or refuses it.
class LoginSecret : public MailboxDialog, public ::testing::WithParamInterface<bool> {};

TEST_P(LoginSecret, PasswordLeavesNoTraceInTheCommandBuffer) {
    bool accepted = GetParam();
    server.Send(kGreeting).Reply("USER tester", "+OK\r\n");
    if (accepted)
        server.Reply("PASS secret", "+OK\r\n").Reply("STAT", "+OK 0 0\r\n");
    else
        server.Reply("PASS secret", "-ERR no\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopLogin(handle, "tester", "secret"), accepted ? 0 : -1);
    auto session = ViewSession(handle);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(memmem(session->commandLine.data(), session->commandLine.size(), "cret", 4), nullptr);
    Finish(handle);
}

// Gives the two runs readable names in place of index numbers.
INSTANTIATE_TEST_SUITE_P(Replies, LoginSecret, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Accepted" : "Refused"); });

}  // namespace
