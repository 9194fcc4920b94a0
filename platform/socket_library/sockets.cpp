// Socket calls over POSIX sockets with the 1.1 interface's behaviour.
#include "platform/socket_library/socket_library.h"

#include "platform/window.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wsl {

namespace {

// Carries out socket calls on descriptors that are always non-blocking and plays the blocking ones
// on top: a call is tried, and on EAGAIN a socket the caller regards as blocking waits in WaitFor
// and tries again. What the kernel does not keep in the wanted form, such as the blocking mode,
// time-outs, async events and connect result, lives in the socket table under its lock, which is
// released before any wait. A connect's outcome passes through FinishConnect, which saves it for
// ws_connect, ws_select and ws_getsockopt. Data and accept calls also use Rearm to let async
// events be posted again.
int64_t TimeoutOf(int milliseconds) { return milliseconds > 0 ? int64_t(milliseconds) * 1000 : -1; }

// Locks the table itself, so it must not be called with the lock held. A socket no longer in the
// table counts as blocking.
bool IsNonBlocking(SOCKET s) {
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    auto it = table.sockets.find(Fd(s));
    return it != table.sockets.end() && it->second.nonBlocking;
}

// Returns milliseconds, with 0 for no time-out or for a socket that is gone.
int TimeoutFor(SOCKET s, bool receive) {
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    auto it = table.sockets.find(Fd(s));
    if (it == table.sockets.end()) return 0;
    return receive ? it->second.receiveTimeout : it->second.sendTimeout;
}

// Waits for one descriptor in a blocking call; 0 when ready, else the error.
int WaitFor(SOCKET s, short events, int64_t timeout) {
    pollfd fd{Fd(s), events, 0};
    int waited = BlockingWait(&fd, 1, timeout);
    if (waited > 0) return 0;
    // Reached only with a receive or send time-out; accept and connect wait without one.
    if (waited == 0) return Fail(WSAETIMEDOUT);
    // BlockingWait has set the error already, for instance WSAEINTR after a cancel.
    return SOCKET_ERROR;
}

// While a blocking call runs on the thread (its hook dispatching), a call
// on a blocking socket is a second blocking call, even one that would not
// have to wait: 10036. Non-blocking sockets stay usable.
bool RefusedInsideBlockingCall(SOCKET s) {
    if (!ws_WSAIsBlocking() || IsNonBlocking(s)) return false;
    SetError(WSAEINPROGRESS);
    return true;
}

SOCKET Register(int fd, const SocketRecord& model) {
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    SocketRecord& record = table.sockets[fd];
    // Starts from a fresh record, then takes over the blocking mode and the async registration
    // alone. Time-outs and connect state begin at their defaults, whatever the model held.
    record = SocketRecord{};
    record.nonBlocking = model.nonBlocking;
    record.window = model.window;
    record.message = model.message;
    record.events = model.events;
    // Every requested event starts out armed, since none has been posted for this socket.
    record.armed = model.events;
    record.ownerThread = model.ownerThread;
    return static_cast<SOCKET>(fd);
}

socklen_t LengthOf(const int* length) { return length ? static_cast<socklen_t>(*length) : 0; }

// Socket-level option numbers of the 1.1 interface and their POSIX forms.
struct OptionName {
    int windows;
    int posix;
};
constexpr OptionName kSocketOptions[] = {
    {0x0001, SO_DEBUG},     {0x0002, SO_ACCEPTCONN}, {0x0004, SO_REUSEADDR}, {0x0008, SO_KEEPALIVE},
    {0x0010, SO_DONTROUTE}, {0x0020, SO_BROADCAST},  {0x0100, SO_OOBINLINE}, {0x1001, SO_SNDBUF},
    {0x1002, SO_RCVBUF},    {0x1004, SO_RCVLOWAT},   {0x1003, SO_SNDLOWAT},  {0x1007, SO_ERROR},
    {0x1008, SO_TYPE},
};
// These four are kept out of the table because they need more than a new number: the linger pair
// changes its layout or sense, and the time-outs are stored in the SocketRecord.
constexpr int kSoLinger = 0x0080;
// The complement of the linger number, which is -129 as an int.
constexpr int kSoDontLinger = ~0x0080;
constexpr int kSoSendTimeout = 0x1005;
constexpr int kSoReceiveTimeout = 0x1006;

// 0x1002 gives SO_RCVBUF; a number not in the table gives -1, which callers turn into
// WSAENOPROTOOPT.
int PosixOption(int option) {
    for (const OptionName& name : kSocketOptions)
        if (name.windows == option) return name.posix;
    return -1;
}

// The caller's layout has two 16-bit fields, while the POSIX linger has two ints, so the bytes
// cannot be passed straight through.
struct WinLinger {
    u_short onoff;
    u_short linger;
};

}  // namespace

