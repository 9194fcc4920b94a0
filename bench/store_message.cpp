// PopStoreMessage of one 64 MiB message from the private Dovecot into a
// file: time, the peak memory above the process's size just before the
// store, and whether the store block ever grew (the listed size is exact,
// so it must not). For comparison the same message is fetched into a file
// by curl's POP3 support and by a bare socket that writes what it receives
// (the machine's limit); the figures and ratios are printed at the end.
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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr size_t kMessageBytes = 64u << 20;

struct Loopback {
    DovecotServer server;
    std::string netrc;  // curl reads the password from here, not its command line
    std::string output;
    size_t listed = 0;
    bool ready = false;
    std::string why;
};

Loopback& Server() {
    static Loopback l;
    static bool started = [] {
        {
            // CR LF lines, so the size Dovecot lists is the size it sends.
            std::string message = LargeMessage(kMessageBytes);
            message.append(kMessageBytes - 2 - message.size(), 'z');
            message += "\r\n";
            l.listed = message.size();
            l.ready = l.server.Start({message});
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
    state.counters["allowed_MiB"] = static_cast<double>(l.listed) / (1 << 20) + 1.0;
    state.counters["block_growths"] = figures.growths;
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
BENCHMARK(BM_CurlStore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareSocketStore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (secondsPerStore.count("library")) {
        Loopback& l = Server();
        PrintComparison("store into a file", l.listed, secondsPerStore);
        std::printf("  peak memory over idle: %.2f MiB (allowed: message + 1 MiB = %.2f MiB)\n",
                    figures.peakOverIdleMiB, static_cast<double>(l.listed) / (1 << 20) + 1.0);
        std::printf("  first block %zu bytes, block growths %d, progress notifications %d, file %s\n",
                    figures.firstBlock, figures.growths, figures.notifications,
                    figures.exact ? "exactly the listed size" : "NOT the listed size");
    }
    return 0;
}
