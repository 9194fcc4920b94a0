// Retrieval of one 64 MiB message from the private Dovecot over TLS, after
// "STLS" and implicit, through the library (4,096-byte PopReadData reads)
// and by curl's POP3 support doing the same in the same run: the best wall
// time of each and the client's processor time (user + system of this
// process for the library, of the curl child for curl), with the ratios
// printed at the end. The library's socket reads are counted too: each
// should take at least a whole record.
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "bench/loopback_peers.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_certificates.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Both clients fetch the same message from one server, which is configured once and listens on a
// plain port for STLS and on a second port for implicit TLS. Two shared routines do the work, one
// per client, and the four benchmarks only choose the client and the TLS mode. Best times are kept
// under names such as "curl STLS", and the closing report pairs them by rebuilding those names.
// While the library reads the body, a hook on the socket layer counts its receives.
constexpr size_t kMessageBytes = 64u << 20;

struct SecureLoopback {
    TestCertificates certificates;
    DovecotServer server;
    int implicitPort = 0;
    std::string netrc;
    bool ready = false;
    std::string why;
};

SecureLoopback& Server() {
    static SecureLoopback l;
    static bool started = [] {
        // Without certificates the server is never started: ready stays false and the benchmarks
        // skip.
        if (!l.certificates.Make()) {
            l.why = l.certificates.Why();
            return true;
        }
        l.certificates.Trust();
        ::setenv("POPCLIENT_CERTIFICATE_STORE", (l.certificates.Directory() + "/empty").c_str(), 1);
        // The port has to be chosen before the configuration is written, since the number goes
        // into the text, and the configuration has to be added before the start.
        l.implicitPort = DovecotServer::FreePort();
        TestKeyPair pair = l.certificates.Server("good");
        // In Dovecot's syntax the "<" makes it load the value from the named file. The extra
        // listener speaks TLS from the first byte.
        l.server.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                           "\nservice pop3-login {\n  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                           std::to_string(l.implicitPort) + "\n    ssl = yes\n  }\n}\n");
        std::string message = LargeMessage(kMessageBytes);
        l.ready = l.server.Start({message});
        l.why = l.server.Why();
        // Only curl needs this file, which keeps the login off its command line.
        if (l.ready) l.netrc = WriteNetrc(l.server.Directory());
        return true;
    }();
    (void)started;
    return l;
}

BestTimes wallSeconds;
BestTimes processorSeconds;

// File-level because the hook has no argument for user data. They are reset for each retrieval.
long long recvCalls = 0;
long long recvBytes = 0;
int CountRecv(int result, winsock::SOCKET, char*, int, int) {
    ++recvCalls;
    // A closed or failed receive counts as a call but adds no bytes, and the result is handed back
    // unchanged.
    if (result > 0) recvBytes += result;
    return result;
}

