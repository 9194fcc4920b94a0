// popctl against curl and mpop, whole processes, on the same work from the
// private Dovecot: one message of 64 MiB, 2,000 messages of 8 KiB, and
// 20,000 of 2 KiB against the server's limit alone (generated, the same
// bytes every run). The clients run in turn, round after round, so a
// drift of the machine meets each of them alike; each
// figure is the median of the rounds, in plain POP3, after STLS and over
// implicit TLS (a test CA made for the run, which every client is told to
// trust, so each checks the server's certificate as it would by default):
// wall time, client CPU (user + system), the times the client slept
// waiting (voluntary context switches) and peak resident memory of the
// client process. Every run's output is checked to be complete and
// byte-identical to the mailbox before its time counts. The server's own
// limit is a bare client that sends every "RETR" at once and only counts
// the terminators (over TLS inside the channel). The goals are printed as
// PASS/FAIL lines at the end; a ratio in a goal is the median of the ratios
// of each round (the two figures measured one after the other). The
// machine's load is printed at the start and the end.
//
//   bench_client_comparison [--runs N] [--seconds S] [--work large|many|small]
//                           [--baseline OTHER_POPCTL]
//   bench_client_comparison --serve [--work large|many|small]
//
// --baseline runs another popctl build beside this one in the same rounds.
// --serve starts the three mailboxes' servers only and prints how to reach
// them, for profiling popctl by hand (strace -c, perf); it stops after the
// servers' life or on a signal.
//
// Output goes to a directory in /dev/shm when there is one, so the clients'
// syncs to disk cost what they cost on a fast disk rather than on whatever
// this machine's temporary directory is. The whole run stops starting new
// rounds on a mailbox after S seconds (default 240; each mailbox's server
// lives 300).
#include "bench/client_runs.h"
#include "bench/loopback_peers.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/test_certificates.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace client_runs;

constexpr int kManyCount = 2000;
constexpr size_t kManyBytes = 8192;
constexpr int kSmallCount = 20000;
constexpr size_t kSmallBytes = 2048;
constexpr size_t kLargeBytes = 64u << 20;

enum class Kind { Large, Many, Small };

struct Work {
    const char* name;
    Kind kind;
    std::vector<std::string> messages;
    DovecotServer server;
};

// ---- Clients ----

// How one client is run on one work, and the form its output takes.
struct Client {
    std::string name;
    std::function<std::vector<std::string>(const Mode&, const Work&, const fs::path& out)> command;
    bool lfLineEnds = false;  // writes messages with LF line ends
};

std::vector<Client> Clients(const Setup& setup, Kind kind);

// With --baseline, the other popctl runs each popctl client's command in
// the same rounds, so a change is measured against what it changes.
std::vector<Client> WithBaseline(const Setup& setup, std::vector<Client> clients) {
    if (setup.baseline.empty()) return clients;
    std::vector<Client> added;
    for (const Client& c : clients) {
        if (c.name.rfind("popctl", 0) != 0) continue;
        added.push_back({"baseline " + c.name,
                         [&setup, command = c.command](const Mode& mode, const Work& work, const fs::path& out) {
                             std::vector<std::string> argv = command(mode, work, out);
                             argv[0] = setup.baseline;
                             return argv;
                         }});
    }
    clients.insert(clients.end(), added.begin(), added.end());
    return clients;
}

