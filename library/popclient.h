// The POP3 session library: plain functions over integer session handles.
//
// Every operation leaves a code in the calling thread's last error when it
// fails (PopGetLastError). A "-ERR" reply is not a failure of the exchange:
// it leaves the last error at 0 and each mailbox operation turns it into its
// own code. A handle is valid only on the thread that opened it. Operations
// that take or return text exist narrow (char, system code page) and wide
// (char16_t, UTF-16); the wide form only converts and calls the narrow one.
// While a blocking call waits, the thread's window messages are dispatched,
// so handlers may run (and may close the session) inside any call.
#pragma once

#include "platform/win_types.h"
#include "platform/winsock.h"

#include <cstddef>

// Error codes; their texts are the string resources of the same number.
constexpr int POP_ERROR_NO_HANDLES = 25303;
constexpr int POP_ERROR_HANDLE_NOT_OWNED = 25304;
constexpr int POP_ERROR_NETWORK_INIT = 26701;
constexpr int POP_ERROR_INVALID_HANDLE = 26705;
constexpr int POP_ERROR_MEMORY = 26706;
constexpr int POP_ERROR_INVALID_PARAMETER = 26707;
constexpr int POP_ERROR_INVALID_HOST = 26708;
constexpr int POP_ERROR_INVALID_SOCKET = 26709;
constexpr int POP_ERROR_CONNECT = 26710;
constexpr int POP_ERROR_TIMEOUT = 26711;
constexpr int POP_ERROR_INVALID_RESPONSE = 26712;
constexpr int POP_ERROR_READ = 26713;
constexpr int POP_ERROR_WRITE = 26714;
constexpr int POP_ERROR_RETRY = 26715;
constexpr int POP_ERROR_BUFFER_OVERFLOW = 26716;
constexpr int POP_ERROR_CLOSED = 26717;
constexpr int POP_ERROR_BUSY = 26718;
constexpr int POP_ERROR_CANCELED = 26719;
constexpr int POP_ERROR_LOGIN = 26720;
constexpr int POP_ERROR_NOT_LOGGED_IN = 26721;
constexpr int POP_ERROR_INVALID_MESSAGE = 26722;
constexpr int POP_ERROR_STORE = 26723;
constexpr int POP_ERROR_AUTH_TYPE = 26724;
constexpr int POP_ERROR_AUTH_FAILED = 26725;
constexpr int POP_ERROR_ALREADY_AUTHENTICATED = 26726;
constexpr int POP_ERROR_UNEXPECTED_REPLY = 26727;
constexpr int POP_ERROR_INVALID_COMMAND = 26728;
constexpr int POP_ERROR_CHANGE_PASSWORD = 26729;
constexpr int POP_ERROR_SUBMIT = 26730;
constexpr int POP_ERROR_CLIPBOARD = 26731;
constexpr int POP_ERROR_SECURITY_INIT = 26781;
constexpr int POP_ERROR_SECURITY_CONTEXT = 26782;
constexpr int POP_ERROR_CLIENT_CREDENTIALS = 26783;
constexpr int POP_ERROR_SERVER_CERTIFICATE = 26784;

// Connect options.
constexpr int POP_OPTION_SECURE = 0x1000;
constexpr int POP_OPTION_IMPLICIT = 0x2000;

// Data mode bits.
constexpr DWORD POP_MODE_LINE = 1;
constexpr DWORD POP_MODE_8BIT = 2;

// Notification codes, one bit each.
constexpr int POP_NOTIFY_CONNECT = 1;
constexpr int POP_NOTIFY_CLOSE = 2;
constexpr int POP_NOTIFY_READ = 4;
constexpr int POP_NOTIFY_TIMEOUT = 8;
constexpr int POP_NOTIFY_REPLY = 16;
constexpr int POP_NOTIFY_PROGRESS = 32;
constexpr int POP_NOTIFY_CANCEL = 64;

// Authentication methods of PopLogin.
constexpr int POP_AUTH_USER = 0;
constexpr int POP_AUTH_APOP = 1;

