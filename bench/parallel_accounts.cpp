// Many accounts on one private Dovecot: 200 users of 50 messages of about
// 2 KiB, fetched by popctl fetch --all-accounts --parallel P, by popctl one
// account after another (--all-accounts alone), and by mpop over the same
// accounts (one run of a configuration that holds them all; mpop goes
// through its accounts in turn). Each round runs the three, in a rotated
// order, into fresh destinations (new Maildirs, no state, mpop's uid files
// gone), so every run fetches every message; each run is checked (every
// message of every account stored once in its own Maildir, nothing else)
// before its time counts. Figures are medians of the rounds, and the
// median of each round's paired ratio.
//
// Then the failure run: popctl --parallel P --delete with one account's
// password wrong and the server killed once a quarter of the mail is
// stored. After it every message must be on the server or stored (none
// stored twice); after a restart and a second run (password mended) every
// message is stored exactly once and the server's mailboxes are empty.
//
//   bench_parallel_accounts [--rounds N] [--parallel P] [--accounts A]
//
// The goals print as PASS/FAIL lines; the machine's load at start and end.
#include "tests/fixtures/dovecot_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 50;
constexpr std::size_t kMessageBytes = 2048;
// The fixture's server lives 300 s: no round starts after this.
constexpr int kTimeBudgetSeconds = 200;
constexpr double kGoal = 10.0;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string UserName(int n) { return "user" + std::to_string(n); }

// CR LF lines, exactly kMessageBytes, its subject naming user and number.
std::string Message(const std::string& user, int number) {
    std::string m = "From: bench@example.org\r\nSubject: " + user + " " + std::to_string(number) + "\r\n\r\n";
    for (int i = 0; m.size() + 80 < kMessageBytes; ++i)
        m += "line " + std::to_string(i) + " of the message, the quick brown fox jumps over the lazy dog\r\n";
    m.append(kMessageBytes - 2 - m.size(), 'z');
    return m + "\r\n";
}

std::string SubjectOf(const std::string& text) {
    const std::size_t at = text.find("Subject: ");
    if (at == std::string::npos) return "";
    const std::size_t end = text.find_first_of("\r\n", at);
    return text.substr(at + 9, end - at - 9);
}

std::multiset<std::string> SubjectsIn(const fs::path& maildir) {
    std::multiset<std::string> subjects;
    for (const char* sub : {"new", "cur"}) {
        std::error_code error;
        if (!fs::is_directory(maildir / sub, error)) continue;
        for (const auto& entry : fs::directory_iterator(maildir / sub, error)) subjects.insert(SubjectOf(ReadFile(entry.path())));
    }
    return subjects;
}

std::multiset<std::string> Expected(const std::string& user) {
    std::multiset<std::string> subjects;
    for (int n = 1; n <= kMessages; ++n) subjects.insert(user + " " + std::to_string(n));
    return subjects;
}

struct Setup {
    std::string popctl;
    int accounts = 200;
    int parallel = 32;
    fs::path root;
    DovecotServer server;
};

// The run's exit status (-1: could not start) and wall time; its output in log.
struct Run {
    int status = -1;
    double wall = 0;
    double cpu = 0;  // the client's user and system time
};

