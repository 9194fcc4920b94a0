// PopStoreMessage of one 64 MiB message from the private Dovecot into a
// file: time, the peak memory above the process's size just before the
// store, and whether the store block ever grew (it must not). For
// comparison the same message is fetched into a file by curl's POP3 support
// and by a bare socket that writes what it receives (the machine's limit);
// the figures and ratios are printed at the end. The peak rows store a 256
// MiB and a 512 MiB message in paired rounds: the peak's growth must not
// depend on the message's size (goal: under 16 MiB for both).
#include "library/popclient.h"
#include "tests/fixtures/session_view.h"
#include "platform/memory.h"
#include "bench/loopback_peers.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kMessageBytes = 64u << 20;
// The peak rows' messages, numbers 2 and 3 of the mailbox.
constexpr size_t kPeakBytes[] = {256u << 20, 512u << 20};
constexpr double kPeakGoalMiB = 16.0;
constexpr int kPeakRounds = 3;

struct Loopback {
    DovecotServer server;
    std::string netrc;  // curl reads the password from here, not its command line
    std::string output;
    size_t listed = 0;
    std::vector<size_t> peakListed;  // of messages 2 and 3
    bool ready = false;
    std::string why;
};

Loopback& Server() {
    static Loopback l;
    static bool started = [] {
        {
            // CR LF lines, so the size Dovecot lists is the size it sends.
            auto make = [](size_t bytes) {
                std::string message = LargeMessage(bytes);
                message.append(bytes - 2 - message.size(), 'z');
                message += "\r\n";
                return message;
            };
            std::vector<std::string> messages{make(kMessageBytes)};
            for (size_t bytes : kPeakBytes) messages.push_back(make(bytes));
            l.listed = messages[0].size();
            for (size_t i = 1; i < messages.size(); ++i) l.peakListed.push_back(messages[i].size());
            l.ready = l.server.Start(messages);
            l.why = l.server.Why();
        }
        // The message text is gone again before anything is measured.
        malloc_trim(0);
        if (l.ready) {
            l.netrc = WriteNetrc(l.server.Directory());
            l.output = (std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(::getpid()))).string();
        }
        return true;
    }();
    (void)started;
    return l;
}

// A field of /proc/self/status in KiB.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    return -1;
}

// Makes VmHWM start again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

BestTimes secondsPerStore;
struct Figures {
    double peakOverIdleMiB = 0;
    int growths = 0;
    int notifications = 0;
    size_t firstBlock = 0;
    bool exact = false;
} figures;

struct BlockWatch {
    size_t lastSize = 0;
    size_t firstSize = 0;
    int growths = 0;
    int notifications = 0;
};

int OnProgress(int handle, int, int, void* user) {
    auto* watch = static_cast<BlockWatch*>(user);
    auto session = ViewSession(handle);
    size_t size = session ? session->storeSize : 0;
    if (watch->notifications++ == 0) watch->firstSize = size;
    else if (size != watch->lastSize) ++watch->growths;
    watch->lastSize = size;
    return 0;
}

void BM_LibraryStore(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    StartLibraryForTests();
    for (auto _ : state) {
        int handle = PopConnect("127.0.0.1", l.server.Port(), 60);
        if (handle == -1 || PopLogin(handle, kDovecotUser, kDovecotPassword) != 0) {
            state.SkipWithError("the library could not log in");
            return;
        }
        BlockWatch watch;
        PopSetNotifyCallback(handle, POP_NOTIFY_PROGRESS, OnProgress, &watch);
        ResetPeak();
        long idle = StatusKiB("VmRSS:");
        int result;
        {
            Timed timed(secondsPerStore, "library");
            result = PopStoreMessage(handle, 1, l.output.c_str());
        }
        long peak = StatusKiB("VmHWM:");
        PopDisconnect(handle);
        if (result != 0) {
            state.SkipWithError("the store failed");
            return;
        }
        double over = static_cast<double>(peak - idle) / 1024.0;
        if (over > figures.peakOverIdleMiB) figures.peakOverIdleMiB = over;
        figures.growths += watch.growths;
        figures.notifications = watch.notifications;
        figures.firstBlock = watch.firstSize;
        figures.exact = std::filesystem::file_size(l.output) == l.listed;
        std::filesystem::remove(l.output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.listed));
    state.counters["peak_over_idle_MiB"] = figures.peakOverIdleMiB;
    state.counters["goal_MiB"] = kPeakGoalMiB;
    state.counters["block_growths"] = figures.growths;
}

