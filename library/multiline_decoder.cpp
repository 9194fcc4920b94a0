#include "library/multiline_decoder.h"

#include "library/popclient.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kTerminator[] = "\r\n.\r\n";

// Copies the run of bytes before the next CR (after the 7-bit cut); returns
// its length. Such bytes leave the terminator match at 0 and are delivered
// as they come. Eight bytes at a time: cut, store, then look for a CR.
int CopyPlainRun(const unsigned char* in, int count, char* out, bool eightBit) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kCr = 0x0D0D0D0D0D0D0D0Dull;
    const uint64_t mask = eightBit ? ~uint64_t{0} : 0x7F7F7F7F7F7F7F7Full;
    int at = 0;
    for (; at + 8 <= count; at += 8) {
        uint64_t word;
        std::memcpy(&word, in + at, 8);
        word &= mask;
        std::memcpy(out + at, &word, 8);
        uint64_t x = word ^ kCr;
        uint64_t found = (x - kOnes) & ~x & kHigh;
        // The first flagged byte in memory order is the first CR.
        if (found) {
            int index = std::endian::native == std::endian::little ? __builtin_ctzll(found) >> 3
                                                                   : __builtin_clzll(found) >> 3;
            return at + index;
        }
    }
    for (; at < count; ++at) {
        unsigned char b = static_cast<unsigned char>(in[at] & static_cast<unsigned char>(mask));
        if (b == '\r') return at;
        out[at] = static_cast<char>(b);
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
            int run = CopyPlainRun(in + consumed, left < room ? left : room, output + delivered, eightBit);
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
