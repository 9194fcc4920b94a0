// popctl on a pseudo-terminal, for what only a terminal shows: a prompt,
// a full-screen page, the keys a person types (Ctrl-C among them).
#pragma once

#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
