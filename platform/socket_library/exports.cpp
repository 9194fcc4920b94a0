// The module's export table: the 46 entry points under their own names,
// and the 2.x name resolution beside them.
#include "platform/socket_library/socket_library.h"

#include "platform/base.h"

namespace {

// Builds the socket module's export list and hands it out through PlatformModuleDescriptor. The
// macro makes a whole row from one name: SOCKET_EXPORT(recv) yields the text "recv" and the
// address of wsl::ws_recv. Its static_cast to winsock::recv_proc makes a signature mismatch a
// compile error, before reinterpret_cast erases the type.
#define SOCKET_EXPORT(name) {#name, reinterpret_cast<FARPROC>(static_cast<winsock::name##_proc>(&wsl::ws_##name))}

// A new row needs both a winsock type ending in _proc and a wsl function starting with ws_, or it
// does not compile.
const ModuleExport kExports[] = {
    SOCKET_EXPORT(accept),
    SOCKET_EXPORT(bind),
    SOCKET_EXPORT(closesocket),
    SOCKET_EXPORT(connect),
    SOCKET_EXPORT(ioctlsocket),
    SOCKET_EXPORT(getpeername),
    SOCKET_EXPORT(getsockname),
    SOCKET_EXPORT(getsockopt),
    SOCKET_EXPORT(htonl),
    SOCKET_EXPORT(htons),
    SOCKET_EXPORT(inet_addr),
    SOCKET_EXPORT(inet_ntoa),
    SOCKET_EXPORT(listen),
    SOCKET_EXPORT(ntohl),
    SOCKET_EXPORT(ntohs),
    SOCKET_EXPORT(recv),
    SOCKET_EXPORT(recvfrom),
    SOCKET_EXPORT(select),
    SOCKET_EXPORT(send),
    SOCKET_EXPORT(sendto),
    SOCKET_EXPORT(setsockopt),
    SOCKET_EXPORT(shutdown),
    SOCKET_EXPORT(socket),
    SOCKET_EXPORT(gethostbyaddr),
    SOCKET_EXPORT(gethostbyname),
    SOCKET_EXPORT(gethostname),
    SOCKET_EXPORT(getservbyport),
    SOCKET_EXPORT(getservbyname),
    SOCKET_EXPORT(getprotobynumber),
    SOCKET_EXPORT(getprotobyname),
    SOCKET_EXPORT(WSAStartup),
    SOCKET_EXPORT(WSACleanup),
    SOCKET_EXPORT(WSASetLastError),
    SOCKET_EXPORT(WSAGetLastError),
    SOCKET_EXPORT(WSAIsBlocking),
    SOCKET_EXPORT(WSAUnhookBlockingHook),
    SOCKET_EXPORT(WSASetBlockingHook),
    SOCKET_EXPORT(WSACancelBlockingCall),
    SOCKET_EXPORT(WSAAsyncGetServByName),
    SOCKET_EXPORT(WSAAsyncGetServByPort),
    SOCKET_EXPORT(WSAAsyncGetProtoByName),
    SOCKET_EXPORT(WSAAsyncGetProtoByNumber),
    SOCKET_EXPORT(WSAAsyncGetHostByName),
    SOCKET_EXPORT(WSAAsyncGetHostByAddr),
    SOCKET_EXPORT(WSACancelAsyncRequest),
    SOCKET_EXPORT(WSAAsyncSelect),
    SOCKET_EXPORT(getaddrinfo),
    SOCKET_EXPORT(freeaddrinfo),
};

// The count is computed from the array, so it follows when rows are added or removed.
const ModuleDescriptor kDescriptor{"WSOCK32.DLL", kExports, sizeof kExports / sizeof kExports[0], nullptr, 0};

}  // namespace

// C linkage and default visibility keep the plain symbol name findable in the built module; the
// descriptor is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &kDescriptor;
}