Run Launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log,
           const std::function<void()>& meanwhile = {}) {
    Run run;
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (child < 0) return run;
    if (meanwhile) meanwhile();
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// popctl's accounts file: one section per user, its Maildir under out.
fs::path WriteAccounts(const Setup& s, const fs::path& out, int wrongPasswordOf = 0) {
    std::ostringstream text;
    for (int n = 1; n <= s.accounts; ++n)
        text << "[" << UserName(n) << "]\nhost = 127.0.0.1\nport = " << s.server.Port() << "\nuser = " << UserName(n)
             << "\ntls = none\npassword-env = " << (n == wrongPasswordOf ? "WRONG_PASSWORD" : "BENCH_PASSWORD")
             << "\nmaildir = " << (out / UserName(n)).string() << "\n";
    const fs::path path = out / "accounts";
    std::ofstream(path) << text.str();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
}

// mpop's own configuration of the same accounts.
fs::path WriteMpopConfig(const Setup& s, const fs::path& out) {
    std::ostringstream text;
    text << "defaults\nhost 127.0.0.1\nport " << s.server.Port() << "\ntls off\nauth user\npassword " << kDovecotPassword
         << "\nkeep on\nonly_new off\nreceived_header off\n";
    for (int n = 1; n <= s.accounts; ++n) {
        const fs::path maildir = out / UserName(n);
        for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir / sub);
        text << "\naccount " << UserName(n) << "\nuser " << UserName(n) << "\ndelivery maildir " << maildir.string()
             << "\nuidls_file " << (out / (UserName(n) + ".uidls")).string() << "\n";
    }
    const fs::path path = out / "mpoprc";
    std::ofstream(path) << text.str();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
}

// "" when every account's Maildir under out holds its messages once each.
std::string Check(const Setup& s, const fs::path& out) {
    for (int n = 1; n <= s.accounts; ++n) {
        const auto stored = SubjectsIn(out / UserName(n));
        if (stored != Expected(UserName(n)))
            return UserName(n) + " has " + std::to_string(stored.size()) + " messages stored, not its " +
                   std::to_string(kMessages) + " once each";
    }
    return "";
}