// The version record filled by PopInitialize: 160 bytes narrow, 288 wide.
struct PopVersionInfo {
    DWORD size;
    DWORD majorVersion;
    DWORD minorVersion;
    DWORD buildNumber;
    DWORD reserved[3];
    char description[132];
};
struct PopVersionInfoW {
    DWORD size;
    DWORD majorVersion;
    DWORD minorVersion;
    DWORD buildNumber;
    DWORD reserved[3];
    char16_t description[130];
};
static_assert(sizeof(PopVersionInfo) == 160);
static_assert(sizeof(PopVersionInfoW) == 288);

// (handle, code, error, userValue); the result is ignored.
using PopNotifyCallback = int (*)(int handle, int code, int error, void* userValue);

// ---- Library state, handles and error codes ----

// Process start and stop; module holds the error texts as string resources.
void PopStartup(HMODULE module);
void PopShutdown();
// Registers one client; fills the record when given (size 160 narrow, 288
// wide, else 26707). Returns 1, or 0. Sets the last error to 0 on success.
int PopInitialize(PopVersionInfo* info);
int PopInitialize(PopVersionInfoW* info);
inline int PopInitialize(std::nullptr_t) { return PopInitialize(static_cast<PopVersionInfo*>(nullptr)); }
// Unregisters one client; the last one closes every session of every thread.
void PopUninitialize();
void PopSetLastError(int code);
int PopGetLastError();
// Copies the text of a code above 26699 (at most size characters with the
// zero); returns the count copied, or 0 (nothing recorded).
int PopGetErrorText(int code, char* buffer, int size);
int PopGetErrorText(int code, char16_t* buffer, int size);
// A new session in the lowest free slot, or -1 (26706, 26701, or 26705
// before any successful PopInitialize).
int PopAllocSession();
// Releases a session of the calling thread; other handles are ignored.
void PopFreeSession(int handle);
int PopStartTrace(const char* fileName, DWORD flags);
int PopStartTrace(const char16_t* fileName, DWORD flags);
int PopStopTrace();

// ---- Command and reply exchange ----

// Sends "command[ argument]\r\n" (at most 255 bytes) and reads the reply.
// 1 for "+OK", 0 otherwise (last error 0 after "-ERR"; 26718 while busy,
// 26707 for a missing, too long or CR/LF/NUL-holding command or argument,
// 26714 for a short send, the reader's code for a failed read, 26727 for an
// unrecognised reply).
int PopSendCommand(int handle, const char* command, const char* argument);
int PopSendCommand(int handle, const char16_t* command, const char16_t* argument);
// Reads the owed reply line, if any; returns the status of the last reply.
int PopReadReply(int handle);
// Text of the last reply after its status word, line end included; length
// copied or -1 (the wide form returns 0 for a missing buffer or size).
int PopGetResultString(int handle, char* buffer, int size);
int PopGetResultString(int handle, char16_t* buffer, int size);
// Discards waiting input, abandons multi-line data, and sends "NOOP".
int PopFlush(int handle);

// ---- Connect and disconnect ----

// Opens a session to host (name or dotted IPv4) on port (0: 110, or 995 for
// a secure session). Blocking without a window; with a window and a message
// (1024 or more) it returns at once and completes in the window procedure
// with notification 1. Returns the handle, or -1 with the last error set.
int PopConnect(const char* host, int port, int timeout, int options, HWND window, UINT message);
int PopConnect(const char* host, int port, int timeout, HWND window, UINT message);
int PopConnect(const char* host, int port, int timeout, int options);
int PopConnect(const char* host, int port, int timeout);
int PopConnect(const char16_t* host, int port, int timeout, int options, HWND window, UINT message);
int PopConnect(const char16_t* host, int port, int timeout, HWND window, UINT message);
int PopConnect(const char16_t* host, int port, int timeout, int options);
int PopConnect(const char16_t* host, int port, int timeout);
// Sends "QUIT" unless busy and releases the session: 0, or -1.
int PopDisconnect(int handle);
winsock::SOCKET PopGetSocket(int handle);

// ---- Data stream ----

