// The fetch progress bar on a terminal, and the demo's whole tour.
#include "tests/popctl/demo_mailbox_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs popctl with stdin, stdout and stderr on a pseudo-terminal.
RunResult RunOnTerminal(const std::vector<std::string>& args, const Environment& env) {
    // stdout and stderr share the terminal, so everything lands in r.out and r.err stays empty.
    RunResult r;
    int master = -1;
    std::vector<std::string> copy = args;
    std::string path = PopctlPath();
    std::vector<char*> argv{path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // These settings are made in the child, leaving the test's own environment alone. An empty
        // value is set as empty here, whereas RunPopctl removes the variable.
        for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        r.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Closing the master hangs up the terminal, which sends SIGHUP to a child still running at the
    // deadline, so this wait is not left with a child that reads or draws forever.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class ProgressTest : public DemoMailboxTest {};

TEST_F(ProgressTest, FetchDrawsABarOnATerminal) {
    // A large message, so the bar is drawn while it arrives.
    std::string big = "Subject: big\n\n";
    // The 20000 lines add up to 568890 bytes, enough to arrive in many reads.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a long message\n";
    WriteFile(work_ / "big.eml", big);
    // This adds a fifth message to the demo mailbox's four, hence the counts out of 5 below.
    ASSERT_EQ(Popctl({"send", work_ / "big.eml"}).status, 0);

    RunResult r = RunOnTerminal(server_.Args({"fetch", "--maildir", work_ / "Mail"}), server_.Env());
    EXPECT_EQ(r.status, 0) << r.out;
    // The leading carriage return is part of the check: the bar is redrawn on the same line.
    EXPECT_NE(r.out.find("\r[------------------------------] 0/5 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] 4/5 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r[##############################] 5/5 messages"), std::string::npos) << r.out;
    // Progress within the big message shows partly filled bars.
    EXPECT_NE(r.out.find("#-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fetched 5 messages"), std::string::npos) << r.out;

    // Quiet draws nothing.
    r = RunOnTerminal(server_.Args({"-q", "fetch", "--maildir", work_ / "Quiet"}), server_.Env());
    EXPECT_EQ(r.status, 0) << r.out;
    // Because both output streams end in r.out, this also rules out text on stderr.
    EXPECT_EQ(r.out, "");
}

TEST(DemoTour, RunsEndToEndTwice) {
    // The second run shows that the tour does not depend on a first start or trip over what one
    // leaves behind.
    for (int run = 0; run < 2; ++run) {
        RunResult r = RunPopctl({"demo"}, {}, "", 120);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Welcome to the popctl demo"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("fetched 5 messages"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Subject: Welcome to the popctl demo\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("To point popctl at a real server"), std::string::npos) << r.out;
        // The demo's Maildir is kept for the person to look at; removed here.
        std::size_t at = r.out.find("(kept at ");
        // This must stop the test, since the position goes into the path given to rm below.
        ASSERT_NE(at, std::string::npos);
        // "(kept at " has 9 characters. With at = 10 and the closing parenthesis at 30, the path
        // starts at 19 and is 30 - 10 - 9 = 11 long.
        std::string maildir = r.out.substr(at + 9, r.out.find(')', at) - at - 9);
        EXPECT_EQ(ListDirectory(maildir + "/new").size(), 5u);
        // The single quotes keep a path with spaces as one shell word.
        std::string command = "rm -rf '" + maildir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

}  // namespace
