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

#include "net/security_info.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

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
// Goes on with a server certificate that fails validation
// (POP_ERROR_SERVER_CERTIFICATE recorded); without it such a connect fails.
constexpr int POP_OPTION_ACCEPT_UNVERIFIED = 0x4000;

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
// SASL (RFC 5034), the project's own extension: PLAIN (RFC 4616) with the
// password, XOAUTH2 with a bearer token in the password's place. Refused
// over a channel that TLS does not protect unless POP_AUTH_ALLOW_UNSECURED
// is added to the method.
constexpr int POP_AUTH_SASL_PLAIN = 0x10;
constexpr int POP_AUTH_SASL_XOAUTH2 = 0x11;
constexpr int POP_AUTH_ALLOW_UNSECURED = 0x100;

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

// A session's socket as the socket library numbers it; the same type as the
// socket layer's, without bringing the system socket headers along.
using PopSocket = std::uintptr_t;
constexpr PopSocket POP_INVALID_SOCKET = ~PopSocket(0);

// ---- Library state, handles and error codes ----

// Process start and stop, once each; module holds the error texts as string
// resources. PopShutdown also releases the secure channel.
void PopStartup(HMODULE module);
void PopShutdown();
// Registers one client; fills the record when given (size 160 narrow, 288 wide,
// else POP_ERROR_INVALID_PARAMETER and nothing registered). Returns 1, or 0.
// Sets the last error to 0 on success.
int PopInitialize(PopVersionInfo* info);
int PopInitialize(PopVersionInfoW* info);
// Unregisters one client; the last one closes every session of every
// thread. Without a registered client it does nothing.
void PopUninitialize();
// The calling thread's last error: set by every failing operation, left as
// it was by a success unless the operation says otherwise.
void PopSetLastError(int code);
int PopGetLastError();
// Copies the text of a code above 26699 (at most size characters with the
// zero); returns the count copied, or 0 (nothing recorded) for a code
// without a text, a missing buffer or a size below 1.
int PopGetErrorText(int code, char* buffer, int size);
int PopGetErrorText(int code, char16_t* buffer, int size);
// A new session in the lowest free slot, or -1 (POP_ERROR_MEMORY,
// POP_ERROR_NETWORK_INIT, or POP_ERROR_INVALID_HANDLE before any successful
// PopInitialize). Connects allocate their own.
int PopAllocSession();
// Releases a session of the calling thread: socket closed, window released,
// record wiped (it held command lines); other handles are ignored.
void PopFreeSession(int handle);
// Starts or stops the socket trace; the socket layer's result, unchanged
// (fileName may be missing).
int PopStartTrace(const char* fileName, DWORD flags);
int PopStartTrace(const char16_t* fileName, DWORD flags);
int PopStopTrace();

// ---- Command and reply exchange ----
//
// While a reply is awaited the thread's messages are dispatched. A handler may
// read the last reply (PopGetResultString, PopReadReply) and may close the
// session; a command or write it sends on the same session is refused
// (POP_ERROR_BUSY while a reply is owed, multi-line data is unread or a
// submission or password change runs; POP_ERROR_WRITE from inside a blocking
// wait).

// Sends "command[ argument]\r\n" (at most 255 bytes) and reads the reply. 1 for
// "+OK", 0 otherwise (last error 0 after "-ERR"; POP_ERROR_BUSY while busy,
// POP_ERROR_INVALID_PARAMETER for a missing, too long or CR/LF-holding command
// or argument, POP_ERROR_WRITE for a short send, the reader's code for a failed
// read: POP_ERROR_TIMEOUT, POP_ERROR_READ, POP_ERROR_CLOSED (also for a reply
// line the server's close cut before its CR LF, and with nothing sent once the
// connection is closed), POP_ERROR_CANCELED; POP_ERROR_UNEXPECTED_REPLY for a
// reply that is neither "+OK" nor "-ERR"). A missing or empty argument sends
// the command alone. Notification 16 after each reply.
int PopSendCommand(int handle, const char* command, const char* argument);
int PopSendCommand(int handle, const char16_t* command, const char16_t* argument);
// Reads the owed reply line, if any; returns the status of the last reply
// (1 for "+OK"). Without an owed reply it reads nothing and leaves the last
// error alone. Codes as PopSendCommand's reading.
int PopReadReply(int handle);
// Text of the last reply after its status word, line end included, cut to
// size - 1 characters and a zero; reads an owed reply first (none is owed
// while a submission or password change runs). Returns the length copied,
// or -1
// (POP_ERROR_INVALID_HANDLE, POP_ERROR_INVALID_PARAMETER for a missing buffer
// or a size below 1); the wide form returns 0 for a missing buffer or size.
int PopGetResultString(int handle, char* buffer, int size);
int PopGetResultString(int handle, char16_t* buffer, int size);
// Discards waiting input (waiting up to 1 s for each piece), abandons
// multi-line data, and sends "NOOP"; PopSendCommand's result, or 0
// (POP_ERROR_INVALID_HANDLE).
int PopFlush(int handle);

