// WSAAsyncSelect: socket events become messages posted to a window. The
// owner thread's queue wait watches the registered sockets (the event source
// below) and posts each event once until the call that re-enables it: recv
// for read, send (after it would block) for write, accept for accept.
// Connect is posted once with its error number in the high word; close once
// when the peer closes, after the data is read. When a registration ends
// (stopped, moved to another window or message, or the socket closed) its
// events still queued are taken out, so none reaches a later socket of the
// same number.
#include "platform/socket_library/socket_library.h"

#include "platform/window.h"

#include <cerrno>
#include <vector>

namespace wsl {

namespace {

// What to watch for one registration; 0 when nothing is armed.
short WatchedEvents(const SocketRecord& record) {
    long armed = record.armed & record.events;
    if (armed == 0) return 0;
    // The connect is finished here even when nobody asked about it, so the
    // events after it (read) are watched.
    if (record.connecting) return POLLOUT;
    short events = 0;
    if (armed & (FD_READ | FD_ACCEPT)) events |= POLLIN;
    // With reads asked for, close comes after the data: the recv that
    // re-enables read lets the end of the stream be seen.
    if ((armed & FD_CLOSE) && !(record.events & FD_READ)) events |= POLLRDHUP;
    if (armed & FD_WRITE) events |= POLLOUT;
    return events;
}

size_t Collect(DWORD thread, pollfd* fds, size_t room) {
    SocketTable& table = Sockets();
    std::lock_guard guard(table.lock);
    size_t count = 0;
    for (auto& [fd, record] : table.sockets) {
        if (count == room) break;
        if (record.events == 0 || record.ownerThread != thread) continue;
        short events = WatchedEvents(record);
        if (events != 0) fds[count++] = {fd, events, 0};
    }
    return count;
}

struct Posting {
    HWND window;
    UINT message;
    SOCKET socket;
    long event;
    int error;
};

bool IsListening(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value != 0;
}

// Decides the events of one ready socket; table lock held.
void Decide(int fd, short revents, SocketRecord& record, std::vector<Posting>& out) {
    auto post = [&](long event, int error) {
        out.push_back({record.window, record.message, static_cast<SOCKET>(fd), event, error});
        record.armed &= ~event;
    };
    long armed = record.armed & record.events;
    if (revents & POLLNVAL) {
        record.events = record.armed = 0;
        return;
    }
    if (record.connecting) {
        int error = FinishConnect(fd, record);
        // Unless the event reports it, the error stays for select and SO_ERROR.
        if (armed & FD_CONNECT) {
            record.connectError = 0;
            post(FD_CONNECT, error);
        }
        if (error != 0) {
            record.armed = 0;  // nothing else will come from a failed connect
            return;
        }
        if (armed & FD_WRITE) post(FD_WRITE, 0);
        return;
    }
    if ((armed & FD_ACCEPT) && (revents & POLLIN) && IsListening(fd)) {
        post(FD_ACCEPT, 0);
        return;
    }
    if ((armed & FD_WRITE) && (revents & POLLOUT)) post(FD_WRITE, 0);
    if (!(revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) return;
    char byte;
    ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    int error = peeked < 0 ? errno : 0;
    if (peeked < 0 && error == EAGAIN) return;
    if (peeked > 0) {
        if (armed & FD_READ)
            post(FD_READ, 0);
        else if ((armed & FD_CLOSE) && !(record.events & FD_READ) && (revents & (POLLRDHUP | POLLHUP)))
            post(FD_CLOSE, 0);
        return;
    }
    // The peer closed (0) or the connection failed.
    int code = peeked < 0 ? ErrorFromErrno(error) : 0;
    if (armed & FD_CLOSE) {
        post(FD_CLOSE, code);
        record.armed &= ~FD_READ;
    } else if (armed & FD_READ) {
        // Without a close event asked for, a read event lets the owner's
        // recv see the end of the connection.
        post(FD_READ, code);
    }
}

void Deliver(DWORD thread, const pollfd* fds, size_t count) {
    std::vector<Posting> postings;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        for (size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            auto it = table.sockets.find(fds[i].fd);
            if (it == table.sockets.end() || it->second.events == 0 || it->second.ownerThread != thread) continue;
            Decide(fds[i].fd, fds[i].revents, it->second, postings);
        }
    }
    for (const Posting& posting : postings) {
        LPARAM second = MAKELONG(static_cast<WORD>(posting.event), static_cast<WORD>(posting.error));
        if (!PostMessageA(posting.window, posting.message, posting.socket, second)) {
            // The window is gone: its registration ends.
            SocketTable& table = Sockets();
            std::lock_guard guard(table.lock);
            auto it = table.sockets.find(static_cast<int>(posting.socket));
            if (it != table.sockets.end() && it->second.window == posting.window) it->second.events = 0;
        }
    }
}

const QueueEventSource kEventSource{Collect, Deliver};

}  // namespace

void EnsureEventSource() {
    static bool registered = [] {
        SetQueueEventSource(&kEventSource);
        return true;
    }();
    (void)registered;
}

void Rearm(SOCKET s, long event) {
    DWORD owner = 0;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        auto it = table.sockets.find(Fd(s));
        if (it == table.sockets.end() || !(it->second.events & event) || (it->second.armed & event)) return;
        it->second.armed |= event;
        owner = it->second.ownerThread;
    }
    WakeThreadQueue(owner);
}

int ws_WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
    if (!Started() || !Known(s)) return SOCKET_ERROR;
    bool stop = message == 0 || events == 0;
    if (!stop && !IsWindow(window)) return Fail(WSAEINVAL);
    EnsureEventSource();
    DWORD owner = stop ? 0 : GetWindowThreadProcessId(window, nullptr);
    DWORD previousOwner;
    HWND previousWindow;
    UINT previousMessage;
    {
        SocketTable& table = Sockets();
        std::lock_guard guard(table.lock);
        SocketRecord& record = table.sockets[Fd(s)];
        previousOwner = record.ownerThread;
        previousWindow = record.window;
        previousMessage = record.message;
        record.nonBlocking = true;
        // A stopped registration keeps its target: what was posted there
        // for the socket afterwards is still taken out when it closes.
        if (!stop) {
            record.window = window;
            record.message = message;
        }
        record.events = stop ? 0 : events;
        // A new registration starts with every event enabled; a connect
        // already finished is not reported again.
        record.armed = record.events;
        record.ownerThread = owner;
    }
    // Events of the registration that ended, still queued, are void.
    if (previousWindow != nullptr && (stop || previousWindow != window || previousMessage != message))
        RemovePostedMessages(previousWindow, previousMessage, s);
    WakeThreadQueue(previousOwner);
    if (owner != previousOwner) WakeThreadQueue(owner);
    return 0;
}

}  // namespace wsl
