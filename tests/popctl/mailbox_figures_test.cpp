// The mailbox's figures as popctl shows them, from a scripted server: sizes
// and counts past 32 bits shown whole, and a STAT that gives no figures
// failing the command with the server's reply.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Greeting and login, then "STAT" answered with stat.
DialogServer& LoginWithStat(DialogServer& server, const std::string& stat) {
    // The scripted replies follow the order of the session, so whatever a caller adds goes after
    // STAT. Callers add it either to the returned reference, as the fetch test does, or to server
    // itself.
    return server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", "+OK\r\n").Reply("STAT", stat);
}

// Runs popctl once against a server whose dialog is already scripted in full: callers add their
// last reply before they come here, because the server starts on the first line.
RunResult RunAgainst(DialogServer& server, const std::vector<std::string>& command) {
    server.Start();
    // The port is read only after Start. The user "u" here and the password "p" in PW must stay
    // equal to the "USER u" and "PASS p" that LoginWithStat scripts.
    std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u",
                                     "--password-env", "PW"};
    // The command follows the connection options, so its own options, such as --dir, come after
    // its name, where popctl accepts them.
    args.insert(args.end(), command.begin(), command.end());
    return RunPopctl(args, {{"PW", "p"}});
}

struct FiguresCase {
    const char* name;
    std::string stat;
    // Pairs of a command and its reply. It is empty for stat, which needs no more than the STAT
    // reply, while list asks LIST and UIDL for each message it shows.
    std::vector<std::pair<std::string, std::string>> dialog;  // after STAT, before QUIT
    std::vector<std::string> command;
    std::string out;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name where
// it would otherwise dump the struct's bytes.
void PrintTo(const FiguresCase& c, std::ostream* os) { *os << c.name; }

class PopctlFigures : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(PopctlFigures, ShowsTheServersWholeNumbers) {
    const FiguresCase& c = GetParam();
    DialogServer server;
    LoginWithStat(server, c.stat);
    // Added in the order given, between the STAT from LoginWithStat and the closing QUIT.
    for (const auto& [command, reply] : c.dialog) server.Reply(command, reply);
    server.Reply("QUIT", "+OK bye\r\n");
    RunResult r = RunAgainst(server, c.command);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a figure cut short anywhere fails the case.
    EXPECT_EQ(r.out, c.out) << r.err;
}

// Each figure changes if it passes through 32 bits. 4294967800 is 2^32 + 504 and would show as
// 504; a count of 4294967296 would show as 0; 2147483648 turns negative in a signed 32-bit
// integer, and 4294967295 would become -1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PopctlFigures,
    ::testing::Values(
        FiguresCase{"StatPastUint32", "+OK 3 4294967800\r\n", {}, {"stat"}, "3 messages (4294967800 octets)\n"},
        FiguresCase{"StatTwoGiB", "+OK 1 2147483648\r\n", {}, {"stat"}, "1 messages (2147483648 octets)\n"},
        FiguresCase{"StatCountPastInt32", "+OK 4294967296 10\r\n", {}, {"stat"},
                    "4294967296 messages (10 octets)\n"},
        FiguresCase{"ListPastUint32",
                    "+OK 1 4294967400\r\n",
                    {{"LIST 1", "+OK 1 4294967400\r\n"}, {"UIDL 1", "+OK 1 big\r\n"}},
                    {"list"},
                    "1 4294967400 big\n"},
        FiguresCase{"ListOneOfTwoGiB",
                    "+OK 2 2147483748\r\n",
                    {{"LIST 2", "+OK 2 2147483648\r\n"}, {"UIDL 2", "+OK 2 two-gib\r\n"}},
                    {"list", "2"},
                    "2 2147483648 two-gib\n"},
        FiguresCase{"ListUint32Max",
                    "+OK 1 4294967295\r\n",
                    {{"LIST 1", "+OK 1 4294967295\r\n"}, {"UIDL 1", "+OK 1 edge\r\n"}},
                    {"list", "1"},
                    "1 4294967295 edge\n"}),
    [](const ::testing::TestParamInfo<FiguresCase>& info) { return std::string(info.param.name); });

struct FailedStatCase {
    const char* name;
    std::string stat;
    std::string err;  // a part of stderr
};

void PrintTo(const FailedStatCase& c, std::ostream* os) { *os << c.name; }

class PopctlFailedStat : public ::testing::TestWithParam<FailedStatCase> {};

// No "0 messages (0 octets)" and exit 0 for a mailbox the server did not
// describe; nothing after the failure reaches the server.
TEST_P(PopctlFailedStat, StatAndListFailWithTheServersReply) {
    const FailedStatCase& c = GetParam();
    // Both commands begin with STAT, so both must fail on it. Each gets a new server, as one
    // script covers one session.
    for (const char* command : {"stat", "list"}) {
        DialogServer server;
        LoginWithStat(server, c.stat);
        RunResult r = RunAgainst(server, {command});
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        EXPECT_EQ(r.status, EX_PROTOCOL) << command << ": " << r.err;
        EXPECT_EQ(r.out, "") << command;
        // rfind with position 0 can match only at the start, so this checks a prefix.
        EXPECT_EQ(r.err.rfind("popctl: ", 0), 0u) << command << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << command << ": " << r.err;
    }
}

// A case checks one part of stderr, so a reply appears twice where both the error number and the
// server's text matter. A reply that is not +OK gives 26727, even one that is not -ERR either; a
// +OK without usable figures gives 26712. 99999999999999999999 is above 2^63 - 1, which is
// 9223372036854775807.
INSTANTIATE_TEST_SUITE_P(
    Replies, PopctlFailedStat,
    ::testing::Values(FailedStatCase{"MaildropBusy", "-ERR maildrop busy\r\n", "(error 26727)"},
                      FailedStatCase{"MaildropBusyText", "-ERR maildrop busy\r\n", "maildrop busy"},
                      FailedStatCase{"NeitherOkNorErr", "* what\r\n", "(error 26727)"},
                      FailedStatCase{"NoCount", "+OK mailbox unknown\r\n", "(error 26712)"},
                      FailedStatCase{"NoCountText", "+OK mailbox unknown\r\n", "mailbox unknown"},
                      FailedStatCase{"SizeBeyond63Bits", "+OK 1 99999999999999999999\r\n", "(error 26712)"}),
    [](const ::testing::TestParamInfo<FailedStatCase>& info) { return std::string(info.param.name); });

// fetch reads the whole "LIST" itself: a size beyond 63 bits stops it
// before anything is retrieved, rather than being taken as the largest.
TEST(PopctlFetchListing, SizeBeyondSixtyThreeBitsIsRefused) {
    TempDir work;
    DialogServer server;
    // STAT gives good figures here, so the run gets past it and only the listing can stop it.
    LoginWithStat(server, "+OK 1 10\r\n").Reply("LIST", "+OK\r\n1 99999999999999999999\r\n.\r\n");
    RunResult r = RunAgainst(server, {"fetch", "--dir", work / "out"});
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(r.status, EX_PROTOCOL) << r.err;
    EXPECT_NE(r.err.find("LIST line \"1 99999999999999999999\" is not \"number size\""), std::string::npos) << r.err;
    EXPECT_EQ(server.Transcript().find("RETR"), std::string::npos) << server.Transcript();
}

}  // namespace
