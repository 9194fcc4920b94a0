// popctl against mpop and curl fetching 2,000 messages of 8 KiB from the
// private Dovecot (plain POP3) onto a real disk, where every sync reaches
// the device: into a Maildir (popctl against mpop) and into a directory of
// one file per message (popctl --dir against curl, which syncs nothing).
// The output directory must not be on tmpfs or ramfs; its file system type
// and device are printed. Before each run the client's output of the run
// before is removed and the file system is synced (syncfs), so no client
// inherits another's unwritten data. The clients run in turn, round after
// round; round 0 warms the server and is not counted. Each goal is judged
// on the median of the rounds' ratios (each popctl run against the peer run
// of the same round), and printed as a PASS/FAIL line with the machine's
// load at the start and the end.
//
//   bench_disk_fetch [--runs N] [--seconds S] [--dir DIRECTORY]
//
// DIRECTORY (default /var/tmp) is where the run makes its own directory.
// No round starts after S seconds (default 240; the fixture's server lives
// 300).
#include "bench/client_runs.h"
#include "tests/fixtures/dovecot_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace client_runs;

constexpr int kCount = 2000;
constexpr size_t kBytes = 8192;
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

// The file system type and device of the mount that holds path, from
// /proc/self/mountinfo ("major:minor" matched against the path's device).
std::string MountOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "unknown";
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::istringstream lines(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, parent, numbers, root, point;
        words >> id >> parent >> numbers >> root >> point;
        if (numbers != device) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source;
        return type + " on " + source + " (device " + device + ", mounted at " + point + ")";
    }
    return "unknown (device " + device + ")";
}

