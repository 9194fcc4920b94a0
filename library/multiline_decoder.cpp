#include "library/multiline_decoder.h"

#include "library/popclient.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char kTerminator[] = "\r\n.\r\n";

// The 7-bit cut is made into the output this many bytes at a time, and the
// CRs searched for there: small blocks make the search read bytes still on
// their way to memory (64 bytes ran at two thirds of this speed).
constexpr int kCutBlock = 256;

void CutBlock(const unsigned char* __restrict in, char* __restrict out, int count) {
    int j = 0;
    if (count == kCutBlock) {
        // A fixed length, so the compiler unrolls and vectorises it.
        for (; j < kCutBlock; j += 8) {
            uint64_t word;
            std::memcpy(&word, in + j, 8);
            word &= 0x7F7F7F7F7F7F7F7Full;
            std::memcpy(out + j, &word, 8);
        }
    }
    for (; j < count; ++j) out[j] = static_cast<char>(in[j] & 0x7F);
}

// Outside line mode with 8 bits kept, a run ends only where the terminator
// match could start: at CR LF "." (a stuffed line or the terminator), or at
// a CR in the last two bytes, whose following bytes are not seen yet. A bare
// CR, or CR LF followed by anything else, is delivered as it comes, as the
// byte rules would. Sixteen positions are tested per step, so a run costs
// no call per line; where SSE2 is missing the CR search does the same.
int EightBitRunEnd(const unsigned char* in, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    for (; i + 18 <= count; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 2));
        __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(c, dot));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (;;) {
        const void* found = std::memchr(in + i, '\r', static_cast<size_t>(count - i));
        if (found == nullptr) return count;
        i = static_cast<int>(static_cast<const unsigned char*>(found) - in);
        if (i + 2 >= count || (in[i + 1] == '\n' && in[i + 2] == '.')) return i;
        ++i;
    }
}

// Copies the run of bytes that leaves the terminator match at 0 and is
// delivered as it comes: everything before a CR, and outside line mode also
// each CR LF followed by a byte other than "." (after the 7-bit cut), since
// such a line start cannot begin the terminating line. Returns its length.
// The CRs are found with memchr, the C library's vectorised search.
int CopyPlainRun(const unsigned char* in, int count, char* out, bool eightBit, bool lineMode) {
    const unsigned char cut = eightBit ? 0xFF : 0x7F;
    // The CR at i starts "CR LF x" with x not a dot: the run goes on.
    auto passes = [&](int i) {
        return !lineMode && i + 2 < count && (in[i + 1] & cut) == '\n' && (in[i + 2] & cut) != '.';
    };
    auto crAfter = [](const void* from, int length) {
        return static_cast<const unsigned char*>(std::memchr(from, '\r', static_cast<size_t>(length)));
    };
    if (eightBit) {
        // In line mode every CR ends the run.
        int end;
        if (!lineMode) {
            end = EightBitRunEnd(in, count);
        } else {
            const unsigned char* cr = crAfter(in, count);
            end = cr == nullptr ? count : static_cast<int>(cr - in);
        }
        if (end > 0) std::memcpy(out, in, static_cast<unsigned>(end));
        return end;
    }
    const auto* cutOut = reinterpret_cast<const unsigned char*>(out);
    int from = 0;  // where the search for the next CR goes on
    for (int at = 0; at < count; at += kCutBlock) {
        int blockEnd = count - at < kCutBlock ? count : at + kCutBlock;
        CutBlock(in + at, out + at, blockEnd - at);
        while (from < blockEnd) {
            const unsigned char* cr = crAfter(cutOut + from, blockEnd - from);
            if (cr == nullptr) break;
            int i = static_cast<int>(cr - cutOut);
            if (!passes(i)) return i;
            from = i + 2;
        }
        if (from < blockEnd) from = blockEnd;
    }
    return count;
}

}  // namespace

DecodeResult DecodeData(DataDecoder& d, const char* input, int inputCount, char* output, int capacity) {
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    const bool eightBit = (d.dataMode & POP_MODE_8BIT) != 0;
    const bool lineMode = (d.dataMode & POP_MODE_LINE) != 0;
    int consumed = 0;
    int delivered = 0;
    int lastTaken = -1;
    auto result = [&](DecodeStop stop) { return DecodeResult{stop, consumed, delivered, lastTaken}; };

    while (delivered < capacity) {
        if (d.pushbackCount > 0) {
            output[delivered++] = d.pushback[0];
            d.pushback[0] = d.pushback[1];
            --d.pushbackCount;
            continue;
        }
        if (consumed == inputCount) return result(DecodeStop::NeedInput);

        if (d.multiLine && d.terminatorMatch == 0) {
            int room = capacity - delivered;
            int left = inputCount - consumed;
            int run = CopyPlainRun(in + consumed, left < room ? left : room, output + delivered, eightBit, lineMode);
            if (run > 0) {
                consumed += run;
                delivered += run;
                lastTaken = static_cast<unsigned char>(output[delivered - 1]);
                continue;
            }
        }

        unsigned char b = in[consumed++];
        if (!eightBit) b &= 0x7F;
        lastTaken = b;

        if (!d.multiLine) {
            output[delivered++] = static_cast<char>(b);
            if (b == '\n') return result(DecodeStop::LineEnd);
            continue;
        }

        DWORD& m = d.terminatorMatch;
        if (b != static_cast<unsigned char>(kTerminator[m])) {
            // ".", CR and then not LF: the CR comes out after all.
            if (m == 4) d.pushback[d.pushbackCount++] = '\r';
            m = 0;
        }
        if (m == 0) {
            if (d.pushbackCount > 0) {
                d.pushback[d.pushbackCount++] = static_cast<char>(b);
            } else {
                output[delivered++] = static_cast<char>(b);
            }
        }
        if (b == static_cast<unsigned char>(kTerminator[m])) {
            if (m == 1) output[delivered++] = static_cast<char>(b);
            ++m;
            if (lineMode && m == 2 && b == '\n') return result(DecodeStop::LineEnd);
            if (m == 5) {
                d.multiLine = 0;
                d.endOfData = 1;
                m = 0;
                d.pushbackCount = 0;
                return result(DecodeStop::EndOfData);
            }
        }
    }
    return result(DecodeStop::OutputFull);
}
