// Inside the socket library module: the socket table, the per-thread state
// (last error, blocking call, blocking hook) and the entry points, named
// ws_* so that none of them is a C library symbol.
#pragma once

#include "platform/winsock.h"

#include <poll.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace wsl {

#include "platform/winsock_type_names.h"
using namespace winsock;

// What the library knows of one socket. The descriptor itself is always
// non-blocking; "blocking" sockets wait in BlockingWait.
struct SocketRecord {
    bool nonBlocking = false;
    bool connecting = false;  // a connect is in progress
    int connectError = 0;     // the finished connect's error number, kept for SO_ERROR
    int receiveTimeout = 0;   // milliseconds, 0 none
    int sendTimeout = 0;
    // WSAAsyncSelect registration.
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;  // asked for
    long armed = 0;   // asked for and not yet posted since the last re-enabling call
    DWORD ownerThread = 0;
};

struct SocketTable {
    std::mutex lock;
    std::unordered_map<int, SocketRecord> sockets;
};
SocketTable& Sockets();

inline int Fd(SOCKET s) { return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s); }

// The thread's error number.
void SetError(int error);
int ErrorFromErrno(int error);
// Sets the error and returns SOCKET_ERROR.
int Fail(int error);

// False (with 10093 set) until WSAStartup succeeded.
bool Started();
// The socket is one of ours; sets 10038 otherwise.
bool Known(SOCKET s);

// A blocking call: waits for fds, running the blocking hook for each message
// that arrives. Returns 1 when a descriptor is ready, 0 at the time-out
// (timeout in microseconds, negative: none), -1 with the error set (10036 a
// blocking call already running on the thread, 10004 cancelled).
int BlockingWait(pollfd* fds, size_t count, int64_t timeoutMicroseconds);

// Re-enables an async event after the call that re-enables it.
void Rearm(SOCKET s, long event);
// Reads SO_ERROR once for a finished connect; table lock held.
int FinishConnect(int fd, SocketRecord& record);
// Registers the event source with the message queue (once).
void EnsureEventSource();

// Entry points.
SOCKET ws_accept(SOCKET s, sockaddr* address, int* length);
int ws_bind(SOCKET s, const sockaddr* address, int length);
int ws_closesocket(SOCKET s);
int ws_connect(SOCKET s, const sockaddr* address, int length);
int ws_ioctlsocket(SOCKET s, long command, u_long* argument);
int ws_getpeername(SOCKET s, sockaddr* address, int* length);
int ws_getsockname(SOCKET s, sockaddr* address, int* length);
int ws_getsockopt(SOCKET s, int level, int option, char* value, int* length);
u_long ws_htonl(u_long value);
u_short ws_htons(u_short value);
u_long ws_inet_addr(const char* text);
char* ws_inet_ntoa(in_addr address);
int ws_listen(SOCKET s, int backlog);
u_long ws_ntohl(u_long value);
u_short ws_ntohs(u_short value);
int ws_recv(SOCKET s, char* buffer, int length, int flags);
int ws_recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int ws_select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout);
int ws_send(SOCKET s, const char* buffer, int length, int flags);
int ws_sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int ws_setsockopt(SOCKET s, int level, int option, const char* value, int length);
int ws_shutdown(SOCKET s, int how);
SOCKET ws_socket(int family, int type, int protocol);
hostent* ws_gethostbyaddr(const char* address, int length, int family);
hostent* ws_gethostbyname(const char* name);
int ws_gethostname(char* buffer, int length);
servent* ws_getservbyport(int port, const char* protocol);
servent* ws_getservbyname(const char* name, const char* protocol);
protoent* ws_getprotobynumber(int number);
protoent* ws_getprotobyname(const char* name);
int ws_WSAStartup(WORD version, WSADATA* data);
int ws_WSACleanup();
void ws_WSASetLastError(int error);
int ws_WSAGetLastError();
BOOL ws_WSAIsBlocking();
int ws_WSAUnhookBlockingHook();
BlockingHookProc ws_WSASetBlockingHook(BlockingHookProc hook);
int ws_WSACancelBlockingCall();
uintptr_t ws_WSAAsyncGetServByName(HWND window, UINT message, const char* name, const char* protocol, char* buffer,
                                   int length);
uintptr_t ws_WSAAsyncGetServByPort(HWND window, UINT message, int port, const char* protocol, char* buffer,
                                   int length);
uintptr_t ws_WSAAsyncGetProtoByName(HWND window, UINT message, const char* name, char* buffer, int length);
uintptr_t ws_WSAAsyncGetProtoByNumber(HWND window, UINT message, int number, char* buffer, int length);
uintptr_t ws_WSAAsyncGetHostByName(HWND window, UINT message, const char* name, char* buffer, int length);
uintptr_t ws_WSAAsyncGetHostByAddr(HWND window, UINT message, const char* address, int length, int family,
                                   char* buffer, int bufferLength);
int ws_WSACancelAsyncRequest(uintptr_t request);
int ws_WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
// The 2.x name resolution, both address families.
int ws_getaddrinfo(const char* node, const char* service, const winsock::ADDRINFOA* hints, winsock::ADDRINFOA** list);
void ws_freeaddrinfo(winsock::ADDRINFOA* list);
// A caller's address in the POSIX form (a SOCKADDR_IN6's family number
// made AF_INET6), and back; false when it cannot be.
bool ToPosixAddress(const sockaddr* address, int length, sockaddr_storage& out, socklen_t& outLength);
void FromPosixAddress(const sockaddr_storage& address, socklen_t length, sockaddr* out, int* outLength);

}  // namespace wsl