// ---- Connect and disconnect ----

// Opens a session to host (name or dotted IPv4) on port (0: 110, or 995 for a
// secure session; 995 makes it secure). Blocking without a window: the
// addresses of the name are tried in turn, all within one time-out (0: 60 s),
// then the greeting is read. With a window and a message (1024 or more) it
// returns at once and completes in the window procedure with notification 1.
// Returns the handle, or -1 with POP_ERROR_INVALID_HOST (missing or unknown
// host), POP_ERROR_INVALID_PARAMETER (bad window or message),
// POP_ERROR_INVALID_SOCKET, POP_ERROR_CONNECT (no address took the connection
// in time, or a handler cancelled the connect: no further address is tried),
// POP_ERROR_TIMEOUT (no whole greeting within the time-out),
// POP_ERROR_INVALID_RESPONSE (a negative or unreadable greeting, or one cut
// short by a close), POP_ERROR_MEMORY, POP_ERROR_NETWORK_INIT, or a secure
// step's code.
int PopConnect(const char* host, int port, int timeout, int options, HWND window, UINT message);
int PopConnect(const char* host, int port, int timeout, HWND window, UINT message);
int PopConnect(const char* host, int port, int timeout, int options);
int PopConnect(const char* host, int port, int timeout);
int PopConnect(const char16_t* host, int port, int timeout, int options, HWND window, UINT message);
int PopConnect(const char16_t* host, int port, int timeout, HWND window, UINT message);
int PopConnect(const char16_t* host, int port, int timeout, int options);
int PopConnect(const char16_t* host, int port, int timeout);
// Sends "QUIT" unless busy and releases the session, whatever the reply:
// 0, or -1 (POP_ERROR_INVALID_HANDLE).
int PopDisconnect(int handle);
// The session's socket, or POP_INVALID_SOCKET (POP_ERROR_INVALID_HANDLE).
PopSocket PopGetSocket(int handle);
// Bytes received and waiting in the session's read buffer (not yet
// delivered by PopReadData), or -1 (POP_ERROR_INVALID_HANDLE). Reads nothing.
int PopGetBytesWaiting(int handle);

// ---- Security information ----

// Describes the session's security: info->size must be at least
// sizeof(PopSecurityInfo); the record (and nothing beyond it, whatever the size
// field says) is zeroed, size set, and for a secure session protocol,
// algorithms, certificate status, dates (UTC) and names filled. The texts
// belong to the session until the next call. 1, or 0 with
// POP_ERROR_INVALID_PARAMETER, POP_ERROR_SECURITY_INIT or
// POP_ERROR_SECURITY_CONTEXT.
int PopGetSecurityInfo(int handle, PopSecurityInfo* info);
int PopGetSecurityInfo(int handle, PopSecurityInfoW* info);
// The DER bytes of the certificate the server of a secure session
// presented (also one accepted unverified), so a caller can pin it: returns
// their count and copies them into buffer when size holds them (buffer may
// be null with size 0, to ask for the count); 0 when the session has no
// server certificate (not secure); -1 with POP_ERROR_INVALID_HANDLE or
// POP_ERROR_INVALID_PARAMETER (size below 0, or a null buffer with a size).
int PopGetServerCertificate(int handle, unsigned char* buffer, int size);

// ---- Data stream ----

