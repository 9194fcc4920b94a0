// Host, service and protocol look-ups with per-thread result records, their
// asynchronous forms (answered by a posted message), byte order and
// address text.
#include "platform/socket_library/socket_library.h"

#include "platform/window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace wsl {

namespace {

// Turns host, service and protocol questions into C library calls and hands the answers back in
// records held per thread, so a returned pointer is good until the next look-up of its kind on
// that thread. The ws_WSAAsync* calls run the matching ordinary look-up first, on the calling
// thread, then give its record to Answer, which packs it into the caller's buffer through a
// Flattener and posts the size or the error to the window. ws_getaddrinfo stands apart: it
// allocates its list, which ws_freeaddrinfo must release, and gives its error as the return value.
constexpr size_t kMaxAddresses = 16;

// One thread's host record and the storage it points into.
struct HostRecord {
    hostent host{};
    char name[256]{};
    // Holds just the terminating null: aliases are not looked up, so the list is always empty.
    char* aliases[1]{};
    in_addr addresses[kMaxAddresses]{};
    // One place more than the addresses, for the null that ends a full list.
    char* addressList[kMaxAddresses + 1]{};
};

// The C library's reentrant calls put the strings and the alias list in buffer and point service
// at them. An entry too big for it is reported as not found.
struct ServiceRecord {
    servent service{};
    char buffer[1024]{};
};

struct ProtocolRecord {
    protoent protocol{};
    char buffer[1024]{};
};

// The asynchronous host calls go through the same record, so they also overwrite what an earlier
// ws_gethostbyname returned on this thread.
thread_local HostRecord hostRecord;
thread_local ServiceRecord serviceRecord;
thread_local ProtocolRecord protocolRecord;
thread_local char addressText[32];

// Translates a resolver code, not an errno. Codes without a case of their own, EAI_NONAME among
// them, become WSAHOST_NOT_FOUND.
int LookupError(int code) {
    switch (code) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_ADDRFAMILY: return WSANO_DATA;
    default: return WSAHOST_NOT_FOUND;
    }
}

// Rebuilds the thread's record in place; the pointers in it lead back into the same record, so it
// must not be copied as plain bytes. A name over 255 characters is cut.
hostent* FillHost(const char* name, const std::vector<in_addr>& addresses) {
    HostRecord& record = hostRecord;
    std::snprintf(record.name, sizeof record.name, "%s", name);
    record.aliases[0] = nullptr;
    // With 20 addresses the first 16 are kept and addressList[16] gets the null.
    size_t count = addresses.size() < kMaxAddresses ? addresses.size() : kMaxAddresses;
    for (size_t i = 0; i < count; ++i) {
        record.addresses[i] = addresses[i];
        record.addressList[i] = reinterpret_cast<char*>(&record.addresses[i]);
    }
    record.addressList[count] = nullptr;
    record.host.h_name = record.name;
    record.host.h_aliases = record.aliases;
    record.host.h_addrtype = AF_INET;
    record.host.h_length = sizeof(in_addr);
    record.host.h_addr_list = record.addressList;
    return &record.host;
}

// Copies a result record into a caller's buffer, pointers included; the
// size needed when it does not fit.
class Flattener {
public:
    // A negative length counts as no room at all.
    Flattener(char* buffer, int length) : buffer_(buffer), length_(length > 0 ? size_t(length) : 0) {}
    template <typename T>
    T* Take(size_t count = 1) {
        // Rounds the offset up to the type's alignment: with 33 bytes used and an alignment of 8,
        // (33 + 7) / 8 * 8 gives 40. The offset is counted from the start of the buffer.
        used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
        T* place = Fits(sizeof(T) * count) ? reinterpret_cast<T*>(buffer_ + used_) : nullptr;
        // Advances even when the piece did not fit, so the total becomes the size needed. Once a
        // piece has overrun the buffer, the later ones fail too, since used_ never goes back.
        used_ += sizeof(T) * count;
        return place;
    }
    char* Text(const char* text) {
        size_t size = std::strlen(text) + 1;
        char* place = Fits(size) ? buffer_ + used_ : nullptr;
        if (place) std::memcpy(place, text, size);
        used_ += size;
        return place;
    }
    char** Texts(char** texts) {
        size_t count = 0;
        while (texts && texts[count]) ++count;
        // The pointer list is placed before the strings it names, with one slot more for the
        // closing null. A null texts gives a list holding that null alone.
        char** list = Take<char*>(count + 1);
        for (size_t i = 0; i < count; ++i) {
            char* text = Text(texts[i]);
            if (list) list[i] = text;
        }
        if (list) list[count] = nullptr;
        return list;
    }
    // Tells whether all pieces fitted; until this is true the buffer holds a partial copy.
    bool Complete() const { return used_ <= length_; }
    size_t Used() const { return used_; }

private:
    bool Fits(size_t size) const { return buffer_ != nullptr && used_ + size <= length_; }
    char* buffer_;
    size_t length_;
    size_t used_ = 0;
};

