// fetch --mda: each message on a program's stdin, stored only when the
// program exits 0; a failing or hanging one keeps the message on the server.
#include "tests/popctl/demo_mailbox_fixture.h"

#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <set>

namespace {

// Adds to the demo mailbox a delivery script and a state directory. The tests count on the mailbox
// starting with four messages.
class MdaTest : public DemoMailboxTest {
protected:
    // The ids go under a state directory of the test's own.
    RunResult Fetch(std::vector<std::string> args) {
        // The command's name goes in front, so a test lists only the options of fetch.
        args.insert(args.begin(), "fetch");
        Environment env = server_.Env();
        // A second Fetch in the same test sees the ids that the first recorded, while another test
        // starts with none, since GoogleTest builds a new fixture object for each test.
        env["XDG_STATE_HOME"] = state_.Path();
        return RunPopctl(server_.Args(args), env);
    }
    // A script that appends its stdin and its first argument to files in work_.
    std::string SavingScript() {
        // mktemp gives each message a file of its own, so deliveries can be counted. The sender is
        // whatever the command passes as first argument: without %F an empty line is added to
        // senders. Calling this again in a test is harmless, as the script is rewritten with the
        // same text and the mkdir of an existing directory fails without effect on the files in
        // it.
        const std::string path = work_ / "save.sh";
        WriteFile(path,
                  "#!/bin/sh\n"
                  "f=$(mktemp \"" + work_.Path() + "/out/msg.XXXXXX\") || exit 75\n"
                  "cat > \"$f\" || exit 75\n"
                  "printf '%s\\n' \"$1\" >> \"" + work_.Path() + "/senders\"\n",
                  0755);
        ::mkdir((work_ / "out").c_str(), 0700);
        return path;
    }
    // The file names are random, so only contents are compared, in no order. A multiset keeps a
    // message delivered twice visible, where a set would hide it.
    std::multiset<std::string> Saved(const std::string& directory) {
        std::multiset<std::string> all;
        for (const auto& name : ListDirectory(directory))
            all.insert(ReadFile(directory + "/" + name));
        return all;
    }
    int MessagesOnServer() {
        RunResult r = Popctl({"stat"});
        EXPECT_EQ(r.status, 0) << r.err;
        // atoi reads the leading number of "4 messages (...)" and stops at the space. Output
        // without a number also gives 0, just like an empty mailbox, which is why the status is
        // checked first.
        return std::atoi(r.out.c_str());
    }
    // Takes each message through two steps, first as the server sends it and then as a Maildir
    // stores it, since a program's stdin is expected to carry that stored form.
    static std::multiset<std::string> AllAsStored() {
        std::multiset<std::string> all;
        for (const auto& m : TestMessages()) all.insert(AsStoredInMaildir(AsServed(m.text)));
        return all;
    }

    TempDir state_;
};

TEST_F(MdaTest, ScriptGetsEachMessageWithLfLineEndsAndTheSender) {
    RunResult r = Fetch({"--mda", SavingScript() + " %F", "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The prefix ends at the parenthesis, so the count is fixed and the size is left open.
    EXPECT_EQ(r.out.rfind("fetched 4 messages (", 0), 0u) << r.out;
    EXPECT_EQ(Saved(work_ / "out"), AllAsStored());
    // The script appends, so this also shows that the messages were delivered in mailbox order.
    EXPECT_EQ(ReadFile(work_ / "senders"),
              "ann@example.test\nbob@example.test\ncarl@example.test\ndora@example.test\n");
    // Delivered means stored: deleted on the server, its id recorded.
    EXPECT_EQ(MessagesOnServer(), 0);
    EXPECT_NE(ReadFile(state_ / "popctl/mda-uids").find("01-plain"), std::string::npos);

    // Return-Path wins over From; a sender full of shell syntax stays one word.
    WriteFile(work_ / "later.eml", "Return-Path: <x$(touch gotcha);y@example.test>\r\nFrom: z@example.test\r\n\r\nl\r\n");
    // The run before emptied the mailbox, so this message is the one the next Fetch has to
    // deliver.
    ASSERT_EQ(Popctl({"send", work_ / "later.eml"}).status, 0);
    r = Fetch({"--mda", SavingScript() + " %F"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string senders = ReadFile(work_ / "senders");
    // The leading newline makes the match a whole line: with anything before the address on that
    // line the comparison fails.
    const std::string last = "\nx$(touch gotcha);y@example.test\n";
    // std::min keeps the start from going below zero: with a file shorter than last, the unsigned
    // difference would wrap and substr would throw. The whole file is then compared and the test
    // fails normally.
    EXPECT_EQ(senders.substr(senders.size() - std::min(senders.size(), last.size())), last);
    EXPECT_FALSE(::access((work_ / "gotcha").c_str(), F_OK) == 0);
}

TEST_F(MdaTest, ShellOnlyWhenAskedWithTheSenderAsAnArgument) {
    // Without --mda-shell, ">" is a word like any other: cat fails on it.
    RunResult r = Fetch({"--mda", "cat > " + (work_ / "shell-out"), "--limit", "1"});
    // cat takes ">" and the path as names of files to read, finds neither and exits with an error,
    // which popctl reports as EX_UNAVAILABLE.
    EXPECT_EQ(r.status, EX_UNAVAILABLE) << r.err;
    EXPECT_FALSE(::access((work_ / "shell-out").c_str(), F_OK) == 0);
    // The failed run left message 1 unrecorded, so --limit 1 reaches the same message again. The
    // shell gets the sender as $1 without a %F in the command.
    r = Fetch({"--mda-shell", "--mda", "{ echo \"$1\"; cat; } >> " + (work_ / "shell-out"), "--limit", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(work_ / "shell-out"), "ann@example.test\n" + AsStoredInMaildir(Served(1)));
}

TEST_F(MdaTest, AnAccountGivesTheCommandAndTheCommandLineWins) {
    const std::string accounts = work_ / "accounts";
    // Everything Fetch would give as options stands in the account, so the runs below call
    // RunPopctl directly and name only the account.
    WriteFile(accounts, "[mail]\nhost = " + server_.Get("address") + "\nport = " + server_.Get("port") +
                            "\nuser = " + server_.Get("user") + "\npassword-env = POPCTL_TEST_PASSWORD\nmda = " +
                            SavingScript() + " %F\nmda-timeout = 30\n");
    Environment env = server_.Env();
    env["XDG_STATE_HOME"] = state_.Path();
    env["POPCTL_ACCOUNTS"] = accounts;
    RunResult r = RunPopctl({"-a", "mail", "fetch"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Saved(work_ / "out"), AllAsStored());
    // Another destination on the command line replaces the account's command.
    r = RunPopctl({"-a", "mail", "fetch", "--dir", work_ / "eml"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto eml = ListDirectory(work_ / "eml");
    // Names that begin with a dot are popctl's own state and lock files, not messages. Four
    // messages here also show that ids recorded for the program do not hide them from another
    // destination.
    EXPECT_EQ(std::count_if(eml.begin(), eml.end(), [](const std::string& n) { return n[0] != '.'; }), 4);
    // Still four, so the account's command did not run a second time.
    EXPECT_EQ(Saved(work_ / "out").size(), 4u);
}

struct FailingCommand {
    const char* name;
    const char* script;  // the body of a shell script
    int status;          // popctl's exit status
    const char* told;    // what the error line says
};

void PrintTo(const FailingCommand& c, std::ostream* os) { *os << c.name; }

// MdaTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MdaFailureTest : public MdaTest, public ::testing::WithParamInterface<FailingCommand> {};

TEST_P(MdaFailureTest, KeepsTheMessageOnTheServerAndStops) {
    const FailingCommand& c = GetParam();
    const std::string script = work_ / "fail.sh";
    // The script reads all of its stdin first, so what popctl reports is the ending chosen by the
    // case and not a pipe closed while the message is being written.
    WriteFile(script, std::string("#!/bin/sh\ncat > /dev/null\n") + c.script + "\n", 0755);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Fetch({"--mda", script, "--delete", "--mda-timeout", "1", "--no-pipelining"});
    // Far above the 1 s timeout and far below the 60 s that the hanging script sleeps, so waiting
    // for that script to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("message 1 was not delivered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was deleted"), std::string::npos) << r.err;
    // All four are left although --delete was given: the run stopped at message 1 and deleted
    // nothing.
    EXPECT_EQ(MessagesOnServer(), 4);
    // Not recorded: the next run offers it again.
    r = Fetch({"--mda", SavingScript()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Saved(work_ / "out"), AllAsStored());
}

// popctl's status tells whether a retry may help. Exit 75 stays EX_TEMPFAIL, and a signal or a
// timeout counts as temporary too, while another exit status such as 67 becomes EX_UNAVAILABLE. In
// "kill -9 $$" the shell ends itself.
INSTANTIATE_TEST_SUITE_P(
    Commands, MdaFailureTest,
    ::testing::Values(
        FailingCommand{"TemporaryFailure", "echo 'disk quota exceeded' >&2; exit 75", EX_TEMPFAIL,
                       "exited with status 75, its error output: disk quota exceeded"},
        FailingCommand{"PermanentFailure", "echo 'no such user' >&2; exit 67", EX_UNAVAILABLE,
                       "exited with status 67, its error output: no such user"},
        FailingCommand{"KilledBySignal", "kill -9 $$", EX_TEMPFAIL, "was ended by signal 9"},
        FailingCommand{"Hangs", "sleep 60", EX_TEMPFAIL, "did not end within 1 s (--mda-timeout) and was killed"}),
    [](const ::testing::TestParamInfo<FailingCommand>& info) { return std::string(info.param.name); });

TEST_F(MdaTest, MissingProgramIsReported) {
    RunResult r = Fetch({"--mda", work_ / "no-such-program"});
    // A program that cannot be started shows up as exit status 127, the shell's convention, and so
    // falls under the same rule as other permanent failures.
    EXPECT_EQ(r.status, EX_UNAVAILABLE) << r.err;
    EXPECT_NE(r.err.find("exited with status 127, its error output: cannot run"), std::string::npos) << r.err;
    EXPECT_EQ(MessagesOnServer(), 4);
}

// A real local delivery program: Dovecot's LDA into a Maildir of its own.
TEST_F(MdaTest, DovecotLdaDeliversIntoMaildir) {
    const std::string lda = "/usr/lib/dovecot/dovecot-lda";
    if (::access(lda.c_str(), X_OK) != 0) GTEST_SKIP() << lda << " is not installed";
    std::string prefix;
    if (::geteuid() == 0) {
        // As root the LDA asks the auth service for the user; as another user it needs none.
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        // The LDA then runs as uid 65534, which must be able to create the Maildir and the log in
        // work_; the chmod below opens the directory for it. The trailing space lets the prefix
        // stand directly before the program's path.
        prefix = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
        ::chmod(work_.Path().c_str(), 0777);
    }
    const std::string config = work_ / "dovecot.conf";
    WriteFile(config, "mail_location = maildir:" + (work_ / "Mail") + "\nlog_path = " + (work_ / "lda.log") + "\n");
    RunResult r = Fetch({"--mda", prefix + lda + " -c " + config + " -f %F", "--delete"});
    // The LDA logs to its own file, so that file is printed along with popctl's error output.
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(work_ / "lda.log");
    std::multiset<std::string> stored;
    for (const auto& name : ListDirectory(work_ / "Mail/new")) stored.insert(ReadFile(work_ / ("Mail/new/" + name)));
    // Equality with the stored form shows that the messages arrived with their contents unchanged.
    EXPECT_EQ(stored, AllAsStored());
    EXPECT_EQ(MessagesOnServer(), 0);
}

}  // namespace
