// Opening a session (resolve, connect, greeting, the secure steps) in
// blocking and non-blocking mode, and closing it with "QUIT".
#include "library/connect_steps.h"
#include "library/diagnostics.h"
#include "library/secure_session.h"
#include "library/session.h"
#include "library/text_forms.h"

#include "net/socket_layer.h"
#include "platform/base.h"
#include "platform/window.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultPort = 110;
constexpr int kSecurePort = 995;
// TLS 1.2 and TLS 1.3 only.
constexpr DWORD kSecureProtocolMask = pop3sProtocolTLS12 | pop3sProtocolTLS13;

bool IsImplicit(int options) {
    return (options & POP_OPTION_SECURE) && (options & POP_OPTION_IMPLICIT);
}

// The greeting: 0 when positive, else the failure's code. A wait that ran
// out is a time-out, as every other wait reports; any other failure or a
// negative greeting is an invalid response.
int ReadGreeting(int handle) {
    if (PopReadReply(handle)) return 0;
    return PopGetLastError() == POP_ERROR_TIMEOUT ? POP_ERROR_TIMEOUT : POP_ERROR_INVALID_RESPONSE;
}

// Fails a connect after its session exists: nothing is left behind.
int Abandon(int handle, int code) {
    PopNoteConnectFailure(handle, code != 0 ? code : PopGetLastError());
    PopFreeSession(handle);
    if (code != 0) PopSetLastError(code);
    return -1;
}

// One address to try: IPv4 or IPv6, with the port in place.
struct Target {
    int family;
    int length;
    winsock::SOCKADDR_STORAGE address;
};

Target IPv4Target(const winsock::in_addr& address, int port) {
    Target target{winsock::WS_AF_INET, static_cast<int>(sizeof(winsock::sockaddr_in)), {}};
    winsock::sockaddr_in in{};
    in.sin_family = winsock::WS_AF_INET;
    in.sin_port = net::htons(static_cast<winsock::u_short>(port & 0xFFFF));
    in.sin_addr = address;
    std::memcpy(&target.address, &in, sizeof in);
    return target;
}

// The addresses to try, in the resolver's order; empty when the name does
// not resolve. A dotted address is used as it stands. Names (and IPv6
// literals) go to the library's 2.x resolution, which gives both families,
// when it has one; otherwise to the 1.1 look-up, IPv4 only.
std::vector<Target> ResolveHost(const char* host, int port) {
    std::vector<Target> targets;
    // A colon makes an IPv6 literal, which the dotted parser would read as
    // some IPv4 address ("::1" as 0.0.0.1).
    const bool colon = std::strchr(host, ':') != nullptr;
    winsock::u_long dotted = colon ? 0xFFFFFFFFu : net::inet_addr(host);
    if (dotted != 0xFFFFFFFFu) {
        winsock::in_addr address{};
        address.s_addr = dotted;
        targets.push_back(IPv4Target(address, port));
        return targets;
    }
    if (net::SocketApi().getaddrinfo != nullptr) {
        winsock::ADDRINFOA hints{};
        hints.ai_family = winsock::WS_AF_UNSPEC;
        hints.ai_socktype = winsock::WS_SOCK_STREAM;
        winsock::ADDRINFOA* list = nullptr;
        if (net::getaddrinfo(host, nullptr, &hints, &list) != 0) return targets;
        for (winsock::ADDRINFOA* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_addr == nullptr) continue;
            if (entry->ai_family == winsock::WS_AF_INET && entry->ai_addrlen >= sizeof(winsock::sockaddr_in)) {
                winsock::sockaddr_in in;
                std::memcpy(&in, entry->ai_addr, sizeof in);
                targets.push_back(IPv4Target(in.sin_addr, port));
            } else if (entry->ai_family == winsock::WS_AF_INET6 &&
                       entry->ai_addrlen >= sizeof(winsock::SOCKADDR_IN6)) {
                Target target{winsock::WS_AF_INET6, static_cast<int>(sizeof(winsock::SOCKADDR_IN6)), {}};
                winsock::SOCKADDR_IN6 in6;
                std::memcpy(&in6, entry->ai_addr, sizeof in6);
                in6.sin6_port = net::htons(static_cast<winsock::u_short>(port & 0xFFFF));
                std::memcpy(&target.address, &in6, sizeof in6);
                targets.push_back(target);
            }
        }
        net::freeaddrinfo(list);
        return targets;
    }
    winsock::hostent* entry = net::gethostbyname(host);
    if (entry == nullptr || entry->h_addr_list == nullptr) return targets;
    for (char** item = entry->h_addr_list; *item != nullptr; ++item) {
        winsock::in_addr address{};
        std::memcpy(&address, *item, sizeof address);
        targets.push_back(IPv4Target(address, port));
    }
    return targets;
}