// Delivers up to n bytes: one line outside multi-line data; inside it the
// dot-stuffing undone and the terminating line removed. Returns the count, 0
// for n 0 or at the end of the data (until the next command), or -1 with
// POP_ERROR_INVALID_PARAMETER (missing buffer, n below 0), POP_ERROR_TIMEOUT
// (time-out), POP_ERROR_READ, POP_ERROR_CLOSED (closed), POP_ERROR_CANCELED
// (cancelled, notification 64). Bytes delivered before a close or a time-out
// are returned first; the code stays recorded.
int PopReadData(int handle, char* buffer, int n);
// Sends the bytes; returns the count sent (all of them unless the socket
// fails), or -1 with POP_ERROR_BUSY (busy), POP_ERROR_INVALID_PARAMETER,
// POP_ERROR_TIMEOUT (notification 8), POP_ERROR_CANCELED, POP_ERROR_WRITE. A
// blocking session waits for the socket; a non-blocking one sends what the
// socket takes and returns that count.
int PopWrite(int handle, const char* data, int length);
// The time-out in seconds for every wait of the session; above 600 is stored as
// 600, 0 or below means 60 s for a reply and no limit inside multi-line data
// and for writes. 0, or -1 (POP_ERROR_INVALID_HANDLE); the getter the value.
int PopSetTimeout(int handle, int seconds);
int PopGetTimeout(int handle);
// Mode bits (POP_MODE_LINE, POP_MODE_8BIT), stored as given. 0, or -1
// (POP_ERROR_INVALID_HANDLE; POP_ERROR_INVALID_PARAMETER for a missing out).
int PopSetDataMode(int handle, DWORD bits);
int PopGetDataMode(int handle, DWORD* bits);
// Whether the reader is inside multi-line data (non-zero: yes); setting it
// announces data already waiting to a non-blocking owner. 0, or -1
// (POP_ERROR_INVALID_HANDLE; POP_ERROR_INVALID_PARAMETER for a missing out).
int PopSetMultiLine(int handle, int value);
int PopGetMultiLine(int handle, int* value);
// 1 while a blocking call of the session or of the thread's socket library
// is in progress, else 0; for a handle that is not valid the platform's
// answer alone (POP_ERROR_INVALID_HANDLE recorded).
int PopIsBlocking(int handle);
// Cancels the blocking call in progress and marks the session, so that its next
// wait fails with POP_ERROR_CANCELED (a connect's with POP_ERROR_CONNECT).
// Meant for handlers running inside a wait. 0, or -1
// (POP_ERROR_INVALID_HANDLE).
int PopCancel(int handle);

// ---- Notifications ----
//
// Notifications are delivered synchronously, to the callback registered for
// the code and then to the notification window as message (handle, error
// in the high word and code in the low word of the second argument). A
// handler may call any operation, and may close the session.

// Lends window to the session for socket readiness (non-blocking mode, the
// window subclassed) with message (1024 or more), or takes it back (window
// missing: blocking mode). 0, or -1 (POP_ERROR_INVALID_HANDLE,
// POP_ERROR_INVALID_PARAMETER).
int PopAttachWindow(int handle, HWND window, UINT message);
// Where notifications go as messages: window and message (1024 or more; any
// message without a window). 0, or -1 (POP_ERROR_INVALID_HANDLE,
// POP_ERROR_INVALID_PARAMETER).
int PopSetNotifyWindow(int handle, HWND window, UINT message);
int PopClearNotifyWindow(int handle);  // 0, or -1 (POP_ERROR_INVALID_HANDLE)
// Sets the callback for every code in the bit set codes (a missing callback
// removes it). 0, or -1 (POP_ERROR_INVALID_HANDLE).
int PopSetNotifyCallback(int handle, int codes, PopNotifyCallback callback, void* userValue);
// Holds (hold true) a non-blocking session's socket events and drops its
// notifications meanwhile; releasing replays the held events. A blocking
// session holds nothing. 0, or -1 (POP_ERROR_INVALID_HANDLE).
int PopHoldNotifications(int handle, BOOL hold);
// The calling thread's session lent window (the lowest slot), or -1
// (POP_ERROR_INVALID_HANDLE).
int PopFindSessionByWindow(HWND window);
// The session's lent window, or none (also for a handle that is not valid).
HWND PopGetAsyncWindow(int handle);
// The procedure of a lent window: socket events become notifications 1, 2
// and 4 (4 not while a message is being stored); the rest goes to the
// window's own procedure.
LRESULT PopWindowProc(HWND window, UINT message, WPARAM first, LPARAM second);

// ---- Login ----

