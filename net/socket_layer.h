// The socket layer: one process-wide table of socket entry points bound by
// name from the socket library, wrappers with fixed results for missing
// entries, post-call trace hooks, the message-pump blocking hook, and the
// layer's own dotted-address parser and formatter.
#pragma once

#include "platform/win_types.h"
#include "platform/winsock.h"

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
SOCKET socket(int family, int type, int protocol);
hostent* gethostbyaddr(const char* address, int length, int family);
hostent* gethostbyname(const char* name);
int gethostname(char* buffer, int length);
servent* getservbyport(int port, const char* protocol);
servent* getservbyname(const char* name, const char* protocol);
int WSAGetLastError();
BOOL WSAIsBlocking();
int WSACancelBlockingCall();
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
u_long htonl(u_long value);
u_short htons(u_short value);
u_short ntohs(u_short value);
// Network-order address, or 0xFFFFFFFF when the text is not an address.
u_long inet_addr(const char* text);
char* inet_ntoa(in_addr address);

}  // namespace net
