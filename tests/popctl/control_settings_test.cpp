// popctl control settings FILE on a pseudo-terminal: the page shows the
// saved settings, takes a person's keys, refuses a port that is no number
// with the focus kept, shows the about box, and saves what was applied.
#include "tests/fixtures/test_files.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// popctl on a terminal of 100 × 30, driven key by key; each step waits for
// the screen to show what the last keys should have brought.
class TerminalRun {
public:
    explicit TerminalRun(const std::vector<std::string>& args) {
        std::string path = PopctlPath();
        std::vector<std::string> copy = args;
        std::vector<char*> argv{path.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        winsize size{30, 100, 0, 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);  // only when a test failed before the program ended
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    void Keys(const std::string& keys) {
        seen_.clear();  // what comes next is the answer to these keys
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads the screen until text has appeared since the last keys.
    bool WaitFor(const std::string& text, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        return true;
    }
    // Waits for the program to end; its exit status.
    int Finish() {
        while (ReadSome()) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& Seen() const { return seen_; }

private:
    bool ReadSome() {
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, 1000) < 0) return false;
        if ((fd.revents & (POLLIN | POLLHUP)) == 0) return true;
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // EIO once the program has gone
        seen_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

class PopctlControlSettings : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/popctl-control-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        file_ = directory_ + "/settings.txt";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    std::string directory_;
    std::string file_;
};

constexpr const char* kClear = "\x15";  // Ctrl-U
constexpr const char* kTab = "\t";

}  // namespace

TEST_F(PopctlControlSettings, EditedOnTheTerminalAndSaved) {
    {
        std::ofstream(file_) << "_Version=65536\nHostName=mail.example.org\nRemotePort=110\nTimeout=60\n"
                                "Username=ann\nBlocking=True\n";
    }
    TerminalRun run({"control", "settings", file_});
    ASSERT_TRUE(run.WaitFor("imeout:")) << run.Seen();
    ASSERT_TRUE(run.WaitFor("[ann")) << run.Seen();
    EXPECT_NE(run.Seen().find("PopClient: General"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[mail.example.org"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[60"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[x] "), std::string::npos) << "Blocking is checked: " << run.Seen();

    // Host, user, port (not a number), time-out, blocking off, then OK.
    run.Keys(std::string(kClear) + "pop.example.net" + kTab + kClear + "bob" + kTab + kClear + "abc" + kTab +
             kClear + "90" + kTab + " " + "\r");
    ASSERT_TRUE(run.WaitFor("Not applied: enter a whole number")) << run.Seen();
    // The focus went back to the port box: what is typed now lands there.
    run.Keys(std::string(kClear) + "995");
    ASSERT_TRUE(run.WaitFor("[995")) << run.Seen();

    run.Keys("\x01");  // Ctrl-A: the about box
    ASSERT_TRUE(run.WaitFor("Version 3.6 Build 3640")) << run.Seen();
    EXPECT_NE(run.Seen().find("About Wirelark"), std::string::npos);
    EXPECT_NE(run.Seen().find("Post Office Protocol Control"), std::string::npos);
    run.Keys("\r");  // its OK
    ASSERT_TRUE(run.WaitFor("PopClient: General")) << run.Seen();

    run.Keys("\r");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    EXPECT_NE(run.Seen().find("saved " + file_), std::string::npos) << run.Seen();
    std::string saved = ReadFile(file_);
    for (const char* line : {"HostName=pop.example.net\n", "Username=bob\n", "RemotePort=995\n", "Timeout=90\n",
                             "Blocking=False\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

TEST_F(PopctlControlSettings, EscapeLeavesTheFileAsItWas) {
    const std::string original = "_Version=65536\nHostName=mail.example.org\nTimeout=60\n";
    {
        std::ofstream(file_) << original;
    }
    TerminalRun run({"control", "settings", file_});
    ASSERT_TRUE(run.WaitFor("[mail.example.org")) << run.Seen();
    run.Keys(std::string(kClear) + "other.example");
    ASSERT_TRUE(run.WaitFor("[other.example")) << run.Seen();
    run.Keys("\x1b");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    EXPECT_NE(run.Seen().find("left as it was"), std::string::npos) << run.Seen();
    EXPECT_EQ(ReadFile(file_), original);
}

TEST_F(PopctlControlSettings, ANewFileStartsFromTheDefaultsAndNeedsATerminal) {
    TerminalRun run({"control", "settings", file_});
    ASSERT_TRUE(run.WaitFor("locking")) << run.Seen();
    run.Keys(std::string(kTab) + "carol\r");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    std::string saved = ReadFile(file_);
    EXPECT_NE(saved.find("Username=carol\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Timeout=60\n"), std::string::npos) << "the control's default: " << saved;

    RunResult piped = RunPopctl({"control", "settings", file_});
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("terminal"), std::string::npos) << piped.err;
    RunResult wrong = RunPopctl({"control", "edit", file_});
    EXPECT_EQ(wrong.status, 2) << wrong.err;
}
