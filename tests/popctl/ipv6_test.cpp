// popctl over IPv6: an address in brackets, and a fetch from a server that
// listens only on ::1.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Runs popctl against servers bound to ::1: a scripted dialog first, then a real Dovecot. The
// scripted test gives the same address with and without brackets and expects the same status and
// output from both, with a new server, script and port for each spelling. The Dovecot test fetches
// into a Maildir, compares the stored bytes, and then tries the same port over IPv4.
TEST(PopctlIPv6, AnAddressWithOrWithoutBrackets) {
    for (const char* host : {"[::1]", "::1"}) {
        DialogServer server("::1", 0);
        server.Send("+OK ready\r\n")
            .Reply("USER u", "+OK\r\n")
            .Reply("PASS p", "+OK\r\n")
            .Reply("STAT", "+OK 1 5\r\n")
            .Reply("QUIT", "+OK\r\n");
        server.Start();
        RunResult r = RunPopctl({"-H", host, "-p", std::to_string(server.Port()), "-u", "u", "--password-env", "PW",
                                 "stat"},
                                {{"PW", "p"}});
        EXPECT_EQ(r.status, 0) << host << ": " << r.err;
        EXPECT_EQ(r.out, "1 messages (5 octets)\n") << host;
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }
}

TEST(PopctlIPv6, FetchesFromADovecotOnlyOnIPv6) {
    if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
    DovecotServer dovecot;
    dovecot.ListenOn("::1");
    const std::vector<std::string> messages = {"Subject: v6\r\n\r\nover six\r\n", "Subject: two\r\n\r\n.dot\r\n"};
    ASSERT_TRUE(dovecot.Start(messages)) << dovecot.Why();
    TempDir work;
    const std::vector<std::string> args = {"-H", "[::1]", "-p", std::to_string(dovecot.Port()), "-u", kDovecotUser,
                                           "--password-env", "PW", "fetch", "--maildir", work / "Mail"};
    RunResult r = RunPopctl(args, {{"PW", kDovecotPassword}});
    ASSERT_EQ(r.status, 0) << r.err << dovecot.Log();
    // File names in the Maildir need not sort in the order the messages were sent, so contents are
    // compared as multisets, where a message stored twice or missing still shows.
    std::multiset<std::string> fetched, expected;
    for (const auto& m : messages) expected.insert(AsStoredInMaildir(m));
    for (const auto& name : ListDirectory(work / "Mail/new")) fetched.insert(ReadFile(work / ("Mail/new/" + name)));
    EXPECT_EQ(fetched, expected);
    // Dovecot logs the client's address as rip, so this shows that the login itself came in over
    // IPv6.
    EXPECT_TRUE(dovecot.LogHas("rip=::1")) << dovecot.Log();
    // Its IPv4 side is closed.
    RunResult v4 = RunPopctl({"-H", "127.0.0.1", "-p", std::to_string(dovecot.Port()), "-u", kDovecotUser,
                              "--password-env", "PW", "stat"},
                             {{"PW", kDovecotPassword}});
    EXPECT_EQ(v4.status, EX_TEMPFAIL);
    EXPECT_NE(v4.err.find("(error 26710)"), std::string::npos) << v4.err;
}

}  // namespace
