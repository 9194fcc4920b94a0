// How soon a blocking wait wakes: select through the socket layer (with the
// message pump) against a bare poll() on the same socket, the time from the
// peer's send to the waiter's return; GetMessageA woken by a post from
// another thread; and the cost of a wrapped call against the bare entry.
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/net/net_test_support.h"

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using winsock::SOCKET;

struct Started {
    Started() {
        winsock::WSADATA data{};
        net::SocketStartup(nullptr, 0x0101, &data);
    }
};

// The peer sends one byte a little after the waiter announces that it is
// about to wait, and notes the moment of the send.
class Peer {
public:
    explicit Peer(SOCKET socket) : socket_(socket), thread_([this] { Run(); }) {}
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    void Arm() { armed_.store(true); }
    Clock::time_point SentAt() {
        while (!sent_.load()) {
        }
        sent_.store(false);
        return sentAt_;
    }

private:
    void Run() {
        while (!stop_) {
            if (!armed_.exchange(false)) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the waiter is asleep by now
            sentAt_ = Clock::now();
            net::SocketApi().send(socket_, "x", 1, 0);
            sent_.store(true);
        }
    }
    SOCKET socket_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> sent_{false};
    Clock::time_point sentAt_;
    std::thread thread_;
};

// Medians by benchmark, for the ratio printed at the end.
double selectMedian = 0;
double pollMedian = 0;

void Report(benchmark::State& state, std::vector<double>& samples, double* median = nullptr) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return;
    if (median) *median = samples[samples.size() / 2];
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.counters["max_us"] = samples.back();
}

// The time from the peer's send to the return of wait(client), which must
// report the socket ready (1).
template <typename Wait>
void MeasureWakeup(benchmark::State& state, Wait wait, const char* failure, double* median) {
    static Started started;
    nettest::Pair pair = nettest::Connect();
    Peer peer(pair.peer);
    std::vector<double> samples;
    for (auto _ : state) {
        peer.Arm();
        int ready = wait(pair.client);
        Clock::time_point woke = Clock::now();
        Clock::time_point sent = peer.SentAt();
        if (ready != 1) state.SkipWithError(failure);
        char byte;
        net::recv(pair.client, &byte, 1, 0);
        double us = std::chrono::duration<double, std::micro>(woke - sent).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    Report(state, samples, median);
    nettest::Close(pair);
}

void BM_SelectWakeup(benchmark::State& state) {
    auto wait = [](winsock::SOCKET client) {
        winsock::fd_set set;
        winsock::WsFdZero(&set);
        winsock::WsFdSet(client, &set);
        timeval limit{1, 0};
        return net::select(0, &set, nullptr, nullptr, &limit);
    };
    MeasureWakeup(state, wait, "select did not report the socket", &selectMedian);
}
BENCHMARK(BM_SelectWakeup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The machine's limit: poll() alone on the same kind of socket.
void BM_PollWakeup(benchmark::State& state) {
    auto wait = [](winsock::SOCKET client) {
        pollfd fd{static_cast<int>(client), POLLIN, 0};
        return ::poll(&fd, 1, 1000);
    };
    MeasureWakeup(state, wait, "poll did not report the socket", &pollMedian);
}
BENCHMARK(BM_PollWakeup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_GetMessageWakeup(benchmark::State& state) {
    HWND window = CreateWindowExA(0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::atomic<bool> armed{false}, stop{false};
    std::atomic<int64_t> postedAt{0};
    std::thread poster([&] {
        while (!stop) {
            if (!armed.exchange(false)) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            postedAt = Clock::now().time_since_epoch().count();
            PostMessageA(window, WM_USER, 0, 0);
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        armed = true;
        MSG message;
        GetMessageA(&message, nullptr, 0, 0);
        double us = std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() -
                                                              Clock::duration(postedAt.load()))
                        .count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    stop = true;
    poster.join();
    Report(state, samples);
    DestroyWindow(window);
}
BENCHMARK(BM_GetMessageWakeup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A wrapped call with no hook against the bound entry itself.
void BM_WrappedCall(benchmark::State& state) {
    static Started started;
    nettest::Pair pair = nettest::Connect();
    winsock::u_long pending = 0;
    for (auto _ : state) benchmark::DoNotOptimize(net::ioctlsocket(pair.client, winsock::WS_FIONREAD, &pending));
    nettest::Close(pair);
}
BENCHMARK(BM_WrappedCall);

void BM_BareEntryCall(benchmark::State& state) {
    static Started started;
    nettest::Pair pair = nettest::Connect();
    winsock::u_long pending = 0;
    auto entry = net::SocketApi().ioctlsocket;
    for (auto _ : state) benchmark::DoNotOptimize(entry(pair.client, winsock::WS_FIONREAD, &pending));
    nettest::Close(pair);
}
BENCHMARK(BM_BareEntryCall);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (selectMedian > 0 && pollMedian > 0)
        std::printf("select wake-up median %.1f us, bare poll %.1f us: ratio %.2f\n", selectMedian, pollMedian,
                    selectMedian / pollMedian);
    return 0;
}
