// The session's connection: plain socket or secure channel, for reading,
// writing and waiting, and the waits the secure channel asks for.
#include "library/transport.h"

#include "library/secure_session.h"
#include "library/socket_wait.h"

#include "net/socket_layer.h"

namespace {

// The session timeout as a wait limit: 0 (or below) waits without one.
int SecureLimit(const PopSession* s) { return s->timeout > 0 ? s->timeout : -1; }

// A reader that keeps up with the server is woken for every record or
// segment the server writes: over loopback some 12,000 wake-ups for 64 MiB,
// which cost more CPU than the data itself and, on few cores, take time
// from the server. So once a reply's multi-line data has brought
// kBatchAfter bytes, a blocking wait first asks for kBatchBytes through the
// receive low-water mark, for at most kBatchWaitMicroseconds, and then
// waits as usual: the end of the data, or a pause, costs at most that much.
// The secure channel waits so before each read of the socket there (it
// gathers reads), asking for its whole input buffer: at Dovecot's pace the
// bound mostly ends that wait first, so the reader wakes by the clock about
// once a millisecond and reads some forty records at once, rather than
// being woken by the server's writes (which costs the server, the slower
// side, its time) and reading the few that came since the last read.
constexpr DWORD kBatchAfter = 256 * 1024;
constexpr int kBatchBytes = 64 * 1024;
constexpr int kGatherBytes = net::SECURE_BUFFER_SIZE;
constexpr long kBatchWaitMicroseconds = 1000;

int Select(winsock::SOCKET socket, bool forWrite, const winsock::timeval* limit) {
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(socket, &set);
    return net::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, limit);
}

int WaitForBatch(winsock::SOCKET socket, int bytes, int limitSeconds) {
    int mark = bytes;
    if (net::setsockopt(socket, winsock::WS_SOL_SOCKET, winsock::WS_SO_RCVLOWAT, reinterpret_cast<char*>(&mark),
                        sizeof mark) == 0) {
        winsock::timeval limit{0, kBatchWaitMicroseconds};
        int ready = Select(socket, false, &limit);
        int error = net::WSAGetLastError();
        mark = 1;
        net::setsockopt(socket, winsock::WS_SOL_SOCKET, winsock::WS_SO_RCVLOWAT, reinterpret_cast<char*>(&mark),
                        sizeof mark);
        net::WSASetLastError(error);
        // Data, or a failure (a cancel) that the usual wait would not see again.
        if (ready != 0) return ready;
    }
    return PopWaitSocket(socket, false, limitSeconds);
}

bool InLongData(const PopSession* s) { return s->reader.InData() && s->reader.bulkBytes >= kBatchAfter; }

// The wait for data to read: in batches inside long multi-line data (only
// blocking reads wait there; non-blocking ones were announced).
int WaitToRead(const PopSession* s, int limitSeconds) {
    if (InLongData(s))
        return WaitForBatch(s->connection.socket, s->connection.secure.gatherReads ? kGatherBytes : kBatchBytes,
                            limitSeconds);
    return PopWaitSocket(s->connection.socket, false, limitSeconds);
}

