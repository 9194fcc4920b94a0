// fetch --all-accounts --parallel N against one Dovecot serving several
// users: every account stored once into its own destination, a failing
// account alone failing, and the server killed in the middle of the run.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"
#include "tests/popctl/terminal_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPasswordVariable = "DOVECOT_PASSWORD";

// The subject line that tells the messages apart: "Subject: USER N".
std::string MessageOf(const std::string& user, int number, std::size_t bodyLines) {
    std::string text = "From: sender@example.test\r\nSubject: " + user + " " + std::to_string(number) + "\r\n\r\n";
    for (std::size_t i = 0; i < bodyLines; ++i) text += "line " + std::to_string(i) + " of the body\r\n";
    return text;
}

std::string SubjectOf(const std::string& text) {
    const std::size_t at = text.find("Subject: ");
    if (at == std::string::npos) return "";
    const std::size_t end = text.find_first_of("\r\n", at);
    return text.substr(at + 9, end - at - 9);
}

// The subjects of the messages in a Maildir's new/ and cur/, each as often
// as it is there.
std::multiset<std::string> SubjectsIn(const std::string& maildir) {
    std::multiset<std::string> subjects;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code error;
        if (!fs::is_directory(maildir + sub, error)) continue;
        for (const auto& entry : fs::directory_iterator(maildir + sub, error))
            subjects.insert(SubjectOf(ReadFile(entry.path().string())));
    }
    return subjects;
}

class ParallelFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d to run this test";
    }

    // users accounts "user1" ... of count messages each, bodyLines lines long.
    void StartServer(int users, int count, std::size_t bodyLines) {
        for (int u = 1; u <= users; ++u) {
            const std::string name = "user" + std::to_string(u);
            std::vector<std::string> messages;
            for (int n = 1; n <= count; ++n) messages.push_back(MessageOf(name, n, bodyLines));
            names_.push_back(name);
            server_.AddUser(name, kDovecotPassword, messages);
        }
        count_ = count;
        ASSERT_TRUE(server_.Start()) << server_.Why();
    }
    std::string Destination(const std::string& user) const { return work_ / ("Mail-" + user); }
    // One section per user; extra goes into every one.
    Environment WithAccounts(const std::string& extra = "", const std::map<std::string, std::string>& passwordEnv = {}) {
        std::string text;
        for (const std::string& name : names_) {
            auto own = passwordEnv.find(name);
            text += "[" + name + "]\nhost = 127.0.0.1\nport = " + std::to_string(server_.Port()) + "\nuser = " + name +
                    "\ntls = none\npassword-env = " + (own == passwordEnv.end() ? kPasswordVariable : own->second) +
                    "\nmaildir = " + Destination(name) + "\n" + extra;
        }
        WriteFile(work_ / "accounts", text, 0600);
        return {{"POPCTL_ACCOUNTS", work_ / "accounts"}, {kPasswordVariable, kDovecotPassword}};
    }
    std::multiset<std::string> Expected(const std::string& user) const {
        std::multiset<std::string> subjects;
        for (int n = 1; n <= count_; ++n) subjects.insert(user + " " + std::to_string(n));
        return subjects;
    }

    DovecotServer server_;
    TempDir work_;
    std::vector<std::string> names_;
    int count_ = 0;
};