void LibraryRetrieve(benchmark::State& state, bool implicit) {
    SecureLoopback& l = Server();
    if (!l.ready) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    StartLibraryForTests();
    std::string name = implicit ? "library implicit" : "library STLS";
    std::vector<char> buffer(4096);
    size_t delivered = 0;
    long long calls = 0;
    long long bytes = 0;
    for (auto _ : state) {
        // Read outside the wall interval, so the cost of reading it does not enter the wall time.
        // Both figures include connecting, the TLS handshake, login and disconnecting, as they do
        // for curl.
        double cpu = ProcessorSeconds(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        int handle = implicit ? PopConnect("127.0.0.1", l.implicitPort, 30, POP_OPTION_SECURE | POP_OPTION_IMPLICIT)
                              : PopConnect("127.0.0.1", l.server.Port(), 30, POP_OPTION_SECURE);
        // The commands run from left to right and stop at the first that returns 0, which keeps
        // the order POP3 requires: USER, PASS, then RETR.
        if (handle == -1 || !PopSendCommand(handle, "USER", kDovecotUser) ||
            !PopSendCommand(handle, "PASS", kDovecotPassword) || !PopSendCommand(handle, "RETR", "1")) {
            state.SkipWithError(("the library could not retrieve the message: " +
                                 std::to_string(PopGetLastError())).c_str());
            return;
        }
        // RETR went out as a plain command, so the body that follows must be declared multi-line
        // before the first read.
        PopSetMultiLine(handle, 1);
        // Zeroed and hooked only now, so the small receives of the handshake and login do not pull
        // down the average per read.
        recvCalls = recvBytes = 0;
        net::SocketTrace().TX_recv = CountRecv;
        size_t got = 0;
        for (int n; (n = PopReadData(handle, buffer.data(), 4096)) > 0;) got += static_cast<size_t>(n);
        // Removed before disconnecting, so the receives of the closing exchange are not counted.
        net::SocketTrace().TX_recv = nullptr;
        PopDisconnect(handle);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        KeepBest(wallSeconds, name, took.count());
        KeepBest(processorSeconds, name, ProcessorSeconds(RUSAGE_SELF) - cpu);
        calls += recvCalls;
        bytes += recvBytes;
        delivered += got;
        // Up to 1,024 bytes may be missing, so 67,107,840 is the least that passes.
        if (got < kMessageBytes - 1024) {
            state.SkipWithError("the message came short");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    // Averaged over all iterations: 68,000,000 bytes in 4,000 calls would give 17,000. With no
    // calls it is 0, not a division by zero.
    state.counters["bytes_per_socket_read"] = calls > 0 ? static_cast<double>(bytes) / static_cast<double>(calls) : 0;
}

void CurlRetrieve(benchmark::State& state, bool implicit) {
    SecureLoopback& l = Server();
    if (!l.ready || std::system("command -v curl >/dev/null 2>&1") != 0) {
        state.SkipWithError("curl or Dovecot is missing");
        return;
    }
    std::string name = implicit ? "curl implicit" : "curl STLS";
    std::string url = implicit ? "pop3s://127.0.0.1:" + std::to_string(l.implicitPort) + "/1"
                               : "pop3://127.0.0.1:" + std::to_string(l.server.Port()) + "/1";
    // With --ssl-reqd curl fails instead of continuing in plain text, so an unencrypted transfer
    // cannot pass as a result.
    std::string command = "curl -s --ssl-reqd --cacert " + l.certificates.Ca() + " --netrc-file " + l.netrc +
                          " -o /dev/null " + url;
    for (auto _ : state) {
        // This counter takes in a child only once it has ended and been waited for. std::system
        // waits, so the difference covers curl and the shell that starts it, while the running
        // server adds nothing.
        double cpu = ProcessorSeconds(RUSAGE_CHILDREN);
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        KeepBest(wallSeconds, name, took.count());
        KeepBest(processorSeconds, name, ProcessorSeconds(RUSAGE_CHILDREN) - cpu);
    }
    // The output is discarded, so the nominal size is credited for each successful run.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

void BM_LibraryStls(benchmark::State& state) { LibraryRetrieve(state, false); }
void BM_CurlStls(benchmark::State& state) { CurlRetrieve(state, false); }
void BM_LibraryImplicit(benchmark::State& state) { LibraryRetrieve(state, true); }
void BM_CurlImplicit(benchmark::State& state) { CurlRetrieve(state, true); }

void PrintRatios() {
    if (wallSeconds.empty()) return;
    std::printf("\nRetrieval of one %zu-byte message from Dovecot over TLS (best of each):\n", kMessageBytes);
    for (const auto& [name, seconds] : wallSeconds)
        std::printf("  %-18s wall %8.2f ms  %7.1f MB/s  client CPU %8.2f ms\n", name.c_str(), seconds * 1e3,
                    kMessageBytes / seconds / 1e6, processorSeconds[name] * 1e3);
    for (const char* mode : {"STLS", "implicit"}) {
        std::string library = std::string("library ") + mode;
        std::string curl = std::string("curl ") + mode;
        // A pair is compared only if both sides ran, as indexing a missing name would insert a
        // zero.
        if (!wallSeconds.count(library) || !wallSeconds.count(curl)) continue;
        // Below 1 the library did better: 400 ms against 500 ms prints 0.80.
        std::printf("  %-8s library / curl: wall %.2f, client CPU %.2f\n", mode,
                    wallSeconds[library] / wallSeconds[curl], processorSeconds[library] / processorSeconds[curl]);
    }
}

}  // namespace

// Real time is reported because curl works in another process, whose CPU time the benchmark's own
// clock would miss.
BENCHMARK(BM_LibraryStls)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlStls)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibraryImplicit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlImplicit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs last, as the best times are complete only after all benchmarks have finished.
    PrintRatios();
    return 0;
}
