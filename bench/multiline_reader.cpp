// The multi-line reader, on memory and over loopback.
//
// On memory: message data in 4,096-byte pieces (as the read buffer receives
// them), read with 4,096-byte requests, against a plain copy of the same
// bytes (the machine's limit for this work).
//
// Over loopback: one large message retrieved from the private Dovecot by the
// library (PopSendCommand, PopReadData with 4,096-byte reads), by curl's POP3
// support, and by a bare socket that only looks for the terminator (the
// machine's limit), once with 64 KiB reads and once with the library's
// 4,096-byte refills; the ratios and the goals are printed at the end.
#include "library/multiline_decoder.h"
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "bench/loopback_peers.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

// About 4 MB of mail text: lines of 40 to 78 characters, one in twenty
// starting with a (stuffed) dot, and the terminating line.
const std::string& MessageData() {
    static const std::string data = [] {
        std::mt19937 random(7);
        std::string text;
        while (text.size() < (4u << 20)) {
            if (random() % 20 == 0) text += "..";
            int length = 40 + static_cast<int>(random() % 39);
            for (int i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 26);
            text += "\r\n";
        }
        text += ".\r\n";
        return text;
    }();
    return data;
}

// Best decoding rate of each mode, bytes per second, for the goal lines.
std::map<std::string, double> decodeRates;

