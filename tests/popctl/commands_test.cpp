// Every command's output and exit status, through the popctl program
// against the demo server.
#include "tests/popctl/demo_mailbox_fixture.h"

#include <sys/stat.h>

namespace {

struct CommandCase {
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Messages count from 1 as in POP3, so n has to be 1 to 4. The size is that of the served text,
// not of the stored file.
std::string S(int n) { return std::to_string(AsServed(TestMessages()[n - 1].text).size()); }

// Header lines of message n with the blank line that ends them: the search finds the first CR LF
// CR LF and the 4 keeps those bytes. It relies on each test message having such a blank line.
std::string Header(int n) {
    std::string served = AsServed(TestMessages()[n - 1].text);
    return served.substr(0, served.find("\r\n\r\n") + 4);
}

class CommandsTest : public DemoMailboxTest {};

TEST_F(CommandsTest, OutputAndStatusOfEachCommand) {
    std::size_t total = 0;
    for (int n = 1; n <= 4; ++n) total += ServedSize(n);
    // Message 2 has the body lines "." and "..two", so "top 2 2" has to print them with the dots
    // added for the wire taken off again. A header that is absent prints nothing and still gives
    // 0, while an -ERR reply goes to standard output and gives 1.
    const std::vector<CommandCase> cases = {
        {{"stat"}, 0, "4 messages (" + std::to_string(total) + " octets)\n"},
        {{"list"}, 0, "1 " + S(1) + " 01-plain\n2 " + S(2) + " 02-dots\n3 " + S(3) + " 03-eight\n4 " + S(4) + " 04-open-end\n"},
        {{"list", "3"}, 0, "3 " + S(3) + " 03-eight\n"},
        {{"top", "2"}, 0, Header(2)},
        {{"top", "2", "2"}, 0, Header(2) + ".\r\n..two\r\n"},
        {{"header", "1", "Subject"}, 0, "first\n"},
        {{"header", "1", "X-None"}, 0, ""},
        {{"sender", "1"}, 0, "ann@example.test\n"},
        {{"sender", "2"}, 0, "bob@example.test\n"},
        {{"raw", "NOOP"}, 0, "+OK\n"},
        {{"raw", "UIDL"}, 0, "+OK list follows\n1 01-plain\r\n2 02-dots\r\n3 03-eight\r\n4 04-open-end\r\n"},
        {{"raw", "UIDL 2"}, 0, "+OK 2 02-dots\n"},
        {{"raw", "XYZZY"}, 1, "-ERR unknown command\n"},
        {{"--apop", "stat"}, 0, "4 messages (" + std::to_string(total) + " octets)\n"},
    };
    // The cases share one server and run in order, so a case that changed the mailbox would upset
    // the counts and sizes of those after it.
    for (const auto& c : cases) {
        RunResult r = Popctl(c.args);
        std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << name;
    }
}

TEST_F(CommandsTest, InfoShowsTheGreetingWithoutLoggingIn) {
    // The arguments are written out here instead of coming from Popctl(): address and port, but no
    // user, since info has to work before any login.
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "info"}, {{"POPCTL_TEST_PASSWORD", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The match stops at "<": what follows in a POP3 greeting is the APOP timestamp, which differs
    // from one connection to the next.
    EXPECT_NE(r.out.find("greeting: popctl demo server ready <"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tls:      none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("capabilities:\n  USER\n  TOP\n  UIDL\n  STLS\n  XTND XLST\n"), std::string::npos) << r.out;
}

TEST_F(CommandsTest, RetrWritesTheServersExactBytes) {
    for (int n = 1; n <= 4; ++n) {
        RunResult r = Popctl({"retr", std::to_string(n)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, Served(n)) << "message " << n;
        std::string file = work_ / ("m" + std::to_string(n));
        r = Popctl({"retr", std::to_string(n), "-o", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(file), Served(n)) << "message " << n;
    }
    // Only the file itself is left: the temporary one was renamed.
    EXPECT_EQ(ListDirectory(work_.Path()).size(), 4u);
}

TEST_F(CommandsTest, SevenBitStripsTheEighthBit) {
    RunResult r = Popctl({"--seven-bit", "retr", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = Served(3);
    // Message 3 is the one with bytes above 0x7F. The two bytes of its "é", 0xC3 0xA9, become 0x43
    // 0x29, so "café" is expected as "cafC)".
    for (char& c : expected) c = static_cast<char>(c & 0x7F);
    EXPECT_EQ(r.out, expected);
}

TEST_F(CommandsTest, SendSubmitsAFileAndStdinByteForByte) {
    // A line that starts with a dot gets a second one in transit, so this text comes back
    // unchanged only if that dot is both added and removed.
    const std::string message = "From: me@example.test\r\nSubject: sent\r\n\r\n.leading dot\r\nend\r\n";
    WriteFile(work_ / "out.eml", message);
    RunResult r = Popctl({"send", work_ / "out.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "message submitted\n");
    r = Popctl({"send", "-"}, message + "again\r\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Popctl({"retr", "5"}).out, message);
    EXPECT_EQ(Popctl({"retr", "6"}).out, message + "again\r\n");
}

TEST_F(CommandsTest, DeleCarriesOutAtQuitAndRefusedNumbersDeleteNothing) {
    // Message 2 exists and 9 does not: one bad number has to spare the good one too, which stat
    // confirms in a new session.
    RunResult r = Popctl({"dele", "2", "9"});
    EXPECT_EQ(r.status, EX_PROTOCOL);
    EXPECT_NE(r.err.find("(error 26722)"), std::string::npos) << r.err;
    EXPECT_EQ(Popctl({"stat"}).out.substr(0, 10), "4 messages");

    r = Popctl({"dele", "1", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deleted 2 messages\n");
    // POP3 numbers messages afresh in each session: with 1 and 3 gone, the old 2 and 4 are listed
    // as 1 and 2. S() still takes the old numbers.
    EXPECT_EQ(Popctl({"list"}).out, "1 " + S(2) + " 02-dots\n2 " + S(4) + " 04-open-end\n");
}

TEST_F(CommandsTest, AccountGivesServerUserAndPasswordSource) {
    std::string accounts = work_ / "accounts";
    WriteFile(accounts, "# test account\n[other]\nhost = 192.0.2.1\n\n[demo]\nhost = " + server_.Get("address") +
                            "\nport = " + server_.Get("port") + "\nuser = " + server_.Get("user") +
                            "\ntls = none\npassword-env = POPCTL_TEST_PASSWORD\n");
    Environment env = server_.Env();
    env["POPCTL_ACCOUNTS"] = accounts;
    RunResult r = RunPopctl({"-a", "demo", "stat"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 10), "4 messages");

    r = RunPopctl({"-a", "missing", "stat"}, env);
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("no account \"missing\""), std::string::npos) << r.err;

    // Others could change the commands it names.
    ::chmod(accounts.c_str(), 0666);
    // The file's text and the command are those that just worked; the write bits for group and
    // others are enough to refuse it.
    r = RunPopctl({"-a", "demo", "stat"}, env);
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("writable by others"), std::string::npos) << r.err;

    // A password in the file is refused, and not echoed back.
    WriteFile(accounts, "[demo]\nhost = 127.0.0.1\npassword = hunter2-secret\n");
    r = RunPopctl({"-a", "demo", "stat"}, env);
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("never holds a password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2-secret"), std::string::npos) << r.err;
}

TEST_F(CommandsTest, PasswordSourcesFileAndCommand) {
    std::string file = work_ / "password";
    // The newline belongs to the file and not to the password; the login fails if popctl sends it
    // along.
    WriteFile(file, server_.Get("password") + "\n", 0600);
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo",
                             "--password-file", file, "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo", "--password-command",
                   "printf '%s\\n' \"$POPCTL_TEST_PASSWORD\"", "stat"},
                  server_.Env());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CommandsTest, TraceMasksThePassword) {
    std::string trace = work_ / "trace.log";
    RunResult r = Popctl({"--trace", trace, "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = ReadFile(trace);
    // Without this check an empty trace would pass the next one.
    EXPECT_NE(text.find("STAT"), std::string::npos);
    EXPECT_EQ(text.find(server_.Get("password")), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    // The mask keeps the bits of group and others: 0600 gives 0 and passes, 0644 gives 044 and
    // fails.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(CommandsTest, PasswdChangesThePasswordThroughTheService) {
    if (server_.Get("password-port") == "0") GTEST_SKIP() << "the password service needs port 106";
    Environment env = server_.Env();
    env["NEW_PASSWORD"] = "fresh-Pa55word";
    RunResult r = RunPopctl(server_.Args({"passwd", "--new-password-env", "NEW_PASSWORD"}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "password changed\n");
    EXPECT_EQ(Popctl({"stat"}).status, EX_NOPERM);  // the old one no longer works
    // server_.Env() still holds the password the server started with, which is why Popctl() is
    // refused above; only this copy gets the new one.
    env["POPCTL_TEST_PASSWORD"] = "fresh-Pa55word";
    EXPECT_EQ(RunPopctl(server_.Args({"stat"}), env).status, 0);
}

}  // namespace
