// The fetch progress bar on a terminal, and the demo's whole tour.
#include "tests/popctl/demo_mailbox_fixture.h"
#include "tools/popctl/progress_bar.h"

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
    RunResult r;
    int master = -1;
    std::vector<std::string> copy = args;
    std::string path = PopctlPath();
    // execv takes pointers to writable characters and a closing null pointer, so argv points into
    // path and copy. Both must outlive the fork.
    std::vector<char*> argv{path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the terminal's other end as all three standard streams, so stdout and stderr
    // arrive mixed in r.out and r.err stays empty.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Set in the child only, so the test's own environment stays as it was. Unlike with
        // RunPopctl, an empty value is set as empty and does not remove the variable.
        for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // r still has status -1, which no exit or signal can give, so a failed fork is not taken for a
    // run.
    if (pid < 0) return r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // The one-second limit brings a silent child back to the deadline check; an interrupted
        // poll is simply tried again.
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        r.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // The master is closed before this wait, which hangs up the terminal, so a child still running
    // at the deadline gets SIGHUP.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

struct RateCase {
    const char* name;
    double bytesPerSecond;
    std::uint64_t bytesLeft;
    std::string text;
};

class RateTextTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTextTest, RateAndTimeLeft) {
    EXPECT_EQ(RateText(GetParam().bytesPerSecond, GetParam().bytesLeft), GetParam().text);
}

// The time left is bytes over rate, rounded up: 1025 bytes at 1024 a second is just over one
// second and shows 0:02. 3725 seconds becomes 1:02:05, and 2^40 seconds shows dashes. gtest wants
// unique names of letters and digits here, hence the unspaced ones.
INSTANTIATE_TEST_SUITE_P(
    Progress, RateTextTest,
    ::testing::Values(RateCase{"UnknownRateShowsNothing", 0, 1000, ""},
                      RateCase{"SlowInKiB", 512, 1024, "  0.5 KiB/s  0:02 left"},
                      RateCase{"KiB", 10 * 1024, 42 * 10 * 1024, "  10.0 KiB/s  0:42 left"},
                      RateCase{"PartSecondRoundsUp", 1024, 1025, "  1.0 KiB/s  0:02 left"},
                      RateCase{"MiB", 1.5 * 1024 * 1024, 90ull * 1024 * 1024, "  1.5 MiB/s  1:00 left"},
                      RateCase{"Hours", 1024, 3725ull * 1024, "  1.0 KiB/s  1:02:05 left"},
                      RateCase{"BeyondReason", 1, 1ull << 40, "  0.0 KiB/s  --:-- left"},
                      RateCase{"Done", 2048, 0, "  2.0 KiB/s  0:00 left"}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// The samples are a time in seconds and a running byte total. The expected 1000 is 2000 bytes over
// the 2 seconds from first to last sample; the 5000 in between does not count.
TEST(RateWindow, RateOverTheLastSeconds) {
    RateWindow window(5.0);
    EXPECT_EQ(window.Rate(), 0);
    window.Add(0, 0);
    EXPECT_EQ(window.Rate(), 0);  // one sample is no rate
    window.Add(0.1, 5000);
    EXPECT_EQ(window.Rate(), 0);  // too short a time to measure
    window.Add(1, 1000);
    window.Add(2, 2000);
    EXPECT_DOUBLE_EQ(window.Rate(), 1000);
    // A fast start falls out of the window: the rate is the recent one.
    for (int second = 3; second <= 20; ++second) window.Add(second, 2000 + (second - 2) * 100u);
    // From second 15 to second 20 the total goes from 3300 to 3800: 500 bytes in 5 seconds.
    // Measured from the start it would be 3800 / 20 = 190.
    EXPECT_DOUBLE_EQ(window.Rate(), 100);
}

class ProgressTest : public DemoMailboxTest {};

TEST_F(ProgressTest, FetchDrawsABarOnATerminal) {
    // A large message, so the bar is drawn while it arrives.
    std::string big = "Subject: big\n\n";
    // About 570 KB in all, enough to arrive in many pieces.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a long message\n";
    WriteFile(work_ / "big.eml", big);
    ASSERT_EQ(Popctl({"send", work_ / "big.eml"}).status, 0);

    RunResult r = RunOnTerminal(server_.Args({"fetch", "--maildir", work_ / "Mail"}), server_.Env());
    EXPECT_EQ(r.status, 0) << r.out;
    // Each bar follows a carriage return and overwrites the last on screen, but r.out keeps them
    // all, so early and late states can both be searched for.
    EXPECT_NE(r.out.find("\r[------------------------------] 0/5 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] 4/5 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r[##############################] 5/5 messages"), std::string::npos) << r.out;
    // Progress within the big message shows partly filled bars.
    EXPECT_NE(r.out.find("#-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fetched 5 messages"), std::string::npos) << r.out;

    // Quiet draws nothing.
    r = RunOnTerminal(server_.Args({"-q", "fetch", "--maildir", work_ / "Quiet"}), server_.Env());
    EXPECT_EQ(r.status, 0) << r.out;
    // With both output streams on the terminal, an empty string rules out the bar, the summary and
    // any warning alike.
    EXPECT_EQ(r.out, "");
}

TEST(DemoTour, RunsEndToEndTwice) {
    for (int run = 0; run < 2; ++run) {
        // The UTF-8 locale lets the listing print the decoded subject as the bytes searched for
        // below. That literal is split before its last e, which \x9F would otherwise take in as
        // another hex digit.
        RunResult r = RunPopctl({"demo"}, {{"LC_ALL", "C.UTF-8"}}, "", 120);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Welcome to the popctl demo"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("fetched 5 messages"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Subject: Welcome to the popctl demo\r\n"), std::string::npos) << r.out;
        // The listing shows the encoded subject decoded.
        EXPECT_NE(r.out.find("  Gr\xC3\xBC\xC3\x9F" "e\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("To point popctl at a real server"), std::string::npos) << r.out;
        // The demo's Maildir is kept for the person to look at; removed here.
        std::size_t at = r.out.find("(kept at ");
        // Without a match the arithmetic below would start from npos and cut out a meaningless
        // path.
        ASSERT_NE(at, std::string::npos);
        // "(kept at " is 9 characters long. In "(kept at /tmp/x)" the bracket closes at 15, so 15
        // - 0 - 9 = 6 characters remain: "/tmp/x".
        std::string maildir = r.out.substr(at + 9, r.out.find(')', at) - at - 9);
        EXPECT_EQ(ListDirectory(maildir + "/new").size(), 5u);
        std::string command = "rm -rf '" + maildir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

}  // namespace
