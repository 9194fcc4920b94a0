// Retrieval of 2,000 messages of 8 KiB from the private Dovecot in blocking
// and in non-blocking mode (each message read entirely from notification 4
// handlers), in one run: the wall time and the reading thread's CPU time of
// each, and their ratio. Then the CPU time the thread spends while a
// non-blocking retrieval waits one second for a server that is silent: the
// event path must add no wait of its own, no poll with a short time-out and
// no busy loop, so that figure stays near zero.
#include "library/popclient.h"
#include "bench/loopback_peers.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/event_loop.h"
#include "tests/fixtures/library_environment.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Each benchmark connects to a loopback server, moves the data and records figures in file-level
// state, which main reads once all benchmarks have run. The two throughput benchmarks share one
// mailbox, built on first use, and store their best times under the names "blocking" and
// "non-blocking". The idle benchmark runs its own scripted server and leaves its figures in one
// global record. In non-blocking mode the benchmark thread must pump its event loop, because the
// connect result and the message data are only waited for there.
constexpr int kMessages = 2000;
constexpr size_t kMessageBytes = 8192;
constexpr UINT kSocketMessage = 2025;

// When ready is false, why holds the text that the benchmarks pass on as their skip reason.
struct Mailbox {
    DovecotServer server;
    bool ready = false;
    std::string why;
};

Mailbox& Server() {
    static Mailbox m;
    // The initializer of a function-local static runs once per process, so the messages are built
    // and the server started on the first call only. A failed start is remembered too, and later
    // calls see the same ready and why.
    static bool started = [] {
        std::vector<std::string> messages;
        for (int n = 1; n <= kMessages; ++n) {
            std::string text = "Subject: message " + std::to_string(n) + "\r\n\r\n";
            for (int i = 0; text.size() < kMessageBytes - 80; ++i) {
                // Every ninth line begins with a dot, which POP3 doubles on the wire. The byte
                // totals checked later come out right only if the reader removes the added dot.
                if (i % 9 == 0) text += '.';
                text += "line " + std::to_string(i) + " of the message body\r\n";
            }
            // Pads to exactly 8,192 bytes with the final line end. The loop stops between 8,112
            // and 8,142 bytes, as a line adds at most 31, so 48 to 78 filler characters are added
            // and the subtraction cannot go below zero. A longer body line must keep within the 80
            // bytes of slack.
            text.append(kMessageBytes - 2 - text.size(), 'x');
            messages.push_back(text + "\r\n");
        }
        m.ready = m.server.Start(messages);
        m.why = m.server.Why();
        return true;
    }();
    (void)started;
    return m;
}

// Counts the calling thread alone, so two readings can be subtracted only if both come from the
// same thread.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

BestTimes wallSeconds;
BestTimes cpuSeconds;
size_t bytesPerRun = 0;

// Keeps the least thread CPU time of its scope under its name.
class CpuTimed {
public:
    CpuTimed(BestTimes& times, const char* name) : times_(times), name_(name), start_(ThreadCpuSeconds()) {}
    ~CpuTimed() {
        KeepBest(times_, name_, ThreadCpuSeconds() - start_);
    }
    CpuTimed(const CpuTimed&) = delete;
    CpuTimed& operator=(const CpuTimed&) = delete;

private:
    // Held by reference, and the name as a bare pointer, so both must outlive the scope being
    // timed.
    BestTimes& times_;
    const char* name_;
    double start_;
};

void BM_Blocking(benchmark::State& state) {
    Mailbox& m = Server();
    if (!m.ready) {
        state.SkipWithError(m.why.c_str());
        return;
    }
    StartLibraryForTests();
    for (auto _ : state) {
        size_t bytes = 0;
        {
            Timed wall(wallSeconds, "blocking");
            // Declared after the wall timer and so destroyed before it: the CPU interval lies
            // inside the wall interval. Connecting, login and disconnecting fall within both.
            CpuTimed cpu(cpuSeconds, "blocking");
            int handle = PopConnect("127.0.0.1", m.server.Port(), 60);
            if (handle == -1 || PopLogin(handle, kDovecotUser, kDovecotPassword) != 0) {
                state.SkipWithError("the blocking session could not log in");
                return;
            }
            char buffer[4096];
            for (int n = 1; n <= kMessages; ++n) {
                // Leaving the loop early needs no error of its own, since the byte total then
                // falls short and the check after the timed scope reports it.
                if (PopRetrieveMessage(handle, n, nullptr) != 0) break;
                for (int got; (got = PopReadData(handle, buffer, sizeof buffer)) > 0;) bytes += static_cast<size_t>(got);
            }
            PopDisconnect(handle);
        }
        // The expected total is 2,000 * 8,192 = 16,384,000 bytes. A read that ends early, on an
        // error as well as at the end of a message, shows up here.
        if (bytes != kMessages * kMessageBytes) {
            state.SkipWithError("the blocking session read the wrong number of bytes");
            return;
        }
        bytesPerRun = bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * kMessageBytes));
}

// -1 means that no connect result has arrived, 0 is success, and other values are failures. Both
// non-blocking benchmarks share it.
int connectError = -1;
int OnConnect(int, int, int error, void*) {
    connectError = error;
    return 0;
}

