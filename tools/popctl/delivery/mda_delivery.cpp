// Delivery to a program (a local MDA): each message, with LF line ends as
// a local delivery program expects, goes to the command's standard input.
// The command is split into words (quotes and backslashes as a shell's,
// nothing expanded) and run without a shell; "%F" in a word becomes the
// envelope sender (Return-Path, else From) within that one argument. With
// the shell asked for, the command goes to /bin/sh -c with the sender as
// "$1", never pasted into the text. A message counts as delivered only
// when the command exits 0; the command runs in its own process group, so
// a hanging one is ended whole (SIGTERM, then SIGKILL).
#include "tools/popctl/delivery/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kStderrShown = 2000;  // bytes of the command's stderr in the error
constexpr int kTermGraceMs = 2000;         // from SIGTERM to SIGKILL

long long NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The address in a header value: what is between < and >, else the value trimmed.
std::string Address(std::string value) {
    const auto open = value.find('<');
    const auto close = value.find('>', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) return value.substr(open + 1, close - open - 1);
    // A bare address, maybe followed by a comment: "bob@example.test (Bob)".
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_first_of(" \t\r(", first) - first);
}

// The envelope sender from the header block at the start of the file.
std::string EnvelopeSender(int fd) {
    std::string head(65536, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto end = head.find("\n\n");
    if (end != std::string::npos) head.resize(end + 1);
    std::string returnPath, from;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find('\n', pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 1;
        auto value = [&](const char* name) -> const char* {
            const std::size_t len = std::strlen(name);
            return line.size() > len && ::strncasecmp(line.c_str(), name, len) == 0 ? line.c_str() + len : nullptr;
        };
        if (const char* v = value("Return-Path:"); v && returnPath.empty()) returnPath = Address(v);
        else if (const char* f = value("From:"); f && from.empty()) from = Address(f);
    }
    return !returnPath.empty() ? returnPath : from;
}

class Mda : public Destination {
public:
    explicit Mda(MdaSettings settings) : settings_(std::move(settings)) {
        if (!settings_.shell) words_ = SplitCommandWords(settings_.command);
        if (!settings_.shell && words_.empty()) ThrowOwnError("--mda needs a command", EX_USAGE);
        MakeDirectory(ParentDirectory(settings_.stateFile));
    }
    std::string StateFile() const override { return settings_.stateFile; }
    std::string Describe() const override { return "the command " + settings_.command; }
    TemporaryFile Create() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/popctl-mda-XXXXXX";
        int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) ThrowOwnError("cannot make a temporary file for the command: " + std::string(std::strerror(errno)), EX_CANTCREAT);
        return TemporaryFile{fd, path};
    }
    bool StoresLfLineEnds() const override { return true; }
    void Deliver(TemporaryFile& file, const std::string&, int number) override {
        const std::string sender = EnvelopeSender(file.fd);
        std::string failure;
        int status = 0;
        try {
            status = Run(file.fd, sender, failure);
        } catch (const PopctlError&) {
            Discard(file);
            throw;
        }
        Discard(file);
        if (status == 0) return;
        ThrowOwnError("message " + std::to_string(number) + " was not delivered: the command " + settings_.command + " " +
                          failure + "; the message stays on the server, nothing was deleted",
                      status);
    }

private:
    // Runs the command on the message; 0, or the exit status for popctl
    // with what happened in failure.
    int Run(int fd, const std::string& sender, std::string& failure) {
        if (::lseek(fd, 0, SEEK_SET) < 0) ThrowOwnError("cannot read the message back: " + std::string(std::strerror(errno)));
        std::vector<std::string> args;
        if (settings_.shell) args = {"/bin/sh", "-c", settings_.command, "popctl-mda", sender};
        else
            for (const std::string& w : words_) {
                std::string a;
                for (std::size_t i = 0; i < w.size(); ++i) {
                    if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == 'F') a += sender, ++i;
                    else if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') a += '%', ++i;
                    else a += w[i];
                }
                args.push_back(a);
            }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) ThrowOwnError("cannot run the command: " + std::string(std::strerror(errno)));
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(err[0]);
            ::close(err[1]);
            ThrowOwnError("cannot run the command: " + std::string(std::strerror(errno)));
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(fd, 0);
            ::dup2(err[1], 2);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            ::signal(SIGPIPE, SIG_DFL);
            ::execvp(argv[0], argv.data());
            const std::string text = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
            (void)!::write(2, text.data(), text.size());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        ::close(err[1]);
        std::string stderrText;
        const long long deadline = NowMs() + settings_.timeoutSeconds * 1000LL;
        bool timedOut = false, open = true, reaped = false;
        int wstatus = 0;
        while (!reaped) {
            const long long left = deadline - NowMs();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            if (!open) {
                // stderr closed: wait for the end within the time left.
                reaped = ::waitpid(pid, &wstatus, WNOHANG) == pid;
                if (!reaped) ::poll(nullptr, 0, 20);
                continue;
            }
            pollfd p{err[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left > 100 ? 100 : left));
            if (ready <= 0) {
                // Ended, though something it started may still hold its stderr.
                reaped = ::waitpid(pid, &wstatus, WNOHANG) == pid;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n > 0) {
                if (stderrText.size() < kStderrShown)
                    stderrText.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kStderrShown - stderrText.size()));
            } else if (n == 0 || errno != EINTR) open = false;
        }
        ::close(err[0]);
        if (timedOut) {
            ::kill(-pid, SIGTERM);
            const long long until = NowMs() + kTermGraceMs;
            while (::waitpid(pid, &wstatus, WNOHANG) == 0 && NowMs() < until) ::poll(nullptr, 0, 20);
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            failure = "did not end within " + std::to_string(settings_.timeoutSeconds) + " s (--mda-timeout) and was killed";
            return EX_TEMPFAIL;
        }
        auto withStderr = [&](std::string text) {
            while (!stderrText.empty() && (stderrText.back() == '\n' || stderrText.back() == '\r')) stderrText.pop_back();
            for (char& c : stderrText)
                if (c == '\n') c = ' ';
            return stderrText.empty() ? text : text + ", its error output: " + stderrText;
        };
        if (WIFSIGNALED(wstatus)) {
            failure = withStderr("was ended by signal " + std::to_string(WTERMSIG(wstatus)));
            return EX_TEMPFAIL;
        }
        const int code = WEXITSTATUS(wstatus);
        if (code == 0) return 0;
        failure = withStderr("exited with status " + std::to_string(code));
        // As sysexits: 75 is worth a later run; any other failure is the command's.
        return code == EX_TEMPFAIL ? EX_TEMPFAIL : EX_UNAVAILABLE;
    }

    MdaSettings settings_;
    std::vector<std::string> words_;
};

}  // namespace

std::vector<std::string> SplitCommandWords(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\'))
                word += command[++i];
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote) ThrowOwnError("the --mda command has an unclosed quote", EX_USAGE);
    if (inWord) words.push_back(word);
    return words;
}

std::unique_ptr<Destination> OpenMda(const MdaSettings& settings) { return std::make_unique<Mda>(settings); }

std::string MdaStateFile() {
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return std::string(x) + "/popctl/mda-uids";
    const char* home = std::getenv("HOME");
    if (!home || !*home) ThrowOwnError("cannot keep the ids fetched through --mda: neither XDG_STATE_HOME nor HOME is set", EX_CONFIG);
    return std::string(home) + "/.local/state/popctl/mda-uids";
}
