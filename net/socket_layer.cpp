// The socket entry-point table: binding, start and clean-up, the message-pump
// blocking hook, and the wrappers with their missing-entry results and
// post-call trace hooks.
#include "net/socket_layer.h"

#include "platform/base.h"
#include "platform/window.h"

#include <mutex>

namespace net {

namespace {

// Loading happens once; the lock only keeps two first starts on different
// threads from binding at the same time.
std::mutex& LoadLock() {
    static std::mutex lock;
    return lock;
}

// An export the library lacks leaves its slot null, which the wrappers test for. The stored
// library handle is also what tells SocketStartup that binding is done.
void Bind(SocketApiTable& table, HMODULE library) {
#define POP_BIND_SLOT(name) table.name = reinterpret_cast<winsock::name##_proc>(GetProcAddress(library, #name));
    POP_SOCKET_API_NAMES(POP_BIND_SLOT)
#undef POP_BIND_SLOT
    table.library = library;
}

// Raises a user count, bringing a count driven below zero back to 1.
int32_t AddUser(std::atomic<int32_t>& users) {
    int32_t now;
    do {
        // fetch_add returns the old value, so adding 1 gives the new count. From 2 one pass gives
        // 3; from -3 the passes give -2, -1, 0 and 1, and the caller counts as the first user.
        now = users.fetch_add(1) + 1;
    } while (now < 1);
    return now;
}

}  // namespace

SocketApiTable& SocketApi() {
    static SocketApiTable table;
    return table;
}

int SocketStartup(const char* libraryName, WORD version, WSADATA* startupData) {
    SocketApiTable& api = SocketApi();
    {
        std::lock_guard guard(LoadLock());
        // Once a library is bound, later starts ignore libraryName and pass their own version on
        // unchanged.
        if (api.library == nullptr) {
            UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
            HMODULE library = nullptr;
            if (libraryName != nullptr && *libraryName != '\0') {
                library = LoadLibraryA(libraryName);
            } else {
                // The low byte is the major version. A request for 2.2 (0x0202) tries WS2_32.DLL
                // first; if that fails to load, or 1.1 was asked for, WSOCK32.DLL is used and the
                // version becomes 1.1.
                if ((version & 0xFF) > 1) library = LoadLibraryA("WS2_32.DLL");
                if (library == nullptr) {
                    library = LoadLibraryA("WSOCK32.DLL");
                    version = 0x0101;
                }
            }
            SetErrorMode(previousMode);
            if (library == nullptr) return winsock::WSASYSNOTREADY;
            Bind(api, library);
        }
    }
    // Counted only after the load, so a start that finds no library leaves the count as it was.
    int32_t users = AddUser(api.users);
    if (api.WSAStartup == nullptr) return winsock::WSASYSNOTREADY;
    int result = api.WSAStartup(version, startupData);
    // The hook can be set only after WSAStartup has succeeded, and just the first user sets it.
    if (result == 0 && api.WSASetBlockingHook != nullptr && users == 1) api.WSASetBlockingHook(SocketBlockingHook);
    return result;
}

int SocketCleanup() {
    SocketApiTable& api = SocketApi();
    // A clean-up without a matching start drives the count below zero and stops here, without
    // calling WSACleanup; AddUser later repairs the count.
    int32_t users = api.users.fetch_sub(1) - 1;
    if (users < 0) return -1;
    // The hook is removed by the last user, before WSACleanup ends the session. WSACleanup itself
    // runs for each counted user, since Winsock pairs it with every WSAStartup.
    if (users == 0 && api.WSAUnhookBlockingHook != nullptr) api.WSAUnhookBlockingHook();
    return api.WSACleanup != nullptr ? api.WSACleanup() : -1;
}

HMODULE SocketLibraryHandle() { return SocketApi().library; }

// Winsock calls this repeatedly during a blocking call until it returns FALSE, so one message is
// handled each time. The dispatched handler may itself use sockets; it then finds WSAIsBlocking
// true, the case in which SecureReceive waits before it reads.
BOOL SocketBlockingHook() {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return FALSE;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    return TRUE;
}

// Every traced wrapper: the fixed result when the entry is missing, else the
// call, then the hook (when bound) decides what the caller sees.
#define POP_TRACED_CALL(name, missing, ...)                          \
    auto entry = SocketApi().name;                                   \
    if (entry == nullptr) return missing;                            \
    auto result = entry(__VA_ARGS__);                                \
    if (auto hook = SocketTrace().TX_##name) return hook(result, __VA_ARGS__); \
    return result;

int closesocket(SOCKET s) {
    SocketApiTable& api = SocketApi();
    if (api.getsockopt != nullptr) {
        // Send-side shutdown first, unless the socket is listening.
        int listening = 0;
        int length = sizeof listening;
        // When the option cannot be read, the shutdown is skipped and the socket is closed
        // directly. The result of shutdown is ignored, as it fails on a socket that was never
        // connected and the close must go ahead anyway.
        if (api.getsockopt(s, winsock::WS_SOL_SOCKET, winsock::WS_SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                           &length) == 0 &&
            listening == 0 && api.shutdown != nullptr)
            api.shutdown(s, winsock::WS_SD_SEND);
    }
    POP_TRACED_CALL(closesocket, -1, s)
}

// The macro expands its arguments twice, once for the entry and once for the hook, so pass plain
// parameters and no expressions with side effects.
int connect(SOCKET s, const sockaddr* address, int length) { POP_TRACED_CALL(connect, -1, s, address, length) }

int ioctlsocket(SOCKET s, long command, u_long* argument) { POP_TRACED_CALL(ioctlsocket, -1, s, command, argument) }

int getpeername(SOCKET s, sockaddr* address, int* length) { POP_TRACED_CALL(getpeername, -1, s, address, length) }

int getsockname(SOCKET s, sockaddr* address, int* length) { POP_TRACED_CALL(getsockname, -1, s, address, length) }

// The hook runs after the call, so it sees the buffer already filled, and its return value
// replaces the byte count the caller gets.
int recv(SOCKET s, char* buffer, int length, int flags) { POP_TRACED_CALL(recv, -1, s, buffer, length, flags) }

int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
    POP_TRACED_CALL(setsockopt, -1, s, level, option, value, length)
}

int select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout) {
    POP_TRACED_CALL(select, -1, count, readSet, writeSet, errorSet, timeout)
}

