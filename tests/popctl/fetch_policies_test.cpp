// What a fetch fetches and deletes, against a real server (Dovecot): only
// new messages unless --all, --max-size, --limit, --keep-days with the
// first-stored times of the state file, each of them from an account, and
// the state file's lines over runs and after a run cut short mid-line.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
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

// A run killed while it appended ids can leave a last line without its
// newline: it is not read (its message is fetched again), and the next
// run's lines start where the last whole line ended.
struct TornLine {
    const char* name;
    std::size_t (*cut)(const std::string& line);  // how much of the line was written
};

void PrintTo(const TornLine& c, std::ostream* os) { *os << c.name; }

class TornLastLineTest : public FetchPoliciesTest, public ::testing::WithParamInterface<TornLine> {};

TEST_P(TornLastLineTest, IsIgnoredAndTheNextLinesStartAfterTheLastWholeOne) {
    TempDir work;
    const std::string dir = work / "eml";
    const std::string state = dir + "/.popctl-uids";
    ASSERT_EQ(Popctl({"fetch", "--dir", dir}).status, 0) << server().Log();
    const std::vector<std::string> lines = Lines(state);
    ASSERT_EQ(lines.size(), 5u);
    std::string whole;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) whole += lines[i] + "\n";
    const std::string& last = lines.back();
    WriteFile(state, whole + last.substr(0, GetParam().cut(last)), 0600);

    RunResult r = Popctl({"fetch", "--dir", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 1 message "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 4 already fetched before"), std::string::npos) << r.out;
    const std::string text = ReadFile(state);
    ASSERT_EQ(text.back(), '\n') << text;
    EXPECT_EQ(text.rfind(whole, 0), 0u) << text;
    const std::vector<std::string> after = Lines(state);
    ASSERT_EQ(after.size(), 5u) << text;
    EXPECT_EQ(after.back().rfind(Account() + "\t" + UidOf(last) + "\t", 0), 0u) << text;
    const std::size_t time = after.back().rfind('\t') + 1;
    EXPECT_LT(time, after.back().size()) << text;
    EXPECT_EQ(after.back().find_first_not_of("0123456789", time), std::string::npos) << text;
    EXPECT_EQ(Delivered(dir).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TornLastLineTest,
    ::testing::Values(TornLine{"WholeIdWithoutItsTime", [](const std::string& l) { return l.rfind('\t'); }},
                      TornLine{"InTheId",
                               [](const std::string& l) {
                                   const std::size_t id = l.find('\t') + 1;
                                   return id + (l.find('\t', id) - id) / 2;
                               }},
                      TornLine{"InTheTime", [](const std::string& l) { return l.rfind('\t') + 3; }}),
    [](const ::testing::TestParamInfo<TornLine>& info) { return std::string(info.param.name); });

// Runs that fetch a few at a time and delete them: the file ends with each
// id once, whole, under the mailbox's key (an id deleted on the server
// stays recorded), and another mailbox's line as it was. A file holding
// more than twice the lines it needs is written anew at the end of a run.
TEST_F(FetchPoliciesTest, StateHoldsEachIdOnceOverRunsWithDeletes) {
    TempDir work;
    const std::string dir = work / "eml";
    const std::string state = dir + "/.popctl-uids";
    std::set<std::string> uids;
    {
        std::istringstream listing(Popctl({"list"}).out);
        for (std::string line; std::getline(listing, line);) uids.insert(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_EQ(uids.size(), 5u);
    const std::string other = "other@example.test\tkept\t100";
    std::filesystem::create_directories(dir);
    WriteFile(state, other + "\n", 0600);
    const std::time_t start = std::time(nullptr);
    for (int run = 0; run < 4; ++run) {
        RunResult r = Popctl({"fetch", "--dir", dir, "--limit", "2", "--delete"});
        ASSERT_EQ(r.status, 0) << run << ": " << r.err << server().Log();
    }
    EXPECT_EQ(OnServer(), "0 messages");
    EXPECT_EQ(Delivered(dir).size(), 5u);
    auto check = [&](const char* when) {
        const std::vector<std::string> lines = Lines(state);
        ASSERT_EQ(lines.size(), 6u) << when << ":\n" << ReadFile(state);
        EXPECT_EQ(lines[0], other) << when;
        std::set<std::string> saved;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            EXPECT_EQ(line.rfind(Account() + "\t", 0), 0u) << when << ": " << line;
            saved.insert(UidOf(line));
            const long long time = std::stoll(line.substr(line.rfind('\t') + 1));
            EXPECT_GE(time, start) << when << ": " << line;
            EXPECT_LE(time, std::time(nullptr)) << when << ": " << line;
        }
        EXPECT_EQ(saved, uids) << when;
    };
    check("after the runs");

    // The mailbox's lines three times over: one run leaves them once each.
    const std::string text = ReadFile(state);
    const std::string mine = text.substr(other.size() + 1);
    WriteFile(state, text + mine + mine, 0600);
    RunResult r = Popctl({"fetch", "--dir", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
    check("after a run over repeated lines");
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
