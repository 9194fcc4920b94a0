// The data reader and writer: the read buffer and its refill with the wait
// rules, multi-line decoding, raw writes, and the settings that steer them
// (timeout, data mode, multi-line flag, blocking state and cancel).
#include "library/data_stream.h"
#include "library/session.h"
#include "library/transport.h"

#include "net/socket_layer.h"
#include "platform/window.h"

namespace {

// The read buffer after a receive of count bytes: PopFillBuffer's result.
int Filled(PopSession* s, int count) {
    if (count > 0) {
        s->reader.readCount = count;
        s->reader.bulkBytes = s->reader.decoder.multiLine ? s->reader.bulkBytes + static_cast<DWORD>(count) : 0;
        return count;
    }
    // A failed read keeps its own code (a secure wait's time-out or cancel).
    if (count == 0) s->connection.connectionClosed = 1;
    if (s->connection.connectionClosed) PopSetLastError(POP_ERROR_CLOSED);
    return -1;
}

// Data that arrived before the window was told about it is announced again,
// so that a non-blocking owner reads the rest.
void Reannounce(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr || !s->reader.decoder.multiLine || !PopIsNonBlocking(s)) return;
    int waiting = PopFillBuffer(handle);
    s = PopFindSession(handle);
    if (s == nullptr || waiting <= 0) return;
    PostMessageA(s->connection.asyncWindow, s->connection.asyncMessage, static_cast<WPARAM>(s->connection.socket),
                 winsock::FD_READ);
}

}  // namespace

void PopAnnounceWaiting(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr || !s->reader.decoder.multiLine || !PopIsNonBlocking(s)) return;
    // Plaintext the channel holds is brought into the read buffer, so the
    // owner's handler sees it in readCount; nothing comes from the socket.
    if (s->reader.readCount == 0 && s->connection.secure.secured && net::SecureHasPending(s->connection.secure)) {
        int code = PopGetLastError();
        PopFillBuffer(handle);
        PopSetLastError(code);
        s = PopFindSession(handle);
        if (s == nullptr) return;
    }
    if (s->reader.readCount > 0)
        PostMessageA(s->connection.asyncWindow, s->connection.asyncMessage, static_cast<WPARAM>(s->connection.socket),
                     winsock::FD_READ);
}

int PopFillBuffer(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->reader.readCount > 0) return s->reader.readCount;
    s->reader.readIndex = 0;
    s->inBlockingCall = 1;
    if (!(PopIsNonBlocking(s) && s->reader.decoder.multiLine)) {
        if (s->cancelRequested) {
            s->cancelRequested = 0;
            s->inBlockingCall = 0;
            PopSetLastError(POP_ERROR_CANCELED);
            PopNotify(handle, POP_NOTIFY_CANCEL, POP_ERROR_CANCELED);
            return -1;
        }
        // Blocking mode reads the data that has come first and waits only on
        // an empty socket: the wait would return at once anyway. A reply line
        // with nothing buffered has mostly not come yet (its command just went
        // out), so it is waited for first. Inside another blocking call of
        // the thread the wait is what refuses the read.
        if (!PopIsNonBlocking(s) && s->reader.InData() && !net::WSAIsBlocking()) {
            s->inBlockingCall = 0;
            bool nothingYet = false;
            int count = PopTransportReceiveArrived(handle, s->reader.readBuffer, sizeof s->reader.readBuffer, &nothingYet);
            s = PopFindSession(handle);
            if (s == nullptr) return -1;
            if (!nothingYet) return Filled(s, count);
            s->inBlockingCall = 1;
        }
        // Timeout 0 (or below) waits without limit inside multi-line data
        // and 60 seconds for a reply.
        int limit = s->timeout > 0 ? s->timeout : (s->reader.decoder.multiLine ? -1 : POP_DEFAULT_TIMEOUT);
        int ready = PopTransportWaitReadable(handle, limit);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
        if (ready != 1) {
            s->inBlockingCall = 0;
            PopSetLastError(ready == 0 ? POP_ERROR_TIMEOUT : POP_ERROR_READ);
            return -1;
        }
    }
    s->inBlockingCall = 0;
    int count = PopTransportReceive(handle, s->reader.readBuffer, sizeof s->reader.readBuffer);
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    return Filled(s, count);
}