int send(SOCKET s, const char* buffer, int length, int flags) { POP_TRACED_CALL(send, -1, s, buffer, length, flags) }

SOCKET socket(int family, int type, int protocol) {
    // Winsock's SOCKET is unsigned, so the cast yields INVALID_SOCKET, the value callers test for.
    POP_TRACED_CALL(socket, static_cast<SOCKET>(-1), family, type, protocol)
}

hostent* gethostbyaddr(const char* address, int length, int family) {
    POP_TRACED_CALL(gethostbyaddr, nullptr, address, length, family)
}

// The returned record belongs to Winsock and is reused by later calls on the same thread, so copy
// what is needed at once.
hostent* gethostbyname(const char* name) { POP_TRACED_CALL(gethostbyname, nullptr, name) }

int getaddrinfo(const char* node, const char* service, const winsock::ADDRINFOA* hints, winsock::ADDRINFOA** list) {
    // getaddrinfo returns its error code directly, so a missing entry yields a code and not -1.
    POP_TRACED_CALL(getaddrinfo, winsock::WSASYSNOTREADY, node, service, hints, list)
}

void freeaddrinfo(winsock::ADDRINFOA* list) {
    if (auto entry = SocketApi().freeaddrinfo) entry(list);
}

int gethostname(char* buffer, int length) { POP_TRACED_CALL(gethostname, -1, buffer, length) }

// Winsock expects the port in network byte order: port 110 (0x006E) is passed as 0x6E00 on a
// little-endian machine.
servent* getservbyport(int port, const char* protocol) { POP_TRACED_CALL(getservbyport, nullptr, port, protocol) }

servent* getservbyname(const char* name, const char* protocol) {
    POP_TRACED_CALL(getservbyname, nullptr, name, protocol)
}

int WSAGetLastError() {
    auto entry = SocketApi().WSAGetLastError;
    // With no library bound, a caller that got -1 from another wrapper still finds a fitting error
    // here.
    return entry ? entry() : winsock::WSANOTINITIALISED;
}

void WSASetLastError(int error) {
    if (auto entry = SocketApi().WSASetLastError) entry(error);
}

// Written out because the macro needs at least one argument: with none, the hook call would end in
// a stray comma. A missing entry reads as not blocking, so SecureReceive then reads at once.
BOOL WSAIsBlocking() {
    auto entry = SocketApi().WSAIsBlocking;
    if (entry == nullptr) return FALSE;
    BOOL result = entry();
    if (auto hook = SocketTrace().TX_WSAIsBlocking) return hook(result);
    return result;
}

int WSACancelBlockingCall() {
    auto entry = SocketApi().WSACancelBlockingCall;
    if (entry == nullptr) return -1;
    int result = entry();
    if (auto hook = SocketTrace().TX_WSACancelBlockingCall) return hook(result);
    return result;
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
    POP_TRACED_CALL(WSAAsyncSelect, -1, s, window, message, events)
}

#undef POP_TRACED_CALL

}  // namespace net