TEST_F(ParallelFetchTest, EveryAccountIsStoredOnceIntoItsOwnMaildirAndItsStateKept) {
    StartServer(6, 25, 20);
    Environment env = WithAccounts();
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "4"}, env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const std::string& name : names_) {
        EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
        // Its own line, whole.
        EXPECT_NE(r.out.find("account " + name + ": fetched 25 messages ("), std::string::npos) << r.out;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    // The ids were recorded per account: nothing new the second time.
    r = RunPopctl({"fetch", "--all-accounts", "--parallel", "4"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : names_) {
        EXPECT_NE(r.out.find("account " + name + ": fetched 0 messages"), std::string::npos) << r.out;
        EXPECT_EQ(SubjectsIn(Destination(name)).size(), 25u) << name;
    }
}

TEST_F(ParallelFetchTest, AWrongPasswordFailsThatAccountAloneWithTheLoginFailuresStatus) {
    StartServer(5, 10, 5);
    Environment env = WithAccounts("", {{"user3", "WRONG_PASSWORD"}});
    env["WRONG_PASSWORD"] = "not-the-password";
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    EXPECT_EQ(r.status, EX_NOPERM) << r.err;  // as the same failure of a single fetch
    EXPECT_NE(r.err.find("popctl: account user3: User authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("account user3"), std::string::npos) << r.out;
    EXPECT_TRUE(SubjectsIn(Destination("user3")).empty());
    for (const std::string& name : names_) {
        if (name == "user3") continue;
        EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
        EXPECT_NE(r.out.find("account " + name + ": fetched 10 messages"), std::string::npos) << r.out;
    }
}

// --json: the run's one document, an entry for every account, the failed
// one with its error, in whichever order they ended.
TEST_F(ParallelFetchTest, JsonGivesOneDocumentWithEveryAccount) {
    StartServer(4, 3, 4);
    Environment env = WithAccounts("", {{"user2", "WRONG_PASSWORD"}});
    env["WRONG_PASSWORD"] = "not-the-password";
    RunResult r = RunPopctl({"--json", "fetch", "--all-accounts", "--parallel", "4"}, env);
    EXPECT_EQ(r.status, EX_NOPERM) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["exit_code"], EX_NOPERM);
    EXPECT_EQ(doc["error"]["message"], "1 of 4 accounts failed");
    std::set<std::string> seen;
    for (const nlohmann::json& entry : doc["accounts"]) {
        const std::string name = entry["account"];
        seen.insert(name);
        if (name == "user2") {
            EXPECT_EQ(entry["ok"], false);
            EXPECT_EQ(entry["error"]["library_code"], 26725);
        } else {
            EXPECT_EQ(entry["ok"], true);
            EXPECT_EQ(entry["fetched"], 3) << entry;
            EXPECT_EQ(entry["destination"]["path"], Destination(name));
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"user1", "user2", "user3", "user4"}));
}

TEST_F(ParallelFetchTest, AccountsSharingADestinationTakeTurnsOnItsLockWithWait) {
    StartServer(3, 4, 2);
    // Two accounts into one Maildir: one state, one lock, which the second
    // to come waits for.
    Environment env = WithAccounts();
    std::string text = ReadFile(work_ / "accounts");
    const std::string shared = "maildir = " + Destination("user1") + "\n";
    text.replace(text.find("maildir = " + Destination("user2") + "\n"), shared.size(), shared);
    WriteFile(work_ / "accounts", text, 0600);
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3", "--wait"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> both = Expected("user1");
    for (const std::string& s : Expected("user2")) both.insert(s);
    EXPECT_EQ(SubjectsIn(Destination("user1")), both);
    EXPECT_EQ(SubjectsIn(Destination("user3")), Expected("user3"));
}

TEST_F(ParallelFetchTest, AnAccountWhoseStateAnotherRunHoldsIsReportedAndSkipped) {
    StartServer(3, 4, 2);
    Environment env = WithAccounts();
    // Another run holds user2's state lock for the whole of this one.
    fs::create_directories(Destination("user2"));
    const std::string lockPath = Destination("user2") + "/.popctl-uids.lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    ::close(held);
    EXPECT_EQ(r.status, EX_TEMPFAIL) << r.err;
    EXPECT_NE(r.err.find("popctl: account user2: "), std::string::npos) << r.err;
    EXPECT_TRUE(SubjectsIn(Destination("user2")).empty());
    for (const char* name : {"user1", "user3"}) EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
    // Once it is free, the next run fetches it.
    r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SubjectsIn(Destination("user2")), Expected("user2"));
}

