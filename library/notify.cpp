// The library's notifications (callbacks and a synchronously sent message)
// and the subclassed window that turns socket events into them.
#include "library/connect_steps.h"
#include "library/diagnostics.h"
#include "library/session.h"

#include "net/socket_layer.h"
#include "platform/window.h"

#include <initializer_list>

namespace {

constexpr UINT kFirstPrivateMessage = 1024;
constexpr int kNotifySlots = 7;

// Code 1 → slot 0 … code 64 → slot 6; -1 for a code with a bit above 64
// (or none at all).
int SlotOfCode(int code) {
    if (code <= 0 || (code >> kNotifySlots) != 0) return -1;
    int slot = 0;
    while ((code >> (slot + 1)) != 0) ++slot;
    return slot;
}

struct NotifyTargets {
    HWND window;
    UINT message;
    PopNotifyCallback callback;
    void* userValue;
};

// The message's second argument: the error in the high word, the code low.
LPARAM Packed(int code, int error) {
    return static_cast<LPARAM>(((static_cast<DWORD>(error) & 0xFFFF) << 16) | (static_cast<DWORD>(code) & 0xFFFF));
}

void Deliver(int handle, const NotifyTargets& targets, int code, int error) {
    if (targets.callback != nullptr) targets.callback(handle, code, error, targets.userValue);
    if (targets.window != nullptr) {
        SendMessageA(targets.window, targets.message, static_cast<WPARAM>(handle), Packed(code, error));
    }
}

// The end of a non-blocking connect: the connect event has arrived.
void CompleteConnection(int handle, LPARAM second) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return;
    // Once: a connect event dispatched by one of the waits below, or a
    // repeated one, must not start the completion again.
    PopSetState(s, PopSessionState::Connecting);
    int socketError = static_cast<int>((static_cast<DWORD>(second) >> 16) & 0xFFFF);
    int code = 0;
    if (socketError > 10000) {
        // Another address of the name may answer; its event comes later.
        if (PopConnectNextAddress(handle)) return;
        // The session stays open, refusing commands, for PopDisconnect.
        code = POP_ERROR_CONNECT;
        PopNoteSocketError(socketError);
        PopNoteConnectFailure(handle, code);
        PopSetLastError(code);
        PopNotify(handle, POP_NOTIFY_CONNECT, code);
        return;
    }
    code = PopFinishConnect(handle);
    s = PopFindSession(handle);
    if (code == 0 && s != nullptr) {
        PopSetState(s, PopSessionState::Authorization);
        PopSetLastError(0);
        PopNotify(handle, POP_NOTIFY_CONNECT, 0);
        return;
    }
    if (code == 0) code = POP_ERROR_INVALID_HANDLE;
    NotifyTargets targets{};
    if (s != nullptr) {
        targets = {s->connection.notifyWindow, s->connection.notifyMessage, s->notifyCallbacks[0],
                   s->notifyUserData[0]};
        bool held = s->notificationsHeld;
        PopNoteConnectFailure(handle, code);
        PopDisconnect(handle);
        PopSetLastError(code);
        if (!held) Deliver(handle, targets, POP_NOTIFY_CONNECT, code);
        return;
    }
    PopSetLastError(code);
}

// A secure session's read event inside multi-line data may bring only part
// of a record: nothing can be read yet, and announcing it would hand the
// owner a read that fails. The arrived bytes go into the channel first;
// false while no plaintext (nor the end of the connection) is there.
bool SomethingToRead(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr || !s->connection.secure.secured || !s->reader.InData() || s->reader.readCount > 0) return true;
    int code = PopGetLastError();
    net::WSASetLastError(0);
    bool notYet = PopFillBuffer(handle) < 0 && net::WSAGetLastError() == winsock::WSAEWOULDBLOCK;
    PopSetLastError(code);
    s = PopFindSession(handle);
    return !notYet || s == nullptr || s->connection.connectionClosed;
}

}  // namespace

int PopHookWindow(int handle, HWND window) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    if (window != nullptr && (!IsWindow(window) || GetWindowThreadProcessId(window, nullptr) != s->ownerThread)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A second session on the window would take the library's procedure as
    // the previous one: messages would loop, and freeing would leave the
    // window subclassed by nobody.
    int holder = window != nullptr ? PopLookupWindowSession(window) : -1;
    if (holder != -1 && holder != handle) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (s->connection.asyncWindow != nullptr && s->connection.previousWindowProc != nullptr) {
        SetWindowLongA(s->connection.asyncWindow, GWL_WNDPROC,
                       reinterpret_cast<intptr_t>(s->connection.previousWindowProc));
        s->connection.previousWindowProc = nullptr;
    }
    s->connection.asyncWindow = window;
    if (window != nullptr) {
        s->connection.previousWindowProc = reinterpret_cast<WNDPROC>(GetWindowLongA(window, GWL_WNDPROC));
        SetWindowLongA(window, GWL_WNDPROC, reinterpret_cast<intptr_t>(&PopWindowProc));
    }
    return 1;
}