// USER/PASS (method 0) or APOP (method 1), then "STAT" for the counters. A
// failed STAT leaves the login standing (0) with the counters 0 and its code as
// the last error (the exchange's, POP_ERROR_UNEXPECTED_REPLY for "-ERR",
// POP_ERROR_INVALID_RESPONSE for a reply without a count or with a number
// beyond 63 bits), which PopGetMailboxStatus64 then gives; after a read STAT
// the last error is 0. A missing user or password counts as empty. 0, or -1
// with POP_ERROR_INVALID_HANDLE, POP_ERROR_ALREADY_AUTHENTICATED (already
// logged in), POP_ERROR_LOGIN (USER refused), POP_ERROR_AUTH_FAILED (PASS or
// APOP refused), POP_ERROR_AUTH_TYPE (unknown method, or APOP without a
// greeting timestamp) or POP_ERROR_INVALID_PARAMETER (APOP texts empty or too
// long). Our own SASL methods (POP_AUTH_SASL_PLAIN, POP_AUTH_SASL_XOAUTH2, with
// POP_AUTH_ALLOW_UNSECURED added or not) send "AUTH PLAIN"/"AUTH XOAUTH2" with
// the initial response when the line fits in 255 bytes, else the response after
// the server's first challenge; an XOAUTH2 error challenge is answered with an
// empty line before the server's "-ERR". Nothing is sent and -1 comes with
// POP_ERROR_SECURITY_CONTEXT when TLS does not protect the session and the
// method does not allow it, POP_ERROR_INVALID_PARAMETER for an empty user or
// secret or one holding CR or LF (XOAUTH2: or byte 1), POP_ERROR_BUSY when
// busy; POP_ERROR_AUTH_FAILED when the server refuses or the exchange fails,
// POP_ERROR_UNEXPECTED_REPLY for challenges that make no sense. The response
// code of the refusal stays for PopGetResponseCode.
int PopLogin(int handle, int method, const char* user, const char* password);
int PopLogin(int handle, int method, const char16_t* user, const char16_t* password);
int PopLogin(int handle, const char* user, const char* password);
int PopLogin(int handle, const char16_t* user, const char16_t* password);

// ---- Mailbox status and listing ----
//
// Each needs a logged-in session (else POP_ERROR_NOT_LOGGED_IN) and sends
// nothing unless it says so; a "-ERR" to a message's command gives
// POP_ERROR_INVALID_MESSAGE.

// The 32-bit results below give a count or size that does not fit as the
// largest value of their type, never a wrapped one; the 64-bit forms (our
// own) give the server's whole number.

// The count of messages not marked deleted, or -1.
int PopGetMessageCount(int handle);
// The count as above; lastMessage (when given) gets the highest message
// number, mailboxSize the size in octets less the deleted ones. -1 on
// failure.
int PopGetMailboxStatus(int handle, int* lastMessage, int* mailboxSize);
// PopGetMailboxStatus in full; -1 also when the login's "STAT" failed (its
// code, see PopLogin), until a "STAT" after "RSET" is read.
int64_t PopGetMailboxStatus64(int handle, int64_t* lastMessage, int64_t* mailboxSize);
// "LIST n" (none for the current message when its size is known): the listed
// size in octets, or -1 (POP_ERROR_NOT_LOGGED_IN, POP_ERROR_INVALID_MESSAGE,
// POP_ERROR_INVALID_RESPONSE for a size beyond 63 bits, the exchange's code).
int PopGetMessageSize(int handle, int number);
// PopGetMessageSize in full.
int64_t PopGetMessageSize64(int handle, int number);
// "UIDL n" (none for the current message when its id is known): the
// identifier's length, or -1 (POP_ERROR_NOT_LOGGED_IN,
// POP_ERROR_INVALID_MESSAGE, POP_ERROR_INVALID_PARAMETER for a size below 1
// with a buffer, the exchange's code). With a buffer it gets at most
// bufferSize - 1 characters and a zero and the length is what it got;
// without one the full length is returned.
int PopGetMessageUid(int handle, int number, char* buffer, int bufferSize);
int PopGetMessageUid(int handle, int number, char16_t* buffer, int bufferSize);

// ---- Retrieval and storage ----