// Lays out the record, the name, the alias list and its strings, the address list, then the
// addresses. With 8-byte pointers, a 32-byte hostent, the name "abc", no aliases and one address,
// the offsets run 32, 36, 48 (after rounding up to 40), 64 and 68, so 68 bytes are used.
size_t FlattenHost(const hostent* host, char* buffer, int length, bool* complete) {
    Flattener out(buffer, length);
    hostent* copy = out.Take<hostent>();
    char* name = out.Text(host->h_name);
    char** aliases = out.Texts(host->h_aliases);
    size_t count = 0;
    while (host->h_addr_list[count]) ++count;
    char** list = out.Take<char*>(count + 1);
    for (size_t i = 0; i < count; ++i) {
        in_addr* address = out.Take<in_addr>();
        if (address) std::memcpy(address, host->h_addr_list[i], sizeof *address);
        if (list) list[i] = reinterpret_cast<char*>(address);
    }
    if (list) list[count] = nullptr;
    // Written last because the pointers are known only now. They point into the caller's buffer,
    // so the copy does not depend on the thread's record.
    if (copy) *copy = {name, aliases, host->h_addrtype, host->h_length, list};
    *complete = out.Complete();
    return out.Used();
}

size_t FlattenService(const servent* service, char* buffer, int length, bool* complete) {
    Flattener out(buffer, length);
    servent* copy = out.Take<servent>();
    char* name = out.Text(service->s_name);
    char** aliases = out.Texts(service->s_aliases);
    char* protocol = out.Text(service->s_proto);
    if (copy) *copy = {name, aliases, service->s_port, protocol};
    *complete = out.Complete();
    return out.Used();
}

size_t FlattenProtocol(const protoent* protocol, char* buffer, int length, bool* complete) {
    Flattener out(buffer, length);
    protoent* copy = out.Take<protoent>();
    char* name = out.Text(protocol->p_name);
    char** aliases = out.Texts(protocol->p_aliases);
    if (copy) *copy = {name, aliases, protocol->p_proto};
    *complete = out.Complete();
    return out.Used();
}

// Starts at 1, so that 0 can mean that no request was made.
std::atomic<uintptr_t> nextRequest{1};
constexpr uintptr_t kRequestLimit = uintptr_t(1) << 62;

// The answer is found at once and posted; the handle identifies it.
template <typename Record, typename Flatten>
uintptr_t Answer(HWND window, UINT message, Record* record, Flatten flatten, char* buffer, int length) {
    // The look-up has already run by now, because its result is an argument of this call.
    if (!IsWindow(window) || buffer == nullptr) {
        SetError(WSAEINVAL);
        return 0;
    }
    uintptr_t request = nextRequest.fetch_add(1);
    int error = 0;
    size_t size = 0;
    if (record == nullptr) {
        // The look-up that returned null ran just before on this same thread, so its error is
        // still the last one.
        error = ws_WSAGetLastError();
    } else {
        bool complete = false;
        size = flatten(record, buffer, length, &complete);
        if (!complete) error = WSAENOBUFS;
    }
    // The low word is the size used or, with WSAENOBUFS, the size needed, held at 0xFFFF if
    // larger. 68 bytes without an error post 0x00000044; error 11001 posts 0x2AF90000.
    WORD low = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
    PostMessageA(window, message, request, MAKELONG(low, static_cast<WORD>(error)));
    return request;
}

}  // namespace

