// The socket trace library's entry points ("WSATRC32.DLL"), shared by the
// trace module and the socket layer that binds it. Every "TX_" hook follows
// one socket call: it receives the call's result and arguments and returns
// the result the caller sees.
#pragma once

#include "platform/winsock.h"

namespace wsatrace {

#include "platform/winsock_type_names.h"

// Handed to WSASetupTrace: the socket library's error number, so a hook can
// trace it and leave it as the call left it.
struct TraceSetup {
    WSAGetLastError_proc getLastError;
    WSASetLastError_proc setLastError;
};

// Trace flags (passed through from the host unchanged).
constexpr DWORD TRACE_NO_DATA = 0x0001;  // calls only, no data dumps
constexpr DWORD TRACE_DATA = 0x0004;     // WSATraceWrite: a data block of the given length

using WSASetupTrace_proc = int (*)(const TraceSetup*);
using WSAEnableTrace_proc = int (*)(const char* fileName, DWORD flags);
using WSADisableTrace_proc = int (*)();
using WSAGetTraceUsage_proc = int (*)();
using WSASetTraceFile_proc = int (*)(const char* fileName);
using WSAGetTraceFile_proc = int (*)(char* buffer, int size);
using WSASetTraceFlags_proc = int (*)(DWORD flags);
using WSAGetTraceFlags_proc = DWORD (*)();
// A length of 0 writes a terminated text; flag 4 with a length writes that
// many bytes of data.
using WSATraceWrite_proc = int (*)(DWORD flags, const void* data, int length);

using TX_accept_proc = SOCKET (*)(SOCKET, SOCKET, sockaddr*, int*);
using TX_bind_proc = int (*)(int, SOCKET, const sockaddr*, int);
using TX_closesocket_proc = int (*)(int, SOCKET);
using TX_connect_proc = int (*)(int, SOCKET, const sockaddr*, int);
using TX_ioctlsocket_proc = int (*)(int, SOCKET, long, u_long*);
using TX_getpeername_proc = int (*)(int, SOCKET, sockaddr*, int*);
using TX_getsockname_proc = int (*)(int, SOCKET, sockaddr*, int*);
using TX_getsockopt_proc = int (*)(int, SOCKET, int, int, char*, int*);
using TX_listen_proc = int (*)(int, SOCKET, int);
using TX_recv_proc = int (*)(int, SOCKET, char*, int, int);
using TX_recvfrom_proc = int (*)(int, SOCKET, char*, int, int, sockaddr*, int*);
using TX_select_proc = int (*)(int, int, fd_set*, fd_set*, fd_set*, const timeval*);
using TX_send_proc = int (*)(int, SOCKET, const char*, int, int);
using TX_sendto_proc = int (*)(int, SOCKET, const char*, int, int, const sockaddr*, int);
using TX_setsockopt_proc = int (*)(int, SOCKET, int, int, const char*, int);
using TX_shutdown_proc = int (*)(int, SOCKET, int);
using TX_socket_proc = SOCKET (*)(SOCKET, int, int, int);
using TX_gethostbyaddr_proc = hostent* (*)(hostent*, const char*, int, int);
using TX_gethostbyname_proc = hostent* (*)(hostent*, const char*);
using TX_getaddrinfo_proc = int (*)(int, const char*, const char*, const ADDRINFOA*, ADDRINFOA**);
using TX_gethostname_proc = int (*)(int, char*, int);
using TX_getservbyport_proc = servent* (*)(servent*, int, const char*);
using TX_getservbyname_proc = servent* (*)(servent*, const char*, const char*);
using TX_getprotobynumber_proc = protoent* (*)(protoent*, int);
using TX_getprotobyname_proc = protoent* (*)(protoent*, const char*);
using TX_WSAIsBlocking_proc = BOOL (*)(BOOL);
using TX_WSAUnhookBlockingHook_proc = int (*)(int);
using TX_WSASetBlockingHook_proc = BlockingHookProc (*)(BlockingHookProc, BlockingHookProc);
using TX_WSACancelBlockingCall_proc = int (*)(int);
using TX_WSAAsyncGetServByName_proc = uintptr_t (*)(uintptr_t, HWND, UINT, const char*, const char*, char*, int);
using TX_WSAAsyncGetServByPort_proc = uintptr_t (*)(uintptr_t, HWND, UINT, int, const char*, char*, int);
using TX_WSAAsyncGetProtoByName_proc = uintptr_t (*)(uintptr_t, HWND, UINT, const char*, char*, int);
using TX_WSAAsyncGetProtoByNumber_proc = uintptr_t (*)(uintptr_t, HWND, UINT, int, char*, int);
using TX_WSAAsyncGetHostByName_proc = uintptr_t (*)(uintptr_t, HWND, UINT, const char*, char*, int);
using TX_WSAAsyncGetHostByAddr_proc = uintptr_t (*)(uintptr_t, HWND, UINT, const char*, int, int, char*, int);
using TX_WSACancelAsyncRequest_proc = int (*)(int, uintptr_t);
using TX_WSAAsyncSelect_proc = int (*)(int, SOCKET, HWND, UINT, long);

}  // namespace wsatrace
