// The multi-line reader on memory: message data in 4,096-byte pieces (as
// the read buffer receives them), read with 4,096-byte requests, against a
// plain copy of the same bytes (the machine's limit for this work).
#include "library/multiline_decoder.h"
#include "library/popclient.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

void DecodeMessage(benchmark::State& state, DWORD mode) {
    const std::string& data = MessageData();
    const int piece = 4096;
    char out[4096];
    size_t deliveredTotal = 0;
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["delivered_per_iteration"] =
        static_cast<double>(deliveredTotal) / static_cast<double>(state.iterations());
}

void BM_DecodeEightBit(benchmark::State& state) { DecodeMessage(state, POP_MODE_8BIT); }
void BM_DecodeSevenBit(benchmark::State& state) { DecodeMessage(state, 0); }
void BM_DecodeLineMode(benchmark::State& state) { DecodeMessage(state, POP_MODE_LINE | POP_MODE_8BIT); }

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

}  // namespace

BENCHMARK(BM_DecodeEightBit);
BENCHMARK(BM_DecodeSevenBit);
BENCHMARK(BM_DecodeLineMode);
BENCHMARK(BM_CopyLimit);
BENCHMARK_MAIN();
