// The socket layer: one process-wide table of socket entry points bound by
// name from the socket library, wrappers with fixed results for missing
// entries, post-call trace hooks, the message-pump blocking hook, and the
// layer's own dotted-address parser and formatter.
#pragma once

#include "platform/win_types.h"
#include "platform/winsock.h"
#include "platform/wsatrace.h"

#include <atomic>

namespace net {

using winsock::fd_set;
using winsock::hostent;
using winsock::in_addr;
using winsock::servent;
using winsock::sockaddr;
using winsock::SOCKET;
using winsock::timeval;
using winsock::u_long;
using winsock::u_short;
using winsock::WSADATA;

// The bound entry points of the socket library, in binding order; a name
// the library does not export leaves its slot null. The last two are the
// 2.x name resolution beside the 1.1 interface (both address families).
#define POP_SOCKET_API_NAMES(X) \
    X(accept) \
    X(bind) \
    X(closesocket) \
    X(connect) \
    X(ioctlsocket) \
    X(getpeername) \
    X(getsockname) \
    X(getsockopt) \
    X(htonl) \
    X(htons) \
    X(inet_addr) \
    X(inet_ntoa) \
    X(listen) \
    X(ntohl) \
    X(ntohs) \
    X(recv) \
    X(recvfrom) \
    X(select) \
    X(send) \
    X(sendto) \
    X(setsockopt) \
    X(shutdown) \
    X(socket) \
    X(gethostbyaddr) \
    X(gethostbyname) \
    X(gethostname) \
    X(getservbyport) \
    X(getservbyname) \
    X(getprotobynumber) \
    X(getprotobyname) \
    X(WSAStartup) \
    X(WSACleanup) \
    X(WSASetLastError) \
    X(WSAGetLastError) \
    X(WSAIsBlocking) \
    X(WSAUnhookBlockingHook) \
    X(WSASetBlockingHook) \
    X(WSACancelBlockingCall) \
    X(WSAAsyncGetServByName) \
    X(WSAAsyncGetServByPort) \
    X(WSAAsyncGetProtoByName) \
    X(WSAAsyncGetProtoByNumber) \
    X(WSAAsyncGetHostByName) \
    X(WSAAsyncGetHostByAddr) \
    X(WSACancelAsyncRequest) \
    X(WSAAsyncSelect) \
    X(getaddrinfo) \
    X(freeaddrinfo)

// The trace library's entries and its post-call hooks, in binding order.
#define POP_TRACE_ENTRY_NAMES(X) \
    X(WSASetupTrace) \
    X(WSAEnableTrace) \
    X(WSADisableTrace) \
    X(WSAGetTraceUsage) \
    X(WSASetTraceFile) \
    X(WSAGetTraceFile) \
    X(WSASetTraceFlags) \
    X(WSAGetTraceFlags) \
    X(WSATraceWrite)

#define POP_TRACE_HOOK_NAMES(X) \
    X(TX_accept) \
    X(TX_bind) \
    X(TX_closesocket) \
    X(TX_connect) \
    X(TX_ioctlsocket) \
    X(TX_getpeername) \
    X(TX_getsockname) \
    X(TX_getsockopt) \
    X(TX_listen) \
    X(TX_recv) \
    X(TX_recvfrom) \
    X(TX_select) \
    X(TX_send) \
    X(TX_sendto) \
    X(TX_setsockopt) \
    X(TX_shutdown) \
    X(TX_socket) \
    X(TX_gethostbyaddr) \
    X(TX_gethostbyname) \
    X(TX_gethostname) \
    X(TX_getservbyport) \
    X(TX_getservbyname) \
    X(TX_getprotobynumber) \
    X(TX_getprotobyname) \
    X(TX_WSAIsBlocking) \
    X(TX_WSAUnhookBlockingHook) \
    X(TX_WSASetBlockingHook) \
    X(TX_WSACancelBlockingCall) \
    X(TX_WSAAsyncGetServByName) \
    X(TX_WSAAsyncGetServByPort) \
    X(TX_WSAAsyncGetProtoByName) \
    X(TX_WSAAsyncGetProtoByNumber) \
    X(TX_WSAAsyncGetHostByName) \
    X(TX_WSAAsyncGetHostByAddr) \
    X(TX_WSACancelAsyncRequest) \
    X(TX_WSAAsyncSelect) \
    X(TX_getaddrinfo)

struct SocketApiTable {
    HMODULE library = nullptr;
#define POP_SOCKET_SLOT(name) winsock::name##_proc name = nullptr;
    POP_SOCKET_API_NAMES(POP_SOCKET_SLOT)
#undef POP_SOCKET_SLOT
    std::atomic<int32_t> users{0};
};

struct SocketTraceTable {
    HMODULE library = nullptr;
#define POP_TRACE_SLOT(name) wsatrace::name##_proc name = nullptr;
    POP_TRACE_ENTRY_NAMES(POP_TRACE_SLOT)
    POP_TRACE_HOOK_NAMES(POP_TRACE_SLOT)
#undef POP_TRACE_SLOT
    std::atomic<int32_t> users{0};
};

// The process-wide tables (tests look at them and replace hooks).
SocketApiTable& SocketApi();
SocketTraceTable& SocketTrace();

// Loads the socket library on first use (libraryName when given; else
// "WS2_32.DLL" for a major version above 1, then "WSOCK32.DLL"), adds one
// user and calls WSAStartup. Returns 0 or a socket error number (10091 when
// no library can be loaded).
int SocketStartup(const char* libraryName, WORD version, WSADATA* startupData);
// Releases one user: WSACleanup's result, or -1.
int SocketCleanup();
HMODULE SocketLibraryHandle();
// Takes one waiting message of the thread and dispatches it; false when none.
BOOL SocketBlockingHook();

int SocketTraceStart(const char* fileName, DWORD flags);
int SocketTraceStop();
int SocketSetTraceFile(const char* fileName);
int SocketSetTraceFlags(DWORD flags);
int SocketTraceWrite(DWORD flags, const void* data, int length);
int SocketTracePrintf(DWORD flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Wrappers: the entry's own name, arguments and result.
int closesocket(SOCKET s);
int connect(SOCKET s, const sockaddr* address, int length);
int ioctlsocket(SOCKET s, long command, u_long* argument);
int getpeername(SOCKET s, sockaddr* address, int* length);
int getsockname(SOCKET s, sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout);
int send(SOCKET s, const char* buffer, int length, int flags);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
SOCKET socket(int family, int type, int protocol);
hostent* gethostbyaddr(const char* address, int length, int family);
hostent* gethostbyname(const char* name);
int gethostname(char* buffer, int length);
servent* getservbyport(int port, const char* protocol);
servent* getservbyname(const char* name, const char* protocol);
int WSAGetLastError();
void WSASetLastError(int error);
BOOL WSAIsBlocking();
int WSACancelBlockingCall();
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
u_long htonl(u_long value);
u_short htons(u_short value);
u_short ntohs(u_short value);
// Network-order address, or 0xFFFFFFFF when the text is not an address.
u_long inet_addr(const char* text);
// The 2.x resolution: 0 with the addresses of both families in the
// resolver's order, or an error number; WSASYSNOTREADY (10091) when the
// library has no such entry. freeaddrinfo does nothing without one.
int getaddrinfo(const char* node, const char* service, const winsock::ADDRINFOA* hints, winsock::ADDRINFOA** list);
void freeaddrinfo(winsock::ADDRINFOA* list);
char* inet_ntoa(in_addr address);

}  // namespace net
