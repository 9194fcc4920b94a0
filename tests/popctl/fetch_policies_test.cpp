// What a fetch fetches and deletes, against a real server (Dovecot): only
// new messages unless --all, --max-size, --limit, --keep-days with the
// first-stored times of the state file, and each of them from an account.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <ctime>
#include <set>
#include <sysexits.h>

namespace {

constexpr int kLargeSize = 4000;  // the large messages: a little over this, under 4200 bytes

std::string Message(int n, bool large) {
    std::string text = "Subject: message " + std::to_string(n) + "\r\n\r\n";
    while (large && text.size() < static_cast<std::size_t>(kLargeSize)) text += std::string(70, 'x') + "\r\n";
    return text + "end\r\n";
}

class FetchPoliciesTest : public DovecotTest {
protected:
    // Messages 2 and 4 are large.
    std::vector<std::string> Messages() const override {
        return {Message(1, false), Message(2, true), Message(3, false), Message(4, true), Message(5, false)};
    }
    std::vector<std::string> Args(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-H", "127.0.0.1", "-p", std::to_string(server().Port()), "-u",
                                        kDovecotUser, "--password-env", "DOVECOT_PASSWORD"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    RunResult Popctl(const std::vector<std::string>& args, Environment env = {}) {
        env["DOVECOT_PASSWORD"] = kDovecotPassword;
        return RunPopctl(Args(args), env);
    }
    // The messages still on the server, from "stat".
    std::string OnServer() { return Popctl({"stat"}).out.substr(0, 10); }
    // The key of the mailbox's lines in a destination's state file.
    std::string Account() { return std::string(kDovecotUser) + "@127.0.0.1"; }
    static std::multiset<std::string> Delivered(const std::string& directory) {
        std::multiset<std::string> contents;
        for (const auto& name : ListDirectory(directory))
            if (name[0] != '.') contents.insert(ReadFile(directory + "/" + name));
        return contents;
    }
};

struct MaxSizeCase {
    const char* name;
    const char* size;
    bool largeLeft;  // messages 2 and 4 stay on the server
};

void PrintTo(const MaxSizeCase& c, std::ostream* os) { *os << c.name; }

class MaxSizeTest : public FetchPoliciesTest, public ::testing::WithParamInterface<MaxSizeCase> {};

TEST_P(MaxSizeTest, LargerMessagesStayOnTheServerAndAreReported) {
    TempDir work;
    RunResult r = Popctl({"fetch", "--dir", work / "eml", "--max-size", GetParam().size, "--delete"});
    ASSERT_EQ(r.status, 0) << r.err << server().Log();
    const std::vector<std::string> all = Messages();
    std::multiset<std::string> expected = {all[0], all[2], all[4]};
    if (GetParam().largeLeft) {
        for (int n : {2, 4})
            EXPECT_NE(r.out.find("message " + std::to_string(n) + " ("), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(", 2 larger than --max-size left on the server"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(", 3 deleted on the server"), std::string::npos) << r.out;
        EXPECT_EQ(OnServer(), "2 messages");
    } else {
        expected = std::multiset<std::string>(all.begin(), all.end());
        EXPECT_EQ(r.out.find("larger than"), std::string::npos) << r.out;
        EXPECT_EQ(OnServer(), "0 messages");
    }
    EXPECT_EQ(Delivered(work / "eml"), expected);
    // A later run with the same limit leaves them again and fetches nothing twice.
    r = Popctl({"fetch", "--dir", work / "eml", "--max-size", GetParam().size});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MaxSizeTest,
                         ::testing::Values(MaxSizeCase{"Bytes", "2000", true}, MaxSizeCase{"KibiBytes", "2k", true},
                                           MaxSizeCase{"UpperCaseK", "2K", true},
                                           MaxSizeCase{"MebiBytes", "1M", false},
                                           MaxSizeCase{"GibiBytes", "1G", false},
                                           MaxSizeCase{"JustLargeEnough", "4200", false}),
                         [](const ::testing::TestParamInfo<MaxSizeCase>& info) { return std::string(info.param.name); });

TEST_F(FetchPoliciesTest, LimitFetchesAtMostThatManyARunAndTheRestLater) {
    TempDir work;
    const std::string dir = work / "eml";
    for (int run = 0, done = 0; run < 3; ++run) {
        RunResult r = Popctl({"fetch", "--dir", dir, "--limit", "2"});
        ASSERT_EQ(r.status, 0) << r.err << server().Log();
        const int now = std::min(2, 5 - done);
        done += now;
        EXPECT_EQ(r.out.rfind("fetched " + std::to_string(now) + " message", 0), 0u) << run << ": " << r.out;
        if (done < 5) {
            EXPECT_NE(r.out.find(", " + std::to_string(5 - done) + " left for a later run (--limit)"), std::string::npos)
                << run << ": " << r.out;
        }
        EXPECT_EQ(Delivered(dir).size(), static_cast<std::size_t>(done));
    }
    const std::vector<std::string> all = Messages();
    EXPECT_EQ(Delivered(dir), std::multiset<std::string>(all.begin(), all.end()));
    EXPECT_EQ(OnServer(), "5 messages");
}

// The state file's lines: "account<TAB>uid<TAB>time".
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path);
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

std::string UidOf(const std::string& line) {
    const std::size_t from = line.find('\t') + 1;
    return line.substr(from, line.find('\t', from) - from);
}

// Rewrites uid's line: stored daysAgo days ago, or (daysAgo < 0) without a
// time, as earlier versions wrote it.
void SetStored(const std::string& path, const std::string& account, const std::string& uid, int daysAgo) {
    std::string out;
    for (const std::string& line : Lines(path)) {
        if (UidOf(line) != uid) {
            out += line + "\n";
            continue;
        }
        out += account + "\t" + uid;
        if (daysAgo >= 0) out += "\t" + std::to_string(std::time(nullptr) - daysAgo * 86400L);
        out += "\n";
    }
    WriteFile(path, out, 0600);
}

TEST_F(FetchPoliciesTest, KeepDaysDeletesWhatWasFirstStoredThatLongAgo) {
    TempDir work;
    const std::string dir = work / "eml";
    const std::string state = dir + "/.popctl-uids";
    RunResult r = Popctl({"fetch", "--dir", dir, "--keep-days", "2"});
    ASSERT_EQ(r.status, 0) << r.err << server().Log();
    EXPECT_NE(r.out.find(", 0 deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(OnServer(), "5 messages");
    const std::vector<std::string> lines = Lines(state);
    ASSERT_EQ(lines.size(), 5u);
    const std::string aged = UidOf(lines[0]), untimed = UidOf(lines[1]);

    // One stored three days ago goes; one of an older state file without a
    // time counts as stored now, and gets that time.
    SetStored(state, Account(), aged, 3);
    SetStored(state, Account(), untimed, -1);
    r = Popctl({"fetch", "--dir", dir, "--keep-days", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1 deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(OnServer(), "4 messages");
    EXPECT_EQ(Popctl({"list"}).out.find(" " + aged + "\n"), std::string::npos) << aged;
    const std::string text = ReadFile(state);
    EXPECT_NE(text.find(Account() + "\t" + untimed + "\t"), std::string::npos) << text;

    // Two days after it was first stored, it goes too; the others stay.
    SetStored(state, Account(), untimed, 2);
    r = Popctl({"fetch", "--dir", dir, "--keep-days", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", 1 deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(OnServer(), "3 messages");
    EXPECT_EQ(Popctl({"list"}).out.find(" " + untimed + "\n"), std::string::npos) << untimed;
    EXPECT_EQ(Delivered(dir).size(), 5u);
}

TEST_F(FetchPoliciesTest, AnAccountSetsThemAndTheCommandLineWins) {
    TempDir work;
    const std::string accounts = work / "accounts";
    const std::string account = "[mail]\nhost = 127.0.0.1\nport = " + std::to_string(server().Port()) +
                                "\nuser = " + kDovecotUser + "\ntls = none\npassword-env = DOVECOT_PASSWORD\n";
    WriteFile(accounts, account + "limit = 1\ndelete = yes\nmax-size = 2k\nall = no\n");
    const Environment env = {{"POPCTL_ACCOUNTS", accounts}, {"DOVECOT_PASSWORD", kDovecotPassword}};
    RunResult r = RunPopctl({"-a", "mail", "fetch", "--dir", work / "eml"}, env);
    ASSERT_EQ(r.status, 0) << r.err << server().Log();
    EXPECT_NE(r.out.find("fetched 1 message "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1 deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(OnServer(), "4 messages");

    // The command line's limit wins; the account's max-size leaves the two large ones.
    r = RunPopctl({"-a", "mail", "fetch", "--dir", work / "eml", "--limit", "5"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 2 messages "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 larger than --max-size left on the server"), std::string::npos) << r.out;
    EXPECT_EQ(OnServer(), "2 messages");

    // A value the command line would refuse fails the run, naming the file.
    WriteFile(accounts, account + "keep-days = soon\n");
    r = RunPopctl({"-a", "mail", "fetch", "--dir", work / "eml"}, env);
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find(accounts + ":7: account mail: keep-days must be a number"), std::string::npos) << r.err;
    WriteFile(accounts, account + "delete = maybe\n");
    r = RunPopctl({"-a", "mail", "fetch", "--dir", work / "eml"}, env);
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("delete is yes or no"), std::string::npos) << r.err;
    EXPECT_EQ(OnServer(), "2 messages");
}

}  // namespace
