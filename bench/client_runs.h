// Running whole client processes for the benchmarks that put popctl beside
// curl and mpop: the generated messages, a launcher that starts each client
// and measures it, the check of what a client wrote, and the command lines
// of the three clients against the private Dovecot.
#pragma once

#include "bench/loopback_peers.h"
#include "tests/fixtures/dovecot_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace client_runs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A client is killed after this long.
constexpr int kRunLimitSeconds = 60;

// CR LF lines (so the listed sizes are the sizes sent), one in twenty
// starting with a dot, which goes on the wire stuffed; exactly size bytes.
inline std::string Message(size_t size, int number) {
    std::string m = "Subject: message " + std::to_string(number) + "\r\nFrom: bench@example.org\r\n\r\n";
    m.reserve(size);
    for (int i = 0; m.size() + 80 < size; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%06d-%06d the quick brown fox jumps over the lazy dog 0123456789\r\n",
                      i % 20 == 7 ? "." : "", number, i);
        m += line;
    }
    m.append(size - 2 - m.size(), 'z');
    return m + "\r\n";
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Figures {
    double wall = 0;
    double cpu = 0;
    double peakMiB = 0;
    double sleeps = 0;
};

// The clients are started by a small launcher process forked before the
// mailboxes are made: a process's peak memory counts the memory of the
// process it was forked from up to its exec, so a client started from
// this one would show the mailboxes' hundreds of MiB as its own peak.
struct Launcher {
    int requests = -1;
    int answers = -1;
};

struct Answer {
    int status;  // as wait4 gives it; -1 when the client could not start
    double wall;
    double cpu;
    long peakKiB;
    long sleeps;
};