// Clears *list before anything can fail, so on an error the caller is left with null. Apart from
// what Started sets, the thread's error number is not touched.
int ws_getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** list) {
    if (list != nullptr) *list = nullptr;
    if (!Started()) return WSANOTINITIALISED;
    if (list == nullptr || (node == nullptr && service == nullptr)) return WSAEINVAL;
    addrinfo posixHints{};
    // Asking for one socket type keeps the resolver from repeating each address for stream,
    // datagram and raw sockets.
    posixHints.ai_socktype = SOCK_STREAM;
    posixHints.ai_family = AF_UNSPEC;
    if (hints != nullptr) {
        // The family numbers are translated because the platform's number for IPv6 is not the
        // POSIX one.
        if (hints->ai_family == WS_AF_INET) posixHints.ai_family = AF_INET;
        else if (hints->ai_family == WS_AF_INET6) posixHints.ai_family = AF_INET6;
        else if (hints->ai_family != WS_AF_UNSPEC) return WSAEAFNOSUPPORT;
        if (hints->ai_flags & WS_AI_NUMERICHOST) posixHints.ai_flags |= AI_NUMERICHOST;
    }
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(node, service, &posixHints, &found);
    if (code != 0) return LookupError(code);
    ADDRINFOA* first = nullptr;
    // Points at the link to fill next, which keeps the resolver's order without a special case for
    // the first record.
    ADDRINFOA** next = &first;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // One block: the record, then its address in the platform's form.
        size_t addressLength = entry->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(SOCKADDR_IN6);
        // Zeroed, so ai_next ends the list and fields not set below stay null. The address part
        // has room for the larger IPv6 form in either case.
        char* block = new char[sizeof(ADDRINFOA) + sizeof(SOCKADDR_IN6)]();
        auto* record = reinterpret_cast<ADDRINFOA*>(block);
        record->ai_family = entry->ai_family == AF_INET ? WS_AF_INET : WS_AF_INET6;
        record->ai_socktype = WS_SOCK_STREAM;
        record->ai_protocol = entry->ai_protocol;
        record->ai_addrlen = addressLength;
        record->ai_addr = reinterpret_cast<sockaddr*>(block + sizeof(ADDRINFOA));
        // Tells FromPosixAddress how much it may write; the length it sends back is not used.
        int room = static_cast<int>(addressLength);
        FromPosixAddress(*reinterpret_cast<const sockaddr_storage*>(entry->ai_addr), entry->ai_addrlen, record->ai_addr,
                         &room);
        *next = record;
        next = &record->ai_next;
    }
    ::freeaddrinfo(found);
    if (first == nullptr) return WSANO_DATA;
    *list = first;
    return 0;
}

// Reads the link before freeing the block that holds it, and frees it as the char array it was
// allocated as. The address goes with it; a null list does nothing.
void ws_freeaddrinfo(ADDRINFOA* list) {
    while (list != nullptr) {
        ADDRINFOA* next = list->ai_next;
        delete[] reinterpret_cast<char*>(list);
        list = next;
    }
}

hostent* ws_gethostbyname(const char* name) {
    if (!Started()) return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    in_addr literal{};
    if (::inet_pton(AF_INET, name, &literal) == 1) return FillHost(name, {literal});
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(name, nullptr, &hints, &found);
    if (code != 0) {
        SetError(LookupError(code));
        return nullptr;
    }
    std::vector<in_addr> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        // The cast holds because the hints asked for AF_INET alone.
        in_addr address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
        bool seen = false;
        // Keeps the first of equal addresses, so a repeated one does not use up one of the
        // record's places.
        for (const in_addr& known : addresses) seen = seen || known.s_addr == address.s_addr;
        if (!seen) addresses.push_back(address);
    }
    // Copied before the list is freed. The resolver puts the canonical name in the first entry
    // only.
    std::string canonical = found->ai_canonname ? found->ai_canonname : name;
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        SetError(WSANO_DATA);
        return nullptr;
    }
    return FillHost(canonical.c_str(), addresses);
}

hostent* ws_gethostbyaddr(const char* address, int length, int family) {
    if (!Started()) return nullptr;
    if (address == nullptr || length < 4) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    if (family != WS_AF_INET) {
        SetError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // Four bytes in network order; a longer length is accepted and the rest ignored.
    std::memcpy(&peer.sin_addr, address, 4);
    char name[256];
    // NI_NAMEREQD makes an address without a name an error; otherwise the call would succeed with
    // the address as text.
    int code = ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, name, sizeof name, nullptr, 0,
                             NI_NAMEREQD);
    if (code != 0) {
        SetError(LookupError(code));
        return nullptr;
    }
    return FillHost(name, {peer.sin_addr});
}

int ws_gethostname(char* buffer, int length) {
    if (!Started()) return SOCKET_ERROR;
    char name[256];
    if (buffer == nullptr || ::gethostname(name, sizeof name) != 0) return Fail(WSAEFAULT);
    // POSIX does not promise a terminating null when the name was cut.
    name[sizeof name - 1] = '\0';
    // The null counts too: "host" needs a length of 5. A buffer that is too short is left
    // untouched.
    if (std::strlen(name) + 1 > static_cast<size_t>(length < 0 ? 0 : length)) return Fail(WSAEFAULT);
    std::memcpy(buffer, name, std::strlen(name) + 1);
    return 0;
}