enum class Wait { Connected, Failed, Cancelled };

// Waits for a started connection at most limitMs. A failed attempt shows up
// in the error set (or as a writable socket with no peer).
Wait WaitConnected(winsock::SOCKET socket, int64_t limitMs) {
    winsock::fd_set writeSet;
    winsock::fd_set errorSet;
    winsock::WsFdZero(&writeSet);
    winsock::WsFdZero(&errorSet);
    winsock::WsFdSet(socket, &writeSet);
    winsock::WsFdSet(socket, &errorSet);
    winsock::timeval limit{static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000 * 1000)};
    int ready = net::select(0, nullptr, &writeSet, &errorSet, &limit);
    if (ready < 0 && net::WSAGetLastError() == winsock::WSAEINTR) return Wait::Cancelled;
    if (ready <= 0 || !winsock::WsFdIsSet(socket, &writeSet) || winsock::WsFdIsSet(socket, &errorSet))
        return Wait::Failed;
    winsock::SOCKADDR_STORAGE peer{};
    int length = sizeof peer;
    bool made = net::getpeername(socket, reinterpret_cast<winsock::sockaddr*>(&peer), &length) == 0;
    return made ? Wait::Connected : Wait::Failed;
}

}  // namespace

// The addresses a non-blocking connect has still to try: its outcome comes
// in an event, after PopConnect has returned.
struct PopLaterAddresses {
    std::vector<Target> targets;
    DWORD started = 0;
    int64_t limitMs = 0;
};

void PopForgetLaterAddresses(PopSession* session) {
    delete session->connection.laterAddresses;
    session->connection.laterAddresses = nullptr;
}

namespace {

void KeepLaterAddresses(PopSession* s, PopLaterAddresses addresses) {
    PopForgetLaterAddresses(s);
    if (!addresses.targets.empty()) s->connection.laterAddresses = new PopLaterAddresses(std::move(addresses));
}

// Starts a non-blocking attempt on the session's window: true when its
// event will come.
bool StartEventAttempt(PopSession* s, const Target& target) {
    if (s->connection.socket != winsock::INVALID_SOCKET) net::closesocket(s->connection.socket);
    s->connection.socket = net::socket(target.family, winsock::WS_SOCK_STREAM, 0);
    if (s->connection.socket == winsock::INVALID_SOCKET) return false;
    // Without its events the socket stays blocking: the connect would
    // finish at once and the owner wait for an event that never comes.
    if (net::WSAAsyncSelect(s->connection.socket, s->connection.asyncWindow, s->connection.asyncMessage,
                            winsock::FD_READ | winsock::FD_CONNECT) != 0)
        return false;
    if (net::connect(s->connection.socket, reinterpret_cast<const winsock::sockaddr*>(&target.address),
                     target.length) == 0) {
        // Made at once: the event is posted as the platform would.
        PostMessageA(s->connection.asyncWindow, s->connection.asyncMessage, static_cast<WPARAM>(s->connection.socket),
                     winsock::FD_CONNECT);
        return true;
    }
    return net::WSAGetLastError() == winsock::WSAEWOULDBLOCK;
}

}  // namespace

bool PopConnectNextAddress(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr || s->connection.laterAddresses == nullptr) return false;
    PopLaterAddresses addresses = std::move(*s->connection.laterAddresses);
    PopForgetLaterAddresses(s);
    if (s->connection.asyncWindow == nullptr) return false;
    // A cancel ends the whole connect, not just this address.
    if (s->cancelRequested) {
        s->cancelRequested = 0;
        return false;
    }
    for (size_t next = 0; next < addresses.targets.size(); ++next) {
        if (static_cast<int64_t>(static_cast<DWORD>(GetTickCount() - addresses.started)) >= addresses.limitMs) break;
        if (!StartEventAttempt(s, addresses.targets[next])) continue;
        addresses.targets.erase(addresses.targets.begin(), addresses.targets.begin() + static_cast<long>(next) + 1);
        KeepLaterAddresses(s, std::move(addresses));
        PopSetState(s, PopSessionState::ConnectAwaited);
        return true;
    }
    return false;
}