inline bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A request is its length and the log path and the arguments, each ended
// by a zero byte. The client's stdout and stderr go to the log; it is
// killed after the limit (the alarm outlives the exec).
[[noreturn]] inline void ServeLaunches(int requests, int answers) {
    for (;;) {
        uint32_t length = 0;
        if (!ReadAll(requests, &length, sizeof length)) ::_exit(0);
        std::string request(length, '\0');
        if (!ReadAll(requests, request.data(), length)) ::_exit(0);
        std::vector<char*> args;
        for (size_t at = 0; at < request.size(); at += std::strlen(request.c_str() + at) + 1)
            args.push_back(request.data() + at);
        args.push_back(nullptr);
        Answer answer{-1, 0, 0, 0, 0};
        auto start = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            int log = ::open(args[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(none, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::alarm(kRunLimitSeconds);
            ::execvp(args[1], args.data() + 1);
            ::_exit(127);
        }
        rusage usage{};
        int status = 0;
        if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
            std::chrono::duration<double> wall = Clock::now() - start;
            answer = {status, wall.count(),
                      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                      usage.ru_maxrss, usage.ru_nvcsw};
        }
        if (!WriteAll(answers, &answer, sizeof answer)) ::_exit(0);
    }
}

inline Launcher StartLauncher() {
    int requests[2];
    int answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        ServeLaunches(requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    if (pid < 0) return {};
    return {requests[1], answers[0]};
}

inline Launcher launcher;

// Runs argv with stdout and stderr into log, killed after the limit; the
// figures, or nothing with why set when it failed.
inline std::optional<Figures> Run(const std::vector<std::string>& argv, const std::string& log, std::string& why) {
    std::string request = log + '\0';
    for (const std::string& a : argv) request += a + '\0';
    uint32_t length = static_cast<uint32_t>(request.size());
    Answer answer{};
    if (!WriteAll(launcher.requests, &length, sizeof length) ||
        !WriteAll(launcher.requests, request.data(), request.size()) ||
        !ReadAll(launcher.answers, &answer, sizeof answer)) {
        why = "the launcher is gone";
        return std::nullopt;
    }
    if (answer.status == -1 || !WIFEXITED(answer.status) || WEXITSTATUS(answer.status) != 0) {
        std::string text = ReadFile(log);
        if (text.size() > 400) text.resize(400);
        bool killed = answer.status != -1 && WIFSIGNALED(answer.status) && WTERMSIG(answer.status) == SIGALRM;
        why = argv[0] + std::string(killed ? " was killed after the time limit" : " failed") + ": " + text;
        return std::nullopt;
    }
    return Figures{answer.wall, answer.cpu, static_cast<double>(answer.peakKiB) / 1024.0,
                   static_cast<double>(answer.sleeps)};
}

// Every file a client wrote under directory (its own state files, whose
// names start with a dot, aside), sorted.
inline std::vector<std::string> Outputs(const fs::path& directory) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        contents.push_back(ReadFile(entry.path()));
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

inline std::string WithLfLineEnds(const std::string& message) {
    std::string text;
    text.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i)
        if (!(message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')) text += message[i];
    return text;
}

enum class Tls { None, Starttls, Implicit };

struct Mode {
    const char* name;
    Tls tls;
    int port = 0;  // filled in per server
};

struct Setup {
    fs::path root;
    std::string passwordFile;
    std::string netrc;
    std::string popctl;
    std::string ca;  // the test CA's certificate file
    std::string baseline;  // another popctl to run beside it (--baseline)
};

// The password file and curl's netrc under setup.root, readable by the
// owner only.
inline void WriteSecrets(Setup& setup) {
    setup.passwordFile = (setup.root / "password").string();
    std::ofstream(setup.passwordFile) << kDovecotPassword << "\n";
    fs::permissions(setup.passwordFile, fs::perms::owner_read | fs::perms::owner_write);
    setup.netrc = WriteNetrc(setup.root.string());
    fs::permissions(setup.netrc, fs::perms::owner_read | fs::perms::owner_write);
}

// popctl beside this program, curl and mpop on the path and Dovecot: empty,
// or what is missing.
inline std::string MissingPeer(Setup& setup) {
    setup.popctl = (fs::read_symlink("/proc/self/exe").parent_path() / "popctl").string();
    if (!fs::exists(setup.popctl)) return "popctl is not built beside this program (" + setup.popctl + ")";
    for (const char* peer : {"curl", "mpop"})
        if (std::system((std::string("command -v ") + peer + " >/dev/null 2>&1").c_str()) != 0)
            return std::string(peer) + " is not installed (bash scripts/install-deps.sh as root installs it)";
    if (!DovecotServer::Available()) return "Dovecot is not installed (bash scripts/install-deps.sh as root installs it)";
    return "";
}

// popctl's global options for the mode, then tail.
inline std::vector<std::string> PopctlCommand(const Setup& setup, const Mode& mode, const std::vector<std::string>& tail) {
    const char* tls = mode.tls == Tls::None ? "--tls=none" : mode.tls == Tls::Starttls ? "--tls=starttls" : "--tls=implicit";
    std::vector<std::string> argv = {setup.popctl,  "--host",          "127.0.0.1",     "--port",
                                     std::to_string(mode.port),         "--user",        kDovecotUser,
                                     "--password-file", setup.passwordFile, tls, "-q"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

// curl fetching messages 1 to count over one connection, one file each in out.
inline std::vector<std::string> CurlCommand(const Setup& setup, const Mode& mode, int count, const fs::path& out) {
    std::string url = (mode.tls == Tls::Implicit ? "pop3s://127.0.0.1:" : "pop3://127.0.0.1:") +
                      std::to_string(mode.port) + "/";
    url += count == 1 ? "1" : "[1-" + std::to_string(count) + "]";
    std::vector<std::string> argv = {"curl", "-s", "-S", "--netrc-file", setup.netrc};
    if (mode.tls != Tls::None) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", setup.ca});
    argv.insert(argv.end(), {"-o", (out / "#1").string(), url});
    return argv;
}

// mpop fetching every message into the Maildir out (made here), keeping
// them on the server; its ids file in out too.
inline std::vector<std::string> MpopCommand(const Setup& setup, const Mode& mode, const fs::path& out) {
    fs::create_directories(out / "new");
    fs::create_directories(out / "cur");
    fs::create_directories(out / "tmp");
    std::vector<std::string> argv = {"mpop",
                                     "--host=127.0.0.1",
                                     "--port=" + std::to_string(mode.port),
                                     "--auth=user",
                                     "--user=" + std::string(kDovecotUser),
                                     "--passwordeval=cat " + setup.passwordFile,
                                     "--delivery=maildir," + out.string(),
                                     "--keep=on",
                                     "--only-new=off",
                                     "--received-header=off",
                                     "--uidls-file=" + (out / ".uidls").string(),
                                     "-q"};
    if (mode.tls == Tls::None) {
        argv.push_back("--tls=off");
    } else {
        argv.insert(argv.end(), {"--tls=on", "--tls-trust-file=" + setup.ca,
                                 mode.tls == Tls::Starttls ? "--tls-starttls=on" : "--tls-starttls=off"});
    }
    return argv;
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string Ratio(double r) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", r);
    return text;
}

}  // namespace client_runs
