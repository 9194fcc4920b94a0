/*
 * Runs popctl and other programs as child processes for the tests and returns what they wrote and
 * how they ended. Spawn forks the child with pipes on its three standard streams, Drain collects
 * its output up to end of file or a deadline, and Wait then reaps it. Drain has to come first,
 * since a child blocked on a full pipe would not exit. A demo server child is instead kept running
 * between Start and Stop, and the lines it prints supply the options and environment for later
 * runs. The rest gives tests temporary directories, file access and line end conversion.
 */
#include "tests/popctl/popctl_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Entries in env win over the inherited ones. An empty value removes the variable, so {"PW", ""}
// starts the child without PW rather than with an empty PW.
std::vector<std::string> MergedEnvironment(const Environment& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) {
        if (value.empty()) all.erase(key);
        else all[key] = value;
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : all) out.push_back(key + "=" + value);
    return out;
}

// The parent's side of a started child: in is written to, out and err are read. A negative pid
// means nothing was started.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// On success the caller owns the three descriptors and has to reap the pid with Wait.
Child Spawn(const std::string& program, const std::vector<std::string>& args, const Environment& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other children. A stray copy of a write end would
    // hold back the end of file that Drain waits for. dup2 clears the flag on descriptors 0, 1 and
    // 2, so the child keeps those.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    std::vector<std::string> environment = MergedEnvironment(env);
    // These arrays point into path, copy and environment, which must stay unchanged until execve.
    // All of it is built before the fork, because allocating in the child of a threaded process
    // can hang on a lock another thread held.
    std::vector<char*> argv, envp;
    std::string path = program;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child asks to be killed when the thread that forked it ends, so an aborted test leaves
    // none behind. A program that cannot be executed shows up as exit status 127.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

// Reads both streams until they close or the deadline passes; calls
// seen(out, err) after each read, which may return true to stop watching it.
template <typename Seen>
void Drain(Child& c, std::string& out, std::string& err, int timeoutSeconds, Seen seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Output read before the deadline is kept. A child killed here is reported by Wait as 137,
        // which is 128 + 9 for SIGKILL.
        if (left.count() <= 0) {
            ::kill(c.pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor. A stream at end of file left in the set would report a
        // hangup at once, and the loop would spin.
        pollfd fds[2] = {{outOpen ? c.out : -1, POLLIN, 0}, {errOpen ? c.err : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int k = 0; k < 2; ++k) {
            // After EINTR revents is still 0 from the initialiser, so nothing is read. A hangup
            // without data also gets here, and the read then returns 0 and closes the stream.
            if (!fds[k].revents) continue;
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (k == 0 ? outOpen : errOpen) = false;
            } else {
                (k == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
                seen(out, err);
            }
        }
    }
}

int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string PopctlPath() { return std::string(POP_TEST_BIN_DIR) + "/popctl"; }

namespace {

RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                       const std::string& input, int timeoutSeconds) {
    RunResult r;
    Child c = Spawn(program, args, env);
    if (c.pid < 0) return r;
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a child that exits without reading its input makes this write fail
    // instead of ending the test process. Closing the pipe afterwards gives the child its end of
    // file.
    if (!input.empty()) {
        ssize_t ignored = ::write(c.in, input.data(), input.size());
        (void)ignored;
    }
    ::close(c.in);
    Drain(c, r.out, r.err, timeoutSeconds, [](const std::string&, const std::string&) {});
    ::close(c.out);
    ::close(c.err);
    r.status = Wait(c.pid);
    return r;
}

}  // namespace

RunResult RunPopctl(const std::vector<std::string>& args, const Environment& env, const std::string& input,
                    int timeoutSeconds) {
    return RunWithInput(PopctlPath(), args, env, input, timeoutSeconds);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                     int timeoutSeconds) {
    return RunWithInput(program, args, env, "", timeoutSeconds);
}

RunResult RunPopctlWatched(const std::vector<std::string>& args, const Environment& env,
                           const std::function<void(pid_t)>& started, int timeoutSeconds) {
    RunResult r;
    Child c = Spawn(PopctlPath(), args, env);
    if (c.pid < 0) return r;
    ::close(c.in);
    // Nothing reads the child's output while started runs, and the timeout counts only from its
    // return. The child is not yet reaped, so its pid cannot pass to another process even if it
    // has already exited.
    started(c.pid);
    Drain(c, r.out, r.err, timeoutSeconds, [](const std::string&, const std::string&) {});
    ::close(c.out);
    ::close(c.err);
    r.status = Wait(c.pid);
    return r;
}

RunResult RunPopctlFollowed(const std::vector<std::string>& args, const Environment& env,
                            const std::function<void(pid_t, const std::string&)>& follow, int timeoutSeconds) {
    RunResult r;
    Child c = Spawn(PopctlPath(), args, env);
    if (c.pid < 0) return r;
    ::close(c.in);
    // follow gets all of stdout so far, not just the new part, and is also called after a read
    // from stderr.
    Drain(c, r.out, r.err, timeoutSeconds, [&](const std::string& out, const std::string&) { follow(c.pid, out); });
    ::close(c.out);
    ::close(c.err);
    r.status = Wait(c.pid);
    return r;
}

RunResult RunPopctlAndSignal(const std::vector<std::string>& args, const Environment& env, int delayMs,
                             int signal) {
    return RunPopctlWatched(
        args, env,
        [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(pid, signal);
        },
        60);
}

DemoServerProcess::~DemoServerProcess() { Stop(); }

bool DemoServerProcess::Start(const std::string& mailbox, int lifetimeSeconds) {
    std::vector<std::string> args = {"demo", "--serve", "--lifetime", std::to_string(lifetimeSeconds)};
    if (!mailbox.empty()) {
        args.push_back("--mailbox");
        args.push_back(mailbox);
    }
    Child c = Spawn(PopctlPath(), args, {});
    if (c.pid < 0) {
        why_ = "cannot start popctl";
        return false;
    }
    pid_ = c.pid;
    ::close(c.in);
    ::close(c.err);
    std::string out, err;
    // Reads the lines up to "ready"; the rest of stdout is not needed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{c.out, POLLIN, 0};
        // Waiting at most a second at a time lets the loop check its deadline while the server is
        // silent.
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(c.out, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(c.out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t space = line.find(' ');
        // Splits at the first space: "port 1100" becomes info_["port"] = "1100", and later spaces
        // stay in the value. "ready" has no space and adds no entry.
        if (space != std::string::npos) info_[line.substr(0, space)] = line.substr(space + 1);
    }
    if (out.find("ready\n") == std::string::npos) {
        why_ = "the demo server did not start: " + out;
        Stop();
        return false;
    }
    return true;
}

void DemoServerProcess::Stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    Wait(pid_);
    // Makes a second call, such as the destructor's, do nothing instead of signalling a pid that
    // may have been reused.
    pid_ = -1;
}

std::string DemoServerProcess::Get(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? "" : it->second;
}

// The password is named by its variable, so these arguments work only together with Env().
std::vector<std::string> DemoServerProcess::Args(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-H", Get("address"), "-p", Get("port"), "-u", Get("user"),
                                    "--password-env", "POPCTL_TEST_PASSWORD"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

Environment DemoServerProcess::Env() const {
    // OpenSSL takes its default CA file from SSL_CERT_FILE.
    return {{"POPCTL_TEST_PASSWORD", Get("password")}, {"SSL_CERT_FILE", Get("ca-file")}};
}

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/popctl-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path. On failure path_
    // stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Directories a test made unwritable are opened again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a directory only on the next increment, so the mode is changed in
        // time.
        if (it->is_directory(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes, int mode) {
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // chmod, which sets the exact mode whatever the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting lets tests compare whole lists. A directory that
    // cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// A bare LF gains a CR, an existing CRLF stays, and a missing last line end is added: "a\nb"
// becomes "a\r\nb\r\n". Empty text stays empty.
std::string AsServed(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out;
}

// Drops a CR only before an LF: "a\r\nb\rc" becomes "a\nb\rc".
std::string AsStoredInMaildir(const std::string& wire) {
    std::string out;
    for (std::size_t at = 0; at < wire.size(); ++at) {
        if (wire.compare(at, 2, "\r\n") == 0) continue;  // its LF comes next
        out += wire[at];
    }
    return out;
}
