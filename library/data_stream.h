// The session's reader: the read buffer and the decoder's state, kept by
// library/data_stream.cpp. Other files change it only through the named
// operations below.
#pragma once

#include "library/multiline_decoder.h"
#include "platform/win_types.h"

constexpr int POP_READ_BUFFER_SIZE = 4096;
// What one receive may bring into the reader: a reply with its message
// (or several of them) in one system call rather than one per 4 KiB.
constexpr int POP_RECEIVE_BUFFER_SIZE = 64 * 1024;

struct PopReader {
    char readBuffer[POP_RECEIVE_BUFFER_SIZE];
    int readCount;    // bytes in the buffer not yet taken
    DWORD readIndex;  // where they start
    // Bytes read into the buffer within multi-line data since a read
    // outside it: long data is waited for in batches (library/transport.cpp).
    DWORD bulkBytes;
    DataDecoder decoder;  // read and written in place by DecodeData

    // Multi-line data is being read (from its reply to its terminating line).
    bool InData() const { return decoder.multiLine != 0; }
    // The terminating line was read.
    bool AtEndOfData() const { return decoder.endOfData != 0; }
    // A command went out: its reply and data lie ahead.
    void ExpectReply() { decoder.endOfData = 0; }
    // The reply announced multi-line data.
    void StartData() { decoder.multiLine = 1; }
    // No more of the data is to be read as data.
    void StopData() { decoder.multiLine = 0; }
    DWORD Withheld() const { return decoder.pushbackCount; }
    DWORD Mode() const { return decoder.dataMode; }
    void SetMode(DWORD mode) { decoder.dataMode = mode; }

    // A reply line has just ended: what follows starts at a line start, with
    // nothing withheld.
    void AtLineStart() {
        decoder.terminatorMatch = 2;
        decoder.pushbackCount = 0;
    }
    // Drops what is buffered, the withheld bytes included (abandoned data, a
    // dropped connection).
    void DropBuffered() {
        readCount = 0;
        readIndex = 0;
        decoder.pushbackCount = 0;
    }
    // Abandons the data: what is buffered and withheld, the end seen, the
    // data itself.
    void AbandonData() {
        DropBuffered();
        decoder.endOfData = 0;
        decoder.multiLine = 0;
    }
};
