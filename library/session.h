// The session record and the library's internal operations.
#pragma once

#include "library/command_exchange.h"
#include "library/connection.h"
#include "library/data_stream.h"
#include "library/mailbox_status.h"
#include "library/popclient.h"
#include "net/secure_channel.h"
#include "platform/winsock.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<PopSocket, winsock::SOCKET> && POP_INVALID_SOCKET == winsock::INVALID_SOCKET);

constexpr int POP_SESSION_SLOTS = 256;
constexpr int POP_SECURE_BUFFER_SIZE = net::SECURE_BUFFER_SIZE;
constexpr int POP_DEFAULT_TIMEOUT = 60;

// Where a session stands, from its connect to its login. Changed only by
// PopSetState. Until the connect is done every command and write is refused
// (POP_ERROR_BUSY): with implicit security no reply is owed before the
// handshake, yet a command sent then would go out in the clear.
enum class PopSessionState : int {
    // Connected and not logged in; also a new record, before its connect.
    Authorization = 0,
    Transaction,     // logged in
    ConnectAwaited,  // non-blocking: waiting for the connect event
    Connecting,      // the connect, greeting and secure steps under way, or failed
};

// The record of one session: its own fields, then its four rooms, each
// declared beside the code that keeps its rules.
struct PopSession {
    void* recordBlock;  // the record's own allocation
    DWORD ownerThread;
    int handle;
    int slot;
    PopSessionState state;

    // Settings and the blocking call.
    int options;
    int timeout;
    int inBlockingCall;
    int cancelRequested;
    int notificationsHeld;
    HGLOBAL storeBlock;
    char hostName[128];
    char apopTimestamp[128];

    // Notification targets.
    PopNotifyCallback notifyCallbacks[7];
    void* notifyUserData[7];

    PopConnection connection;  // library/connection.h
    PopExchange exchange;      // library/command_exchange.h
    PopMailbox mailbox;        // library/mailbox_status.h
    PopReader reader;          // library/data_stream.h
};

// The one change of a session's state. A connect runs from a new record's
// Authorization to Connecting, between Connecting and ConnectAwaited while
// addresses are tried, and back to Authorization once done; a login leads to
// Transaction, which nothing leaves. Setting the state it has is no change
// (a handler's login inside a login's reply notification).
inline void PopSetState(PopSession* s, PopSessionState next) {
    using State = PopSessionState;
    [[maybe_unused]] const State now = s->state;
    assert(now == next || (now == State::Authorization && (next == State::Connecting || next == State::Transaction)) ||
           (now == State::Connecting && (next == State::ConnectAwaited || next == State::Authorization)) ||
           (now == State::ConnectAwaited && next == State::Connecting));
    s->state = next;
}
// The connect has finished: commands may go out.
inline bool PopConnectDone(const PopSession* s) {
    return s->state == PopSessionState::Authorization || s->state == PopSessionState::Transaction;
}
inline bool PopIsLoggedIn(const PopSession* s) { return s->state == PopSessionState::Transaction; }

// Non-blocking mode: socket readiness arrives on the lent window.
inline bool PopIsNonBlocking(const PopSession* s) { return s->connection.asyncWindow != nullptr; }
// Commands and writes are refused (POP_ERROR_BUSY) while a reply is owed,
// multi-line data is unread, a submission or password change runs, or the
// connect has not finished.
inline bool PopIsBusy(const PopSession* s) {
    return s->exchange.replyPending || s->reader.InData() || s->exchange.busy || !PopConnectDone(s);
}

// Records code as the calling thread's last error; -1, a failed call's result.
inline int PopFail(int code) {
    PopSetLastError(code);
    return -1;
}

// The record of a valid handle of the calling thread, or null (26705). Use
// it only until control is next given away (a wait, a notification).
PopSession* PopFindSession(int handle);
int PopHandleBase();
// The handle of the calling thread's session in the lowest slot whose
// asyncWindow is window, or -1 (nothing recorded).
int PopLookupWindowSession(HWND window);

// Data stream internals.
int PopFillBuffer(int handle);
// Non-blocking multi-line data already inside the library (the read buffer,
// the secure channel) gets no socket event of its own: a read event is
// posted for it. Reads nothing from the socket and records nothing.
void PopAnnounceWaiting(int handle);

// Command exchange internals: PopSendCommand for the connect's own
// commands ("STLS"), which go out while the connect is still running.
int PopSendConnectCommand(int handle, const char* command, const char* argument);
// Sends lines (whole commands with their CR LF) in one write, the
// session's busy rules first; 1 with the first reply now owed, 0 with the
// code recorded. The caller reads each reply (PopReadReply, setting
// exchange.replyPending again before each further one).
int PopSendAhead(int handle, const char* lines, std::size_t length);
// One line of a SASL exchange: data (any length, no line break; wiped
// after sending) with CR LF, then its reply. 1 "+OK", 0 "-ERR" (last error
// 0), 2 a continuation ("+ text"), -1 with the code of a failure (the
// session's busy rules and the exchange's codes, 26727 for any other line).
int PopSendSaslLine(int handle, const char* data, std::size_t length);

// Frees the session's pipeline (its lines wiped), if any.
void PopPipelineRelease(PopSession* session);
// Drops the kept "CAPA" answer, so the next question asks the server again:
// after STLS (RFC 2449 asks for it) and after a login, when a server may
// announce more.
void PopForgetCapabilities(PopSession* session);
// Frees the addresses a non-blocking connect had still to try, if any.
void PopForgetLaterAddresses(PopSession* session);

// Notification internals.
int PopHookWindow(int handle, HWND window);
int PopNotify(int handle, int code, int error);