TEST_F(ParallelFetchTest, AccountsDeliveringToProgramsTakeTurnsOnTheirSharedState) {
    StartServer(3, 3, 2);
    // A delivery slow enough that the runs overlap: each account holds the
    // one state file of program deliveries while the next wants it.
    const std::string out = work_ / "delivered";
    fs::create_directories(out);
    Environment env = WithAccounts();
    std::string text;
    for (const std::string& name : names_)
        text += "[" + name + "]\nhost = 127.0.0.1\nport = " + std::to_string(server_.Port()) + "\nuser = " + name +
                "\ntls = none\npassword-env = " + kPasswordVariable + "\nmda-shell = yes\nmda = cat > " + out +
                "/$$.eml; sleep 0.2\n";
    WriteFile(work_ / "accounts", text, 0600);
    env["XDG_STATE_HOME"] = work_ / "state";
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> all;
    for (const std::string& name : names_)
        for (const std::string& s : Expected(name)) all.insert(s);
    std::multiset<std::string> delivered;
    for (const std::string& name : ListDirectory(out)) delivered.insert(SubjectOf(ReadFile(out + "/" + name)));
    EXPECT_EQ(delivered, all);
    // Each account's ids are in the one state file: nothing new the next time.
    r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListDirectory(out).size(), all.size());
}

TEST_F(ParallelFetchTest, AnUnreadableCaFileFailsItsOwnAccountsAndTheOthersAreFetched) {
    StartServer(3, 2, 2);
    Environment env = WithAccounts();
    // Accounts of one trust setup run together; this one's cannot be made.
    std::string text = ReadFile(work_ / "accounts");
    const std::string section = "[user2]\n";
    text.insert(text.find(section) + section.size(), "ca-file = " + (work_ / "no-such-ca.pem") + "\n");
    WriteFile(work_ / "accounts", text, 0600);
    RunResult r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3"}, env);
    EXPECT_EQ(r.status, EX_NOINPUT) << r.err;
    EXPECT_NE(r.err.find("popctl: account user2: cannot read the --ca-file"), std::string::npos) << r.err;
    EXPECT_TRUE(SubjectsIn(Destination("user2")).empty());
    for (const char* name : {"user1", "user3"}) EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
}

TEST_F(ParallelFetchTest, PasswordsAskedAtTheTerminalAreAskedForEveryAccountBeforeAnyFetch) {
    StartServer(2, 3, 2);
    const std::string accounts = work_ / "terminal-accounts";
    std::string text;
    for (const std::string& name : names_)
        text += "[" + name + "]\nhost = 127.0.0.1\nport = " + std::to_string(server_.Port()) + "\nuser = " + name +
                "\ntls = none\nmaildir = " + Destination(name) + "\n";
    WriteFile(accounts, text, 0600);
    // The terminal's program gets this process's environment.
    ::setenv("POPCTL_ACCOUNTS", accounts.c_str(), 1);
    TerminalRun run({"fetch", "--all-accounts", "--parallel", "2"});
    ::unsetenv("POPCTL_ACCOUNTS");
    ASSERT_TRUE(run.WaitFor("password for user1@127.0.0.1 (account user1): ")) << run.Seen();
    run.Keys(std::string(kDovecotPassword) + "\r");
    ASSERT_TRUE(run.WaitFor("password for user2@127.0.0.1 (account user2): ")) << run.Seen();
    // Nothing fetched while a prompt is still open.
    EXPECT_FALSE(fs::exists(Destination("user1")));
    run.Keys(std::string(kDovecotPassword) + "\r");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    for (const std::string& name : names_) EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
}