bool ToPosixAddress(const sockaddr* address, int length, sockaddr_storage& out, socklen_t& outLength) {
    std::memset(&out, 0, sizeof out);
    // IPv6 is rebuilt field by field because its family number differs; other addresses are copied
    // as they stand.
    if (address->sa_family == WS_AF_INET6) {
        if (length < static_cast<int>(sizeof(SOCKADDR_IN6))) return false;
        SOCKADDR_IN6 given;
        std::memcpy(&given, address, sizeof given);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = given.sin6_port;
        in6->sin6_flowinfo = given.sin6_flowinfo;
        std::memcpy(&in6->sin6_addr, given.sin6_addr, 16);
        in6->sin6_scope_id = given.sin6_scope_id;
        outLength = sizeof(sockaddr_in6);
        return true;
    }
    // Never copies more than the storage holds: a length of 16 is kept, and anything above sizeof
    // out is cut to it. The length must not be negative.
    size_t size = static_cast<size_t>(length) < sizeof out ? static_cast<size_t>(length) : sizeof out;
    std::memcpy(&out, address, size);
    outLength = static_cast<socklen_t>(size);
    return true;
}

// *outLength is the room on entry, which must not be negative, and the full address length on
// return, even if less was copied.
void FromPosixAddress(const sockaddr_storage& address, socklen_t length, sockaddr* out, int* outLength) {
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        SOCKADDR_IN6 converted{};
        converted.sin6_family = WS_AF_INET6;
        converted.sin6_port = in6->sin6_port;
        converted.sin6_flowinfo = in6->sin6_flowinfo;
        std::memcpy(converted.sin6_addr, &in6->sin6_addr, 16);
        converted.sin6_scope_id = in6->sin6_scope_id;
        // With room for 16 bytes and a 28-byte IPv6 address, 16 are copied and *outLength becomes
        // 28.
        size_t size = *outLength < static_cast<int>(sizeof converted) ? static_cast<size_t>(*outLength) : sizeof converted;
        std::memcpy(out, &converted, size);
        *outLength = sizeof converted;
        return;
    }
    size_t size = *outLength < static_cast<int>(length) ? static_cast<size_t>(*outLength) : static_cast<size_t>(length);
    std::memcpy(out, &address, size);
    *outLength = static_cast<int>(length);
}

int FinishConnect(int fd, SocketRecord& record) {
    // Reading SO_ERROR clears it in the kernel, so a second read would make a failed connect look
    // successful. Later calls get the saved number instead.
    if (!record.connecting) return record.connectError;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    record.connecting = false;
    record.connectError = ErrorFromErrno(error);
    return record.connectError;
}

SOCKET ws_socket(int family, int type, int protocol) {
    if (!Started()) return INVALID_SOCKET;
    if (family != WS_AF_INET && family != WS_AF_INET6) {
        SetError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    // The descriptor is non-blocking from the start, yet the new record says blocking, which is
    // what the caller sees until ws_ioctlsocket changes it.
    int fd = ::socket(family == WS_AF_INET ? AF_INET : AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SetError(ErrorFromErrno(errno));
        return INVALID_SOCKET;
    }
    return Register(fd, SocketRecord{});
}

int ws_closesocket(SOCKET s) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    HWND window = nullptr;
    UINT message = 0;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        auto it = table.sockets.find(Fd(s));
        if (it != table.sockets.end()) {
            window = it->second.window;
            message = it->second.message;
            table.sockets.erase(it);
        }
    }
    // Before the number can be handed out again.
    if (window != nullptr) RemovePostedMessages(window, message, s);
    ::close(Fd(s));
    return 0;
}