// Delivers up to n bytes: one line outside multi-line data; inside it the
// dot-stuffing undone and the terminating line removed. 0 at the end of the
// data (until the next command), -1 on failure.
int PopReadData(int handle, char* buffer, int n);
// Sends the bytes; returns the count sent (all of them unless the socket
// fails), or -1.
int PopWrite(int handle, const char* data, int length);
int PopSetTimeout(int handle, int seconds);  // above 600 is stored as 600
int PopGetTimeout(int handle);
int PopSetDataMode(int handle, DWORD bits);
int PopGetDataMode(int handle, DWORD* bits);
int PopSetMultiLine(int handle, int value);
int PopGetMultiLine(int handle, int* value);
int PopIsBlocking(int handle);
int PopCancel(int handle);

// ---- Notifications ----

int PopAttachWindow(int handle, HWND window, UINT message);
int PopSetNotifyWindow(int handle, HWND window, UINT message);
int PopClearNotifyWindow(int handle);
int PopSetNotifyCallback(int handle, int codes, PopNotifyCallback callback, void* userValue);
int PopHoldNotifications(int handle, BOOL hold);
int PopFindSessionByWindow(HWND window);
HWND PopGetAsyncWindow(int handle);
LRESULT PopWindowProc(HWND window, UINT message, WPARAM first, LPARAM second);

// ---- Login ----

// USER/PASS (method 0) or APOP (method 1), then "STAT". 0, or -1 with
// 26726, 26720, 26725, 26724 or 26707.
int PopLogin(int handle, int method, const char* user, const char* password);
int PopLogin(int handle, int method, const char16_t* user, const char16_t* password);
int PopLogin(int handle, const char* user, const char* password);
int PopLogin(int handle, const char16_t* user, const char16_t* password);

// ---- Mailbox status and listing ----

int PopGetMessageCount(int handle);
int PopGetMailboxStatus(int handle, int* lastMessage, int* mailboxSize);
int PopGetMessageSize(int handle, int number);
int PopGetMessageUid(int handle, int number, char* buffer, int bufferSize);
int PopGetMessageUid(int handle, int number, char16_t* buffer, int bufferSize);
inline int PopGetMessageUid(int handle, int number, std::nullptr_t, int bufferSize) {
    return PopGetMessageUid(handle, number, static_cast<char*>(nullptr), bufferSize);
}

// ---- Retrieval and storage ----

int PopRetrieveMessage(int handle, int number, DWORD* size);
int PopRetrieveHeaders(int handle, int number, DWORD* size);
// Stores the whole message into fileName, or onto the clipboard when the
// name is missing or empty; notification 32 after each block.
int PopStoreMessage(int handle, int number, const char* fileName);
int PopStoreMessage(int handle, int number, const char16_t* fileName);
inline int PopStoreMessage(int handle, int number, std::nullptr_t) {
    return PopStoreMessage(handle, number, static_cast<const char*>(nullptr));
}
int PopGetTransferStatus(int handle, DWORD* size);

// ---- Header field lookup ----

int PopGetHeaderValue(int handle, int number, const char* field, char* buffer, int bufferSize);
int PopGetHeaderValue(int handle, int number, const char16_t* field, char16_t* buffer, int bufferSize);
int PopGetMessageSender(int handle, int number, char* buffer, int bufferSize);
int PopGetMessageSender(int handle, int number, char16_t* buffer, int bufferSize);
inline int PopGetMessageSender(int handle, int number, std::nullptr_t, int bufferSize) {
    return PopGetMessageSender(handle, number, static_cast<char*>(nullptr), bufferSize);
}

// ---- Delete and reset ----

int PopDeleteMessage(int handle, int number);
int PopReset(int handle);  // 1 when "RSET" was accepted, else 0

// ---- Password change service ----

// 1, or 0 with the last error set.
int PopChangePassword(int handle, const char* user, const char* oldPassword, const char* newPassword);
int PopChangePassword(int handle, const char16_t* user, const char16_t* oldPassword,
                      const char16_t* newPassword);

// ---- Submission ----

// Submits the file (or the clipboard text when the name is missing or
// empty) with "XTND XMIT". 0, or -1.
int PopSubmitMessage(int handle, const char* fileName);
int PopSubmitMessage(int handle, const char16_t* fileName);
inline int PopSubmitMessage(int handle, std::nullptr_t) {
    return PopSubmitMessage(handle, static_cast<const char*>(nullptr));
}