int PopAttachWindow(int handle, HWND window, UINT message) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (window != nullptr && (!IsWindow(window) || message < kFirstPrivateMessage)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window == nullptr && s->connection.asyncWindow != nullptr && s->reader.InData())
        net::WSAAsyncSelect(s->connection.socket, s->connection.asyncWindow, 0, 0);
    if (!PopHookWindow(handle, window)) return -1;
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->connection.asyncMessage = message;
    if (s->connection.asyncWindow != nullptr && s->reader.InData())
        net::WSAAsyncSelect(s->connection.socket, s->connection.asyncWindow, message, winsock::FD_READ);
    return 0;
}

int PopSetNotifyWindow(int handle, HWND window, UINT message) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (window != nullptr && (!IsWindow(window) || message < kFirstPrivateMessage)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    s->connection.notifyWindow = window;
    s->connection.notifyMessage = message;
    return 0;
}

int PopClearNotifyWindow(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->connection.notifyWindow = nullptr;
    s->connection.notifyMessage = 0;
    return 0;
}

int PopSetNotifyCallback(int handle, int codes, PopNotifyCallback callback, void* userValue) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    for (int slot = 0; slot < kNotifySlots; ++slot) {
        if (codes & (1 << slot)) {
            s->notifyCallbacks[slot] = callback;
            s->notifyUserData[slot] = userValue;
        }
    }
    return 0;
}

int PopHoldNotifications(int handle, BOOL hold) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (!PopIsNonBlocking(s) || s->connection.socket == winsock::INVALID_SOCKET) return 0;
    if (s->notificationsHeld && !hold) {
        HWND window = s->connection.asyncWindow;
        UINT message = s->connection.asyncMessage;
        WPARAM socket = static_cast<WPARAM>(s->connection.socket);
        DWORD held = s->connection.heldEvents;
        s->connection.heldEvents = 0;
        // The connect event with its error, as it came: a refused connect
        // replays as a refusal, not as a connection whose greeting fails.
        if (held & winsock::FD_CONNECT)
            PostMessageA(
                window, message, socket,
                MAKELONG(static_cast<WORD>(winsock::FD_CONNECT), static_cast<WORD>(s->connection.heldConnectError)));
        s->connection.heldConnectError = 0;
        for (DWORD event : {8u, 32u, 1u, 2u, 4u}) {
            if (held & event) PostMessageA(window, message, socket, winsock::FD_READ);
        }
    }
    s->notificationsHeld = hold ? 1 : 0;
    return 0;
}

int PopNotify(int handle, int code, int error) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->notificationsHeld) return 0;  // dropped, not kept
    int slot = SlotOfCode(code);
    if (slot < 0) return 0;
    if (s->notifyCallbacks[slot] != nullptr) {
        s->notifyCallbacks[slot](handle, code, error, s->notifyUserData[slot]);
        s = PopFindSession(handle);
        if (s == nullptr) return 0;
    }
    if (s->connection.notifyWindow == nullptr) return 0;
    LRESULT result = SendMessageA(s->connection.notifyWindow, s->connection.notifyMessage, static_cast<WPARAM>(handle),
                                  Packed(code, error));
    return static_cast<int>(result);
}

int PopFindSessionByWindow(HWND window) {
    int handle = PopLookupWindowSession(window);
    if (handle == -1) PopSetLastError(POP_ERROR_INVALID_HANDLE);
    return handle;
}

HWND PopGetAsyncWindow(int handle) {
    PopSession* s = PopFindSession(handle);
    return s == nullptr ? nullptr : s->connection.asyncWindow;
}

LRESULT PopWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    int handle = PopFindSessionByWindow(window);
    if (handle == -1) return 0;
    PopSession* s = PopFindSession(handle);
    if (s == nullptr || s->connection.previousWindowProc == nullptr) return 0;
    WNDPROC previous = s->connection.previousWindowProc;
    // The window serves one session after another: an event of another
    // socket is not this session's. (The platform takes a closed socket's
    // queued events out, so a reused socket number brings none along.)
    if (message == s->connection.asyncMessage && static_cast<winsock::SOCKET>(first) == s->connection.socket) {
        DWORD event = static_cast<DWORD>(second) & 0xFFFF;
        if (s->notificationsHeld) {
            s->connection.heldEvents |= event;
            if (event == static_cast<DWORD>(winsock::FD_CONNECT))
                s->connection.heldConnectError = static_cast<int>((static_cast<DWORD>(second) >> 16) & 0xFFFF);
        } else if (event == static_cast<DWORD>(winsock::FD_READ)) {
            // Inside the library's own wait (a reply being read) the bytes
            // are the library's: the owner is told of data once it is its.
            if (s->storeBlock == nullptr && !s->inBlockingCall && SomethingToRead(handle))
                PopNotify(handle, POP_NOTIFY_READ, 0);
        } else if (event == static_cast<DWORD>(winsock::FD_CONNECT)) {
            // Only a connection waiting for this event is completed: a
            // connect that was made at once, or a repeated event, must not
            // read or send anything twice.
            if (s->state == PopSessionState::ConnectAwaited) CompleteConnection(handle, second);
        } else if (event == static_cast<DWORD>(winsock::FD_CLOSE)) {
            PopNotify(handle, POP_NOTIFY_CLOSE, 0);
        }
    } else if (message == WM_NCDESTROY) {
        PopHookWindow(handle, nullptr);
    }
    return CallWindowProcA(previous, window, message, first, second);
}
