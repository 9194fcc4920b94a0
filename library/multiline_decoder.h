// The byte-level reader behind PopReadData, on memory: reply lines outside
// multi-line data; inside it the dot-stuffing undone and the terminating
// line "." removed, with the terminator match and the two withheld bytes
// carried from one call to the next.
#pragma once

#include "platform/win_types.h"

struct DataDecoder {
    DWORD dataMode;         // POP_MODE_LINE, POP_MODE_8BIT
    DWORD terminatorMatch;  // characters of CR LF "." CR LF matched, 0 to 4
    DWORD pushbackCount;    // withheld bytes, delivered before new input
    char pushback[2];
    int multiLine;
    int endOfData;
};

enum class DecodeStop {
    OutputFull,  // the caller's buffer is full
    NeedInput,   // every input byte is used; more is wanted
    LineEnd,     // a reply line, or in line mode a data line, has ended
    EndOfData,   // the terminating line was consumed
};

struct DecodeResult {
    DecodeStop stop;
    int consumed;   // input bytes taken
    int delivered;  // output bytes written
    int lastTaken;  // the last input byte taken (after the 7-bit cut), or -1
};

// Delivers at most capacity bytes from input into output, byte for byte as
// the reader's rules say; a fast path copies runs that cannot touch the
// terminator.
DecodeResult DecodeData(DataDecoder& decoder, const char* input, int inputCount, char* output,
                        int capacity);
