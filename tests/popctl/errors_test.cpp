// Bad input and refusals: a clear error on stderr, the right exit status,
// and nothing deleted.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/demo_mailbox_fixture.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of stderr
};

TEST(PopctlUsage, UsageErrorsExitTwoWithAShortUsage) {
    const std::vector<ErrorCase> cases = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"--frob", "stat"}, 2, "unknown option \"--frob\""},
        {{"stat"}, 2, "no server: give --host or --account"},
        {{"-H", "127.0.0.1", "--password", "x", "stat"}, 2, "never taken from the command line"},
        {{"-H", "127.0.0.1", "retr"}, 2, "wrong number of arguments for retr"},
        {{"-H", "127.0.0.1", "retr", "first"}, 2, "a message number must be a number"},
        {{"-H", "127.0.0.1", "retr", "0"}, 2, "a message number must be a number"},
        {{"-H", "127.0.0.1", "fetch"}, 2, "exactly one of --maildir, --mbox and --dir"},
        {{"-H", "127.0.0.1", "fetch", "--mbox", "a", "--dir", "b"}, 2, "exactly one of"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--new", "--all"}, 2, "give --new or --all, not both"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "0"}, 2, "--max-size takes a size from 1 byte"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "10x"}, 2, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "k"}, 2, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "-5"}, 2, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "99999999999G"}, 2, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--limit", "0"}, 2, "--limit must be a number from 1"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--keep-days", "soon"}, 2, "--keep-days must be a number"},
        {{"-H", "127.0.0.1", "--tls=sometimes", "stat"}, 2, "--tls takes none, starttls or implicit"},
        {{"-H", "127.0.0.1", "-p", "70000", "stat"}, 2, "port must be a number from 1 to 65535"},
        {{"-H", "127.0.0.1", "--password-env", "A", "--password-file", "B", "stat"}, 2, "at most one password source"},
        {{"-H", "127.0.0.1", "-u", "x", "raw", "PASS", "secret"}, 2, "PASS is not taken"},
    };
    for (const auto& c : cases) {
        RunResult r = RunPopctl(c.args);
        std::string name = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("popctl: ", 0), 0u) << name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
        EXPECT_NE(r.err.find("usage: popctl"), std::string::npos) << name;
        EXPECT_EQ(r.out, "");
    }
}

TEST(PopctlUsage, HelpNamesEveryCommandAndEachCommandHasItsOwn) {
    RunResult r = RunPopctl({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* command : {"stat", "list", "top", "retr", "fetch", "dele", "header", "sender", "send", "passwd",
                                "raw", "info", "demo"}) {
        EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
        RunResult own = RunPopctl({command, "--help"});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_NE(own.out.find(std::string("usage: popctl [options] ") + command), std::string::npos) << own.out;
    }
}

TEST(PopctlUsage, ConnectionRefusedIsALibraryError) {
    // Port 1 of the loopback address has no listener.
    RunResult r = RunPopctl({"-H", "127.0.0.1", "-p", "1", "-u", "x", "--password-env", "HOME", "stat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("popctl: 26710 "), std::string::npos) << r.err;
}

class ErrorsTest : public DemoMailboxTest {
protected:
    void ExpectMailboxWhole() {
        RunResult r = Popctl({"list"});
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out << r.err;
    }
};

TEST_F(ErrorsTest, WrongPasswordFailsWith26725AndTheServersReply) {
    Environment env = server_.Env();
    env["POPCTL_TEST_PASSWORD"] = "not-the-password";
    RunResult r = RunPopctl(server_.Args({"stat"}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("popctl: 26725 User authentication failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[AUTH] authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
}

TEST_F(ErrorsTest, MessageTheServerRefusesFailsWith26722AndWritesNothing) {
    std::string file = work_ / "out.eml";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"retr", "9", "-o", file}, {"top", "9"}, {"list", "9"}, {"dele", "9"}}) {
        RunResult r = Popctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("popctl: 26722 "), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_TRUE(ListDirectory(work_.Path()).empty());
    ExpectMailboxWhole();
}

TEST_F(ErrorsTest, PasswordFileReadableByOthersIsRefused) {
    std::string file = work_ / "password";
    WriteFile(file, server_.Get("password") + "\n", 0640);
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo",
                             "--password-file", file, "stat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has mode 0640"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(server_.Get("password")), std::string::npos);
}

TEST_F(ErrorsTest, NoPasswordSourceWithoutATerminalIsAnError) {
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo", "stat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no password source"), std::string::npos) << r.err;
}

TEST_F(ErrorsTest, UnwritableDestinationFailsBeforeAnythingIsDeleted) {
    // A path below a regular file cannot be made, whoever runs the test.
    WriteFile(work_ / "plain", "x");
    for (const char* option : {"--maildir", "--mbox", "--dir"}) {
        RunResult r = Popctl({"fetch", option, work_ / "plain/inbox", "--delete"});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.err.find("popctl: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("plain"), std::string::npos) << r.err;
    }
    ExpectMailboxWhole();
}

}  // namespace

namespace {

// The error line says what a refusal's response code means.
TEST(PopctlErrorLine, NamesWhatTheResponseCodeSays) {
    struct Case {
        std::string reply;
        std::string said;  // a part of stderr; "" : no reason given
    } cases[] = {
        {"-ERR [IN-USE] Mailbox is locked", ": the mailbox is locked by another client (IN-USE); server: [IN-USE]"},
        {"-ERR [LOGIN-DELAY] wait", ": the server wants more time between logins (LOGIN-DELAY); server:"},
        {"-ERR [AUTH] Authentication failed", ": the server refused the credentials (AUTH); server:"},
        {"-ERR [SYS/TEMP] try later", ": a temporary failure of the server; try again later (SYS/TEMP); server:"},
        {"-ERR [SYS/PERM] broken", ": a lasting failure of the server (SYS/PERM); server:"},
        {"-ERR [X-OWN/THING] odd", ": response code X-OWN/THING; server:"},
        {"-ERR no code", ""},
    };
    for (const Case& c : cases) {
        DialogServer server;
        server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", c.reply + "\r\n").Close();
        server.Start();
        RunResult r = RunPopctl({"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u", "--password-env",
                                 "PW", "stat"},
                                {{"PW", "p"}});
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        EXPECT_EQ(r.status, 1) << c.reply;
        EXPECT_EQ(r.err.rfind("popctl: 26725 User authentication failed (user u)", 0), 0u) << r.err;
        if (c.said.empty())
            EXPECT_NE(r.err.find("(user u); server: no code\n"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace
