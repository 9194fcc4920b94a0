// popctl's command line as getopt_long reads it, accounts that hold a whole
// setup, fetch --all-accounts, the state of fetched ids keyed by mailbox and
// one run at a time on it.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/demo_mailbox_fixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sysexits.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

class OptionsTest : public DemoMailboxTest {
protected:
    std::size_t NewMessages(const std::string& maildir) { return ListDirectory(maildir + "/new").size(); }
};

struct SpellingCase {
    const char* name;
    // The marks stand in for values that exist only once the fixture's server runs, whereas
    // GoogleTest builds the parameters before any test starts.
    std::vector<std::string> options;  // {A}: the address, {P}: the port
};

class OptionSpellingTest : public OptionsTest, public ::testing::WithParamInterface<SpellingCase> {};

// Every way getopt_long takes an option and its value reaches the same server.
TEST_P(OptionSpellingTest, ReachesTheServer) {
    std::vector<std::string> args;
    // Taken by value, because the marks are replaced in the copy and the parameter itself is
    // const.
    for (std::string o : GetParam().options) {
        for (auto [mark, value] : {std::pair{std::string("{A}"), server_.Get("address")},
                                   std::pair{std::string("{P}"), server_.Get("port")}}) {
            // Replaces the mark wherever it stands in the word, so "--host={A}" and "-H{A}" work
            // as well as a lone "{A}". Only the first occurrence of each mark in a word is
            // replaced.
            if (std::size_t at = o.find(mark); at != std::string::npos) o.replace(at, mark.size(), value);
        }
        args.push_back(o);
    }
    for (const char* a : {"-u", "demo", "--password-env", "POPCTL_TEST_PASSWORD", "stat"}) args.push_back(a);
    RunResult r = RunPopctl(args, server_.Env());
    EXPECT_EQ(r.status, 0) << r.err;
    // "4 messages" is exactly 10 characters long; the size after it is left open.
    EXPECT_EQ(r.out.substr(0, 10), "4 messages") << r.out;
}

