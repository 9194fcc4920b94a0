// popctl control settings FILE on a pseudo-terminal: the page shows the
// saved settings, takes a person's keys, refuses a port that is no number
// with the focus kept, shows the about box, and saves what was applied.
#include "tests/fixtures/test_files.h"
#include "tests/popctl/popctl_runner.h"
#include "tests/popctl/terminal_run.h"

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

// file_ is only a path until a test writes it; the test of a new file relies on that. Each test
// has its own directory, so none sees another's settings.
class PopctlControlSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array
        // and not a string literal.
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
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // popctl opens it.
        std::ofstream(file_) << "_Version=65536\nHostName=mail.example.org\nRemotePort=110\nTimeout=60\n"
                                "Username=ann\nBlocking=True\n";
    }
    TerminalRun run({"control", "settings", file_});
    // The page arrives in pieces, so the test waits for text before it looks at what has been
    // seen.
    ASSERT_TRUE(run.WaitFor("imeout:")) << run.Seen();
    ASSERT_TRUE(run.WaitFor("[ann")) << run.Seen();
    EXPECT_NE(run.Seen().find("PopClient: General"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[mail.example.org"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[60"), std::string::npos) << run.Seen();
    EXPECT_NE(run.Seen().find("[x] "), std::string::npos) << "Blocking is checked: " << run.Seen();

    // Host, user, port (not a number), time-out, blocking off, then OK.
    run.Keys(std::string(kClear) + "pop.example.net" + kTab + kClear + "bob" + kTab + kClear + "abc" + kTab +
             kClear + "90" + kTab + " " + "\r");
    // "abc" in the port box stops the page from being applied, but the other boxes keep what was
    // typed: Timeout=90 is saved below though only the port is typed again.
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

    // With 995 in the port box this Enter applies the page and ends popctl; the one before it only
    // closed the about box.
    run.Keys("\r");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    EXPECT_NE(run.Seen().find("saved " + file_), std::string::npos) << run.Seen();
    // Read only after Finish(), when popctl has ended and written the file.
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
    // Seeing the edit on the page first makes sure Escape drops a real change.
    ASSERT_TRUE(run.WaitFor("[other.example")) << run.Seen();
    run.Keys("\x1b");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    EXPECT_NE(run.Seen().find("left as it was"), std::string::npos) << run.Seen();
    EXPECT_EQ(ReadFile(file_), original);
}

TEST_F(PopctlControlSettings, ANewFileStartsFromTheDefaultsAndNeedsATerminal) {
    TerminalRun run({"control", "settings", file_});
    ASSERT_TRUE(run.WaitFor("locking")) << run.Seen();
    // The boxes follow in the order host, user, port, so one Tab from the first reaches the user
    // name; the rest stays at its defaults.
    run.Keys(std::string(kTab) + "carol\r");
    EXPECT_EQ(run.Finish(), 0) << run.Seen();
    std::string saved = ReadFile(file_);
    EXPECT_NE(saved.find("Username=carol\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Timeout=60\n"), std::string::npos) << "the control's default: " << saved;

    // The same arguments just worked on a terminal; without one they have to be refused as wrong
    // usage.
    RunResult piped = RunPopctl({"control", "settings", file_});
    EXPECT_EQ(piped.status, EX_USAGE);
    EXPECT_NE(piped.err.find("terminal"), std::string::npos) << piped.err;
    RunResult wrong = RunPopctl({"control", "edit", file_});
    EXPECT_EQ(wrong.status, EX_USAGE) << wrong.err;
}
