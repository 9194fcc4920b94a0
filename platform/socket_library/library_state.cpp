// Start and clean-up, the thread's error number, and blocking calls: the
// blocking hook, WSAIsBlocking and WSACancelBlockingCall.
#include "platform/socket_library/socket_library.h"

#include "platform/base.h"
#include "platform/window.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wsl {

namespace {

// Holds what the other socket calls lean on: a process-wide start count, the socket table, and one
// ThreadState per thread. Entry points that need a started library ask Started first and report
// failures through SetError or Fail, which write the calling thread's lastError. BlockingWait
// makes a non-blocking descriptor look like a blocking call by taking turns at polling, running
// the thread's hook and sleeping. The hook runs on the same thread and may call back into the
// library; that is how ws_WSACancelBlockingCall reaches the loop, through the cancelled flag.
struct ThreadState {
    int lastError = 0;
    bool blocking = false;
    bool cancelled = false;
    BlockingHookProc hook = nullptr;  // null: the default hook
};
thread_local ThreadState threadState;

std::atomic<int> startCount{0};

// Takes one message of the thread, any window, and dispatches it.
BOOL DefaultBlockingHook() {
    MSG message;
    // An empty queue gives FALSE, which tells BlockingWait to stop pumping and go to sleep.
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return FALSE;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    return TRUE;
}

// Uses the monotonic clock, so setting the system time cannot move a deadline. 5 s and 250000999
// ns give 5250000.
int64_t NowMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool MessageWaiting() {
    MSG message;
    return PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
}

}  // namespace

SocketTable& Sockets() {
    // Allocated once and not destroyed, so it stays usable while other statics are torn down at
    // exit.
    static SocketTable* table = new SocketTable;
    return *table;
}

void SetError(int error) { threadState.lastError = error; }

int Fail(int error) {
    SetError(error);
    return SOCKET_ERROR;
}

// EINPROGRESS becomes WSAEWOULDBLOCK, because WSAEINPROGRESS is kept for a second blocking call on
// the thread. An errno not listed becomes WSAEINVAL.
int ErrorFromErrno(int error) {
    switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

bool Started() {
    if (startCount.load() > 0) return true;
    SetError(WSANOTINITIALISED);
    return false;
}

// Takes the table lock, which is not recursive, so a caller must not hold it already.
bool Known(SOCKET s) {
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    if (table.sockets.count(Fd(s)) != 0) return true;
    SetError(WSAENOTSOCK);
    return false;
}

int BlockingWait(pollfd* fds, size_t count, int64_t timeoutMicroseconds) {
    ThreadState& thread = threadState;
    if (thread.blocking) return Fail(WSAEINPROGRESS);
    thread.blocking = true;
    thread.cancelled = false;
    // A time-out of 250 ms arrives as 250000 and ends that many microseconds from now. A negative
    // one leaves -1, which switches the deadline test off.
    int64_t deadline = timeoutMicroseconds < 0 ? -1 : NowMicroseconds() + timeoutMicroseconds;
    int result;
    for (;;) {
        // Tested before the descriptors, so a cancel made inside the hook wins over a socket that
        // became ready meanwhile.
        if (thread.cancelled) {
            result = Fail(WSAEINTR);
            break;
        }
        int ready = ::poll(fds, count, 0);
        if (ready > 0) {
            result = 1;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            result = Fail(ErrorFromErrno(errno));
            break;
        }
        // A poll interrupted by a signal also gets here and counts as nothing ready yet.
        int64_t remaining = -1;
        if (deadline >= 0) {
            remaining = deadline - NowMicroseconds();
            if (remaining <= 0) {
                result = 0;
                break;
            }
        }
        // The sequence is read before looking at the queue, so a message
        // posted from here on ends the wait below.
        DWORD sequence = GetQueueSequence();
        if (MessageWaiting()) {
            BlockingHookProc hook = thread.hook ? thread.hook : DefaultBlockingHook;
            if (hook()) continue;  // one message per call; sockets and cancel are looked at again
        }
        // Any other result, such as a new message, goes round the loop and lets the tests above
        // decide.
        int waited = MsgWaitForDescriptors(sequence, fds, count, remaining);
        if (waited == QUEUE_WAIT_DESCRIPTORS) {
            result = 1;
            break;
        }
        if (waited == QUEUE_WAIT_FAILED) {
            result = Fail(WSAENETDOWN);
            break;
        }
    }
    thread.blocking = false;
    thread.cancelled = false;
    return result;
}

int ws_WSAStartup(WORD version, WSADATA* data) {
    if (data == nullptr) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Platform Sockets 1.1 over POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 1024;
    data->iMaxUdpDg = 65467;
    data->lpVendorInfo = nullptr;
    // The major number is the low byte: 0x0101 is 1.1 and 0x0002 is 2.0, both accepted, while
    // 0x0001 is 1.0 and refused. The data is already filled in by then, so a refused caller can
    // still read the supported version.
    BYTE major = static_cast<BYTE>(version & 0xFF);
    BYTE minor = static_cast<BYTE>(version >> 8);
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    startCount.fetch_add(1);
    return 0;
}

int ws_WSACleanup() {
    if (!Started()) return SOCKET_ERROR;
    if (threadState.blocking) return Fail(WSAEINPROGRESS);
    startCount.fetch_sub(1);
    return 0;
}

void ws_WSASetLastError(int error) { threadState.lastError = error; }
int ws_WSAGetLastError() { return threadState.lastError; }
BOOL ws_WSAIsBlocking() { return threadState.blocking ? TRUE : FALSE; }

int ws_WSAUnhookBlockingHook() {
    if (!Started()) return SOCKET_ERROR;
    if (threadState.blocking) return Fail(WSAEINPROGRESS);
    threadState.hook = nullptr;
    return 0;
}

BlockingHookProc ws_WSASetBlockingHook(BlockingHookProc hook) {
    if (!Started()) return nullptr;
    if (threadState.blocking) {
        SetError(WSAEINPROGRESS);
        return nullptr;
    }
    if (hook == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    // The default hook is returned by address, so null means failure here and the caller can pass
    // the result back later to restore it.
    BlockingHookProc previous = threadState.hook ? threadState.hook : DefaultBlockingHook;
    threadState.hook = hook;
    return previous;
}

int ws_WSACancelBlockingCall() {
    if (!Started()) return SOCKET_ERROR;
    // The flag is per thread, so this succeeds only when called from within the thread's own
    // blocking call, in practice from its hook.
    if (!threadState.blocking) return Fail(WSAEINVAL);
    threadState.cancelled = true;
    return 0;
}

}  // namespace wsl
