// fetch: Maildir, mbox and directory delivery, --new, --delete, and that an
// interrupted or failed fetch keeps every message.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/demo_mailbox_fixture.h"

#include <sysexits.h>

#include <algorithm>
#include <csignal>
#include <set>

namespace {

std::multiset<std::string> FileContents(const std::string& directory) {
    std::multiset<std::string> contents;
    for (const auto& name : ListDirectory(directory)) {
        if (name[0] != '.') contents.insert(ReadFile(directory + "/" + name));
    }
    return contents;
}

// Every test message, as a Maildir stores it (LF line ends, a final one).
std::multiset<std::string> AllInMaildir() {
    std::multiset<std::string> all;
    for (const auto& m : TestMessages()) all.insert(AsStoredInMaildir(AsServed(m.text)));
    return all;
}

class FetchTest : public DemoMailboxTest {};

TEST_F(FetchTest, MaildirThenOnlyNewMessagesUnlessAll) {
    std::string maildir = work_ / "Mail";
    RunResult r = Popctl({"fetch", "--maildir", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("fetched 4 messages (", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");  // no terminal: no progress bar
    EXPECT_EQ(FileContents(maildir + "/new"), AllInMaildir());
    EXPECT_TRUE(ListDirectory(maildir + "/tmp").empty());
    EXPECT_TRUE(ListDirectory(maildir + "/cur").empty());

    // A plain fetch, as --new, fetches only what was not fetched before.
    for (const char* only : {"", "--new"}) {
        std::vector<std::string> args = {"fetch", "--maildir", maildir};
        if (*only) args.push_back(only);
        r = Popctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << only << ": " << r.out;
        EXPECT_NE(r.out.find("4 already fetched before"), std::string::npos) << only << ": " << r.out;
        EXPECT_EQ(ListDirectory(maildir + "/new").size(), 4u) << only;
    }
    // --all fetches them again.
    r = Popctl({"fetch", "--maildir", maildir, "--all"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("fetched 4 messages (", 0), 0u) << r.out;
    EXPECT_EQ(ListDirectory(maildir + "/new").size(), 8u);

    // A message that arrives later is the only new one; --delete deletes it
    // and every message an earlier run stored.
    WriteFile(work_ / "later.eml", "Subject: later\r\n\r\nlate\r\n");
    ASSERT_EQ(Popctl({"send", work_ / "later.eml"}).status, 0);
    r = Popctl({"fetch", "--maildir", maildir, "--new", "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 1 message "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5 deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(ListDirectory(maildir + "/new").size(), 9u);
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
}

TEST_F(FetchTest, DeleteRemovesWhatWasWrittenIntoADirectory) {
    std::string dir = work_ / "eml";
    RunResult r = Popctl({"fetch", "--dir", dir, "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 deleted on the server"), std::string::npos) << r.out;
    for (int n = 1; n <= 4; ++n) {
        std::string name = TestMessages()[n - 1].name;
        EXPECT_EQ(ReadFile(dir + "/" + name), Served(n)) << name;
    }
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
}

// A server without unique ids ("UIDL" refused) gives nothing to tell what is
// new: only-new (the default) is refused before any "RETR", --all fetches.
TEST(FetchWithoutUids, OnlyNewIsRefusedAndAllFetchesEverything) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "default");
        TempDir work;
        DialogServer server;
        server.Send("+OK ready\r\n")
            .Reply("USER u", "+OK\r\n")
            .Reply("PASS p", "+OK\r\n")
            .Reply("STAT", "+OK 1 24\r\n")
            .Reply("LIST", "+OK 1 messages\r\n1 24\r\n.\r\n")
            .Reply("UIDL", "-ERR not here\r\n");
        if (all) {
            server.Reply("CAPA", "-ERR\r\n").Reply("RETR 1", "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n")
                .Reply("QUIT", "+OK\r\n");
        } else {
            server.Close();
        }
        server.Start();
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u",
                                         "--password-env", "PW", "fetch", "--dir", work / "eml"};
        if (all) args.push_back("--all");
        RunResult r = RunPopctl(args, {{"PW", "p"}});
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        if (all) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(work / "eml/message-1.eml"), "Subject: one\r\n\r\nfirst\r\n");
        } else {
            EXPECT_EQ(r.status, EX_UNAVAILABLE);
            EXPECT_NE(r.err.find("gives no unique ids (UIDL), which fetching only new messages needs; --all fetches"),
                      std::string::npos) << r.err;
            EXPECT_EQ(server.Transcript().find("RETR"), std::string::npos) << server.Transcript();
        }
    }
}

// Reads an mboxrd file back: messages split at "From " lines, one ">"
// removed from ">+From " lines.
std::vector<std::string> ReadMbox(const std::string& text) {
    std::vector<std::string> messages;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("From ", 0) == 0) {
            messages.emplace_back();
            continue;
        }
        if (messages.empty()) return {"text before the first From line: " + line};
        std::size_t q = line.find_first_not_of('>');
        if (q != std::string::npos && q > 0 && line.compare(q, 5, "From ") == 0) line.erase(0, 1);
        messages.back() += line + "\n";
    }
    // Each message is followed by one empty line.
    for (auto& m : messages) {
        if (!m.empty()) m.pop_back();
    }
    return messages;
}

