// The 37 post-call hooks: each writes one line for its call (data blocks of
// send and receive dumped after it) and hands back the call's result.
#include "platform/trace_library/trace_writer.h"

#include "platform/base.h"

#include <cstring>
#include <string>

namespace wstrace {

namespace {

// Turns the arguments and outcome of finished socket calls into readable text and passes it to
// TraceCall or TraceCallWithData. The helpers at the top render addresses, strings, socket sets
// and lookup entries, showing a null pointer as the word null. Because a hook runs after its call,
// it can show what the call stored, and it checks the result before following several of the
// output pointers. No state is kept here, but a successful close is passed on through
// ForgetSocket. The table at the end publishes the hooks and the trace control functions by name,
// and PlatformModuleDescriptor hands it out.
std::string Address(const sockaddr* address, const int* length) {
    if (address == nullptr) return "null";
    if ((length == nullptr || *length >= static_cast<int>(sizeof(sockaddr_in))) && address->sa_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
        return Format("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(ntohs(in->sin_port)));
    }
    // The family is tested against the WS_ constant, while inet_ntop takes the platform's own
    // AF_INET6; the two belong to different sets and must not be swapped.
    if ((length == nullptr || *length >= static_cast<int>(sizeof(SOCKADDR_IN6))) && address->sa_family == WS_AF_INET6) {
        const SOCKADDR_IN6* in6 = reinterpret_cast<const SOCKADDR_IN6*>(address);
        // Zero-filled, so the text is terminated even if inet_ntop writes nothing.
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, in6->sin6_addr, text, sizeof text);
        // The brackets keep the port apart from the colons of the address, as in [::1]:110.
        return Format("[%s]:%u", text, static_cast<unsigned>(ntohs(in6->sin6_port)));
    }
    return Format("family %d", address->sa_family);
}

// The quotes tell an empty string from a null one. The text is appended rather than sent through
// Format, whose fixed buffer would cut a long name.
std::string Text(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// Null is spelled out here because the output of %p for a null pointer differs between C
// libraries.
std::string Pointer(const void* pointer) { return pointer ? Format("%p", pointer) : std::string("null"); }

std::string Set(const fd_set* set) {
    if (set == nullptr) return "null";
    std::string out = "{";
    // The count comes from the caller's memory, so the loop also stops at WS_FD_SETSIZE. Two
    // sockets 3 and 7 give {3 7}, and an empty set gives {}.
    for (unsigned i = 0; i < set->fd_count && i < WS_FD_SETSIZE; ++i) {
        if (i) out += ' ';
        out += Format("%lu", static_cast<unsigned long>(set->fd_array[i]));
    }
    return out + "}";
}

std::string Number(long value) { return Format("%ld", value); }
// The failure value is named, since as an unsigned number it would look like a very large socket.
std::string Socket(SOCKET s) { return s == INVALID_SOCKET ? std::string("INVALID_SOCKET") : Format("%lu", static_cast<unsigned long>(s)); }
std::string Host(const hostent* host) { return host ? Text(host->h_name) : std::string("null"); }
std::string Service(const servent* service) {
    // s_port holds the port in network order in its low 16 bits, hence the cast before ntohs. A
    // typical result is pop3/110.
    return service ? Format("%s/%u", service->s_name, static_cast<unsigned>(ntohs(static_cast<uint16_t>(service->s_port))))
                   : std::string("null");
}
std::string Protocol(const protoent* protocol) { return protocol ? Format("%s/%d", protocol->p_name, protocol->p_proto) : std::string("null"); }

}  // namespace

SOCKET ws_TX_accept(SOCKET result, SOCKET s, sockaddr* address, int* length) {
    // The address is an output of accept, so it is decoded only when a socket came back; after a
    // failure just the pointer is shown.
    TraceCall("accept", Socket(s) + ", " + (result != INVALID_SOCKET ? Address(address, length) : Pointer(address)), Socket(result));
    return result;
}

int ws_TX_bind(int result, SOCKET s, const sockaddr* address, int length) {
    // Here the address is an input and is readable whatever the result. Address wants a pointer to
    // the length, so the by-value parameter is passed by its address.
    TraceCall("bind", Socket(s) + ", " + Address(address, &length) + ", " + Number(length), Number(result));
    return result;
}

int ws_TX_closesocket(int result, SOCKET s) {
    TraceCall("closesocket", Socket(s), Number(result));
    // Socket numbers can be used again, and the masking state is keyed by number, so a new
    // connection must not inherit the old one's half-read line. A failed close leaves the state
    // alone.
    if (result == 0) ForgetSocket(s);
    return result;
}

int ws_TX_connect(int result, SOCKET s, const sockaddr* address, int length) {
    TraceCall("connect", Socket(s) + ", " + Address(address, &length) + ", " + Number(length), Number(result));
    return result;
}

int ws_TX_ioctlsocket(int result, SOCKET s, long command, u_long* argument) {
    // A command other than these two leaves the name null and is printed in hex instead.
    const char* name = command == WS_FIONBIO ? "FIONBIO" : command == WS_FIONREAD ? "FIONREAD" : nullptr;
    // The argument is read after the call, so for FIONREAD it shows the byte count that the call
    // stored.
    std::string arguments = Socket(s) + ", " + (name ? name : Format("0x%lx", static_cast<unsigned long>(command))) +
                            ", " + (argument ? Format("%lu", static_cast<unsigned long>(*argument)) : "null");
    TraceCall("ioctlsocket", arguments, Number(result));
    return result;
}

int ws_TX_getpeername(int result, SOCKET s, sockaddr* address, int* length) {
    // The address is filled in by the call, so it is decoded only on success, as in the accept
    // hook.
    TraceCall("getpeername", Socket(s) + ", " + (result == 0 ? Address(address, length) : Pointer(address)), Number(result));
    return result;
}

int ws_TX_getsockname(int result, SOCKET s, sockaddr* address, int* length) {
    TraceCall("getsockname", Socket(s) + ", " + (result == 0 ? Address(address, length) : Pointer(address)), Number(result));
    return result;
}

int ws_TX_getsockopt(int result, SOCKET s, int level, int option, char* value, int* length) {
    std::string shown = Pointer(value);
    // Both value and length are outputs, so they are read only on success and when at least four
    // bytes came back. A longer option shows just its first four bytes as a number, and a shorter
    // one shows the pointer.
    if (result == 0 && value && length && *length >= 4) {
        int number;
        // Copied rather than cast, because the caller's char buffer need not be aligned for an
        // int.
        std::memcpy(&number, value, sizeof number);
        shown = Number(number);
    }
    TraceCall("getsockopt", Socket(s) + Format(", 0x%x, 0x%x, ", level, option) + shown, Number(result));
    return result;
}

int ws_TX_listen(int result, SOCKET s, int backlog) {
    TraceCall("listen", Socket(s) + ", " + Number(backlog), Number(result));
    return result;
}

int ws_TX_recv(int result, SOCKET s, char* buffer, int length, int flags) {
    // The result doubles as the size of the data block: a call with length 1024 that returns 37
    // dumps 37 bytes. A result of 0 or -1 gives the call line alone, because TraceCallWithData
    // skips a block without a positive length.
    TraceCallWithData("recv", Socket(s) + ", " + Pointer(buffer) + ", " + Number(length) + ", " + Number(flags),
                      Number(result), s, Stream::Receive, buffer, result);
    return result;
}

int ws_TX_recvfrom(int result, SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    // An empty datagram still has a sender, so the address is decoded for a result of 0 as well.
    TraceCallWithData("recvfrom",
                      Socket(s) + ", " + Pointer(buffer) + ", " + Number(length) + ", " + Number(flags) + ", " +
                          (result >= 0 ? Address(from, fromLength) : Pointer(from)),
                      Number(result), s, Stream::Receive, buffer, result);
    return result;
}

int ws_TX_select(int result, int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout) {
    // The microseconds are padded to six digits so that they read as a decimal fraction: 1 second
    // and 500 microseconds give 1.000500. A null timeout, which waits without limit, shows as
    // none.
    std::string limit = timeout ? Format("%ld.%06ld", static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec)) : "none";
    // select rewrites the sets it is given, so after a successful call these list the ready
    // sockets and not the ones asked about.
    TraceCall("select", Number(count) + ", " + Set(readSet) + ", " + Set(writeSet) + ", " + Set(errorSet) + ", " + limit,
              Number(result));
    return result;
}

int ws_TX_send(int result, SOCKET s, const char* buffer, int length, int flags) {
    // The block covers the bytes accepted, not the bytes offered. If 10 of 30 are taken, the
    // caller sends the other 20 again, and passing all 30 here would run those through the
    // stream's masker twice.
    TraceCallWithData("send", Socket(s) + ", " + Pointer(buffer) + ", " + Number(length) + ", " + Number(flags),
                      Number(result), s, Stream::Send, buffer, result);
    return result;
}

int ws_TX_sendto(int result, SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    // The size rule of the send hook applies here too; the destination is an input and is decoded
    // even when the call failed.
    TraceCallWithData("sendto",
                      Socket(s) + ", " + Pointer(buffer) + ", " + Number(length) + ", " + Number(flags) + ", " +
                          Address(to, &toLength),
                      Number(result), s, Stream::Send, buffer, result);
    return result;
}

int ws_TX_setsockopt(int result, SOCKET s, int level, int option, const char* value, int length) {
    std::string shown = Pointer(value);
    // The value is an input, so unlike in the getsockopt hook it is shown whatever the result.
    if (value && length >= 4) {
        int number;
        std::memcpy(&number, value, sizeof number);
        shown = Number(number);
    }
    TraceCall("setsockopt", Socket(s) + Format(", 0x%x, 0x%x, ", level, option) + shown + ", " + Number(length),
              Number(result));
    return result;
}

int ws_TX_shutdown(int result, SOCKET s, int how) {
    TraceCall("shutdown", Socket(s) + ", " + Number(how), Number(result));
    return result;
}

SOCKET ws_TX_socket(SOCKET result, int family, int type, int protocol) {
    TraceCall("socket", Number(family) + ", " + Number(type) + ", " + Number(protocol), Socket(result));
    return result;
}

hostent* ws_TX_gethostbyaddr(hostent* result, const char* address, int length, int family) {
    std::string shown = Pointer(address);
    // The address is raw bytes and not a string, so it is printed byte by byte and needs at least
    // four of them.
    if (address && length >= 4) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(address);
        shown = Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
    TraceCall("gethostbyaddr", shown + ", " + Number(length) + ", " + Number(family), Host(result));
    return result;
}

hostent* ws_TX_gethostbyname(hostent* result, const char* name) {
    std::string shown = Host(result);
    // The address list ends with a null entry and may be empty, so its first entry is tested too.
    // Only that first address is added, after the quoted host name.
    if (result && result->h_addr_list && result->h_addr_list[0]) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(result->h_addr_list[0]);
        shown += Format(" %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
    TraceCall("gethostbyname", Text(name), shown);
    return result;
}

int ws_TX_getaddrinfo(int result, const char* node, const char* service, const ADDRINFOA* hints,
                      ADDRINFOA** list) {
    std::string shown = Number(result);
    if (result == 0 && list != nullptr)
        for (const ADDRINFOA* entry = *list; entry != nullptr; entry = entry->ai_next) {
            int length = static_cast<int>(entry->ai_addrlen);
            shown.append(" ").append(Address(entry->ai_addr, &length));
        }
    TraceCall("getaddrinfo", Text(node) + ", " + Text(service) + ", " + Pointer(hints), shown);
    return result;
}

int ws_TX_gethostname(int result, char* buffer, int length) {
    // The buffer is read as a string only on success; otherwise it may hold no terminated name.
    TraceCall("gethostname", (result == 0 ? Text(buffer) : Pointer(buffer)) + ", " + Number(length), Number(result));
    return result;
}

servent* ws_TX_getservbyport(servent* result, int port, const char* protocol) {
    // The caller passes the port in network order. On a little-endian machine port 110 arrives as
    // 28160, and ntohs turns it back for the log.
    TraceCall("getservbyport", Number(ntohs(static_cast<uint16_t>(port))) + ", " + Text(protocol), Service(result));
    return result;
}

servent* ws_TX_getservbyname(servent* result, const char* name, const char* protocol) {
    // The protocol may be null, meaning no preference, and Text shows that as null.
    TraceCall("getservbyname", Text(name) + ", " + Text(protocol), Service(result));
    return result;
}

protoent* ws_TX_getprotobynumber(protoent* result, int number) {
    TraceCall("getprotobynumber", Number(number), Protocol(result));
    return result;
}

protoent* ws_TX_getprotobyname(protoent* result, const char* name) {
    TraceCall("getprotobyname", Text(name), Protocol(result));
    return result;
}

BOOL ws_TX_WSAIsBlocking(BOOL result) {
    // With no arguments the call prints as an empty pair of parentheses, followed by the result.
    TraceCall("WSAIsBlocking", "", Number(result));
    return result;
}

int ws_TX_WSAUnhookBlockingHook(int result) {
    TraceCall("WSAUnhookBlockingHook", "", Number(result));
    return result;
}

BlockingHookProc ws_TX_WSASetBlockingHook(BlockingHookProc result, BlockingHookProc hook) {
    // A function pointer does not convert to const void* by itself, so both the new hook and the
    // returned one are cast for printing.
    TraceCall("WSASetBlockingHook", Pointer(reinterpret_cast<const void*>(hook)),
              Pointer(reinterpret_cast<const void*>(result)));
    return result;
}

int ws_TX_WSACancelBlockingCall(int result) {
    TraceCall("WSACancelBlockingCall", "", Number(result));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetServByName(uintptr_t result, HWND window, UINT message, const char* name,
                                      const char* protocol, char* buffer, int length) {
    // The result is a request handle, with 0 for failure. The answer reaches the window later as a
    // message, so the buffer is not yet filled and only its pointer is shown. The other
    // WSAAsyncGet hooks follow the same rule.
    TraceCall("WSAAsyncGetServByName",
              Pointer(window) + ", " + Number(message) + ", " + Text(name) + ", " + Text(protocol) + ", " +
                  Pointer(buffer) + ", " + Number(length),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetServByPort(uintptr_t result, HWND window, UINT message, int port, const char* protocol,
                                      char* buffer, int length) {
    // As in getservbyport, the port comes in network order and is turned round for the log.
    TraceCall("WSAAsyncGetServByPort",
              Pointer(window) + ", " + Number(message) + ", " + Number(ntohs(static_cast<uint16_t>(port))) + ", " +
                  Text(protocol) + ", " + Pointer(buffer) + ", " + Number(length),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetProtoByName(uintptr_t result, HWND window, UINT message, const char* name, char* buffer,
                                       int length) {
    TraceCall("WSAAsyncGetProtoByName",
              Pointer(window) + ", " + Number(message) + ", " + Text(name) + ", " + Pointer(buffer) + ", " + Number(length),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetProtoByNumber(uintptr_t result, HWND window, UINT message, int number, char* buffer,
                                         int length) {
    TraceCall("WSAAsyncGetProtoByNumber",
              Pointer(window) + ", " + Number(message) + ", " + Number(number) + ", " + Pointer(buffer) + ", " +
                  Number(length),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetHostByName(uintptr_t result, HWND window, UINT message, const char* name, char* buffer,
                                      int length) {
    TraceCall("WSAAsyncGetHostByName",
              Pointer(window) + ", " + Number(message) + ", " + Text(name) + ", " + Pointer(buffer) + ", " + Number(length),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

uintptr_t ws_TX_WSAAsyncGetHostByAddr(uintptr_t result, HWND window, UINT message, const char* address, int length,
                                      int family, char* buffer, int bufferLength) {
    // The address is logged as a pointer here, not as dotted bytes.
    TraceCall("WSAAsyncGetHostByAddr",
              Pointer(window) + ", " + Number(message) + ", " + Pointer(address) + ", " + Number(length) + ", " +
                  Number(family) + ", " + Pointer(buffer) + ", " + Number(bufferLength),
              Format("%lu", static_cast<unsigned long>(result)));
    return result;
}

int ws_TX_WSACancelAsyncRequest(int result, uintptr_t request) {
    // The handle is printed in the same form as the results of the WSAAsyncGet hooks, so a cancel
    // can be matched to the request that it ends.
    TraceCall("WSACancelAsyncRequest", Format("%lu", static_cast<unsigned long>(request)), Number(result));
    return result;
}

int ws_TX_WSAAsyncSelect(int result, SOCKET s, HWND window, UINT message, long events) {
    // The events are a bit mask, which reads more easily in hex.
    TraceCall("WSAAsyncSelect", Socket(s) + ", " + Pointer(window) + ", " + Number(message) + Format(", 0x%lx", events),
              Number(result));
    return result;
}

namespace {

// The exported name has no ws_ prefix. The static_cast makes the build fail if a function's
// signature drifts from its declared _proc type; the reinterpret_cast alone would accept a
// mismatch.
#define TRACE_EXPORT(name) {#name, reinterpret_cast<FARPROC>(static_cast<name##_proc>(&ws_##name))}

// A new hook needs an entry here to be found by name. The descriptor takes its count from the
// array size, so no number has to be kept in step.
const ModuleExport kExports[] = {
    TRACE_EXPORT(WSASetupTrace), TRACE_EXPORT(WSAEnableTrace), TRACE_EXPORT(WSADisableTrace),
    TRACE_EXPORT(WSAGetTraceUsage), TRACE_EXPORT(WSASetTraceFile), TRACE_EXPORT(WSAGetTraceFile),
    TRACE_EXPORT(WSASetTraceFlags), TRACE_EXPORT(WSAGetTraceFlags), TRACE_EXPORT(WSATraceWrite),
    TRACE_EXPORT(TX_accept), TRACE_EXPORT(TX_bind), TRACE_EXPORT(TX_closesocket), TRACE_EXPORT(TX_connect),
    TRACE_EXPORT(TX_ioctlsocket), TRACE_EXPORT(TX_getpeername), TRACE_EXPORT(TX_getsockname),
    TRACE_EXPORT(TX_getsockopt), TRACE_EXPORT(TX_listen), TRACE_EXPORT(TX_recv), TRACE_EXPORT(TX_recvfrom),
    TRACE_EXPORT(TX_select), TRACE_EXPORT(TX_send), TRACE_EXPORT(TX_sendto), TRACE_EXPORT(TX_setsockopt),
    TRACE_EXPORT(TX_shutdown), TRACE_EXPORT(TX_socket), TRACE_EXPORT(TX_gethostbyaddr),
    TRACE_EXPORT(TX_gethostbyname), TRACE_EXPORT(TX_getaddrinfo), TRACE_EXPORT(TX_gethostname), TRACE_EXPORT(TX_getservbyport),
    TRACE_EXPORT(TX_getservbyname), TRACE_EXPORT(TX_getprotobynumber), TRACE_EXPORT(TX_getprotobyname),
    TRACE_EXPORT(TX_WSAIsBlocking), TRACE_EXPORT(TX_WSAUnhookBlockingHook), TRACE_EXPORT(TX_WSASetBlockingHook),
    TRACE_EXPORT(TX_WSACancelBlockingCall), TRACE_EXPORT(TX_WSAAsyncGetServByName),
    TRACE_EXPORT(TX_WSAAsyncGetServByPort), TRACE_EXPORT(TX_WSAAsyncGetProtoByName),
    TRACE_EXPORT(TX_WSAAsyncGetProtoByNumber), TRACE_EXPORT(TX_WSAAsyncGetHostByName),
    TRACE_EXPORT(TX_WSAAsyncGetHostByAddr), TRACE_EXPORT(TX_WSACancelAsyncRequest), TRACE_EXPORT(TX_WSAAsyncSelect),
};

// Static storage matters, because the address of this object is handed out and must stay valid
// while the module is loaded.
const ModuleDescriptor kDescriptor{"WSATRC32.DLL", kExports, sizeof kExports / sizeof kExports[0], nullptr, 0};

}  // namespace

}  // namespace wstrace

// C linkage keeps the symbol name unmangled, and the visibility attribute exports it even when the
// build hides symbols by default. The caller gets a pointer to static data and must not free it.
extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &wstrace::kDescriptor;
}