// The peak's growth over the resident size just before each store, per
// message size, one value a round.
struct PeakRows {
    std::vector<double> growthMiB[2];
    bool exact = true;
    bool ran = false;
} peakRows;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Rounds of one 256 MiB and one 512 MiB store, each measured on its own
// session, so the two sizes see the same machine.
void BM_LibraryStorePeak(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    StartLibraryForTests();
    for (auto _ : state) {
        for (int round = 0; round < kPeakRounds; ++round) {
            for (int size = 0; size < 2; ++size) {
                int handle = PopConnect("127.0.0.1", l.server.Port(), 60);
                if (handle == -1 || PopLogin(handle, kDovecotUser, kDovecotPassword) != 0) {
                    state.SkipWithError("the library could not log in");
                    return;
                }
                malloc_trim(0);
                ResetPeak();
                long idle = StatusKiB("VmRSS:");
                int result = PopStoreMessage(handle, 2 + size, l.output.c_str());
                long peak = StatusKiB("VmHWM:");
                PopDisconnect(handle);
                if (result != 0) {
                    state.SkipWithError("the store failed");
                    return;
                }
                peakRows.growthMiB[size].push_back(static_cast<double>(peak - idle) / 1024.0);
                if (std::filesystem::file_size(l.output) != l.peakListed[size]) peakRows.exact = false;
                std::filesystem::remove(l.output);
            }
        }
    }
    peakRows.ran = true;
    state.counters["median_growth_256MiB"] = Median(peakRows.growthMiB[0]);
    state.counters["median_growth_512MiB"] = Median(peakRows.growthMiB[1]);
    state.counters["goal_MiB"] = kPeakGoalMiB;
}

void BM_CurlStore(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready || std::system("command -v curl >/dev/null 2>&1") != 0) {
        state.SkipWithError("curl or Dovecot is missing");
        return;
    }
    std::string command = CurlRetrieveCommand(l.netrc, l.server.Port(), l.output);
    for (auto _ : state) {
        Timed timed(secondsPerStore, "curl");
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    std::filesystem::remove(l.output);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.listed));
}

// Receives the answer and writes it as it comes: no decoding, no block.
void BM_BareSocketStore(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    for (auto _ : state) {
        Timed timed(secondsPerStore, "bare socket");
        int file = ::open(l.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int s = file < 0 ? -1 : OpenBareRetrieval(l.server.Port());
        if (s < 0) {
            if (file >= 0) ::close(file);
            state.SkipWithError("bare socket could not connect");
            return;
        }
        FinishBareRetrieval(s, [file](const char* data, size_t n) {
            return ::write(file, data, n) == static_cast<ssize_t>(n);
        });
        ::close(file);
    }
    std::filesystem::remove(l.output);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.listed));
}

}  // namespace

BENCHMARK(BM_LibraryStore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibraryStorePeak)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CurlStore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareSocketStore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

std::string LoadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    return line;
}

// The file system the stores write to, by its magic number.
std::string FileSystemOf(const std::string& path) {
    struct statfs info {};
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (::statfs(folder.c_str(), &info) != 0) return folder + ": unknown";
    const std::map<long, const char*> names = {{0xEF53, "ext2/3/4"},    {0x01021994, "tmpfs"},   {0x58465342, "xfs"},
                                               {0x9123683E, "btrfs"},    {0x794C7630, "overlayfs"}, {0x6969, "nfs"},
                                               {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"}};
    auto found = names.find(static_cast<long>(info.f_type));
    char magic[32];
    std::snprintf(magic, sizeof magic, "0x%lX", static_cast<unsigned long>(info.f_type));
    return folder + ": " + (found != names.end() ? found->second : "other") + " (" + magic + ")";
}

}  // namespace

int main(int argc, char** argv) {
    std::string loadAtStart = LoadAverage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Loopback& l = Server();
    std::printf("\nload at start: %s\nload at end:   %s\n", loadAtStart.c_str(), LoadAverage().c_str());
    if (l.ready) std::printf("target folder %s\n", FileSystemOf(l.output).c_str());
    bool pass = true;
    if (secondsPerStore.count("library")) {
        PrintComparison("store into a file", l.listed, secondsPerStore);
        bool flat = figures.peakOverIdleMiB < kPeakGoalMiB;
        pass = pass && flat;
        std::printf("  peak memory over idle: %.3f MiB (goal: < %.0f MiB, whatever the size) %s\n",
                    figures.peakOverIdleMiB, kPeakGoalMiB, flat ? "PASS" : "FAIL");
        std::printf("  first block %zu bytes, block growths %d, progress notifications %d, file %s\n",
                    figures.firstBlock, figures.growths, figures.notifications,
                    figures.exact ? "exactly the listed size" : "NOT the listed size");
    }
    if (peakRows.ran) {
        std::printf("\npeak memory of a store into a file, by message size (%d paired rounds, medians):\n",
                    kPeakRounds);
        std::vector<double> differences;
        for (size_t i = 0; i < peakRows.growthMiB[0].size() && i < peakRows.growthMiB[1].size(); ++i)
            differences.push_back(peakRows.growthMiB[1][i] - peakRows.growthMiB[0][i]);
        for (int size = 0; size < 2; ++size) {
            double median = Median(peakRows.growthMiB[size]);
            bool flat = median < kPeakGoalMiB;
            pass = pass && flat;
            std::printf("  %4zu MiB message: peak growth %.3f MiB (goal: < %.0f MiB) %s\n", kPeakBytes[size] >> 20,
                        median, kPeakGoalMiB, flat ? "PASS" : "FAIL");
        }
        std::printf("  512 MiB less 256 MiB, paired: %.3f MiB; files %s\n", Median(differences),
                    peakRows.exact ? "exactly the listed sizes" : "NOT the listed sizes");
        pass = pass && peakRows.exact;
    }
    std::printf("\noverall: %s\n", pass ? "PASS" : "FAIL");
    return 0;
}