int PopFinishConnect(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return POP_ERROR_INVALID_HANDLE;
    int options = s->options;
    if (!IsImplicit(options)) {
        PopNoteConnectStep(POP_CONNECT_STEP_GREETING);
        if (int code = ReadGreeting(handle)) return code;
    }
    if (options & POP_OPTION_SECURE) {
        if (!(options & POP_OPTION_IMPLICIT)) {
            PopNoteConnectStep(POP_CONNECT_STEP_STLS);
            if (!PopSendConnectCommand(handle, "STLS", nullptr)) {
                // A refusal records nothing by itself, yet it must fail.
                int code = PopGetLastError();
                return code != 0 ? code : POP_ERROR_SECURITY_CONTEXT;
            }
            // Bytes after the reply came unprotected, yet would be read later
            // as if the channel had protected them.
            s = PopFindSession(handle);
            if (s == nullptr) return POP_ERROR_INVALID_HANDLE;
            if (s->reader.readCount > 0) return POP_ERROR_SECURITY_CONTEXT;
        }
        PopNoteConnectStep(POP_CONNECT_STEP_HANDSHAKE);
        if (!SecureHandshake(handle)) {
            int code = PopGetLastError();
            return code != 0 ? code : POP_ERROR_SECURITY_CONTEXT;
        }
        PopNoteConnectStep(POP_CONNECT_STEP_CERTIFICATE);
        if (!SecureVerifyServer(handle)) {
            int code = PopGetLastError();
            if (code != POP_ERROR_SERVER_CERTIFICATE) return code != 0 ? code : POP_ERROR_SERVER_CERTIFICATE;
            // No password goes to a server whose certificate failed, unless
            // the caller accepts that.
            if (!(options & POP_OPTION_ACCEPT_UNVERIFIED)) return code;
        }
        s = PopFindSession(handle);
        if (s == nullptr) return POP_ERROR_INVALID_HANDLE;
        s->connection.secure.secured = 1;
        // What the server said before STLS may have changed (RFC 2449).
        PopForgetCapabilities(s);
        PopShowSecured(handle);
    }
    if (IsImplicit(options)) {
        s = PopFindSession(handle);
        if (s == nullptr) return POP_ERROR_INVALID_HANDLE;
        s->exchange.replyPending = 1;
        PopNoteConnectStep(POP_CONNECT_STEP_GREETING);
        if (int code = ReadGreeting(handle)) return code;
    }
    return 0;
}