servent* ws_getservbyname(const char* name, const char* protocol) {
    if (!Started()) return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    servent* result = nullptr;
    ServiceRecord& record = serviceRecord;
    // The call can return 0 and still find nothing, with result left null, so both are tested. A
    // null protocol matches any protocol.
    if (::getservbyname_r(name, protocol, &record.service, record.buffer, sizeof record.buffer, &result) != 0 ||
        result == nullptr) {
        SetError(WSANO_DATA);
        return nullptr;
    }
    return result;
}

servent* ws_getservbyport(int port, const char* protocol) {
    if (!Started()) return nullptr;
    servent* result = nullptr;
    ServiceRecord& record = serviceRecord;
    // The port is in network byte order, as in s_port: for port 80 the caller passes ws_htons(80).
    if (::getservbyport_r(port, protocol, &record.service, record.buffer, sizeof record.buffer, &result) != 0 ||
        result == nullptr) {
        SetError(WSANO_DATA);
        return nullptr;
    }
    return result;
}

protoent* ws_getprotobyname(const char* name) {
    if (!Started()) return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    protoent* result = nullptr;
    ProtocolRecord& record = protocolRecord;
    if (::getprotobyname_r(name, &record.protocol, record.buffer, sizeof record.buffer, &result) != 0 ||
        result == nullptr) {
        SetError(WSANO_DATA);
        return nullptr;
    }
    return result;
}

protoent* ws_getprotobynumber(int number) {
    if (!Started()) return nullptr;
    protoent* result = nullptr;
    ProtocolRecord& record = protocolRecord;
    if (::getprotobynumber_r(number, &record.protocol, record.buffer, sizeof record.buffer, &result) != 0 ||
        result == nullptr) {
        SetError(WSANO_DATA);
        return nullptr;
    }
    return result;
}

uintptr_t ws_WSAAsyncGetHostByName(HWND window, UINT message, const char* name, char* buffer, int length) {
    if (!Started()) return 0;
    // The call returns after the look-up is complete, so a slow resolver holds up the calling
    // thread.
    return Answer(window, message, ws_gethostbyname(name), FlattenHost, buffer, length);
}

uintptr_t ws_WSAAsyncGetHostByAddr(HWND window, UINT message, const char* address, int length, int family,
                                   char* buffer, int bufferLength) {
    if (!Started()) return 0;
    return Answer(window, message, ws_gethostbyaddr(address, length, family), FlattenHost, buffer, bufferLength);
}

uintptr_t ws_WSAAsyncGetServByName(HWND window, UINT message, const char* name, const char* protocol, char* buffer,
                                   int length) {
    if (!Started()) return 0;
    return Answer(window, message, ws_getservbyname(name, protocol), FlattenService, buffer, length);
}

uintptr_t ws_WSAAsyncGetServByPort(HWND window, UINT message, int port, const char* protocol, char* buffer,
                                   int length) {
    if (!Started()) return 0;
    return Answer(window, message, ws_getservbyport(port, protocol), FlattenService, buffer, length);
}

uintptr_t ws_WSAAsyncGetProtoByName(HWND window, UINT message, const char* name, char* buffer, int length) {
    if (!Started()) return 0;
    return Answer(window, message, ws_getprotobyname(name), FlattenProtocol, buffer, length);
}

uintptr_t ws_WSAAsyncGetProtoByNumber(HWND window, UINT message, int number, char* buffer, int length) {
    if (!Started()) return 0;
    return Answer(window, message, ws_getprotobynumber(number), FlattenProtocol, buffer, length);
}

// If the next handle is 4, then 1 to 3 give WSAEALREADY and 0 or 4 give WSAEINVAL. It has no
// successful result.
int ws_WSACancelAsyncRequest(uintptr_t request) {
    if (!Started()) return SOCKET_ERROR;
    // Every request is answered when it is made, so a known one is over.
    if (request == 0 || request >= nextRequest.load() || request >= kRequestLimit) return Fail(WSAEINVAL);
    return Fail(WSAEALREADY);
}

u_long ws_htonl(u_long value) { return ::htonl(value); }
// On a little-endian machine 80, or 0x0050, becomes 0x5000.
u_short ws_htons(u_short value) { return ::htons(value); }
u_long ws_ntohl(u_long value) { return ::ntohl(value); }
u_short ws_ntohs(u_short value) { return ::ntohs(value); }

u_long ws_inet_addr(const char* text) {
    in_addr address{};
    if (text == nullptr || ::inet_aton(text, &address) == 0) return INADDR_NONE;
    return address.s_addr;
}

char* ws_inet_ntoa(in_addr address) {
    // The address is stored in network order, so its bytes in memory are already in the order to
    // print.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(addressText, sizeof addressText, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return addressText;
}

}  // namespace wsl