int PopReadData(int handle, char* buffer, int n) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->reader.readCount == 0 && s->connection.connectionClosed) {
        PopSetLastError(POP_ERROR_CLOSED);
        return -1;
    }
    if (s->reader.decoder.endOfData || n == 0) return 0;
    if (n < 0 || buffer == nullptr) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }

    int delivered = 0;
    int lastTaken = -1;
    bool lineEnded = false;
    for (;;) {
        DecodeResult r = DecodeData(s->reader.decoder, s->reader.readBuffer + s->reader.readIndex, s->reader.readCount,
                                    buffer + delivered, n - delivered);
        s->reader.readIndex += static_cast<DWORD>(r.consumed);
        s->reader.readCount -= r.consumed;
        delivered += r.delivered;
        if (r.lastTaken >= 0) lastTaken = r.lastTaken;
        if (r.stop == DecodeStop::EndOfData) {
            if (PopIsNonBlocking(s)) net::WSAAsyncSelect(s->connection.socket, s->connection.asyncWindow, 0, 0);
            lineEnded = true;
            break;
        }
        if (r.stop == DecodeStop::LineEnd) {
            lineEnded = true;
            break;
        }
        if (r.stop == DecodeStop::OutputFull) break;
        if (PopFillBuffer(handle) < 0) {
            bool wouldBlock = net::WSAGetLastError() == winsock::WSAEWOULDBLOCK;
            s = PopFindSession(handle);
            if (s == nullptr) return -1;
            int code = PopGetLastError();
            // Bytes already delivered are returned first; the code stays.
            if (delivered > 0 && (code == POP_ERROR_CLOSED || code == POP_ERROR_TIMEOUT)) break;
            // Non-blocking data that has not all arrived yet: the bytes taken
            // from the buffer are the caller's now, so they are returned
            // rather than lost with a failure.
            if (delivered > 0 && code == POP_ERROR_READ && wouldBlock && PopIsNonBlocking(s) &&
                s->reader.decoder.multiLine)
                break;
            return -1;
        }
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
    }

    // A reply line longer than the caller's buffer: drop the rest of it so
    // that the next read starts at the next line.
    if (!lineEnded && delivered == n && !s->reader.decoder.multiLine && lastTaken != '\n') {
        for (;;) {
            if (s->reader.readCount == 0) {
                int filled = PopFillBuffer(handle);
                s = PopFindSession(handle);
                if (s == nullptr) return -1;
                if (filled < 0) break;
            }
            unsigned char b = static_cast<unsigned char>(s->reader.readBuffer[s->reader.readIndex++]);
            --s->reader.readCount;
            if (!(s->reader.decoder.dataMode & POP_MODE_8BIT)) b &= 0x7F;
            if (b == '\n') break;
        }
    }

    if (s->reader.decoder.multiLine && PopIsNonBlocking(s)) {
        // The look-ahead may record a code; the result stays.
        Reannounce(handle);
        s = PopFindSession(handle);
        if (s == nullptr) return delivered;
    }
    if (!s->exchange.replyPending) s->mailbox.bytesReceived += delivered;
    return delivered;
}

int PopWrite(int handle, const char* data, int length) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (PopIsBusy(s)) {
        PopSetLastError(POP_ERROR_BUSY);
        return -1;
    }
    if (data == nullptr || length < 0) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    int sent = 0;
    // Every byte goes out unless the socket fails: partial sends are
    // continued, and the count tells the caller how far it got.
    do {
        s->inBlockingCall = 1;
        bool blocking = !PopIsNonBlocking(s);
        if (blocking) {
            int ready = PopTransportWaitWritable(handle, s->timeout > 0 ? s->timeout : -1);
            s = PopFindSession(handle);
            if (s == nullptr) return -1;
            if (s->cancelRequested) {
                s->cancelRequested = 0;
                s->inBlockingCall = 0;
                PopSetLastError(POP_ERROR_CANCELED);
                PopNotify(handle, POP_NOTIFY_CANCEL, POP_ERROR_CANCELED);
                return -1;
            }
            if (ready != 1) {
                int socketError = net::WSAGetLastError();
                s->inBlockingCall = 0;
                if (ready == 0) {
                    PopSetLastError(POP_ERROR_TIMEOUT);
                    PopNotify(handle, POP_NOTIFY_TIMEOUT, 0);
                } else {
                    PopSetLastError(socketError == winsock::WSAEINPROGRESS ? POP_ERROR_BUSY : POP_ERROR_WRITE);
                }
                return sent > 0 ? sent : -1;
            }
        }
        // Without a wait of its own nothing refuses a write from a handler
        // inside a wait of this thread, as the platform would (the blocking
        // mode's wait above does).
        if (!blocking && net::WSAIsBlocking()) {
            s->inBlockingCall = 0;
            PopSetLastError(POP_ERROR_WRITE);
            return -1;
        }
        bool wouldBlock = false;
        int count = PopTransportSend(handle, data + sent, length - sent, &wouldBlock);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
        s->inBlockingCall = 0;
        if (count < 0) {
            // A full socket buffer in blocking mode only means: wait again.
            if (blocking && wouldBlock) continue;
            if (wouldBlock) PopSetLastError(POP_ERROR_WRITE);
            return sent > 0 ? sent : -1;
        }
        sent += count;
        if (!blocking && sent < length) break;
    } while (sent < length);
    return sent;
}

int PopGetBytesWaiting(int handle) {
    PopSession* s = PopFindSession(handle);
    return s == nullptr ? -1 : s->reader.readCount;
}

int PopSetTimeout(int handle, int seconds) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->timeout = seconds > 600 ? 600 : seconds;
    return 0;
}

int PopGetTimeout(int handle) {
    PopSession* s = PopFindSession(handle);
    return s == nullptr ? -1 : s->timeout;
}

int PopSetDataMode(int handle, DWORD bits) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->reader.decoder.dataMode = bits;
    return 0;
}

int PopGetDataMode(int handle, DWORD* bits) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (bits == nullptr) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    *bits = s->reader.decoder.dataMode;
    return 0;
}

int PopSetMultiLine(int handle, int value) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->reader.decoder.multiLine = value;
    if (value != 0) Reannounce(handle);
    return 0;
}

int PopGetMultiLine(int handle, int* value) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (value == nullptr) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    *value = s->reader.decoder.multiLine;
    return 0;
}

int PopIsBlocking(int handle) {
    PopSession* s = PopFindSession(handle);
    BOOL platformBlocking = net::WSAIsBlocking();
    if (s == nullptr) return platformBlocking ? 1 : 0;
    return (s->inBlockingCall || platformBlocking) ? 1 : 0;
}

int PopCancel(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->inBlockingCall && net::WSAIsBlocking()) net::WSACancelBlockingCall();
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->cancelRequested = 1;
    return 0;
}