int ws_bind(SOCKET s, const sockaddr* address, int length) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    sockaddr_storage posix;
    socklen_t posixLength = 0;
    // Fails for an IPv6 address shorter than SOCKADDR_IN6, which the length test above lets
    // through.
    if (!ToPosixAddress(address, length, posix, posixLength)) return Fail(WSAEFAULT);
    if (::bind(Fd(s), reinterpret_cast<sockaddr*>(&posix), posixLength) != 0) return Fail(ErrorFromErrno(errno));
    return 0;
}

int ws_listen(SOCKET s, int backlog) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (::listen(Fd(s), backlog) != 0) return Fail(ErrorFromErrno(errno));
    return 0;
}

SOCKET ws_accept(SOCKET s, sockaddr* address, int* length) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return INVALID_SOCKET;
    // Checked before accepting, so that a bad buffer does not cost the caller a connection already
    // taken from the queue.
    if (address != nullptr && (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))) {
        SetError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Saved at once, because Rearm may make calls that change errno.
        int error = errno;
        Rearm(s, FD_ACCEPT);
        if (fd >= 0) {
            if (address) FromPosixAddress(peer, size, address, length);
            SocketRecord model;
            {
                SocketTable& table = Sockets();
                std::lock_guard guard(table.lock);
                auto it = table.sockets.find(Fd(s));
                // A copy, since Register takes the same lock and may rehash the table.
                if (it != table.sockets.end()) model = it->second;
            }
            // The accepted socket takes the listening socket's async events.
            SOCKET accepted = Register(fd, model);
            // Wakes the owning thread, which may be asleep in a wait begun before this socket
            // existed.
            if (model.events != 0) WakeThreadQueue(model.ownerThread);
            return accepted;
        }
        // Here EAGAIN on a non-blocking socket becomes WSAEWOULDBLOCK; on a blocking one it falls
        // through to the wait.
        if (error != EAGAIN || IsNonBlocking(s)) {
            SetError(ErrorFromErrno(error));
            return INVALID_SOCKET;
        }
        // Being readable is no promise: another thread may take the connection first, so the loop
        // tries accept again.
        if (WaitFor(s, POLLIN, -1) != 0) return INVALID_SOCKET;
    }
}

int ws_connect(SOCKET s, const sockaddr* address, int length) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return SOCKET_ERROR;
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    sockaddr_storage posix;
    socklen_t posixLength = 0;
    if (!ToPosixAddress(address, length, posix, posixLength)) return Fail(WSAEFAULT);
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        // One connect at a time: a second call while the first is under way gets WSAEALREADY
        // without reaching the kernel.
        if (table.sockets[Fd(s)].connecting) return Fail(WSAEALREADY);
    }
    if (::connect(Fd(s), reinterpret_cast<sockaddr*>(&posix), posixLength) == 0) {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        SocketRecord& record = table.sockets[Fd(s)];
        // An async connect event is still owed; the queue's wait posts it.
        record.connecting = (record.events & (FD_CONNECT | FD_WRITE)) != 0;
        record.connectError = 0;
        if (record.connecting) WakeThreadQueue(record.ownerThread);
        return 0;
    }
    int error = errno;
    // EINPROGRESS is the normal start of a non-blocking connect; anything else is a failure.
    if (error != EINPROGRESS) return Fail(ErrorFromErrno(error));
    bool nonBlocking;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        SocketRecord& record = table.sockets[Fd(s)];
        // Set before the wait, so that ws_select and ws_getsockopt on this socket know a result
        // may still come.
        record.connecting = true;
        record.connectError = 0;
        nonBlocking = record.nonBlocking;
        if (record.events != 0) WakeThreadQueue(record.ownerThread);
    }
    if (nonBlocking) return Fail(WSAEWOULDBLOCK);
    // The lock is not held during the wait, as the hook may call back into the library. If the
    // wait is cancelled, connecting stays set, because the kernel carries on with the attempt.
    if (WaitFor(s, POLLOUT, -1) != 0) return SOCKET_ERROR;
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    // Looked up afresh, since the hook or another thread may have closed the socket during the
    // wait.
    auto it = table.sockets.find(Fd(s));
    if (it == table.sockets.end()) return Fail(WSAENOTSOCK);
    // Writable means finished, not successful; the saved error tells which.
    int connectError = FinishConnect(Fd(s), it->second);
    return connectError ? Fail(connectError) : 0;
}

