// Runs the popctl program as a person would, and the demo server as a child
// process ("popctl demo --serve"), for end-to-end tests.
//
//   DemoServerProcess server;
//   ASSERT_TRUE(server.Start(mailboxDirectory)) << server.Why();
//   RunResult r = RunPopctl(server.Args({"stat"}), server.Env());
//   EXPECT_EQ(r.status, 0) << r.err;
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <sysexits.h>
#include <vector>

// popctl's exit status after SIGINT, SIGTERM or SIGHUP, as a shell reports
// a death by SIGINT.
constexpr int kInterruptedStatus = 130;

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

using Environment = std::map<std::string, std::string>;

// Runs bin/popctl with the arguments; env entries are added to (an empty
// value: removed from) the test's environment. stdin gets input. Every run
// is killed after timeoutSeconds.
RunResult RunPopctl(const std::vector<std::string>& args, const Environment& env = {},
                    const std::string& input = "", int timeoutSeconds = 60);
// Starts popctl and sends it signal after delayMs (for interrupt tests).
RunResult RunPopctlAndSignal(const std::vector<std::string>& args, const Environment& env, int delayMs,
                             int signal);
// As RunPopctl; started(pid) is called as soon as popctl runs, so another
// thread can signal it at a moment of its own choosing.
RunResult RunPopctlWatched(const std::vector<std::string>& args, const Environment& env,
                           const std::function<void(pid_t)>& started, int timeoutSeconds = 60);
// As RunPopctl; follow(pid, out) is called after each piece popctl writes,
// so a test can act on what a long run has printed so far (signal it, say).
RunResult RunPopctlFollowed(const std::vector<std::string>& args, const Environment& env,
                            const std::function<void(pid_t, const std::string& out)>& follow,
                            int timeoutSeconds = 60);
// Runs another program (a path) as RunPopctl runs popctl, stdin empty.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const Environment& env = {},
                     int timeoutSeconds = 60);
std::string PopctlPath();

class DemoServerProcess {
public:
    DemoServerProcess() = default;
    ~DemoServerProcess();  // stops the server (by its pid) and waits for it
    DemoServerProcess(const DemoServerProcess&) = delete;
    DemoServerProcess& operator=(const DemoServerProcess&) = delete;

    // mailbox "" serves the sample mailbox. False with Why() on failure.
    bool Start(const std::string& mailbox = "", int lifetimeSeconds = 120);
    void Stop();
    // The lines the server printed: address, port, tls-port, user, ...
    std::string Get(const std::string& key) const;
    // "-H address -p port -u user --password-env POPCTL_TEST_PASSWORD" + args.
    std::vector<std::string> Args(const std::vector<std::string>& args) const;
    // POPCTL_TEST_PASSWORD (the server's password) and SSL_CERT_FILE.
    Environment Env() const;
    const std::string& Why() const { return why_; }

private:
    pid_t pid_ = -1;
    std::map<std::string, std::string> info_;
    std::string why_;
};

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes, int mode = 0644);
// The names in a directory (without "." and ".."), sorted.
std::vector<std::string> ListDirectory(const std::string& path);
// Bare LF to CR LF, with a final CR LF, as the demo server serves a file.
std::string AsServed(const std::string& text);
// A message as the server sent it (CR LF line ends) as a Maildir stores it:
// each CR LF pair made LF, every other byte as it was.
std::string AsStoredInMaildir(const std::string& wire);
