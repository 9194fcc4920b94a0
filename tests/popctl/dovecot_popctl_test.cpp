// popctl against a real POP3 server (Dovecot), plain and with APOP.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <set>

namespace {

class PopctlDovecotTest : public DovecotTest {
protected:
    // The connection options go before the command and its own arguments. The password is given by
    // the name of its variable, so it does not show on the command line.
    std::vector<std::string> Args(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-H", "127.0.0.1", "-p", std::to_string(server().Port()), "-u",
                                        kDovecotUser, "--password-env", "DOVECOT_PASSWORD"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    RunResult Popctl(const std::vector<std::string>& args, const std::string& password = kDovecotPassword) {
        return RunPopctl(Args(args), {{"DOVECOT_PASSWORD", password}});
    }
};

TEST_F(PopctlDovecotTest, RetrIsByteIdenticalAndFetchNewFindsNothingNew) {
    const auto messages = Messages();
    std::size_t total = 0;
    for (const auto& m : messages) total += m.size();
    RunResult r = Popctl({"stat"});
    ASSERT_EQ(r.status, 0) << r.err << server().Log();
    EXPECT_EQ(r.out, std::to_string(messages.size()) + " messages (" + std::to_string(total) + " octets)\n");
    for (std::size_t n = 1; n <= messages.size(); ++n) {
        r = Popctl({"retr", std::to_string(n)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, messages[n - 1]) << n;
    }
    TempDir work;
    r = Popctl({"fetch", "--maildir", work / "Mail"});
    ASSERT_EQ(r.status, 0) << r.err;
    // File names in a Maildir can't be foretold, so the contents are compared without order; a
    // multiset also notices a message stored twice.
    std::multiset<std::string> fetched, expected;
    for (const auto& m : messages) expected.insert(AsStoredInMaildir(m));
    for (const auto& name : ListDirectory(work / "Mail/new")) fetched.insert(ReadFile(work / ("Mail/new/" + name)));
    EXPECT_EQ(fetched, expected);
    // The first fetch ran without --new, so this passes only if such a fetch records what it got
    // as well.
    r = Popctl({"fetch", "--maildir", work / "Mail", "--new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
    EXPECT_EQ(ListDirectory(work / "Mail/new").size(), messages.size());
}

TEST_F(PopctlDovecotTest, ApopLogsInAndAWrongPasswordFailsWith26725) {
    RunResult r = Popctl({"--apop", "list"});
    EXPECT_EQ(r.status, 0) << r.err << server().Log();
    // rfind from 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("1 ", 0), 0u) << r.out;
    r = Popctl({"stat"}, "wrong-password");
    EXPECT_EQ(r.status, EX_NOPERM);
    EXPECT_NE(r.err.find("(error 26725)"), std::string::npos) << r.err;
}

TEST_F(PopctlDovecotTest, DeleteAfterFetchEmptiesTheMailbox) {
    TempDir work;
    RunResult r = Popctl({"fetch", "--mbox", work / "inbox", "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    // POP3 deletes at QUIT, so a new session shows that the deletions were carried out and not
    // just asked for.
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
    // In the mbox file lines end in LF alone and the dot added for the wire is gone.
    EXPECT_NE(ReadFile(work / "inbox").find("Subject: second\n\n.dot line\nBye.\n"), std::string::npos);
}

}  // namespace