std::vector<Client> Clients(const Setup& setup, Kind kind) {
    std::vector<Client> clients;
    auto popctl = [&setup](const Mode& mode, const std::vector<std::string>& tail) {
        return PopctlCommand(setup, mode, tail);
    };
    if (kind == Kind::Small) {
        // Measured against the server's limit only: curl, one exchange at a
        // time, would take most of the run's budget.
        clients.push_back({"popctl", [popctl](const Mode& mode, const Work&, const fs::path& out) {
                               return popctl(mode, {"fetch", "--dir", out.string()});
                           }});
        return clients;
    }
    if (kind == Kind::Many) {
        clients.push_back({"popctl --no-pipelining", [popctl](const Mode& mode, const Work&, const fs::path& out) {
                               return popctl(mode, {"fetch", "--no-pipelining", "--dir", out.string()});
                           }});
        clients.push_back({"popctl", [popctl](const Mode& mode, const Work&, const fs::path& out) {
                               return popctl(mode, {"fetch", "--dir", out.string()});
                           }});
    } else {
        clients.push_back({"popctl", [popctl](const Mode& mode, const Work&, const fs::path& out) {
                               return popctl(mode, {"retr", "1", "-o", (out / "message").string()});
                           }});
    }
    clients.push_back({"curl", [&setup](const Mode& mode, const Work& work, const fs::path& out) {
                           return CurlCommand(setup, mode, static_cast<int>(work.messages.size()), out);
                       }});
    clients.push_back({"mpop",
                       [&setup](const Mode& mode, const Work&, const fs::path& out) {
                           return MpopCommand(setup, mode, out);
                       },
                       true});
    return clients;
}

// ---- The server's own limit ----

// One line read byte by byte, so nothing after it is taken from the socket.
bool ReadLine(int s) {
    for (char c = 0; c != '\n';)
        if (::recv(s, &c, 1, 0) != 1) return false;
    return true;
}

// Logs in, sends every "RETR" at once (at most kLimitWindow in flight, so
// that a long list cannot stall both sides with full buffers), reads until
// as many terminators have come and then quits: plain, after "STLS" or
// over implicit TLS (the server's certificate checked against the trusted
// test CA). The wall time, or a negative value when it failed.
constexpr int kLimitWindow = 2000;

double ServerLimit(int port, int count, Tls tls) {
    auto start = Clock::now();
    int s = ConnectLoopback(port);
    if (s < 0) return -1;
    if (tls == Tls::Starttls && !(ReadLine(s) && SendLine(s, "STLS\r\n") && ReadLine(s))) {
        ::close(s);
        return -1;
    }
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    if (tls != Tls::None) {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_default_verify_paths(context);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, s);
    }
    auto finish = [&](bool whole) {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
        ::close(s);
        std::chrono::duration<double> took = Clock::now() - start;
        return whole ? took.count() : -1.0;
    };
    auto send = [&](const std::string& text) {
        return ssl != nullptr ? SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size())
                              : SendLine(s, text);
    };
    std::vector<char> buffer(1 << 16);
    auto receive = [&] {
        return ssl != nullptr ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                              : static_cast<int>(::recv(s, buffer.data(), buffer.size(), 0));
    };
    if (ssl != nullptr && SSL_connect(ssl) != 1) return finish(false);
    std::string commands = LoginLines();
    int sent = 0;
    static const char kEnd[] = "\r\n.\r\n";
    int matched = 0;
    int ends = 0;
    while (ends < count) {
        for (; sent < count && sent < ends + kLimitWindow; ++sent)
            commands += "RETR " + std::to_string(sent + 1) + "\r\n";
        if (!commands.empty() && !send(commands)) return finish(false);
        commands.clear();
        int n = receive();
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            char c = buffer[static_cast<size_t>(i)];
            matched = c == kEnd[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
            if (matched == 5) {
                ++ends;
                matched = 0;
            }
        }
    }
    // The clients wait for the reply to "QUIT" (Dovecot marks what was
    // fetched as seen before it answers), so the limit does too.
    bool quit = ends == count && send("QUIT\r\n");
    for (bool line = false; quit && !line;) {
        int n = receive();
        if (n <= 0) quit = false;
        else line = std::memchr(buffer.data(), '\n', static_cast<size_t>(n)) != nullptr;
    }
    return finish(quit);
}

// ---- Figures and goals ----

struct Samples {
    std::vector<double> wall, cpu, peak, sleeps;
    std::vector<int> rounds;  // the round of each sample
    int failed = 0;
    std::string why;
};