// Writes back everything of the file system that holds path.
bool SyncFileSystem(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

struct Client {
    std::string name;
    std::function<std::vector<std::string>(const fs::path& out)> command;
    bool lfLineEnds;  // stores LF line ends (a Maildir)
};

struct Row {
    const char* name;
    const char* popctl;  // the client names compared
    const char* peer;
    double goal;  // popctl's time at most this many times the peer's
};

struct Samples {
    std::vector<double> wall, cpu;
    int failed = 0;
    std::string why;
};

std::string Load() {
    std::string load = ReadFile("/proc/loadavg");
    while (!load.empty() && load.back() == '\n') load.pop_back();
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int budget = 240;
    fs::path base = "/var/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) budget = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    }
    const auto deadline = Clock::now() + std::chrono::seconds(budget);
    const std::string loadAtStart = Load();
    // Started before the mailbox is made, so no client's peak counts it.
    launcher = StartLauncher();
    if (launcher.requests < 0) {
        std::printf("cannot start the launcher process\n");
        return 1;
    }
    Setup setup;
    if (std::string missing = MissingPeer(setup); !missing.empty()) {
        std::printf("%s\n", missing.c_str());
        return 1;
    }
    struct statfs fsInfo {};
    if (::statfs(base.c_str(), &fsInfo) != 0) {
        std::printf("cannot look at %s: %s\n", base.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string mount = MountOf(base);
    if (static_cast<long>(fsInfo.f_type) == kTmpfsMagic || static_cast<long>(fsInfo.f_type) == kRamfsMagic) {
        std::printf("%s is in memory (%s), not on a disk: give --dir a directory on a disk\n", base.c_str(),
                    mount.c_str());
        return 1;
    }
    setup.root = base / ("popctl-disk-bench-" + std::to_string(::getpid()));
    fs::create_directories(setup.root);
    WriteSecrets(setup);

    std::vector<std::string> messages;
    for (int n = 1; n <= kCount; ++n) messages.push_back(Message(kBytes, n));
    DovecotServer server;
    if (!server.Start(messages)) {
        std::printf("Dovecot did not start: %s\n", server.Why().c_str());
        return 1;
    }
    std::vector<std::string> expected = messages;
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> expectedLf;
    for (const std::string& m : messages) expectedLf.push_back(WithLfLineEnds(m));
    std::sort(expectedLf.begin(), expectedLf.end());

    const Mode plain{"plain", Tls::None, server.Port()};
    const std::vector<Client> clients = {
        {"popctl --maildir",
         [&](const fs::path& out) { return PopctlCommand(setup, plain, {"fetch", "--maildir", out.string()}); }, true},
        {"mpop", [&](const fs::path& out) { return MpopCommand(setup, plain, out); }, true},
        {"popctl --dir", [&](const fs::path& out) { return PopctlCommand(setup, plain, {"fetch", "--dir", out.string()}); },
         false},
        {"curl", [&](const fs::path& out) { return CurlCommand(setup, plain, kCount, out); }, false},
    };
    const Row rows[] = {{"into a Maildir", "popctl --maildir", "mpop", 0.5},
                        {"into a directory", "popctl --dir", "curl", 1.0}};

    std::printf("disk fetch: %d x %zu bytes, %d rounds; output in %s on %s; load at start %s\n", kCount, kBytes, runs,
                setup.root.c_str(), mount.c_str(), loadAtStart.c_str());
    std::map<std::string, Samples> samples;
    // Per round, each row's popctl time over its peer's (both complete).
    std::map<std::string, std::vector<double>> paired;
    bool outOfTime = false;
    const fs::path out = setup.root / "out";
    for (int round = 0; round <= runs; ++round) {
        if (Clock::now() > deadline) {
            outOfTime = true;
            break;
        }
        std::map<std::string, double> wall;
        for (const Client& c : clients) {
            fs::remove_all(out);
            fs::create_directories(out);
            std::string why;
            std::optional<Figures> figures;
            if (!SyncFileSystem(setup.root)) why = std::string("syncfs failed: ") + std::strerror(errno);
            else figures = Run(c.command(out), (setup.root / "log").string(), why);
            if (figures && Outputs(out) != (c.lfLineEnds ? expectedLf : expected)) {
                figures.reset();
                why = "its output is not the mailbox, byte for byte";
            }
            Samples& s = samples[c.name];
            if (!figures) {
                ++s.failed;
                s.why = why;
                continue;
            }
            if (round == 0) continue;
            s.wall.push_back(figures->wall);
            s.cpu.push_back(figures->cpu);
            wall[c.name] = figures->wall;
        }
        for (const Row& row : rows)
            if (wall.count(row.popctl) && wall.count(row.peer))
                paired[row.name].push_back(wall[row.popctl] / wall[row.peer]);
    }
    fs::remove_all(out);

    std::printf("\n%-20s %5s %9s %9s\n", "client", "runs", "wall s", "CPU s");
    for (const Client& c : clients) {
        const Samples& s = samples[c.name];
        if (s.wall.empty()) {
            std::printf("%-20s %5d   no complete run: %s\n", c.name.c_str(), 0, s.why.c_str());
            continue;
        }
        std::printf("%-20s %5zu %9.3f %9.3f", c.name.c_str(), s.wall.size(), Median(s.wall), Median(s.cpu));
        if (s.failed) std::printf("   (%d runs failed: %s)", s.failed, s.why.c_str());
        std::printf("\n");
    }
    std::printf("\nGoals (median of the paired rounds' ratios; file system %s):\n", mount.c_str());
    for (const Row& row : rows) {
        const std::vector<double>& r = paired[row.name];
        std::string what = std::string(row.name) + ": " + row.popctl + " at most " + Ratio(row.goal) + " times " +
                           row.peer + "'s wall time";
        if (r.empty()) {
            std::printf("  NOT MEASURED %s\n", what.c_str());
            continue;
        }
        std::string each;
        for (double x : r) each += (each.empty() ? "" : " ") + Ratio(x);
        std::printf("  %s %s (%s over %zu rounds: %s)\n", Median(r) <= row.goal ? "PASS" : "FAIL", what.c_str(),
                    Ratio(Median(r)).c_str(), r.size(), each.c_str());
    }
    if (outOfTime) std::printf("\nThe time budget (%d s) ran out; later rounds were not run.\n", budget);
    std::printf("\nload at start %s; at end %s\n", loadAtStart.c_str(), Load().c_str());
    server.Stop();
    fs::remove_all(setup.root);
    return 0;
}
