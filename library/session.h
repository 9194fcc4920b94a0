// The session record and the library's internal operations.
#pragma once

#include "library/popclient.h"
#include "net/secure_channel.h"
#include "platform/winsock.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<PopSocket, winsock::SOCKET> && POP_INVALID_SOCKET == winsock::INVALID_SOCKET);

constexpr int POP_SESSION_SLOTS = 256;
constexpr int POP_READ_BUFFER_SIZE = 4096;
constexpr int POP_SECURE_BUFFER_SIZE = net::SECURE_BUFFER_SIZE;
constexpr int POP_DEFAULT_TIMEOUT = 60;

struct PopPipeline;      // library/pipelining.cpp
struct PopCapabilities;  // library/capabilities.cpp
struct PopLaterAddresses;  // library/connect.cpp

struct PopSession {
    void* recordBlock;  // the record's own allocation
    DWORD ownerThread;
    int handle;
    int slot;

    // Connection and windows.
    winsock::SOCKET socket;
    HWND asyncWindow;
    HWND notifyWindow;
    WNDPROC previousWindowProc;
    UINT asyncMessage;
    UINT notifyMessage;
    DWORD heldEvents;
    int heldConnectError;  // the error number of a held connect event

    // Mailbox and data mode.
    DWORD extensionFlags;
    DWORD dataMode;
    int currentMessage;
    int64_t lastMessage;  // counts and sizes hold the server's whole numbers
    int options;
    int64_t messageCount;
    int timeout;
    DWORD terminatorMatch;

    // Exchange state.
    int inBlockingCall;
    int cancelRequested;
    int connectionClosed;
    int replyPending;
    int busy;  // a submission between blocks, a password change: no command, no write
    int greetingPending;
    int connectPending;  // a PopConnectState other than done
    int endOfData;
    int notificationsHeld;
    int multiLine;
    int loggedIn;
    int positiveReply;
    HGLOBAL storeBlock;
    int64_t mailboxSize;
    int64_t deletedSize;
    int64_t messageSize;
    int64_t bytesReceived;
    // The code of the last "STAT" when it failed (its exchange's code, 26727
    // for a "-ERR", 26712 for a reply that cannot be read): the counters
    // are then not the server's. 0 once a "STAT" was read.
    int statusError;

    // Texts and buffers.
    char hostName[128];
    char messageUid[128];
    char apopTimestamp[128];
    char replyText[512];
    char commandLine[256];
    char readBuffer[POP_READ_BUFFER_SIZE];
    int readCount;
    DWORD readIndex;

    // Security (the secure channel's own record).
    net::SecureChannel secure;

    // Notification targets and reader pushback.
    PopNotifyCallback notifyCallbacks[7];
    void* notifyUserData[7];
    DWORD pushbackCount;
    char pushback[2];

    // Commands sent ahead of their replies (PopPipelineOpen), or null.
    PopPipeline* pipeline;
    // The server's "CAPA" answer once asked (PopGetCapabilities), or null.
    PopCapabilities* capabilities;
    // The addresses a non-blocking connect has still to try, or null.
    PopLaterAddresses* laterAddresses;
    // The response code in brackets at the start of the last "-ERR" text
    // ("IN-USE", "SYS/TEMP"), or empty.
    char responseCode[32];
    // Bytes read into the buffer within multi-line data since a read
    // outside it: long data is waited for in batches (library/transport.cpp).
    DWORD bulkBytes;
};

// Where a connect stands. Until it is done every command and write is
// refused (26718): with implicit security no reply is owed before the
// handshake, yet a command sent then would go out in the clear.
enum PopConnectState : int {
    POP_CONNECT_DONE = 0,
    POP_CONNECT_AWAITED = 1,  // non-blocking: waiting for the connect event
    POP_CONNECT_RUNNING = 2,  // greeting and secure steps under way, or failed
};

// Non-blocking mode: socket readiness arrives on the lent window.
inline bool PopIsNonBlocking(const PopSession* s) { return s->asyncWindow != nullptr; }
// Commands and writes are refused (26718) while a reply is owed, multi-line
// data is unread, a submission or password change runs, or the connect has
// not finished.
inline bool PopIsBusy(const PopSession* s) {
    return s->replyPending || s->multiLine || s->busy || s->connectPending != POP_CONNECT_DONE;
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