// "--ho" and "--po" are enough to name --host and --port, as no other option begins that way. In
// "-qvH" the flags q and v take no value, so H may end the bundle and take the next word as its
// value.
INSTANTIATE_TEST_SUITE_P(
    Getopt, OptionSpellingTest,
    ::testing::Values(SpellingCase{"SeparateValues", {"-H", "{A}", "-p", "{P}"}},
                      SpellingCase{"AttachedShortValues", {"-H{A}", "-p{P}"}},
                      SpellingCase{"LongWithEquals", {"--host={A}", "--port={P}"}},
                      SpellingCase{"LongWithSeparateValues", {"--host", "{A}", "--port", "{P}"}},
                      SpellingCase{"UniquePrefixOfALongName", {"--ho={A}", "--po", "{P}"}},
                      SpellingCase{"BundledFlagsBeforeAValue", {"-qvH", "{A}", "-p", "{P}"}}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

TEST_F(OptionsTest, BundledShortFlagsAfterTheCommandAreEachSet) {
    // -q drops the summary, -v still tells of the connect.
    RunResult r = Popctl({"fetch", "--maildir", work_ / "Mail", "-qv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("popctl: connecting to "), std::string::npos) << r.err;
    // The quiet run still stores the messages: -q affects only what is printed.
    EXPECT_EQ(NewMessages(work_ / "Mail"), 4u);
}

struct BadOptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

// Needs no mailbox, as each case is expected to end at the command line, before any connection.
class BadOptionTest : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOptionTest, IsAUsageError) {
    RunResult r = RunPopctl(GetParam().args);
    EXPECT_EQ(r.status, EX_USAGE) << r.err;
    // The message must come first and whole, with the usage text directly on the next line.
    EXPECT_EQ(r.err.rfind("popctl: " + GetParam().message + "\nusage: popctl", 0), 0u) << r.err;
}

// In "-qz" only the letter that is not known is named. "--n" could be --new or --no-pipelining,
// and such a prefix is reported as unknown. "--pass" begins several options too but has a message
// of its own. A missing value is reported under the long name even when the short one was typed.
// --maildir belongs to fetch, so it is unknown before the command.
INSTANTIATE_TEST_SUITE_P(
    Getopt, BadOptionTest,
    ::testing::Values(
        BadOptionCase{"UnknownLong", {"--hots", "x", "stat"}, "unknown option \"--hots\""},
        BadOptionCase{"UnknownShortInABundle", {"-qz", "stat"}, "unknown option \"-z\""},
        BadOptionCase{"AmbiguousPrefix", {"-H", "h", "fetch", "--n"}, "unknown option \"--n\""},
        BadOptionCase{"PassIsNeverAPasswordOption", {"--pass", "x", "stat"},
                      "a password is never taken from the command line; use --pass-env, --pass-file or "
                      "--pass-command"},
        BadOptionCase{"ValueForAFlag", {"stat", "--quiet=yes"}, "option --quiet takes no value"},
        BadOptionCase{"MissingValue", {"stat", "-H"}, "option --host needs a value"},
        BadOptionCase{"CommandOptionBeforeTheCommand", {"--maildir", "M", "fetch"}, "unknown option \"--maildir\""},
        BadOptionCase{"BadFingerprint", {"--fingerprint", "SHA256:12ab", "-H", "h", "stat"},
                      "--fingerprint takes SHA256: and 64 hex digits (colons allowed), not \"SHA256:12ab\""},
        BadOptionCase{"CertWithoutKey", {"--cert", "c.pem", "-H", "h", "-u", "u", "stat"},
                      "--cert and --key go together"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) { return std::string(info.param.name); });

TEST(VersionTest, NamesPopctlTheLibraryAndTheTlsLibrary) {
    RunResult r = RunPopctl({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the major version is fixed, so a minor release does not break the test.
    EXPECT_EQ(r.out.rfind("popctl 1.", 0), 0u) << r.out;
    // The leading newline requires the entry to begin a line of its own.
    EXPECT_NE(r.out.find("\nlibrary: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTLS: OpenSSL "), std::string::npos) << r.out;
}

TEST_F(OptionsTest, AnAccountHoldsTheDestinationAndTheFetchChoices) {
    // The account carries both the destination and new = yes, so the first two runs need nothing
    // after "fetch".
    Environment env = WithAccounts(Account("work", "maildir = " + work_ / "Mail" + "\nnew = yes\n"));
    RunResult r = RunPopctl({"-a", "work", "fetch"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 4 messages"), std::string::npos) << r.out;
    // new = yes: nothing new the second time.
    r = RunPopctl({"-a", "work", "fetch"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
    // The command line's destination wins as a whole.
    r = RunPopctl({"-a", "work", "fetch", "--dir", work_ / "other"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // All four again, although new = yes still applies: the new directory has a state file of its
    // own, in which no id is recorded yet.
    EXPECT_NE(r.out.find("fetched 4 messages"), std::string::npos) << r.out;
    EXPECT_EQ(ListDirectory(work_ / "other").size(), 6u);  // four messages, the state file and its lock
    // A fetch key in an account is no other command's business.
    r = RunPopctl({"-a", "work", "stat"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
}

struct BadAccountCase {
    const char* name;
    // One line added to an account that is otherwise usable, so the error can come only from it.
    std::string line;
    std::string message;
    int status;
};

class BadAccountTest : public OptionsTest, public ::testing::WithParamInterface<BadAccountCase> {};

TEST_P(BadAccountTest, FailsBeforeAnythingIsDone) {
    Environment env = WithAccounts(Account("work", GetParam().line + "\n"));
    // The destination is given on the command line, so the account's line is the only thing that
    // can stop the run.
    RunResult r = RunPopctl({"-a", "work", "fetch", "--maildir", work_ / "Mail"}, env);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // The Maildir is not even created, so the account is checked before the destination is
    // touched.
    EXPECT_FALSE(std::filesystem::exists(work_ / "Mail"));
}

// "all-accounts" is an option of fetch but not a key an account may hold. Port 70000 is above the
// largest, 65535. A bad fingerprint gets the same text as on the command line, naming the option
// and not the key.
INSTANTIATE_TEST_SUITE_P(
    Accounts, BadAccountTest,
    ::testing::Values(BadAccountCase{"UnknownKey", "colour = red", "account work: unknown key \"colour\"", EX_CONFIG},
                      BadAccountCase{"CommandLineOnlyKey", "all-accounts = yes", "unknown key \"all-accounts\"", EX_CONFIG},
                      BadAccountCase{"FlagNeitherYesNorNo", "new = maybe", "account work: new is yes or no", EX_CONFIG},
                      BadAccountCase{"BadPort", "port = 70000", "port must be a number from 1 to 65535", EX_CONFIG},
                      BadAccountCase{"BadFingerprint", "fingerprint = md5:00",
                                     "--fingerprint takes SHA256: and 64 hex digits", EX_CONFIG}),
    [](const ::testing::TestParamInfo<BadAccountCase>& info) { return std::string(info.param.name); });

TEST_F(OptionsTest, AllAccountsFetchesEveryAccountPastAFailingOne) {
    DialogServer refusing;  // a server that refuses the login
    refusing.Send("+OK ready\r\n").Reply("USER demo", "+OK\r\n").Reply("PASS x", "-ERR [AUTH] no\r\n").Silence();
    refusing.Start();
    // The failing account stands between two good ones: "first" shows that its failure undoes
    // nothing, "last" that the run goes on after it.
    std::string text = Account("first", "maildir = " + work_ / "First" + "\n");
    // The / binds tighter than +, so work_ / "Broken" is joined as a path before it is appended to
    // the text. The same holds for the other account texts built here.
    text += "[broken]\nhost = 127.0.0.1\nport = " + std::to_string(refusing.Port()) +
            "\nuser = demo\npassword-env = WRONG_PASSWORD\ntls = none\nmaildir = " + work_ / "Broken" + "\n";
    text += Account("last", "mbox = " + work_ / "last.mbox" + "\n");
    Environment env = WithAccounts(text);
    env["WRONG_PASSWORD"] = "x";
    RunResult r = RunPopctl({"fetch", "--all-accounts"}, env);
    // One failed account decides the status of the whole run, even though the other two were
    // fetched.
    EXPECT_EQ(r.status, EX_NOPERM) << r.err;  // the [AUTH] login failure's status
    EXPECT_NE(r.err.find("popctl: account broken: User authentication failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[AUTH] no (error 26725)\n"), std::string::npos) << r.err;
    EXPECT_EQ(NewMessages(work_ / "First"), 4u);
    EXPECT_NE(ReadFile(work_ / "last.mbox").find("Subject: last"), std::string::npos);
    EXPECT_NE(r.out.find("into mbox " + work_ / "last.mbox"), std::string::npos) << r.out;
}

TEST_F(OptionsTest, AllAccountsStopsAtAnInterrupt) {
    DialogServer stuck;  // greets, then never answers
    // The silence lasts well past the signal, so the run is still waiting for this server when
    // SIGINT arrives.
    stuck.Send("+OK ready\r\n").Silence(std::chrono::milliseconds(8000));
    stuck.Start();
    std::string text = "[stuck]\nhost = 127.0.0.1\nport = " + std::to_string(stuck.Port()) +
                       "\nuser = demo\npassword-env = POPCTL_TEST_PASSWORD\ntls = none\nmaildir = " + work_ / "Stuck" +
                       "\n";
    text += Account("last", "mbox = " + work_ / "last.mbox" + "\n");
    RunResult r = RunPopctlAndSignal({"fetch", "--all-accounts"}, WithAccounts(text), 1500, SIGINT);
    EXPECT_EQ(r.status, kInterruptedStatus) << r.err;
    // The interrupted account is still reported by name, as any failed one would be.
    EXPECT_NE(r.err.find("popctl: account stuck: "), std::string::npos) << r.err;
    // Ctrl-C ends the run: the next account is not fetched.
    EXPECT_EQ(r.err.find("account last"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work_ / "last.mbox"));
}

TEST_F(OptionsTest, StateOfTheOlderKeyIsReadAndSavedUnderTheMailboxKey) {
    // A state file as earlier versions wrote it: user@host:port.
    const std::string key = server_.Get("user") + "@" + server_.Get("address");
    std::string old;
    // Three of the four messages are listed, so --new must leave exactly one to fetch,
    // 04-open-end. Were the older key not recognized, all four would be fetched.
    for (const char* uid : {"01-plain", "02-dots", "03-eight"}) old += key + ":" + server_.Get("port") + "\t" + uid + "\n";
    // A line of a mailbox that this run does not touch, which must survive the rewrite of the
    // file.
    old += "other@example.test:110\tkept\n";
    // The Maildir is laid out by hand, because the state file has to be in place before popctl
    // first runs on it.
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(work_ / "Mail/" + sub);
    WriteFile(work_ / "Mail/.popctl-uids", old, 0600);
    RunResult r = Popctl({"fetch", "--maildir", work_ / "Mail", "--new"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The space after "message" rules out the plural, so the count is exactly one.
    EXPECT_NE(r.out.find("fetched 1 message "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 already fetched before"), std::string::npos) << r.out;
    // Each of the mailbox's lines gains the time it was first stored; the
    // other mailbox's line stays as it was.
    const std::string saved = ReadFile(work_ / "Mail/.popctl-uids");
    std::string untimed;
    std::istringstream lines(saved);
    for (std::string line; std::getline(lines, line);) {
        // Looks for the second tab, the one in front of the time: in
        // "KEY<tab>01-plain<tab>1700000000" it is the tab after 01-plain. A line with only two
        // fields gives npos.
        const std::size_t time = line.find('\t', line.find('\t') + 1);
        // The tab after the key matters: a line left in the older form goes on with ":" and the
        // port instead, is not matched here and makes the final comparison fail.
        if (line.compare(0, key.size() + 1, key + "\t") == 0) {
            ASSERT_NE(time, std::string::npos) << saved;
            // From the time's first character to the end of the line there may be digits only. An
            // empty field would pass this check, so the next one requires at least one character.
            EXPECT_EQ(line.find_first_not_of("0123456789", time + 1), std::string::npos) << saved;
            EXPECT_LT(time + 1, line.size()) << saved;
            // Cuts the line at the second tab, since the time differs from run to run and could
            // not be compared.
            line.resize(time);
        }
        untimed += line + "\n";
    }
    // The order counts as well: the other mailbox's line comes first, then this mailbox's lines
    // with the newly fetched id last, although the old file had them the other way round.
    EXPECT_EQ(untimed, "other@example.test:110\tkept\n" + key + "\t01-plain\n" + key + "\t02-dots\n" + key +
                           "\t03-eight\n" + key + "\t04-open-end\n");
}

// A run that holds the state: popctl waiting for a server that says nothing.
class StateLockTest : public OptionsTest {
protected:
    void SetUp() override {
        OptionsTest::SetUp();
        // Longer than the holder's --timeout of 4 s, so the first run ends by its own timeout and
        // not because the server gave up.
        silent_.Silence(6000ms);
        silent_.Start();
        // The call returns only when popctl has ended, so it runs on a thread while the test goes
        // on. The callback hands over the pid in the meantime.
        holder_ = std::thread([this] {
            first_ = RunPopctlWatched({"-H", "127.0.0.1", "-p", std::to_string(silent_.Port()), "-u", "demo",
                                       "--password-env", "POPCTL_TEST_PASSWORD", "--timeout", "4", "fetch",
                                       "--maildir", work_ / "Mail"},
                                      server_.Env(), [this](pid_t pid) { pid_ = pid; });
        });
        // Held once the pid is in the lock file.
        for (int i = 0; i < 500 && !HeldByFirst(); ++i) std::this_thread::sleep_for(10ms);
        // If this fails the test body is skipped, but GoogleTest still calls TearDown, which joins
        // the thread.
        ASSERT_TRUE(HeldByFirst());
    }
    void TearDown() override {
        // A test may have joined the thread already, and joining it twice would throw. Leaving it
        // unjoined would end the whole program when the std::thread is destroyed.
        if (holder_.joinable()) holder_.join();
    }
    bool HeldByFirst() {
        // pid_ is -1 until the callback has run. Comparing the whole content, newline included,
        // keeps a half-written pid from counting as held.
        return pid_ > 0 && ReadFile(work_ / "Mail/.popctl-uids.lock") == std::to_string(pid_) + "\n";
    }

    DialogServer silent_;
    std::thread holder_;
    // Atomic, because the holder's thread sets it while the test's thread polls it.
    std::atomic<pid_t> pid_{-1};
    // Written by the holder's thread, so it may be read only after holder_ has been joined.
    RunResult first_;
};

TEST_F(StateLockTest, ASecondRunFailsAtOnceNamingTheHolder) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = Popctl({"fetch", "--maildir", work_ / "Mail"});
    // The bound lies below the holder's 4 s timeout, so a run that waited for the lock to come
    // free would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);  // the holder waits 4 s
    EXPECT_EQ(r.status, EX_TEMPFAIL) << r.err;
    EXPECT_NE(r.err.find("another popctl run (pid " + std::to_string(pid_) + ") holds the state file " + work_ /
                         "Mail/.popctl-uids"),
              std::string::npos)
        << r.err;
    // The second run stopped at the lock, before it stored any message.
    EXPECT_EQ(NewMessages(work_ / "Mail"), 0u);
}

TEST_F(StateLockTest, WaitTakesItOverOnceTheFirstRunEnds) {
    RunResult r = Popctl({"fetch", "--maildir", work_ / "Mail", "--wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Joined here and not left to TearDown, because the next line reads first_.
    holder_.join();
    EXPECT_EQ(first_.status, EX_IOERR) << first_.err;  // the silent server timed it out
    // The first run never got past its silent server, so all four messages were left for this one.
    EXPECT_EQ(NewMessages(work_ / "Mail"), 4u);
}

}  // namespace