// "LIST n", "UIDL n", then "RETR n" (or "TOP n 0" for the header lines): on
// "+OK" the session is inside the message's multi-line data, to be read with
// PopReadData until it returns 0; a non-blocking owner gets notification 4 as
// data arrives. size (when given) gets the listed size. 0, or -1 with
// POP_ERROR_NOT_LOGGED_IN, POP_ERROR_INVALID_MESSAGE (a "-ERR" to LIST or
// RETR/TOP), the exchange's code. A status line that is neither "+OK" nor
// "-ERR" closes the connection (POP_ERROR_UNEXPECTED_REPLY; later calls
// POP_ERROR_CLOSED), since data may follow it. PopGetMessageSize64 gives the
// size in full.
int PopRetrieveMessage(int handle, int number, DWORD* size);
int PopRetrieveHeaders(int handle, int number, DWORD* size);
// Retrieves the whole message into fileName, or onto the clipboard when the
// name is missing or empty, in blocking mode for the call (a lent window is
// taken back and lent again); notification 32 after each block read, in which a
// handler may close the session (POP_ERROR_INVALID_HANDLE). 0, or -1 with
// POP_ERROR_BUSY (a store already running), the retrieval's codes, the reader's
// codes, POP_ERROR_STORE (file), POP_ERROR_CLIPBOARD (clipboard),
// POP_ERROR_MEMORY. A success leaves the last error as it was.
int PopStoreMessage(int handle, int number, const char* fileName);
int PopStoreMessage(int handle, int number, const char16_t* fileName);
// Bytes of the current message delivered so far, or -1
// (POP_ERROR_INVALID_HANDLE); size (when given) gets its listed size. Needs no
// login and sends nothing.
int PopGetTransferStatus(int handle, DWORD* size);
// PopGetTransferStatus in full.
int64_t PopGetTransferStatus64(int handle, int64_t* size);

// ---- Header field lookup ----
//
// Both need a logged-in, idle session (POP_ERROR_NOT_LOGGED_IN,
// POP_ERROR_BUSY).

// "XTND XLST field n": the value of the last field line the server lists, cut
// to bufferSize - 1 characters and a zero; its length (0 when none), or -1 with
// POP_ERROR_INVALID_PARAMETER (missing or empty field, missing buffer,
// bufferSize below 2, or a field that cannot make a command line),
// POP_ERROR_INVALID_COMMAND (the server refused XLST; remembered, later calls
// send nothing).
int PopGetHeaderValue(int handle, int number, const char* field, char* buffer, int bufferSize);
int PopGetHeaderValue(int handle, int number, const char16_t* field, char16_t* buffer, int bufferSize);
// "XSENDER n", or when the server refuses it (remembered) the address in the
// "From" field through XTND XLST: the sender's length (0 when none), or -1
// (POP_ERROR_INVALID_PARAMETER for bufferSize below 2 with a buffer). Without a
// buffer only the length is returned.
int PopGetMessageSender(int handle, int number, char* buffer, int bufferSize);
int PopGetMessageSender(int handle, int number, char16_t* buffer, int bufferSize);

// ---- Delete and reset ----

// "LIST n", then "DELE n": the message is marked deleted and the counters drop
// by it. 0, or -1 with POP_ERROR_NOT_LOGGED_IN, POP_ERROR_INVALID_MESSAGE (not
// listed, or refused), the exchange's code.
int PopDeleteMessage(int handle, int number);
// "RSET" takes back every mark (the counters at once), then "STAT" takes
// the server's figures. 1 when "RSET" was accepted, else 0.
int PopReset(int handle);

// ---- Password change service ----

// "USER ", "PASS ", "NEWPASS " to the password service on the session's host
// (service "poppass", else port 106), over a connection of its own; needs an
// open session, not a login. Every reply is waited for within the session's
// time-out, and the session counts as busy meanwhile. 1, or 0 with
// POP_ERROR_INVALID_PARAMETER (a text missing, empty, holding CR or LF, too
// long, or the new password equal to the old), POP_ERROR_BUSY,
// POP_ERROR_INVALID_SOCKET, POP_ERROR_CHANGE_PASSWORD (refused),
// POP_ERROR_TIMEOUT, POP_ERROR_READ, POP_ERROR_WRITE. A success leaves the last
// error as it was.
int PopChangePassword(int handle, const char* user, const char* oldPassword, const char* newPassword);
int PopChangePassword(int handle, const char16_t* user, const char16_t* oldPassword,
                      const char16_t* newPassword);

// ---- Submission ----