int ws_recv(SOCKET s, char* buffer, int length, int flags) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return SOCKET_ERROR;
    if (buffer == nullptr || length < 0) return Fail(WSAEFAULT);
    for (;;) {
        // A result of 0 is passed on as it is; on a stream it means the peer has closed its side.
        ssize_t got = ::recv(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
        int error = errno;
        Rearm(s, FD_READ);
        if (got >= 0) return static_cast<int>(got);
        if (error != EAGAIN || IsNonBlocking(s)) return Fail(ErrorFromErrno(error));
        // A receive time-out of 500 ms becomes 500000 microseconds, and 0 becomes -1, no limit.
        // Each pass starts the time anew.
        if (WaitFor(s, POLLIN, TimeoutOf(TimeoutFor(s, true))) != 0) return SOCKET_ERROR;
    }
}

int ws_recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return SOCKET_ERROR;
    if (buffer == nullptr || length < 0) return Fail(WSAEFAULT);
    for (;;) {
        // Set again on each pass, because the kernel overwrites it with the length of the sender's
        // address.
        socklen_t size = LengthOf(fromLength);
        ssize_t got = ::recvfrom(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT, from,
                                 from ? &size : nullptr);
        int error = errno;
        Rearm(s, FD_READ);
        if (got >= 0) {
            if (from && fromLength) *fromLength = static_cast<int>(size);
            return static_cast<int>(got);
        }
        if (error != EAGAIN || IsNonBlocking(s)) return Fail(ErrorFromErrno(error));
        if (WaitFor(s, POLLIN, TimeoutOf(TimeoutFor(s, true))) != 0) return SOCKET_ERROR;
    }
}

int ws_send(SOCKET s, const char* buffer, int length, int flags) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return SOCKET_ERROR;
    if (buffer == nullptr || length < 0) return Fail(WSAEFAULT);
    // Read once, so the whole call keeps one mode even if the socket's mode is changed during a
    // wait.
    bool nonBlocking = IsNonBlocking(s);
    int sent = 0;
    // A blocking send returns when everything is sent.
    do {
        // Sends what is left: of 10000 bytes with 6000 taken, the next pass offers 4000 from
        // buffer + 6000. MSG_NOSIGNAL turns a closed connection into EPIPE instead of a signal
        // that could end the process. The body runs at least once, so a length of 0 still reaches
        // the kernel.
        ssize_t count = ::send(Fd(s), buffer + sent, static_cast<size_t>(length - sent),
                               flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<int>(count);
            // In a do loop this jumps to the condition, so a non-blocking socket returns after its
            // first successful send, even a partial one.
            continue;
        }
        int error = errno;
        // Only a full send buffer re-enables FD_WRITE; after a successful send the caller has no
        // need of the event.
        if (error == EAGAIN) Rearm(s, FD_WRITE);
        if (error != EAGAIN || nonBlocking) {
            if (sent > 0 && error == EAGAIN) return sent;
            return Fail(ErrorFromErrno(error));
        }
        if (WaitFor(s, POLLOUT, TimeoutOf(TimeoutFor(s, false))) != 0) return SOCKET_ERROR;
    } while (sent < length && !nonBlocking);
    return sent;
}

int ws_sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    if (!Started() || !Known(s) || RefusedInsideBlockingCall(s)) return SOCKET_ERROR;
    if (buffer == nullptr || length < 0) return Fail(WSAEFAULT);
    for (;;) {
        // Unlike ws_send, this returns after one successful call, as a datagram goes out whole.
        // With a null address the length is forced to 0, and the call acts as a send on a
        // connected socket.
        ssize_t count = ::sendto(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT | MSG_NOSIGNAL,
                                 to, static_cast<socklen_t>(to ? toLength : 0));
        if (count >= 0) return static_cast<int>(count);
        int error = errno;
        if (error == EAGAIN) Rearm(s, FD_WRITE);
        if (error != EAGAIN || IsNonBlocking(s)) return Fail(ErrorFromErrno(error));
        if (WaitFor(s, POLLOUT, TimeoutOf(TimeoutFor(s, false))) != 0) return SOCKET_ERROR;
    }
}