void BM_NonBlocking(benchmark::State& state) {
    Mailbox& m = Server();
    if (!m.ready) {
        state.SkipWithError(m.why.c_str());
        return;
    }
    StartLibraryForTests();
    HWND window = HiddenWindow(DefWindowProcA, "NonBlockingBench");
    for (auto _ : state) {
        size_t bytes = 0;
        {
            Timed wall(wallSeconds, "non-blocking");
            CpuTimed cpu(cpuSeconds, "non-blocking");
            // Reset before each connect, or the 0 left by the previous session would end the pump
            // at once.
            connectError = -1;
            int handle = PopConnect("127.0.0.1", m.server.Port(), 60, window, kSocketMessage);
            if (handle != -1) PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, OnConnect, nullptr);
            if (handle == -1 || !PumpUntil([] { return connectError != -1; }) || connectError != 0 ||
                PopLogin(handle, kDovecotUser, kDovecotPassword) != 0) {
                state.SkipWithError("the non-blocking session could not log in");
                return;
            }
            for (int n = 1; n <= kMessages; ++n) {
                // A new reader for each message starts with no data and no end state. It is
                // attached before the retrieval is requested, so that its handlers are in place
                // for the first notification.
                AnnouncedReader reader;
                reader.Attach(handle);
                if (PopRetrieveMessage(handle, n, nullptr) != 0) break;
                // Ended alone is not success, so finished is tested as well. Each message has its
                // own limit of 10 seconds.
                if (!PumpUntil([&] { return reader.Ended(); }, std::chrono::milliseconds(10000)) || !reader.finished)
                    break;
                bytes += reader.data.size();
            }
            PopDisconnect(handle);
        }
        if (bytes != kMessages * kMessageBytes) {
            state.SkipWithError("the non-blocking session read the wrong number of bytes");
            return;
        }
    }
    DestroyWindow(window);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * kMessageBytes));
}

// A retrieval whose data comes only after a second of silence: the CPU the
// process spends meanwhile is what the event path costs while it waits.
struct IdleFigures {
    double waitSeconds = 0;
    double threadCpu = 0;
    double processCpu = 0;
    // Stays false if the benchmark was not run or the data was not as expected, and main then
    // prints no idle line.
    bool measured = false;
} idle;

void BM_NonBlockingIdleWait(benchmark::State& state) {
    StartLibraryForTests();
    HWND window = HiddenWindow(DefWindowProcA, "NonBlockingIdleBench");
    for (auto _ : state) {
        DialogServer server;
        // The status line of RETR goes out at once and the body follows a second later, so the
        // command completes and only the body is waited for.
        server.Send("+OK ready\r\n")
            .Reply("RETR 1", "+OK\r\n")
            .Delay(std::chrono::milliseconds(1000))
            .Send("late data\r\n.\r\n")
            .Reply("QUIT", "+OK\r\n");
        server.Start();
        connectError = -1;
        int handle = PopConnect("127.0.0.1", server.Port(), 10, window, kSocketMessage);
        if (handle != -1) PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, OnConnect, nullptr);
        if (handle == -1 || !PumpUntil([] { return connectError != -1; }) || connectError != 0 ||
            PopSendCommand(handle, "RETR", "1") != 1) {
            state.SkipWithError("the scripted session did not start");
            return;
        }
        AnnouncedReader reader;
        reader.Attach(handle);
        // RETR was sent as a plain command, so the reply has to be marked as multi-line for
        // reading to run up to the lone dot.
        PopSetMultiLine(handle, 1);
        // The clocks start after RETR is answered, which keeps connecting out of the figures. The
        // server's delay is already running by then, so the measured wait can be slightly under
        // 1,000 ms.
        auto start = std::chrono::steady_clock::now();
        double thread = ThreadCpuSeconds();
        // Covers all threads of this process, so work moved off the waiting thread would still
        // show here.
        double process = ProcessorSeconds(RUSAGE_SELF);
        bool done = PumpUntil([&] { return reader.Ended(); }, std::chrono::milliseconds(5000));
        idle.threadCpu = ThreadCpuSeconds() - thread;
        idle.processCpu = ProcessorSeconds(RUSAGE_SELF) - process;
        idle.waitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The text is compared without the closing dot line, which is not part of the data.
        idle.measured = done && reader.finished && reader.data == "late data\r\n";
        PopDisconnect(handle);
        // The script's last step answers QUIT, so the session is closed before the server is
        // waited for.
        server.WaitDone();
        if (!idle.measured) {
            state.SkipWithError("the late data did not arrive");
            return;
        }
    }
    DestroyWindow(window);
    state.counters["thread_cpu_ms"] = idle.threadCpu * 1e3;
    state.counters["process_cpu_ms"] = idle.processCpu * 1e3;
}

}  // namespace

// Interleaved, so both modes meet the same machine load.
BENCHMARK(BM_Blocking)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NonBlocking)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Blocking)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NonBlocking)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NonBlockingIdleWait)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both names must be present, as a benchmark filter can leave one out. Indexing a missing name
    // would insert a zero and spoil the ratio.
    if (wallSeconds.count("blocking") && wallSeconds.count("non-blocking")) {
        std::printf("\n%d messages of %zu bytes from Dovecot, best of each mode:\n", kMessages, kMessageBytes);
        for (const char* mode : {"blocking", "non-blocking"})
            std::printf("  %-13s wall %8.1f ms  thread CPU %8.1f ms  %6.1f MB/s\n", mode, wallSeconds[mode] * 1e3,
                        cpuSeconds[mode] * 1e3, static_cast<double>(kMessages * kMessageBytes) / wallSeconds[mode] / 1e6);
        std::printf("  non-blocking / blocking wall time: %.2f (at most 1.20 allowed)\n",
                    wallSeconds["non-blocking"] / wallSeconds["blocking"]);
    }
    if (idle.measured)
        std::printf("\nwaiting %.0f ms for a silent server in non-blocking mode: thread CPU %.2f ms, process CPU %.2f ms\n",
                    idle.waitSeconds * 1e3, idle.threadCpu * 1e3, idle.processCpu * 1e3);
    return 0;
}
