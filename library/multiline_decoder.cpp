#include "library/multiline_decoder.h"

#include "library/popclient.h"

#include <cstring>

namespace {

constexpr char kTerminator[] = "\r\n.\r\n";

// Copies the run of bytes before the next CR (after the 7-bit cut); returns
// its length. Such bytes leave the terminator match at 0 and are delivered
// as they come.
int CopyPlainRun(const unsigned char* in, int count, char* out, bool eightBit) {
    if (count <= 0) return 0;
    if (eightBit) {
        const void* cr = std::memchr(in, '\r', static_cast<size_t>(count));
        int run = cr ? static_cast<int>(static_cast<const unsigned char*>(cr) - in) : count;
        std::memcpy(out, in, static_cast<size_t>(run));
        return run;
    }
    // 0x0D and 0x8D both become CR; cut first, then look for it.
    for (int i = 0; i < count; ++i) out[i] = static_cast<char>(in[i] & 0x7F);
    const void* cr = std::memchr(out, '\r', static_cast<size_t>(count));
    return cr ? static_cast<int>(static_cast<const char*>(cr) - out) : count;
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
