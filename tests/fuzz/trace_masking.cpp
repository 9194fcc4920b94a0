// The trace's secret masking on any byte stream, cut into any pieces, some
// of them starting a new block of a shared written stream: every byte must
// come out as it went in, or as '*' exactly where a reading of the line
// from its start (or from a block's start inside it) meets the argument of
// "PASS " or "NEWPASS ", or the digest of "APOP user digest".
#include "platform/trace_library/trace_writer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "trace masking: %s\n", what);
        std::abort();
    }
}

bool FoldedPrefixOf(const std::string& prefix, const char* command) {
    if (prefix.size() > std::strlen(command)) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(prefix[i])) != command[i]) return false;
    return true;
}

// Marks the bytes a reading that starts at from masks, up to the line end.
void MarkFrom(const std::string& bytes, size_t from, std::vector<bool>& masked) {
    enum { Command, User, Secret } state = Command;
    std::string prefix;
    for (size_t i = from; i < bytes.size() && bytes[i] != '\n'; ++i) {
        char c = bytes[i];
        if (state == Secret) {
            if (c != '\r') masked[i] = true;
        } else if (state == User) {
            if (c == ' ') state = Secret;
        } else {
            prefix += c;
            if (prefix.size() == 5 && FoldedPrefixOf(prefix, "PASS ")) {
                state = Secret;
            } else if (prefix.size() == 8 && FoldedPrefixOf(prefix, "NEWPASS ")) {
                state = Secret;
            } else if (prefix.size() == 5 && FoldedPrefixOf(prefix, "APOP ")) {
                state = User;
            } else if (!FoldedPrefixOf(prefix, "PASS ") && !FoldedPrefixOf(prefix, "NEWPASS ") &&
                       !FoldedPrefixOf(prefix, "APOP ")) {
                return;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    struct Piece {
        size_t length;
        bool newBlock;
    };
    std::vector<Piece> pieces(input.ConsumeIntegralInRange<size_t>(0, 12));
    for (Piece& piece : pieces) piece = {input.ConsumeIntegralInRange<size_t>(0, 40), input.ConsumeBool()};
    std::string bytes = input.ConsumeRemainingBytesAsString();

    std::vector<size_t> starts{0};
    wstrace::SecretMasker masker;
    std::string out;
    size_t at = 0;
    for (size_t k = 0; k <= pieces.size(); ++k) {
        size_t length = k < pieces.size() ? std::min(pieces[k].length, bytes.size() - at) : bytes.size() - at;
        if (k < pieces.size() && pieces[k].newBlock) {
            masker.BeginBlock();
            starts.push_back(at);
        }
        std::vector<char> piece(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        masker.Mask(piece.data(), piece.size(), &out);
        at += length;
    }

    std::vector<bool> masked(bytes.size(), false);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && i + 1 < bytes.size()) starts.push_back(i + 1);
    for (size_t from : starts) MarkFrom(bytes, from, masked);

    Check(out.size() == bytes.size(), "length");
    for (size_t i = 0; i < bytes.size(); ++i) Check(out[i] == (masked[i] ? '*' : bytes[i]), "masked bytes");
    return 0;
}