int PopConnect(const char* host, int port, int timeout, int options, HWND window, UINT message) {
    if (host == nullptr || host[0] == '\0') {
        PopSetLastError(POP_ERROR_INVALID_HOST);
        return -1;
    }
    if (window != nullptr && (!IsWindow(window) || message < 1024)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (port == kSecurePort) options |= POP_OPTION_SECURE;
    if (options & POP_OPTION_SECURE) {
        if (!SecureStartup()) return -1;
        if (port == 0) port = kSecurePort;
    } else if (port == 0) {
        port = kDefaultPort;
    }

    int handle = PopAllocSession();
    if (handle == -1) return -1;
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    std::strncpy(s->hostName, host, sizeof s->hostName - 1);
    s->hostName[sizeof s->hostName - 1] = '\0';
    s->options = options;

    PopNoteConnectStep(POP_CONNECT_STEP_RESOLVE);
    std::vector<Target> addresses = ResolveHost(host, port);
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (addresses.empty()) return Abandon(handle, POP_ERROR_INVALID_HOST);

    s->timeout = timeout != 0 ? timeout : POP_DEFAULT_TIMEOUT;
    s->exchange.greetingPending = 1;
    s->exchange.replyPending = IsImplicit(options) ? 0 : 1;
    PopSetState(s, PopSessionState::Connecting);
    if (options & POP_OPTION_SECURE) {
        s->connection.secure.protocolMask = kSecureProtocolMask;
        if (!SecureAcquireCredentials(handle)) return Abandon(handle, 0);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
    }

    // One time-out for the whole connect, however many addresses it tries.
    const int64_t limitMs = static_cast<int64_t>(s->timeout > 0 ? s->timeout : POP_DEFAULT_TIMEOUT) * 1000;
    const DWORD started = GetTickCount();
    bool connected = false;
    PopNoteConnectStep(POP_CONNECT_STEP_CONNECT);
    for (const Target& address : addresses) {
        int64_t leftMs = limitMs - static_cast<DWORD>(GetTickCount() - started);
        if (leftMs <= 0) break;
        if (s->connection.socket != winsock::INVALID_SOCKET) {
            net::closesocket(s->connection.socket);
            s->connection.socket = winsock::INVALID_SOCKET;
        }
        s->connection.socket = net::socket(address.family, winsock::WS_SOCK_STREAM, 0);
        if (s->connection.socket == winsock::INVALID_SOCKET) return Abandon(handle, POP_ERROR_INVALID_SOCKET);
        if (window != nullptr) {
            if (!PopHookWindow(handle, window)) return Abandon(handle, POP_ERROR_INVALID_HANDLE);
            s = PopFindSession(handle);
            if (s == nullptr) return -1;
            s->connection.asyncMessage = message;
            // Without its events the socket stays blocking: the connect
            // would finish at once and the owner wait for an event that
            // never comes.
            if (net::WSAAsyncSelect(s->connection.socket, window, message, winsock::FD_READ | winsock::FD_CONNECT) != 0)
                return Abandon(handle, POP_ERROR_CONNECT);
        } else {
            winsock::u_long on = 1;
            net::ioctlsocket(s->connection.socket, winsock::WS_FIONBIO, &on);
        }
        s->inBlockingCall = 1;

        if (net::connect(s->connection.socket, reinterpret_cast<const winsock::sockaddr*>(&address.address),
                         address.length) == 0) {
            connected = true;
            break;
        }
        if (net::WSAGetLastError() != winsock::WSAEWOULDBLOCK) {
            PopNoteSocketError(net::WSAGetLastError());
            continue;
        }
        if (window != nullptr) {
            // The window procedure finishes it, trying the addresses after
            // this one if it fails.
            PopLaterAddresses rest{std::vector<Target>(&address + 1, std::as_const(addresses).data() + addresses.size()),
                                   started, limitMs};
            KeepLaterAddresses(s, std::move(rest));
            s->inBlockingCall = 0;
            PopSetState(s, PopSessionState::ConnectAwaited);
            return handle;
        }
        Wait outcome = WaitConnected(s->connection.socket, leftMs);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
        if (outcome == Wait::Connected) {
            connected = true;
            break;
        }
        // The attempt's own error; none yet: the wait ran out.
        int error = 0;
        int errorLength = sizeof error;
        if (auto getOption = net::SocketApi().getsockopt)
            getOption(s->connection.socket, winsock::WS_SOL_SOCKET, winsock::WS_SO_ERROR, reinterpret_cast<char*>(&error),
                      &errorLength);
        PopNoteSocketError(error != 0 ? error : winsock::WSAETIMEDOUT);
        // A cancel ends the whole connect, not just this address.
        if (outcome == Wait::Cancelled || s->cancelRequested) {
            s->cancelRequested = 0;
            break;
        }
    }
    if (!connected) return Abandon(handle, POP_ERROR_CONNECT);
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->inBlockingCall = 0;

    int code = PopFinishConnect(handle);
    if (code != 0) return Abandon(handle, code);
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    PopSetState(s, PopSessionState::Authorization);
    return handle;
}

int PopConnect(const char* host, int port, int timeout, HWND window, UINT message) {
    return PopConnect(host, port, timeout, 0, window, message);
}

int PopConnect(const char* host, int port, int timeout, int options) {
    return PopConnect(host, port, timeout, options, nullptr, 0);
}

int PopConnect(const char* host, int port, int timeout) { return PopConnect(host, port, timeout, 0, nullptr, 0); }

int PopConnect(const char16_t* host, int port, int timeout, int options, HWND window, UINT message) {
    NarrowText narrowHost(host);
    return PopConnect(narrowHost.get(), port, timeout, options, window, message);
}

int PopConnect(const char16_t* host, int port, int timeout, HWND window, UINT message) {
    NarrowText narrowHost(host);
    return PopConnect(narrowHost.get(), port, timeout, window, message);
}

int PopConnect(const char16_t* host, int port, int timeout, int options) {
    NarrowText narrowHost(host);
    return PopConnect(narrowHost.get(), port, timeout, options);
}

int PopConnect(const char16_t* host, int port, int timeout) {
    NarrowText narrowHost(host);
    return PopConnect(narrowHost.get(), port, timeout);
}

int PopDisconnect(int handle) {
    if (PopFindSession(handle) == nullptr) return -1;
    // Refused while busy; a failed or refused "QUIT" still frees the session.
    PopSendCommand(handle, "QUIT", nullptr);
    PopFreeSession(handle);
    return 0;
}

PopSocket PopGetSocket(int handle) {
    PopSession* s = PopFindSession(handle);
    return s == nullptr ? POP_INVALID_SOCKET : s->connection.socket;
}