TEST_F(FetchTest, MboxQuotesFromLinesAndReadsBack) {
    std::string mbox = work_ / "inbox.mbox";
    ASSERT_EQ(Popctl({"fetch", "--mbox", mbox, "--all"}).status, 0);
    ASSERT_EQ(Popctl({"fetch", "--mbox", mbox, "--all"}).status, 0);  // appends after the first four
    std::string text = ReadFile(mbox);
    EXPECT_NE(text.find("\n>From here\n>>From there\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> messages = ReadMbox(text);
    ASSERT_EQ(messages.size(), 8u) << text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string expected = TestMessages()[i % 4].text;
        if (expected.back() != '\n') expected += '\n';
        EXPECT_EQ(messages[i], expected) << i;
    }
    const std::vector<std::string> left = ListDirectory(work_.Path());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& n) { return n.find("popctl-tmp") != std::string::npos; }));
}

// A fetch of two messages whose server closes in the middle of the second
// (or goes silent until popctl is interrupted): message 1 is kept, nothing
// of message 2 is, and neither "DELE 1" nor "QUIT" reaches the server. The
// script holds every command popctl may send: one "LIST" and one "UIDL"
// for the whole mailbox, then only "RETR"; with PIPELINING in
// "CAPA" both "RETR"s go out before the first reply.
struct FetchFlow {
    const char* name;
    const char* capabilities;  // the "CAPA" reply's lines; nullptr: CAPA is not asked
    bool pipelined;
    std::vector<std::string> options;
};

void PrintTo(const FetchFlow& f, std::ostream* os) { *os << f.name; }

DialogServer& ScriptUpToSecondMessage(DialogServer& server, const FetchFlow& flow) {
    const std::string first = "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n";
    const std::string halfOfSecond = "+OK\r\nSubject: two\r\n\r\nhalf of the";
    server.Send("+OK ready\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "+OK\r\n")
        .Reply("STAT", "+OK 2 60\r\n")
        .Reply("LIST", "+OK 2 messages\r\n1 24\r\n2 36\r\n.\r\n")
        .Reply("UIDL", "+OK\r\n1 uid-one\r\n2 uid-two\r\n.\r\n");
    if (flow.capabilities) server.Reply("CAPA", std::string("+OK\r\n") + flow.capabilities + ".\r\n");
    // No "DELE 1" before message 1's batch is durable, which it is only at the end.
    if (flow.pipelined) return server.Expect("RETR 1").Expect("RETR 2").Send(first).Send(halfOfSecond);
    return server.Reply("RETR 1", first).Reply("RETR 2", halfOfSecond);
}

class FetchFailureTest : public ::testing::TestWithParam<FetchFlow> {
protected:
    std::vector<std::string> Args(int port, const std::string& maildir) {
        std::vector<std::string> args = {"-H",  "127.0.0.1", "-p",      std::to_string(port), "-u", "u",
                                         "--password-env", "PW", "fetch", "--maildir",          maildir, "--delete"};
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        return args;
    }
};

TEST_P(FetchFailureTest, ServerClosingMidMessageKeepsWhatWasWrittenAndDeletesNothing) {
    TempDir work;
    DialogServer server;
    ScriptUpToSecondMessage(server, GetParam()).Close();
    server.Start();
    std::string maildir = work / "Mail";
    RunResult r = RunPopctl(Args(server.Port(), maildir), {{"PW", "p"}});
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(r.status, EX_IOERR);
    EXPECT_NE(r.err.find("nothing was deleted"), std::string::npos) << r.err;
    EXPECT_EQ(FileContents(maildir + "/new"), std::multiset<std::string>{"Subject: one\n\nfirst\n"});
    EXPECT_TRUE(ListDirectory(maildir + "/tmp").empty());
    EXPECT_EQ(server.Transcript().find("QUIT"), std::string::npos) << server.Transcript();
    EXPECT_EQ(server.Received().find("DELE"), std::string::npos) << server.Transcript();
    // What was written is remembered, so --new does not fetch it twice.
    EXPECT_NE(ReadFile(maildir + "/.popctl-uids").find("\tuid-one\t"), std::string::npos);
}

TEST_P(FetchFailureTest, InterruptLeavesNoPartialMessageAndDeletesNothing) {
    TempDir work;
    DialogServer server;
    ScriptUpToSecondMessage(server, GetParam()).Silence(std::chrono::milliseconds(8000));
    server.Start();
    std::string maildir = work / "Mail";
    RunResult r = RunPopctlAndSignal(Args(server.Port(), maildir), {{"PW", "p"}}, 1500, SIGINT);
    EXPECT_EQ(r.status, kInterruptedStatus);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(ListDirectory(maildir + "/new").size(), 1u);
    EXPECT_TRUE(ListDirectory(maildir + "/tmp").empty());
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Transcript().find("QUIT"), std::string::npos) << server.Transcript();
    EXPECT_EQ(server.Received().find("DELE"), std::string::npos) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FetchFailureTest,
    ::testing::Values(FetchFlow{"OneAtATime", "USER\r\nUIDL\r\n", false, {}},
                      FetchFlow{"Pipelined", "USER\r\nPIPELINING\r\nUIDL\r\n", true, {}},
                      FetchFlow{"PipeliningTurnedOff", nullptr, false, {"--no-pipelining"}}),
    [](const ::testing::TestParamInfo<FetchFlow>& info) { return std::string(info.param.name); });

}  // namespace