void DecodeMessage(benchmark::State& state, DWORD mode, const char* name) {
    const std::string& data = MessageData();
    const int piece = 4096;
    char out[4096];
    size_t deliveredTotal = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DataDecoder d{};
        d.dataMode = mode;
        d.multiLine = 1;
        d.terminatorMatch = 2;
        size_t at = 0;
        int count = 0;
        const char* in = nullptr;
        while (!d.endOfData) {
            if (count == 0) {
                in = data.data() + at;
                count = static_cast<int>(std::min<size_t>(piece, data.size() - at));
                at += static_cast<size_t>(count);
            }
            DecodeResult r = DecodeData(d, in, count, out, sizeof out);
            in += r.consumed;
            count -= r.consumed;
            deliveredTotal += static_cast<size_t>(r.delivered);
            benchmark::DoNotOptimize(out);
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    double rate = static_cast<double>(state.iterations()) * static_cast<double>(data.size()) / took.count();
    if (rate > decodeRates[name]) decodeRates[name] = rate;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["delivered_per_iteration"] =
        static_cast<double>(deliveredTotal) / static_cast<double>(state.iterations());
}

void BM_DecodeEightBit(benchmark::State& state) { DecodeMessage(state, POP_MODE_8BIT, "8 bits"); }
void BM_DecodeSevenBit(benchmark::State& state) { DecodeMessage(state, 0, "7-bit cut"); }
void BM_DecodeLineMode(benchmark::State& state) { DecodeMessage(state, POP_MODE_LINE | POP_MODE_8BIT, "line mode"); }

// The same bytes moved by memcpy in 4,096-byte pieces.
void BM_CopyLimit(benchmark::State& state) {
    const std::string& data = MessageData();
    char out[4096];
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += sizeof out) {
            size_t count = std::min(sizeof out, data.size() - at);
            std::memcpy(out, data.data() + at, count);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// ---- Over loopback ----

constexpr size_t kMessageBytes = 8u << 20;

struct Loopback {
    DovecotServer server;
    std::string netrc;  // curl reads the password from here, not its command line
    bool ready = false;
    std::string why;
};

Loopback& Server() {
    static Loopback l;
    static bool started = [] {
        std::string message = "Subject: large\r\n\r\n";
        std::mt19937 random(11);
        while (message.size() < kMessageBytes) {
            std::string line(static_cast<size_t>(40 + random() % 39), 'x');
            for (char& c : line) c = static_cast<char>('a' + random() % 26);
            if (random() % 20 == 0) line[0] = '.';
            message += line + "\r\n";
        }
        l.ready = l.server.Start({message});
        l.why = l.server.Why();
        if (l.ready) {
            l.netrc = WriteNetrc(l.server.Directory());
        }
        return true;
    }();
    (void)started;
    return l;
}

BestTimes secondsPerRetrieval;

int recvCalls = 0;
long long recvBytes = 0;
int CountRecv(int result, winsock::SOCKET, char*, int, int) {
    ++recvCalls;
    if (result > 0) recvBytes += result;
    return result;
}

void BM_LibraryRetrieve(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    StartLibraryForTests();
    std::vector<char> buffer(4096);
    size_t delivered = 0;
    int reads = 0;
    long long wire = 0;
    for (auto _ : state) {
        Timed timed(secondsPerRetrieval, "library");
        int handle = PopConnect("127.0.0.1", l.server.Port(), 30);
        if (handle == -1 || !PopSendCommand(handle, "USER", kDovecotUser) ||
            !PopSendCommand(handle, "PASS", kDovecotPassword) || !PopSendCommand(handle, "RETR", "1")) {
            state.SkipWithError("the library could not retrieve the message");
            return;
        }
        PopSetMultiLine(handle, 1);
        recvCalls = 0;
        net::SocketTrace().TX_recv = CountRecv;
        size_t got = 0;
        for (int n; (n = PopReadData(handle, buffer.data(), 4096)) > 0;) got += static_cast<size_t>(n);
        net::SocketTrace().TX_recv = nullptr;
        reads += recvCalls;
        wire += recvBytes;
        recvBytes = 0;
        delivered += got;
        PopDisconnect(handle);
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    // Reads per 4,096 bytes delivered, and per 4,096 bytes that came in
    // (the wire holds the stuffed dots too; a read returns less than 4,096
    // bytes only when the server has not sent more yet).
    state.counters["reads_per_4096_delivered"] = static_cast<double>(reads) * 4096.0 / static_cast<double>(delivered);
    state.counters["reads_per_4096_received"] = static_cast<double>(reads) * 4096.0 / static_cast<double>(wire);
}

void BM_CurlRetrieve(benchmark::State& state) {
    Loopback& l = Server();
    if (!l.ready || std::system("command -v curl >/dev/null 2>&1") != 0) {
        state.SkipWithError("curl or Dovecot is missing");
        return;
    }
    std::string command = CurlRetrieveCommand(l.netrc, l.server.Port(), "/dev/null");
    for (auto _ : state) {
        Timed timed(secondsPerRetrieval, "curl");
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

void BareSocketRetrieve(benchmark::State& state, const char* name, size_t readSize) {
    Loopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    for (auto _ : state) {
        Timed timed(secondsPerRetrieval, name);
        int s = OpenBareRetrieval(l.server.Port());
        if (s < 0) {
            state.SkipWithError("bare socket could not connect");
            return;
        }
        FinishBareRetrieval(s, [](const char*, size_t) { return true; }, readSize);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

void BM_BareSocketRetrieve(benchmark::State& state) { BareSocketRetrieve(state, "bare socket", 1 << 16); }
void BM_BareSocketRetrieve4096(benchmark::State& state) { BareSocketRetrieve(state, "bare 4096", 4096); }

void PrintGoals() {
    std::printf("\nGoals:\n");
    if (secondsPerRetrieval.count("library") && secondsPerRetrieval.count("bare 4096")) {
        double ratio = secondsPerRetrieval["bare 4096"] / secondsPerRetrieval["library"];
        std::printf("  %s reader over loopback at least 0.8 times a bare socket's 4,096-byte reads: %.2f\n",
                    ratio >= 0.8 ? "PASS" : "FAIL", ratio);
    }
    const std::pair<const char*, double> goals[] = {{"8 bits", 4e9}, {"7-bit cut", 3e9}};
    for (const auto& [mode, goal] : goals) {
        if (!decodeRates.count(mode)) continue;
        double rate = decodeRates[mode];
        std::printf("  %s decoder on memory, %s, at least %.0f GB/s: %.2f GB/s\n", rate >= goal ? "PASS" : "FAIL",
                    mode, goal / 1e9, rate / 1e9);
    }
}

}  // namespace

BENCHMARK(BM_LibraryRetrieve)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlRetrieve)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSocketRetrieve)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSocketRetrieve4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEightBit);
BENCHMARK(BM_DecodeSevenBit);
BENCHMARK(BM_DecodeLineMode);
BENCHMARK(BM_CopyLimit);
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintComparison("retrieval", kMessageBytes, secondsPerRetrieval);
    PrintGoals();
    return 0;
}