int ws_shutdown(SOCKET s, int how) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    // The three values 0, 1 and 2 mean receive, send and both on either side, so they need no
    // translation.
    if (how < 0 || how > 2) return Fail(WSAEINVAL);
    if (::shutdown(Fd(s), how) != 0) return Fail(ErrorFromErrno(errno));
    return 0;
}

int ws_getpeername(SOCKET s, sockaddr* address, int* length) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEFAULT);
    sockaddr_storage posix{};
    socklen_t size = sizeof posix;
    if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&posix), &size) != 0) return Fail(ErrorFromErrno(errno));
    // The kernel filled a full-sized storage first, so an IPv6 address can be converted before it
    // is cut to the caller's room.
    FromPosixAddress(posix, size, address, length);
    return 0;
}

int ws_getsockname(SOCKET s, sockaddr* address, int* length) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEFAULT);
    sockaddr_storage posix{};
    socklen_t size = sizeof posix;
    if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&posix), &size) != 0) return Fail(ErrorFromErrno(errno));
    FromPosixAddress(posix, size, address, length);
    return 0;
}

int ws_getsockopt(SOCKET s, int level, int option, char* value, int* length) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (value == nullptr || length == nullptr) return Fail(WSAEFAULT);
    if (level == WS_SOL_SOCKET) {
        if (option == kSoLinger) {
            // Four bytes are enough here, and the fields are narrowed to 16 bits on the way out.
            if (*length < static_cast<int>(sizeof(WinLinger))) return Fail(WSAEFAULT);
            linger posix{};
            socklen_t size = sizeof posix;
            if (::getsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &posix, &size) != 0) return Fail(ErrorFromErrno(errno));
            WinLinger result{static_cast<u_short>(posix.l_onoff), static_cast<u_short>(posix.l_linger)};
            std::memcpy(value, &result, sizeof result);
            *length = sizeof result;
            return 0;
        }
        if (*length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        int result = 0;
        if (option == kSoDontLinger) {
            linger posix{};
            socklen_t size = sizeof posix;
            if (::getsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &posix, &size) != 0) return Fail(ErrorFromErrno(errno));
            // The reverse of linger: 1 when lingering is off.
            result = posix.l_onoff == 0;
        } else if (option == kSoSendTimeout || option == kSoReceiveTimeout) {
            // Answered from the record; a kernel time-out would have no effect on a non-blocking
            // descriptor.
            result = TimeoutFor(s, option == kSoReceiveTimeout);
        } else if (option == WS_SO_ERROR) {
            SocketTable& table = Sockets();
            std::lock_guard guard(table.lock);
            SocketRecord& record = table.sockets[Fd(s)];
            // A failed connect's error was taken out of the kernel by FinishConnect, so the saved
            // one is reported first and cleared, as reading SO_ERROR does. Without one, the
            // kernel's pending error is read and translated, 0 staying 0.
            if (record.connectError != 0) {
                result = record.connectError;
                record.connectError = 0;
            } else {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &size);
                result = ErrorFromErrno(error);
            }
        } else {
            // The names left have a plain int value and need only a new number.
            int posixOption = PosixOption(option);
            if (posixOption < 0) return Fail(WSAENOPROTOOPT);
            socklen_t size = sizeof result;
            if (::getsockopt(Fd(s), SOL_SOCKET, posixOption, &result, &size) != 0)
                return Fail(ErrorFromErrno(errno));
            if (option == 0x1008) result = result == SOCK_STREAM ? WS_SOCK_STREAM : result;
        }
        std::memcpy(value, &result, sizeof result);
        *length = sizeof result;
        return 0;
    }
    // Other levels go to the kernel with level and option number unchanged.
    socklen_t size = LengthOf(length);
    if (::getsockopt(Fd(s), level, option, value, &size) != 0) return Fail(ErrorFromErrno(errno));
    *length = static_cast<int>(size);
    return 0;
}

