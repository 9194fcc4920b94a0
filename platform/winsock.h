// Windows Sockets 1.1 types, constants and entry-point signatures, shared by
// the socket library module and the socket layer that binds it. They live in
// a namespace so that none of them collides with the C library's.
#pragma once

#include "platform/win_types.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// The C library may define the byte-order calls as macros, which would
// rename the socket layer's wrappers of the same names.
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

namespace winsock {

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;
using u_long = uint32_t;
using u_short = uint16_t;

// The record layouts that match the platform's are taken from POSIX.
using ::hostent;
using ::in_addr;
using ::protoent;
using ::servent;
using ::sockaddr;
using ::sockaddr_in;
using ::timeval;

// The 1.1 descriptor set: a count and an array, not a bit map.
constexpr unsigned WS_FD_SETSIZE = 64;
struct fd_set {
    unsigned fd_count;
    SOCKET fd_array[WS_FD_SETSIZE];
};
inline void WsFdZero(fd_set* set) { set->fd_count = 0; }
inline void WsFdSet(SOCKET s, fd_set* set) {
    for (unsigned i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < WS_FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline bool WsFdIsSet(SOCKET s, const fd_set* set) {
    for (unsigned i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return true;
    return false;
}

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// Error numbers.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// ioctlsocket commands.
constexpr long WS_FIONREAD = 0x4004667F;
constexpr long WS_FIONBIO = static_cast<long>(0x8004667EUL);

// WSAAsyncSelect events; the window message's second argument carries the
// event in its low word and the error number in its high word.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_ACCEPTCONN = 0x0002;
constexpr int WS_SO_ERROR = 0x1007;
constexpr int WS_SO_RCVLOWAT = 0x1004;
constexpr int WS_SD_SEND = 1;
constexpr int WS_AF_UNSPEC = 0;
constexpr int WS_AF_INET = 2;
constexpr int WS_SOCK_STREAM = 1;

// The 2.x interface's IPv6 records, beside the 1.1 interface (whose host
// records hold 4-byte addresses only).
constexpr int WS_AF_INET6 = 23;
struct SOCKADDR_IN6 {
    u_short sin6_family;  // WS_AF_INET6
    u_short sin6_port;
    u_long sin6_flowinfo;
    unsigned char sin6_addr[16];
    u_long sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN6) == 28);
// Room for any address of either family.
struct SOCKADDR_STORAGE {
    u_short ss_family;
    char ss_data[126];
};
// getaddrinfo's record: the canonical name comes before the address, as
// the platform lays it out.
struct ADDRINFOA {
    int ai_flags;
    int ai_family;    // WS_AF_INET or WS_AF_INET6
    int ai_socktype;  // WS_SOCK_STREAM
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;  // a sockaddr_in, or a SOCKADDR_IN6
    ADDRINFOA* ai_next;
};
constexpr int WS_AI_NUMERICHOST = 0x04;

using BlockingHookProc = BOOL (*)();

// The 46 entry points, in binding order.
using accept_proc = SOCKET (*)(SOCKET, sockaddr*, int*);
using bind_proc = int (*)(SOCKET, const sockaddr*, int);
using closesocket_proc = int (*)(SOCKET);
using connect_proc = int (*)(SOCKET, const sockaddr*, int);
using ioctlsocket_proc = int (*)(SOCKET, long, u_long*);
using getpeername_proc = int (*)(SOCKET, sockaddr*, int*);
using getsockname_proc = int (*)(SOCKET, sockaddr*, int*);
using getsockopt_proc = int (*)(SOCKET, int, int, char*, int*);
using htonl_proc = u_long (*)(u_long);
using htons_proc = u_short (*)(u_short);
using inet_addr_proc = u_long (*)(const char*);
using inet_ntoa_proc = char* (*)(in_addr);
using listen_proc = int (*)(SOCKET, int);
using ntohl_proc = u_long (*)(u_long);
using ntohs_proc = u_short (*)(u_short);
using recv_proc = int (*)(SOCKET, char*, int, int);
using recvfrom_proc = int (*)(SOCKET, char*, int, int, sockaddr*, int*);
using select_proc = int (*)(int, fd_set*, fd_set*, fd_set*, const timeval*);
using send_proc = int (*)(SOCKET, const char*, int, int);
using sendto_proc = int (*)(SOCKET, const char*, int, int, const sockaddr*, int);
using setsockopt_proc = int (*)(SOCKET, int, int, const char*, int);
using shutdown_proc = int (*)(SOCKET, int);
using socket_proc = SOCKET (*)(int, int, int);
using gethostbyaddr_proc = hostent* (*)(const char*, int, int);
using gethostbyname_proc = hostent* (*)(const char*);
using gethostname_proc = int (*)(char*, int);
using getservbyport_proc = servent* (*)(int, const char*);
using getservbyname_proc = servent* (*)(const char*, const char*);
using getprotobynumber_proc = protoent* (*)(int);
using getprotobyname_proc = protoent* (*)(const char*);
using WSAStartup_proc = int (*)(WORD, WSADATA*);
using WSACleanup_proc = int (*)();
using WSASetLastError_proc = void (*)(int);
using WSAGetLastError_proc = int (*)();
using WSAIsBlocking_proc = BOOL (*)();
using WSAUnhookBlockingHook_proc = int (*)();
using WSASetBlockingHook_proc = BlockingHookProc (*)(BlockingHookProc);
using WSACancelBlockingCall_proc = int (*)();
using WSAAsyncGetServByName_proc = uintptr_t (*)(HWND, UINT, const char*, const char*, char*, int);
using WSAAsyncGetServByPort_proc = uintptr_t (*)(HWND, UINT, int, const char*, char*, int);
using WSAAsyncGetProtoByName_proc = uintptr_t (*)(HWND, UINT, const char*, char*, int);
using WSAAsyncGetProtoByNumber_proc = uintptr_t (*)(HWND, UINT, int, char*, int);
using WSAAsyncGetHostByName_proc = uintptr_t (*)(HWND, UINT, const char*, char*, int);
using WSAAsyncGetHostByAddr_proc = uintptr_t (*)(HWND, UINT, const char*, int, int, char*, int);
using WSACancelAsyncRequest_proc = int (*)(uintptr_t);
using WSAAsyncSelect_proc = int (*)(SOCKET, HWND, UINT, long);
// The 2.x entries beside them: 0 or the error number (11001 unknown host).
using getaddrinfo_proc = int (*)(const char*, const char*, const ADDRINFOA*, ADDRINFOA**);
using freeaddrinfo_proc = void (*)(ADDRINFOA*);

}  // namespace winsock