// "XTND XMIT", then the file (or the clipboard text when the name is missing or
// empty) as multi-line data: a bare LF sent as CR LF, the dots at a line start
// doubled, then the terminating line (".\r\n" alone after a final line end or
// for an empty text) and the server's verdict. Blocking for the call (a lent
// window is taken back and lent again); one waiting message is dispatched after
// each block, during which the session is busy (commands and writes
// POP_ERROR_BUSY) and owes no reply (the last one is read at once). 0, or -1
// with POP_ERROR_SUBMIT (no regular readable file), POP_ERROR_CLIPBOARD
// (clipboard), the exchange's or the writer's code. A success leaves the last
// error as it was.
int PopSubmitMessage(int handle, const char* fileName);
int PopSubmitMessage(int handle, const char16_t* fileName);

// ---- Pipelining (RFC 2449), the project's own extension ----
//
// For a server whose "CAPA" reply lists PIPELINING: commands go out ahead of
// their replies, at most `window` unanswered at a time, and the replies are
// read back in the order the commands were queued, each to its end. Blocking
// mode only. While a pipeline is open the session is busy: other commands and
// writes are refused with POP_ERROR_BUSY (so "QUIT" cannot be sent with replies
// owed, and a server that closes mid-window carries out no deletion). A failure
// that leaves the replies out of step (a time-out or close inside a reply, a
// reply that is neither "+OK" nor "-ERR") closes the connection: the reply that
// failed has its code, every later one POP_ERROR_CLOSED.

// The largest window. The lines in flight are also kept under 2,048 bytes
// (one line always goes), far below a socket's buffers, so a send never
// waits for a server that waits for us to read.
constexpr int POP_PIPELINE_MAX_WINDOW = 128;

// Opens a pipeline of at most window (1 to 128) commands in flight. 0, or -1
// with POP_ERROR_INVALID_PARAMETER (window out of range, a window-driven
// session), POP_ERROR_BUSY (a reply owed, multi-line data unread, busy, a
// pipeline already open).
int PopPipelineOpen(int handle, int window);
// Queues "command[ argument]\r\n" (checked as PopSendCommand checks it);
// multiLine: a "+OK" reply to it is followed by multi-line data. Sends what the
// window has room for. 0, or -1 with POP_ERROR_INVALID_PARAMETER (no pipeline,
// the line), POP_ERROR_WRITE (a failed send, or from inside a blocking wait),
// POP_ERROR_CLOSED (closed).
int PopPipelineQueue(int handle, const char* command, const char* argument, int multiLine);
// Reads the reply to the oldest command not yet answered, first reading to its
// end any multi-line data before it that the caller left unread, and, once half
// the window is answered, fills the window again. 1 for "+OK" (for a multi-line
// command the session is then in its data: PopReadData until it returns 0), 0
// for "-ERR" (last error 0; PopGetResultString has the text), -1 with
// POP_ERROR_INVALID_PARAMETER (no pipeline, nothing queued) or the code of the
// failure (POP_ERROR_TIMEOUT, POP_ERROR_READ, POP_ERROR_WRITE,
// POP_ERROR_CLOSED, POP_ERROR_UNEXPECTED_REPLY), the connection then closed.
// Notification 16 after each reply.
int PopPipelineNext(int handle);
// Drops the commands not yet sent, reads every reply still owed to its end and
// closes the pipeline, so the session takes commands again. 0, or -1 with
// POP_ERROR_INVALID_PARAMETER (no pipeline) or a reading failure's code (the
// pipeline is closed in every case, the connection too after a failure).
int PopPipelineClose(int handle);

// ---- Capabilities (RFC 2449), the project's own extension ----
//
// The first question sends "CAPA" (the session must be idle: POP_ERROR_BUSY)
// and keeps the answer; later questions send nothing. The kept answer is
// dropped when STLS secures the channel and after a login, so the next question
// asks again. A server that answers "CAPA" with "-ERR" has no capabilities
// (kept too). A successful question leaves the last error as it was; a failed
// one has the exchange's or the reader's code. A non-blocking session is asked
// in blocking mode (its window taken back for the question and lent again), as
// PopStoreMessage does.