int ws_setsockopt(SOCKET s, int level, int option, const char* value, int length) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (value == nullptr) return Fail(WSAEFAULT);
    if (level == WS_SOL_SOCKET) {
        if (option == kSoLinger) {
            if (length < static_cast<int>(sizeof(WinLinger))) return Fail(WSAEFAULT);
            WinLinger given;
            std::memcpy(&given, value, sizeof given);
            linger posix{given.onoff, given.linger};
            if (::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &posix, sizeof posix) != 0)
                return Fail(ErrorFromErrno(errno));
            return 0;
        }
        // BOOL options may come as one byte.
        int given = 0;
        // A length of 4 or more is read as an int; with 1 to 3 only the first byte counts, so a
        // single byte 1 gives 1.
        if (length >= static_cast<int>(sizeof(int)))
            std::memcpy(&given, value, sizeof given);
        else if (length >= 1)
            given = static_cast<unsigned char>(value[0]);
        else
            return Fail(WSAEFAULT);
        if (option == kSoDontLinger) {
            // The sense is turned round: a nonzero value switches lingering off.
            linger posix{given ? 0 : 1, 0};
            if (::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &posix, sizeof posix) != 0)
                return Fail(ErrorFromErrno(errno));
            return 0;
        }
        if (option == kSoSendTimeout || option == kSoReceiveTimeout) {
            SocketTable& table = Sockets();
            std::lock_guard guard(table.lock);
            // Kept in milliseconds for TimeoutFor; a negative value is stored as 0, no time-out.
            SocketRecord& record = table.sockets[Fd(s)];
            (option == kSoReceiveTimeout ? record.receiveTimeout : record.sendTimeout) = given < 0 ? 0 : given;
            return 0;
        }
        int posixOption = PosixOption(option);
        // SO_ACCEPTCONN, SO_ERROR and SO_TYPE have table entries for reading, but they cannot be
        // set.
        if (posixOption < 0 || option == 0x0002 || option == WS_SO_ERROR || option == 0x1008)
            return Fail(WSAENOPROTOOPT);
        if (::setsockopt(Fd(s), SOL_SOCKET, posixOption, &given, sizeof given) != 0)
            return Fail(ErrorFromErrno(errno));
        return 0;
    }
    if (::setsockopt(Fd(s), level, option, value, static_cast<socklen_t>(length)) != 0)
        return Fail(ErrorFromErrno(errno));
    return 0;
}

int ws_ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    if (argument == nullptr) return Fail(WSAEFAULT);
    if (command == WS_FIONBIO) {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        SocketRecord& record = table.sockets[Fd(s)];
        // A socket with async events cannot be made blocking again.
        if (*argument == 0 && record.events != 0) return Fail(WSAEINVAL);
        // Changes the record alone. The descriptor stays non-blocking, and the flag decides
        // whether a call waits after EAGAIN.
        record.nonBlocking = *argument != 0;
        return 0;
    }
    if (command == WS_FIONREAD) {
        int pending = 0;
        if (::ioctl(Fd(s), FIONREAD, &pending) != 0) return Fail(ErrorFromErrno(errno));
        *argument = static_cast<u_long>(pending);
        return 0;
    }
    return Fail(WSAEINVAL);
}