struct Result {
    std::map<std::string, Samples> clients;
    std::vector<double> limit;
    std::vector<int> limitRounds;
};

std::vector<std::string> goalLines;

void Goal(bool measured, bool pass, const std::string& text) {
    goalLines.push_back(std::string(!measured ? "NOT MEASURED " : pass ? "PASS " : "FAIL ") + text);
}

// The median of the ratios a/b over the rounds in which both were
// measured; 0 when there is none.
double Paired(const std::vector<double>& a, const std::vector<int>& aRounds, const std::vector<double>& b,
              const std::vector<int>& bRounds) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            if (aRounds[i] == bRounds[j] && b[j] > 0) ratios.push_back(a[i] / b[j]);
    return Median(ratios);
}

void Report(const Work& work, const Mode& mode, Result& result, const std::vector<Client>& clients) {
    std::printf("\n%s, %s (median of each client's runs, whole process; ratios: median of each round's):\n",
                work.name, mode.name);
    std::printf("  %-32s %5s %9s %9s %10s %8s %12s %12s\n", "client", "runs", "wall s", "CPU s", "peak MiB",
                "sleeps", "popctl/this", "(wall, CPU)");
    if (!result.limit.empty())
        std::printf("  %-32s %5zu %9.3f\n", "server limit", result.limit.size(), Median(result.limit));
    for (const Client& c : clients) {
        Samples& s = result.clients[c.name];
        // A baseline row is set beside the build's own row of that name.
        const bool baseline = c.name.rfind("baseline ", 0) == 0;
        const Samples& popctl = result.clients[baseline ? c.name.substr(9) : "popctl"];
        if (s.wall.empty()) {
            std::printf("  %-32s %5d   no complete run: %s\n", c.name.c_str(), 0, s.why.c_str());
            continue;
        }
        std::printf("  %-32s %5zu %9.3f %9.3f %10.1f %8.0f", c.name.c_str(), s.wall.size(), Median(s.wall),
                    Median(s.cpu), Median(s.peak), Median(s.sleeps));
        if (c.name.rfind("popctl", 0) != 0 && !popctl.wall.empty())
            std::printf(" %12.2f %12.2f", Paired(popctl.wall, popctl.rounds, s.wall, s.rounds),
                        Paired(popctl.cpu, popctl.rounds, s.cpu, s.rounds));
        if (s.failed) std::printf("   (%d runs failed: %s)", s.failed, s.why.c_str());
        std::printf("\n");
    }
}