struct Client {
    Client(std::string n, std::function<Run(const Setup&, const fs::path&)> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<Run(const Setup&, const fs::path& out)> run;
    std::vector<double> wall, cpu;
    int failed = 0;
    std::string why;
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string LoadAverage() {
    std::string load = ReadFile("/proc/loadavg");
    while (!load.empty() && load.back() == '\n') load.pop_back();
    return load;
}

std::vector<std::string> goals;
void Goal(bool pass, const std::string& text) { goals.push_back((pass ? "PASS " : "FAIL ") + text); }

// The failure run; "" when nothing was lost or stored twice.
std::string FailureRun(Setup& s, const fs::path& out) {
    const int wrong = 7;
    const fs::path accounts = WriteAccounts(s, out, wrong);
    const std::map<std::string, std::string> env = {{"POPCTL_ACCOUNTS", accounts.string()},
                                                    {"BENCH_PASSWORD", kDovecotPassword},
                                                    {"WRONG_PASSWORD", "not-the-password"}};
    const std::vector<std::string> argv = {s.popctl, "fetch", "--all-accounts", "--parallel",
                                           std::to_string(s.parallel), "--delete"};
    std::size_t storedAtKill = 0;
    const Run first = Launch(argv, env, out / "failure-run.log", [&] {
        const std::size_t quarter = static_cast<std::size_t>(s.accounts) * kMessages / 4;
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && storedAtKill < quarter) {
            storedAtKill = 0;
            for (int n = 1; n <= s.accounts; ++n) {
                std::error_code error;
                for (auto it = fs::directory_iterator(out / UserName(n) / "new", error); !error && it != fs::directory_iterator();
                     it.increment(error))
                    ++storedAtKill;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s.server.Kill();
    });
    std::printf("failure run: server killed with %zu of %d messages stored; popctl exit %d in %.2f s\n", storedAtKill,
                s.accounts * kMessages, first.status, first.wall);
    {
        // How the accounts of the run ended, by the words after "account NAME: ".
        std::map<std::string, int> endings;
        std::istringstream lines(ReadFile(out / "failure-run.log"));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t colon = line.find(": ", line.find("account "));
            if (line.find("account ") == std::string::npos || colon == std::string::npos) continue;
            std::string words = line.substr(colon + 2);
            if (words.rfind("fetched ", 0) == 0) words = "fetched";
            ++endings[words.substr(0, 100)];
        }
        for (const auto& [words, count] : endings) std::printf("  %4d accounts: %s\n", count, words.c_str());
    }
    if (first.status == 0) return "the run with a wrong password and a killed server reported success";
    for (int n = 1; n <= s.accounts; ++n) {
        const auto stored = SubjectsIn(out / UserName(n));
        const auto left = SubjectsIn(s.server.UserMaildir(UserName(n)));
        std::set<std::string> seen(stored.begin(), stored.end());
        if (seen.size() != stored.size()) return UserName(n) + ": a message stored twice";
        seen.insert(left.begin(), left.end());
        if (seen.size() != static_cast<std::size_t>(kMessages)) return UserName(n) + ": a message lost";
        if (n == wrong && !stored.empty()) return UserName(n) + ": stored though its login failed";
    }
    if (!s.server.Restart()) return "the server did not start again: " + s.server.Why();
    WriteAccounts(s, out);
    const Run second = Launch(argv, env, out / "second-run.log");
    std::printf("second run: popctl exit %d in %.2f s\n", second.status, second.wall);
    if (second.status != 0) return "the second run failed: " + ReadFile(out / "second-run.log").substr(0, 2000);
    if (std::string why = Check(s, out); !why.empty()) return why;
    for (int n = 1; n <= s.accounts; ++n)
        if (!SubjectsIn(s.server.UserMaildir(UserName(n))).empty()) return UserName(n) + ": left on the server";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    Setup s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--rounds") rounds = std::max(1, value);
        else if (option == "--parallel") s.parallel = std::clamp(value, 1, 256);
        else if (option == "--accounts") s.accounts = std::max(8, value);
    }
    s.popctl = (fs::read_symlink("/proc/self/exe").parent_path() / "popctl").string();
    if (!fs::exists(s.popctl)) {
        std::printf("popctl is not built beside this program (%s)\n", s.popctl.c_str());
        return 1;
    }
    if (std::system("command -v mpop >/dev/null 2>&1") != 0 || !DovecotServer::Available()) {
        std::printf("mpop and Dovecot are needed (bash scripts/install-deps.sh as root installs them)\n");
        return 1;
    }
    const std::string loadAtStart = LoadAverage();
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    s.root = base / ("popctl-parallel-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.root);

    for (int n = 1; n <= s.accounts; ++n) {
        std::vector<std::string> messages;
        for (int m = 1; m <= kMessages; ++m) messages.push_back(Message(UserName(n), m));
        s.server.AddUser(UserName(n), kDovecotPassword, messages);
    }
    // Room for every session at once, and processes kept for the next
    // session (as a busy server is set up) rather than one started for each.
    s.server.AddConfig("default_process_limit = 600\ndefault_client_limit = 4000\n"
                       "service pop3-login {\n  service_count = 0\n  process_min_avail = 4\n}\n"
                       "service pop3 {\n  service_count = 0\n  process_min_avail = 32\n}\n");
    if (!s.server.Start()) {
        std::printf("Dovecot did not start: %s\n", s.server.Why().c_str());
        return 1;
    }
    std::printf("parallel accounts: %d accounts of %d messages of %zu bytes on one Dovecot; %d rounds; output in %s\n"
                "load at start: %s\n",
                s.accounts, kMessages, kMessageBytes, rounds, s.root.c_str(), loadAtStart.c_str());

    auto popctl = [](std::vector<std::string> extra) {
        return [extra](const Setup& setup, const fs::path& out) {
            std::vector<std::string> argv = {setup.popctl, "fetch", "--all-accounts"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return Launch(argv,
                          {{"POPCTL_ACCOUNTS", WriteAccounts(setup, out).string()}, {"BENCH_PASSWORD", kDovecotPassword}},
                          out / "run.log");
        };
    };
    std::vector<Client> clients;
    clients.emplace_back("popctl --parallel " + std::to_string(s.parallel), popctl({"--parallel", std::to_string(s.parallel)}));
    clients.emplace_back("popctl in turn", popctl({}));
    clients.emplace_back("mpop", [](const Setup& setup, const fs::path& out) {
        return Launch({"mpop", "-C", WriteMpopConfig(setup, out).string(), "-a", "-q"}, {}, out / "run.log");
    });

    // Dovecot builds each mailbox's index on its first session: a run that
    // is not timed does that for every round alike.
    {
        const fs::path out = s.root / "warm-up";
        fs::create_directories(out);
        const Run r = clients[0].run(s, out);
        std::printf("warm-up run (not counted): exit %d in %.2f s\n", r.status, r.wall);
        std::error_code error;
        fs::remove_all(out, error);
    }
    std::vector<double> ratioMpop, ratioInTurn;
    const auto started = Clock::now();
    int done = 0;
    for (int round = 0; round < rounds; ++round) {
        if (Clock::now() - started > std::chrono::seconds(kTimeBudgetSeconds)) break;
        std::map<std::string, double> wall;
        for (std::size_t k = 0; k < clients.size(); ++k) {
            Client& c = clients[(k + static_cast<std::size_t>(round)) % clients.size()];
            const fs::path out = s.root / ("round" + std::to_string(round)) / std::to_string(k);
            fs::create_directories(out);
            const Run r = c.run(s, out);
            std::string why = r.status != 0 ? "exit " + std::to_string(r.status) + ": " + ReadFile(out / "run.log").substr(0, 500)
                                            : Check(s, out);
            if (why.empty()) {
                c.wall.push_back(r.wall);
                c.cpu.push_back(r.cpu);
                wall[c.name] = r.wall;
            } else {
                ++c.failed;
                c.why = why;
            }
            std::error_code error;
            fs::remove_all(out, error);
        }
        const std::string parallelName = clients[0].name;
        if (wall.count(parallelName) && wall.count("mpop")) ratioMpop.push_back(wall["mpop"] / wall[parallelName]);
        if (wall.count(parallelName) && wall.count("popctl in turn"))
            ratioInTurn.push_back(wall["popctl in turn"] / wall[parallelName]);
        std::printf("round %d:", round + 1);
        for (const Client& c : clients)
            std::printf("  %s %s", c.name.c_str(), wall.count(c.name) ? (std::to_string(wall[c.name]).substr(0, 6) + " s").c_str() : "failed");
        std::printf("\n");
        std::fflush(stdout);
        ++done;
    }

    std::printf("\nmedians of %d rounds (wall time of the whole run, every message checked stored once):\n", done);
    for (const Client& c : clients) {
        std::printf("  %-22s wall %8.3f s  CPU %7.3f s  (%zu good runs", c.name.c_str(), Median(c.wall),
                    Median(c.cpu), c.wall.size());
        if (c.failed) std::printf(", %d failed: %s", c.failed, c.why.c_str());
        std::printf(")\n");
    }
    const double speedup = Median(ratioMpop);
    std::printf("  mpop / parallel, median of paired rounds:           %.1f\n", speedup);
    std::printf("  popctl in turn / parallel, median of paired rounds: %.1f\n", Median(ratioInTurn));
    bool allGood = true;
    for (const Client& c : clients) allGood = allGood && c.failed == 0 && !c.wall.empty();
    Goal(allGood, "every run stored every message of every account exactly once");
    Goal(!ratioMpop.empty() && speedup >= kGoal,
         "popctl --parallel " + std::to_string(s.parallel) + " at least " + std::to_string(static_cast<int>(kGoal)) +
             " times faster than mpop (" + std::to_string(speedup).substr(0, 5) + " times)");

    const fs::path failureOut = s.root / "failure";
    fs::create_directories(failureOut);
    const std::string lost = FailureRun(s, failureOut);
    Goal(lost.empty(), "one account failing and the server killed mid-run: nothing lost, nothing stored twice, "
                       "the next run completes" + (lost.empty() ? std::string() : " (" + lost + ")"));

    std::error_code error;
    fs::remove_all(s.root, error);
    std::printf("\nload at end: %s\n", LoadAverage().c_str());
    for (const std::string& line : goals) std::printf("%s\n", line.c_str());
    return 0;
}