// The capabilities, one a line, each line ended by CR LF, cut to size - 1
// characters and a zero (no buffer: only the length). Returns the length of the
// whole list (0 when the server has none), or -1 with POP_ERROR_INVALID_HANDLE,
// POP_ERROR_INVALID_PARAMETER (a buffer with a size below 1), POP_ERROR_BUSY,
// the exchange's code.
int PopGetCapabilities(int handle, char* buffer, int size);
int PopGetCapabilities(int handle, char16_t* buffer, int size);
// 1 when a capability line has capability's first word as its own (without
// regard to case) and every further word among its arguments ("SASL PLAIN" asks
// for the PLAIN mechanism), else 0; -1 with POP_ERROR_INVALID_PARAMETER (no
// word given) or as PopGetCapabilities.
int PopHasCapability(int handle, const char* capability);
int PopHasCapability(int handle, const char16_t* capability);

// ---- Response codes (RFC 2449, RFC 3206), the project's own extension ----

// Codes a server puts in brackets at the start of a "-ERR" text.
constexpr const char* POP_RESPONSE_IN_USE = "IN-USE";            // mailbox locked by another client
constexpr const char* POP_RESPONSE_LOGIN_DELAY = "LOGIN-DELAY";  // logged in too recently
constexpr const char* POP_RESPONSE_AUTH = "AUTH";                // the credentials are wrong
constexpr const char* POP_RESPONSE_SYS_TEMP = "SYS/TEMP";        // a passing failure of the server
constexpr const char* POP_RESPONSE_SYS_PERM = "SYS/PERM";        // a lasting failure of the server

// The response code of the last reply read, without its brackets (any
// well-formed code the server sends, up to 31 characters), cut to size - 1
// characters and a zero: a mailbox operation that failed on "-ERR" leaves it
// for the caller (the reply text is unchanged). Returns its length, 0 when the
// last reply carried none (every "+OK" clears it), or -1
// (POP_ERROR_INVALID_HANDLE, POP_ERROR_INVALID_PARAMETER for a missing buffer
// or a size below 1). Reads nothing.
int PopGetResponseCode(int handle, char* buffer, int size);
int PopGetResponseCode(int handle, char16_t* buffer, int size);

// ---- Literal nullptr for an optional text ----