int WaitForChannel(void* context, net::SecureWait kind) {
    auto* state = static_cast<PopSecureWait*>(context);
    PopSession* s = PopFindSession(state->handle);
    if (s == nullptr || s != state->session) return net::SECURE_ERROR_GONE;
    bool handshake = kind == net::SecureWait::Handshake || kind == net::SecureWait::Drain;
    // The record layer waits as the plain socket does. In non-blocking mode
    // a send does not wait, nor does a read inside multi-line data (its
    // data was announced); a reply, the implicit greeting included, is
    // waited for in either mode, or it would fail whenever it came late.
    if (!handshake && PopIsNonBlocking(s) && (kind == net::SecureWait::Send || s->reader.InData()))
        return net::SECURE_OK;
    if (!handshake) {
        s->inBlockingCall = 1;
        s->cancelRequested = 0;
    }
    bool forWrite = kind == net::SecureWait::Send || kind == net::SecureWait::Drain;
    int ready = kind == net::SecureWait::Receive ? WaitToRead(s, SecureLimit(s))
                                                 : PopWaitSocket(s->connection.socket, forWrite, SecureLimit(s));
    int socketError = ready < 0 ? net::WSAGetLastError() : 0;
    s = PopFindSession(state->handle);
    if (s == nullptr || s != state->session) return net::SECURE_ERROR_GONE;
    int code = net::SECURE_OK;
    if (!handshake) {
        s->inBlockingCall = 0;
        if (s->cancelRequested) {
            PopSetLastError(POP_ERROR_CANCELED);
            PopNotify(state->handle, POP_NOTIFY_CANCEL, POP_ERROR_CANCELED);
            return net::SECURE_ERROR_CANCELED;
        }
    }
    if (ready == 0) {
        PopSetLastError(POP_ERROR_TIMEOUT);
        PopNotify(state->handle, POP_NOTIFY_TIMEOUT, 0);
        code = net::SECURE_ERROR_TIMEOUT;
    } else if (ready != 1) {
        if (!handshake && socketError == winsock::WSAEINPROGRESS) {
            code = net::SECURE_ERROR_BUSY;
        } else {
            code = forWrite ? net::SECURE_ERROR_WRITE : net::SECURE_ERROR_READ;
        }
    }
    if (code != net::SECURE_OK) {
        // The notification may have ended the session.
        s = PopFindSession(state->handle);
        if (s == nullptr || s != state->session) return net::SECURE_ERROR_GONE;
    }
    return code;
}

}  // namespace

void PopDropConnection(PopSession* s, int code) {
    if (s->connection.socket != winsock::INVALID_SOCKET) net::closesocket(s->connection.socket);
    s->connection.socket = winsock::INVALID_SOCKET;
    s->connection.connectionClosed = 1;
    s->reader.DropBuffered();
    PopSetLastError(code);
}

void PopDropConnectionOwed(PopSession* s, int code) {
    PopDropConnection(s, code);
    s->reader.StopData();
    s->exchange.replyPending = 0;
}

int PopWaitSocket(winsock::SOCKET socket, bool forWrite, int limitSeconds) {
    winsock::timeval limit{limitSeconds, 0};
    return Select(socket, forWrite, limitSeconds < 0 ? nullptr : &limit);
}

net::SecureWaiter PopSecureWaiter(PopSecureWait& state) { return {&WaitForChannel, &state}; }

int PopTransportWaitReadable(int handle, int limitSeconds) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->connection.secure.secured) return 1;
    return WaitToRead(s, limitSeconds);
}

int PopTransportPoll(int handle, int limitSeconds) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->connection.secure.secured && net::SecureHasPending(s->connection.secure)) return 1;
    return PopWaitSocket(s->connection.socket, false, limitSeconds);
}

int PopTransportWaitWritable(int handle, int limitSeconds) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    return PopWaitSocket(s->connection.socket, true, limitSeconds);
}

int PopTransportReceiveArrived(int handle, char* buffer, int size, bool* nothingYet) {
    *nothingYet = false;
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->connection.secure.secured) {
        // Inside long data the channel waits for a batch before each read
        // of the socket rather than reading every record as it comes
        // (non-blocking reads never wait: their data was announced).
        s->connection.secure.gatherReads = InLongData(s) && !PopIsNonBlocking(s);
        return SecureReceive(handle, buffer, size);
    }
    int count = net::recv(s->connection.socket, buffer, size, 0);
    if (count < 0) {
        if (net::WSAGetLastError() == winsock::WSAEWOULDBLOCK) {
            *nothingYet = true;
        } else {
            PopSetLastError(POP_ERROR_READ);
        }
    }
    return count;
}

int PopTransportSend(int handle, const char* data, int length, bool* wouldBlock) {
    *wouldBlock = false;
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->connection.secure.secured) return SecureSend(handle, data, length);
    int count = net::send(s->connection.socket, data, length, 0);
    if (count < 0) {
        if (net::WSAGetLastError() == winsock::WSAEWOULDBLOCK) {
            *wouldBlock = true;
        } else {
            PopSetLastError(POP_ERROR_WRITE);
        }
    }
    return count;
}

int PopTransportReceive(int handle, char* buffer, int size) {
    // A caller that does not tell "nothing yet" from a failure sees both as 26713.
    bool nothingYet = false;
    int count = PopTransportReceiveArrived(handle, buffer, size, &nothingYet);
    if (nothingYet) PopSetLastError(POP_ERROR_READ);
    return count;
}