TEST_F(ParallelFetchTest, TheServerKilledMidRunLosesNothingAndTheNextRunCompletes) {
    // Large enough that the run is still going when the first messages are stored.
    StartServer(8, 40, 600);
    Environment env = WithAccounts();
    std::atomic<bool> killed{false};
    RunResult r = RunPopctlWatched({"fetch", "--all-accounts", "--parallel", "3", "--delete"}, env, [&](pid_t) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Messages take their final names only as a batch ends, so the
        // first one being received (in tmp/) is the middle of the run.
        while (std::chrono::steady_clock::now() < end) {
            bool receiving = false;
            for (const std::string& name : names_) {
                std::error_code error;
                receiving = receiving || !fs::is_empty(Destination(name) + "/tmp", error);
            }
            if (receiving) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        server_.Kill();
        killed = true;
    });
    ASSERT_TRUE(killed);
    EXPECT_NE(r.status, 0) << r.out;
    bool someFailed = false;
    for (const std::string& name : names_) {
        // Every message is on the server or stored (or both: fetched by a
        // session that never got to QUIT), none stored twice.
        const std::multiset<std::string> stored = SubjectsIn(Destination(name));
        const std::multiset<std::string> left = SubjectsIn(server_.UserMaildir(name));
        std::set<std::string> seen(stored.begin(), stored.end());
        EXPECT_EQ(seen.size(), stored.size()) << name;
        seen.insert(left.begin(), left.end());
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(count_)) << name;
        if (r.err.find("popctl: account " + name + ": ") != std::string::npos) {
            someFailed = true;
            // A failed session deleted nothing, unless the kill came while the
            // server carried out its "QUIT", which is sent only once every
            // message is stored.
            if (left != Expected(name)) {
                EXPECT_EQ(stored, Expected(name)) << name;
            }
        }
    }
    EXPECT_TRUE(someFailed) << r.err;

    ASSERT_TRUE(server_.Restart()) << server_.Why();
    r = RunPopctl({"fetch", "--all-accounts", "--parallel", "3", "--delete"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : names_) {
        EXPECT_EQ(SubjectsIn(Destination(name)), Expected(name)) << name;
        EXPECT_TRUE(SubjectsIn(server_.UserMaildir(name)).empty()) << name;
    }
}

TEST(ParallelFetchInterruptTest, CtrlCEndsEverySessionInFlightAtOnce) {
    TempDir work;
    // Servers that greet, then never answer: each session waits in a read.
    constexpr int kStuck = 3;
    std::vector<std::unique_ptr<DialogServer>> servers;
    std::string text;
    for (int i = 1; i <= kStuck; ++i) {
        servers.push_back(std::make_unique<DialogServer>());
        servers.back()->Send("+OK ready\r\n").Silence(std::chrono::milliseconds(20000));
        servers.back()->Start();
        text += "[stuck" + std::to_string(i) + "]\nhost = 127.0.0.1\nport = " + std::to_string(servers.back()->Port()) +
                "\nuser = demo\npassword-env = SOME_PASSWORD\ntls = none\nmaildir = " +
                (work / ("Stuck" + std::to_string(i))) + "\n";
    }
    WriteFile(work / "accounts", text, 0600);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunPopctlAndSignal({"fetch", "--all-accounts", "--parallel", std::to_string(kStuck)},
                                     {{"POPCTL_ACCOUNTS", work / "accounts"}, {"SOME_PASSWORD", "x"}}, 1500, SIGINT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, kInterruptedStatus) << r.err;
    for (int i = 1; i <= kStuck; ++i)
        EXPECT_NE(r.err.find("popctl: account stuck" + std::to_string(i) + ": "), std::string::npos) << r.err;
    // Not one session left waiting for its server's silence to end.
    EXPECT_LT(took, std::chrono::seconds(10)) << r.err;
}

TEST(ParallelFetchOptionsTest, ParallelNeedsAllAccountsAndANumberInRange) {
    TempDir work_;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"fetch", "--parallel", "4", "--maildir", work_ / "M", "-H", "127.0.0.1", "-u", "x"},
         "--parallel needs --all-accounts"},
        {{"fetch", "--all-accounts", "--parallel", "0"}, "--parallel"},
        {{"fetch", "--all-accounts", "--parallel", "257"}, "--parallel"},
    };
    for (const Case& c : cases) {
        RunResult r = RunPopctl(c.args, {{"POPCTL_ACCOUNTS", work_ / "none"}});
        EXPECT_EQ(r.status, EX_USAGE) << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

}  // namespace