// A literal nullptr picks the narrow form: each text operation has an
// overload here for the cases that would be ambiguous.
inline int PopInitialize(std::nullptr_t) { return PopInitialize(static_cast<PopVersionInfo*>(nullptr)); }
inline int PopGetErrorText(int code, std::nullptr_t, int size) {
    return PopGetErrorText(code, static_cast<char*>(nullptr), size);
}
inline int PopStartTrace(std::nullptr_t, DWORD flags) { return PopStartTrace(static_cast<const char*>(nullptr), flags); }
inline int PopSendCommand(int handle, std::nullptr_t, std::nullptr_t) {
    return PopSendCommand(handle, static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
}
inline int PopGetResultString(int handle, std::nullptr_t, int size) {
    return PopGetResultString(handle, static_cast<char*>(nullptr), size);
}
inline int PopConnect(std::nullptr_t, int port, int timeout, int options, HWND window, UINT message) {
    return PopConnect(static_cast<const char*>(nullptr), port, timeout, options, window, message);
}
inline int PopConnect(std::nullptr_t, int port, int timeout, HWND window, UINT message) {
    return PopConnect(static_cast<const char*>(nullptr), port, timeout, window, message);
}
inline int PopConnect(std::nullptr_t, int port, int timeout, int options) {
    return PopConnect(static_cast<const char*>(nullptr), port, timeout, options);
}
inline int PopConnect(std::nullptr_t, int port, int timeout) {
    return PopConnect(static_cast<const char*>(nullptr), port, timeout);
}
inline int PopGetSecurityInfo(int handle, std::nullptr_t) {
    return PopGetSecurityInfo(handle, static_cast<PopSecurityInfo*>(nullptr));
}
inline int PopLogin(int handle, int method, std::nullptr_t, std::nullptr_t) {
    return PopLogin(handle, method, static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
}
inline int PopLogin(int handle, std::nullptr_t, std::nullptr_t) {
    return PopLogin(handle, static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
}
inline int PopGetMessageUid(int handle, int number, std::nullptr_t, int bufferSize) {
    return PopGetMessageUid(handle, number, static_cast<char*>(nullptr), bufferSize);
}
inline int PopStoreMessage(int handle, int number, std::nullptr_t) {
    return PopStoreMessage(handle, number, static_cast<const char*>(nullptr));
}
inline int PopGetHeaderValue(int handle, int number, std::nullptr_t, char* buffer, int bufferSize) {
    return PopGetHeaderValue(handle, number, static_cast<const char*>(nullptr), buffer, bufferSize);
}
inline int PopGetHeaderValue(int handle, int number, std::nullptr_t, char16_t* buffer, int bufferSize) {
    return PopGetHeaderValue(handle, number, static_cast<const char16_t*>(nullptr), buffer, bufferSize);
}
inline int PopGetHeaderValue(int handle, int number, const char* field, std::nullptr_t, int bufferSize) {
    return PopGetHeaderValue(handle, number, field, static_cast<char*>(nullptr), bufferSize);
}
inline int PopGetHeaderValue(int handle, int number, std::nullptr_t, std::nullptr_t, int bufferSize) {
    return PopGetHeaderValue(handle, number, static_cast<const char*>(nullptr), static_cast<char*>(nullptr),
                             bufferSize);
}
inline int PopGetMessageSender(int handle, int number, std::nullptr_t, int bufferSize) {
    return PopGetMessageSender(handle, number, static_cast<char*>(nullptr), bufferSize);
}
inline int PopChangePassword(int handle, std::nullptr_t, std::nullptr_t, std::nullptr_t) {
    return PopChangePassword(handle, static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                             static_cast<const char*>(nullptr));
}
inline int PopSubmitMessage(int handle, std::nullptr_t) {
    return PopSubmitMessage(handle, static_cast<const char*>(nullptr));
}
inline int PopGetCapabilities(int handle, std::nullptr_t, int size) {
    return PopGetCapabilities(handle, static_cast<char*>(nullptr), size);
}
inline int PopGetResponseCode(int handle, std::nullptr_t, int size) {
    return PopGetResponseCode(handle, static_cast<char*>(nullptr), size);
}

// ---- Diagnostics, the project's own extension ----

// The step of a connect that failed.
constexpr int POP_CONNECT_STEP_RESOLVE = 1;      // the host name
constexpr int POP_CONNECT_STEP_CONNECT = 2;      // the TCP connection
constexpr int POP_CONNECT_STEP_GREETING = 3;
constexpr int POP_CONNECT_STEP_STLS = 4;         // "STLS" refused (reply has the server's text)
constexpr int POP_CONNECT_STEP_HANDSHAKE = 5;
constexpr int POP_CONNECT_STEP_CERTIFICATE = 6;  // the server certificate failed its check

// Why the calling thread's last failed connect failed, kept once its
// session is gone, so a caller can say more than the code.
struct PopConnectFailure {
    DWORD size;                // sizeof(PopConnectFailure)
    int code;                  // the connect's code; 0 when no connect of the thread failed
    int step;                  // POP_CONNECT_STEP_...
    int socketError;           // the socket library's number for the last address tried
                               // (10061 refused, 10060 timed out, ...), or 0
    DWORD certificateStatus;   // pop3sCertificate... of the check, when it ran
    int replyPositive;         // the last reply was "+OK"
    char reply[512];           // its text after the status word, or empty
    SYSTEMTIME issued;         // the server certificate's dates (UTC), when one came
    SYSTEMTIME expires;
    char issuer[256];          // and its names, cut to fit
    char subject[256];
};
// Copies the record: 1, or 0 with 26707 (missing info, size too small).
int PopGetConnectFailure(PopConnectFailure* info);

// The protocol exchange as lines, for a caller that shows it: direction
// POP_LINE_SENT (a command line; the argument of PASS, of APOP after the
// user, of AUTH after the mechanism, and every SASL response replaced by
// "****"), POP_LINE_RECEIVED (a reply's status line), POP_LINE_SECURED (the
// channel is secure and its certificate checked: text is empty, and
// PopGetSecurityInfo describes it). text is without its CR LF and belongs
// to the library. Multi-line data is not shown.
constexpr int POP_LINE_SENT = 1;
constexpr int POP_LINE_RECEIVED = 2;
constexpr int POP_LINE_SECURED = 3;
using PopLineHook = void (*)(int handle, int direction, const char* text, void* userValue);
// Sets the hook for the calling thread's sessions (a missing hook removes
// it); it is called inside the operation, so it must not call one that
// sends or reads.
void PopSetLineHook(PopLineHook hook, void* userValue);