void Goals(Kind kind, const Mode& mode, Result& r) {
    auto wall = [&](const char* a, const char* b) {
        const Samples& x = r.clients[a];
        const Samples& y = r.clients[b];
        return Paired(x.wall, x.rounds, y.wall, y.rounds);
    };
    auto cpu = [&](const char* a, const char* b) {
        const Samples& x = r.clients[a];
        const Samples& y = r.clients[b];
        return Paired(x.cpu, x.rounds, y.cpu, y.rounds);
    };
    const char* what = kind == Kind::Large ? "64 MiB" : kind == Kind::Many ? "2,000 x 8 KiB" : "20,000 x 2 KiB";
    std::string where = std::string(what) + ", " + mode.name + ": ";
    if (kind == Kind::Large) {
        // Over TLS the record layer is most of the work, so the goals there
        // are closer to what the channel itself costs.
        const bool tls = mode.tls != Tls::None;
        const double wallGoal = tls ? 0.9 : 1.0;
        const double cpuGoal = tls ? 0.4 : 0.6;
        double curl = wall("popctl", "curl");
        double mpop = wall("popctl", "mpop");
        Goal(curl > 0 && mpop > 0, curl <= wallGoal && mpop <= 1.0,
             where + "popctl's wall time at most " + Ratio(wallGoal) +
                 " times curl's and at most mpop's (popctl/curl " + Ratio(curl) + ", popctl/mpop " + Ratio(mpop) + ")");
        double cpuRatio = cpu("popctl", "curl");
        Goal(cpuRatio > 0, cpuRatio <= cpuGoal,
             where + "popctl's CPU at most " + Ratio(cpuGoal) + " times curl's (" + Ratio(cpuRatio) + ")");
        bool hasPeak = !r.clients["popctl"].peak.empty();
        double peak = Median(r.clients["popctl"].peak);
        Goal(hasPeak, peak < 16, where + "popctl's peak memory under 16 MiB (" + Ratio(peak) + " MiB)");
    } else if (kind == Kind::Many) {
        double plain = wall("popctl --no-pipelining", "curl");
        Goal(plain > 0, plain <= 1.0,
             where + "popctl without pipelining at most curl's wall time (" + Ratio(plain) + ")");
        double pipelined = wall("popctl", "mpop");
        Goal(pipelined > 0, pipelined <= 0.8,
             where + "popctl with pipelining at most 0.8 times mpop's wall time (" + Ratio(pipelined) + ")");
    } else {
        const Samples& popctl = r.clients["popctl"];
        double limit = Paired(popctl.wall, popctl.rounds, r.limit, r.limitRounds);
        Goal(limit > 0, limit <= 1.1,
             where + "popctl's wall time at most 1.1 times the server's limit (" + Ratio(limit) + ")");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int budget = 240;
    bool serve = false;
    std::string only;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve") == 0) serve = true;
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) budget = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--work") == 0) only = argv[i + 1];
        if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
    }
    // The clients inherit the trust of the test CA (popctl reads
    // SSL_CERT_FILE; curl and mpop are told the file), so the launcher is
    // started after it is set.
    TestCertificates certificates;
    if (!certificates.Make()) {
        std::printf("cannot make the test certificates: %s\n", certificates.Why().c_str());
        return 1;
    }
    certificates.Trust();
    launcher = StartLauncher();
    if (launcher.requests < 0) {
        std::printf("cannot start the launcher process\n");
        return 1;
    }

    Setup setup;
    setup.baseline = baseline;
    if (std::string missing = MissingPeer(setup); !missing.empty()) {
        std::printf("%s\n", missing.c_str());
        return 1;
    }
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    setup.root = base / ("popctl-bench-" + std::to_string(::getpid()));
    fs::create_directories(setup.root);
    WriteSecrets(setup);
    setup.ca = certificates.Ca();

    Work large{"one message of 64 MiB", Kind::Large, {Message(kLargeBytes, 1)}, {}};
    Work many{"2,000 messages of 8 KiB", Kind::Many, {}, {}};
    for (int n = 1; n <= kManyCount; ++n) many.messages.push_back(Message(kManyBytes, n));
    Work small{"20,000 messages of 2 KiB", Kind::Small, {}, {}};
    for (int n = 1; n <= kSmallCount; ++n) small.messages.push_back(Message(kSmallBytes, n));
    std::vector<Work*> works;
    const std::pair<const char*, Work*> named[] = {{"large", &large}, {"many", &many}, {"small", &small}};
    for (const auto& [name, work] : named)
        if (only.empty() || only == name) works.push_back(work);
    if (works.empty()) {
        std::printf("--work takes large, many or small\n");
        return 1;
    }
    std::printf("client comparison: %d runs each, in turn; output in %s; load at start %s", runs,
                setup.root.c_str(), ReadFile("/proc/loadavg").c_str());

    const Mode allModes[] = {{"plain", Tls::None}, {"STLS", Tls::Starttls}, {"implicit TLS", Tls::Implicit}};
    std::vector<int> implicitPorts;
    bool anyOutOfTime = false;
    for (Work* work : works) {
        bool outOfTime = false;
        // STLS on the plain port, implicit TLS on a second one.
        const int implicitPort = DovecotServer::FreePort();
        implicitPorts.push_back(implicitPort);
        TestKeyPair pair = certificates.Server("good");
        work->server.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                               "\nssl_min_protocol = TLSv1.2\nservice pop3-login {\n  inet_listener pop3s {\n"
                               "    address = 127.0.0.1\n    port = " +
                               std::to_string(implicitPort) + "\n    ssl = yes\n  }\n}\n");
        if (!work->server.Start(work->messages)) {
            std::printf("Dovecot did not start: %s\n", work->server.Why().c_str());
            return 1;
        }
        if (serve) continue;
        const auto deadline = Clock::now() + std::chrono::seconds(budget);
        // The expected output of each form, sorted as Outputs() sorts.
        std::vector<std::string> expected = work->messages;
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> expectedLf;
        for (const std::string& m : work->messages) expectedLf.push_back(WithLfLineEnds(m));
        std::sort(expectedLf.begin(), expectedLf.end());

        for (Mode mode : allModes) {
            // The small messages' TLS row: STLS alone, for the run's budget.
            if (work->kind == Kind::Small && mode.tls == Tls::Implicit) continue;
            mode.port = mode.tls == Tls::Implicit ? implicitPort : work->server.Port();
            std::vector<Client> clients = WithBaseline(setup, Clients(setup, work->kind));
            Result result;
            // Round 0 warms the server's index and caches and is not counted.
            for (int round = 0; round <= runs && !outOfTime; ++round) {
                if (Clock::now() > deadline) {
                    outOfTime = true;
                    break;
                }
                double limit = ServerLimit(mode.port, static_cast<int>(work->messages.size()), mode.tls);
                if (round > 0 && limit > 0) {
                    result.limit.push_back(limit);
                    result.limitRounds.push_back(round);
                }
                for (const Client& c : clients) {
                    fs::path out = setup.root / "out";
                    fs::remove_all(out);
                    fs::create_directories(out);
                    std::string why;
                    auto figures = Run(c.command(mode, *work, out), (setup.root / "log").string(), why);
                    Samples& s = result.clients[c.name];
                    if (figures && Outputs(out) != (c.lfLineEnds ? expectedLf : expected)) {
                        figures.reset();
                        why = "its output is not the mailbox, byte for byte";
                    }
                    fs::remove_all(out);
                    if (!figures) {
                        ++s.failed;
                        s.why = why;
                        continue;
                    }
                    if (round == 0) continue;
                    s.wall.push_back(figures->wall);
                    s.cpu.push_back(figures->cpu);
                    s.peak.push_back(figures->peakMiB);
                    s.sleeps.push_back(figures->sleeps);
                    s.rounds.push_back(round);
                }
            }
            Report(*work, mode, result, clients);
            Goals(work->kind, mode, result);
        }
        anyOutOfTime = anyOutOfTime || outOfTime;
        work->server.Stop();
    }
    if (serve) {
        std::printf("serving for profiling; SSL_CERT_FILE=%s, password file %s, user %s\n",
                    setup.ca.c_str(), setup.passwordFile.c_str(), kDovecotUser);
        for (size_t i = 0; i < works.size(); ++i)
            std::printf("  %s: plain and STLS on port %d, implicit TLS on port %d\n", works[i]->name,
                        works[i]->server.Port(), implicitPorts[i]);
        std::printf("e.g. SSL_CERT_FILE=%s %s --host 127.0.0.1 --port %d --user %s --password-file %s "
                    "--tls=starttls -q fetch --dir DIR\n",
                    setup.ca.c_str(), setup.popctl.c_str(), works[0]->server.Port(), kDovecotUser,
                    setup.passwordFile.c_str());
        std::fflush(stdout);
        // Within the servers' life; a signal ends it sooner.
        ::sleep(280);
        fs::remove_all(setup.root);
        return 0;
    }
    fs::remove_all(setup.root);
    if (anyOutOfTime) std::printf("\nThe time budget (%d s per mailbox) ran out; later rounds were not run.\n", budget);
    std::printf("\nGoals:\n");
    for (const std::string& line : goalLines) std::printf("  %s\n", line.c_str());
    std::printf("\nload at end %s", ReadFile("/proc/loadavg").c_str());
    return 0;
}
