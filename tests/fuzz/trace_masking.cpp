// The trace's secret masking on any byte stream, cut into any pieces, some
// of them starting a new block of a shared written stream: every byte must
// come out as it went in, or as '*' exactly where a reading of the line
// from its start (or from a block's start inside it) meets the argument of
// "PASS " or "NEWPASS ", the digest of "APOP user digest", or the initial
// response of "AUTH mechanism response"; and every byte but CR and LF of
// the lines after an "AUTH " line, up to and including the first that
// begins (at its true start) with a command word or a status.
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
            } else if (prefix.size() == 5 && (FoldedPrefixOf(prefix, "APOP ") || FoldedPrefixOf(prefix, "AUTH "))) {
                state = User;
            } else if (!FoldedPrefixOf(prefix, "PASS ") && !FoldedPrefixOf(prefix, "NEWPASS ") &&
                       !FoldedPrefixOf(prefix, "APOP ") && !FoldedPrefixOf(prefix, "AUTH ")) {
                return;
            }
        }
    }
}

// The line from at begins with "AUTH " before the line ends.
bool AuthLineFrom(const std::string& bytes, size_t at) {
    if (at + 5 > bytes.size()) return false;
    for (size_t i = 0; i < 5; ++i)
        if (bytes[at + i] == '\n') return false;
    return FoldedPrefixOf(bytes.substr(at, 5), "AUTH ");
}

// A line that, from its start, ends a SASL exchange.
bool EndsExchangeAt(const std::string& bytes, size_t at) {
    std::string start;
    for (size_t i = at; i < bytes.size() && start.size() < 9; ++i)
        start.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i]))));
    if (start.rfind("+OK", 0) == 0 || start.rfind("-ERR", 0) == 0) return true;
    for (const char* word : {"USER", "PASS", "APOP", "AUTH", "STAT", "LIST", "RETR", "DELE", "NOOP", "RSET", "QUIT",
                             "TOP", "UIDL", "CAPA", "STLS", "LAST", "XTND", "XSENDER"}) {
        std::string w = word;
        if (start.size() > w.size() && start.compare(0, w.size(), w) == 0 &&
            (start[w.size()] == ' ' || start[w.size()] == '\r' || start[w.size()] == '\n'))
            return true;
    }
    return false;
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
    // The SASL exchange, line by line from the true line starts.
    bool exchange = false;
    for (size_t lineStart = 0; lineStart < bytes.size();) {
        size_t end = bytes.find('\n', lineStart);
        size_t stop = end == std::string::npos ? bytes.size() : end;
        if (exchange)
            for (size_t i = lineStart; i < stop; ++i)
                if (bytes[i] != '\r') masked[i] = true;
        if (end == std::string::npos) break;
        bool opens = AuthLineFrom(bytes, lineStart);
        for (size_t from : starts)
            if (from > lineStart && from < end) opens = opens || AuthLineFrom(bytes, from);
        exchange = opens || (exchange && !EndsExchangeAt(bytes, lineStart));
        lineStart = end + 1;
    }

    Check(out.size() == bytes.size(), "length");
    for (size_t i = 0; i < bytes.size(); ++i) Check(out[i] == (masked[i] ? '*' : bytes[i]), "masked bytes");
    return 0;
}
