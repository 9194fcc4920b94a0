// The multi-line decoder against the byte-at-a-time reference: any data
// mode (line mode, the 7-bit cut), reply lines or multi-line data, the input
// cut into arbitrary pieces and read with arbitrary buffer sizes. Every read
// must deliver exactly the reference's bytes and leave the same state.
#include "library/multiline_decoder.h"
#include "tests/fixtures/reference_reader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "decoder differs from the reference: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    DataDecoder d{};
    d.dataMode = input.ConsumeIntegralInRange<DWORD>(0, 3);
    d.multiLine = input.ConsumeBool() ? 1 : 0;
    // A reply leaves the reader at a line start; a caller may set the flag
    // at any point.
    d.terminatorMatch = d.multiLine && input.ConsumeBool() ? 2 : 0;
    std::vector<int> readSizes(input.ConsumeIntegralInRange<size_t>(1, 6));
    for (int& n : readSizes) n = input.ConsumeIntegralInRange<int>(1, 300);
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(0, 12));
    for (size_t& cut : cuts) cut = input.ConsumeIntegralInRange<size_t>(0, 80);
    std::string stream = input.ConsumeRemainingBytesAsString();

    // Each piece in a block of its own size, so a read past it is caught.
    std::vector<std::vector<char>> pieces;
    size_t at = 0;
    for (size_t cut : cuts) {
        size_t length = std::min(cut, stream.size() - at);
        pieces.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        at += length;
    }
    pieces.emplace_back(stream.begin() + static_cast<long>(at), stream.end());

    ReferenceReader reference;
    reference.mode = d.dataMode;
    reference.m = d.terminatorMatch;
    reference.multiLine = d.multiLine != 0;
    std::string rest = stream;

    size_t piece = 0;
    size_t offset = 0;
    size_t consumed = 0;
    for (size_t read = 0; read < stream.size() + 8; ++read) {
        int n = readSizes[read % readSizes.size()];
        std::unique_ptr<char[]> out(new char[static_cast<size_t>(n)]);
        int delivered = 0;
        if (!d.endOfData) {
            for (;;) {
                const std::vector<char>& in = pieces[piece];
                DecodeResult r = DecodeData(d, in.data() + offset, static_cast<int>(in.size() - offset),
                                            out.get() + delivered, n - delivered);
                Check(r.consumed >= 0 && static_cast<size_t>(r.consumed) <= in.size() - offset, "consumed count");
                Check(r.delivered >= 0 && r.delivered <= n - delivered, "delivered count");
                offset += static_cast<size_t>(r.consumed);
                consumed += static_cast<size_t>(r.consumed);
                delivered += r.delivered;
                if (r.stop != DecodeStop::NeedInput) break;
                Check(offset == in.size(), "stopped for input with input left");
                if (piece + 1 == pieces.size()) break;
                ++piece;
                offset = 0;
            }
        }
        std::string expected = reference.Read(rest, n);
        Check(std::string(out.get(), static_cast<size_t>(delivered)) == expected, "bytes of a read");
        Check(consumed == stream.size() - rest.size(), "input taken");
        Check(d.terminatorMatch == reference.m, "terminator match");
        Check((d.multiLine != 0) == reference.multiLine && (d.endOfData != 0) == reference.endOfData,
              "end of data");
        Check(std::string(d.pushback, d.pushbackCount) == reference.pushback, "withheld bytes");
        if (delivered == 0) break;
    }
    return 0;
}