int ws_select(int, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout) {
    if (!Started()) return SOCKET_ERROR;
    fd_set* sets[3] = {readSet, writeSet, errorSet};
    // The same index picks a set and the poll event it asks for, in the order read, write, error.
    const short kinds[3] = {POLLIN, POLLOUT, POLLPRI};
    std::vector<pollfd> fds;
    // Runs parallel to fds: entry j tells whether that socket had a connect result outstanding.
    std::vector<bool> connecting;
    unsigned requested = 0;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        for (int k = 0; k < 3; ++k) {
            if (sets[k] == nullptr) continue;
            // Checked before the array is read, so a bad count cannot lead past its end.
            if (sets[k]->fd_count > WS_FD_SETSIZE) return Fail(WSAEINVAL);
            for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
                SOCKET s = sets[k]->fd_array[i];
                auto record = table.sockets.find(Fd(s));
                if (record == table.sockets.end()) return Fail(WSAENOTSOCK);
                ++requested;
                // A connect still going, or one that failed unreported.
                bool connect = record->second.connecting || record->second.connectError != 0;
                // A socket in several sets shares one entry: in the read and the write set it gets
                // a single pollfd asking for POLLIN and POLLOUT.
                size_t j = 0;
                while (j < fds.size() && fds[j].fd != Fd(s)) ++j;
                if (j == fds.size()) {
                    fds.push_back({Fd(s), 0, 0});
                    connecting.push_back(connect);
                }
                fds[j].events |= kinds[k];
                // A failed connect shows as an exception.
                if (k == 2 && connect) fds[j].events |= POLLOUT;
            }
        }
    }
    // Three empty or null sets are refused, even with a time-out, so this cannot serve as a plain
    // sleep.
    if (requested == 0) return Fail(WSAEINVAL);
    int64_t limit = -1;
    if (timeout != nullptr) {
        // 1 s and 500000 microseconds give 1500000. A null timeout leaves -1, which waits without
        // limit; a negative total becomes 0, a single look.
        limit = int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        if (limit < 0) limit = 0;
    }
    if (limit == 0) {
        // A poll, not a blocking call.
        if (::poll(fds.data(), fds.size(), 0) < 0) return Fail(ErrorFromErrno(errno));
    } else {
        // A time-out is not a case of its own: it goes on with no events set, so the sets come out
        // empty and the total is 0.
        int waited = BlockingWait(fds.data(), fds.size(), limit);
        if (waited < 0) return SOCKET_ERROR;
    }
    // Which of the sockets that were connecting failed.
    std::vector<int> connectErrors(fds.size(), 0);
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        for (size_t j = 0; j < fds.size(); ++j) {
            // The descriptor was closed during the wait.
            if (fds[j].revents & POLLNVAL) return Fail(WSAENOTSOCK);
            if (!connecting[j] || !(fds[j].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            auto record = table.sockets.find(fds[j].fd);
            if (record != table.sockets.end()) {
                // Settles each finished connect before the sets are built, because its outcome
                // decides whether the socket shows as writable or as an exception.
                connectErrors[j] = FinishConnect(fds[j].fd, record->second);
                // Left for SO_ERROR to report once more.
                record->second.connectError = connectErrors[j];
            }
        }
    }
    int total = 0;
    int unreportedFailure = 0;
    // The order matters: each set is replaced as its pass ends, so the write pass still sees the
    // caller's errorSet, while the error pass sees readSet and writeSet as results.
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        fd_set result;
        WsFdZero(&result);
        for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
            SOCKET s = sets[k]->fd_array[i];
            size_t j = 0;
            while (fds[j].fd != Fd(s)) ++j;
            short revents = fds[j].revents;
            bool ready = false;
            // A hang-up or an error counts as readable, since a receive would return at once
            // instead of waiting.
            if (k == 0) ready = revents & (POLLIN | POLLHUP | POLLERR);
            if (k == 1) {
                ready = revents & (POLLOUT | POLLERR | POLLHUP);
                // poll reports a failed connect as writable, but the caller would take that for
                // success. The failure belongs in errorSet; if the socket is not there, the error
                // is remembered for the end.
                if (ready && connectErrors[j] != 0) {
                    ready = false;
                    bool inErrors = errorSet != nullptr && WsFdIsSet(s, errorSet);
                    if (!inErrors) unreportedFailure = connectErrors[j];
                }
            }
            if (k == 2) {
                // A hang-up or error already reported as readable or writable is not repeated
                // here; a failed connect or urgent data is shown in any case.
                bool inOthers = (readSet && WsFdIsSet(s, readSet)) || (writeSet && WsFdIsSet(s, writeSet));
                ready = (revents & POLLPRI) || connectErrors[j] != 0 ||
                        (!inOthers && (revents & (POLLERR | POLLHUP)));
            }
            if (ready) WsFdSet(s, &result);
        }
        *sets[k] = result;
        // A socket ready in two sets counts twice.
        total += static_cast<int>(result.fd_count);
    }
    // A connect that failed while only its writability was asked for would
    // otherwise leave the caller waiting for the whole time-out.
    if (total == 0 && unreportedFailure != 0) return Fail(unreportedFailure);
    return total;
}

}  // namespace wsl
