// PopChangePassword: a conversation of its own with the password service
// "poppass" on the POP3 server's host ("USER ", "PASS ", "NEWPASS ", replies
// with three-digit codes), over a second connection that lives for the call.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/socket_wait.h"
#include "library/text_forms.h"

#include "net/socket_layer.h"

#include <cstring>

namespace {

constexpr size_t kCommandBufferSize = 260;
constexpr int kReplyLineSize = 512;
constexpr winsock::u_short kDefaultPort = 106;

// A text that can go into one service command line: not empty, and without
// a line break or other control that would end the line early.
bool UsableText(const char* text) {
    if (text == nullptr || *text == 0) return false;
    for (const char* p = text; *p; ++p)
        if (*p == '\r' || *p == '\n') return false;
    // The longest command word, the text, CR LF and the zero must fit.
    return std::strlen("NEWPASS ") + std::strlen(text) + 3 <= kCommandBufferSize;
}

// The number at the start of a reply line after white space; 0 when there
// is none. Only digits count (no sign), and a long run stays out of range
// instead of wrapping into it.
int LeadingCode(const char* line) {
    while (PopIsSpace(*line)) ++line;
    int code = 0;
    for (; PopIsDigit(*line); ++line) code = code > 99999 ? code : code * 10 + (*line - '0');
    return code;
}

// One call's service connection: closed, and the session freed of its busy
// mark, on every way out.
class ServiceCall {
public:
    ServiceCall(int handle, winsock::SOCKET s) : handle_(handle), socket_(s) {}
    ~ServiceCall() {
        net::closesocket(socket_);
        std::memset(line_, 0, sizeof line_);
        int error = PopGetLastError();
        if (PopSession* session = PopFindSession(handle_)) {
            session->exchange.busy = 0;
            PopSetLastError(error);
        }
    }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;

    int Fail(int code) {
        // A session closed meanwhile keeps its 26705.
        if (PopFindSession(handle_) != nullptr) PopSetLastError(code);
        return 0;
    }

    // 0 when the socket became ready in time, else the code to report.
    int Wait(bool forWrite, int* result) {
        PopSession* session = PopFindSession(handle_);
        if (session == nullptr) return POP_ERROR_INVALID_HANDLE;
        // A time-out of 0 or below waits without limit.
        *result = PopWaitSocket(socket_, forWrite, session->timeout > 0 ? session->timeout : -1);
        if (PopFindSession(handle_) == nullptr) return POP_ERROR_INVALID_HANDLE;
        return *result == 1 ? 0 : -1;
    }

    // The numeric code at the start of the next reply line, or -1 with the
    // error recorded.
    int ReadCode() {
        int result = 0;
        int length = 0;
        while (length < kReplyLineSize) {
            // Each byte is waited for, so a service that stops in the middle
            // of a line times out instead of holding the call for ever.
            if (int error = Wait(false, &result); error != 0) {
                Fail(error == -1 ? POP_ERROR_TIMEOUT : error);
                return -1;
            }
            char c;
            if (net::recv(socket_, &c, 1, 0) != 1) {
                Fail(POP_ERROR_READ);
                return -1;
            }
            line_[length++] = c;
            if (c == '\n') break;
        }
        line_[length] = 0;
        return LeadingCode(line_);
    }

    int SendLine(const char* word, const char* text) {
        char command[kCommandBufferSize];
        size_t wordLength = std::strlen(word);
        size_t textLength = std::strlen(text);
        std::memcpy(command, word, wordLength);
        std::memcpy(command + wordLength, text, textLength);
        std::memcpy(command + wordLength + textLength, "\r\n", 3);
        int length = static_cast<int>(wordLength + textLength + 2);
        int sent = net::send(socket_, command, length, 0);
        std::memset(command, 0, sizeof command);
        return sent == length ? 1 : Fail(POP_ERROR_WRITE);
    }

    winsock::SOCKET socket() const { return socket_; }

private:
    int handle_;
    winsock::SOCKET socket_;
    char line_[kReplyLineSize + 1] = {};
};

}  // namespace

int PopChangePassword(int handle, const char* user, const char* oldPassword, const char* newPassword) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return 0;
    if (!UsableText(user) || !UsableText(oldPassword) || !UsableText(newPassword) ||
        std::strcmp(oldPassword, newPassword) == 0) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (PopIsBusy(session)) {
        PopSetLastError(POP_ERROR_BUSY);
        return 0;
    }
    int kept = PopGetLastError();

    winsock::sockaddr_in address{};
    int addressLength = sizeof address;
    if (net::getpeername(session->connection.socket, reinterpret_cast<winsock::sockaddr*>(&address), &addressLength) !=
        0) {
        PopSetLastError(POP_ERROR_INVALID_SOCKET);
        return 0;
    }
    if (winsock::servent* service = net::getservbyname("poppass", "tcp"))
        address.sin_port = static_cast<u_short>(service->s_port);
    else
        address.sin_port = net::htons(kDefaultPort);

    winsock::SOCKET s = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    if (s == winsock::INVALID_SOCKET) {
        PopSetLastError(POP_ERROR_CHANGE_PASSWORD);
        return 0;
    }
    // Busy, not owing a reply: a handler's command is refused, and its
    // reading of the last reply does not wait for one that is not coming.
    session->exchange.busy = 1;
    ServiceCall call(handle, s);

    winsock::u_long nonBlocking = 1;
    net::ioctlsocket(s, winsock::WS_FIONBIO, &nonBlocking);
    if (net::connect(s, reinterpret_cast<winsock::sockaddr*>(&address), sizeof address) != 0) {
        int error = net::WSAGetLastError();
        if (error == winsock::WSAECONNREFUSED) return call.Fail(POP_ERROR_CHANGE_PASSWORD);
        if (error != winsock::WSAEWOULDBLOCK) return call.Fail(POP_ERROR_CHANGE_PASSWORD);
        int result = 0;
        if (int code = call.Wait(true, &result); code != 0) {
            if (code != -1) return call.Fail(code);
            // A refusal found by the wait is a refusal all the same.
            if (result == winsock::SOCKET_ERROR && net::WSAGetLastError() == winsock::WSAECONNREFUSED)
                return call.Fail(POP_ERROR_CHANGE_PASSWORD);
            return call.Fail(result == 0 ? POP_ERROR_TIMEOUT : POP_ERROR_READ);
        }
    }
    nonBlocking = 0;
    net::ioctlsocket(s, winsock::WS_FIONBIO, &nonBlocking);

    for (int step = 0; step <= 3; ++step) {
        int code = call.ReadCode();
        if (code < 0) return 0;
        bool accepted = step == 1 ? code >= 200 && code <= 399 : code >= 200 && code <= 299;
        if (!accepted) return call.Fail(POP_ERROR_CHANGE_PASSWORD);
        // No password wanted: straight on to the new one.
        if (step == 1 && code <= 299) step = 2;
        int sent = 1;
        if (step == 0) sent = call.SendLine("USER ", user);
        if (step == 1) sent = call.SendLine("PASS ", oldPassword);
        if (step == 2) sent = call.SendLine("NEWPASS ", newPassword);
        if (!sent) return 0;
    }
    PopSetLastError(kept);
    return 1;
}

int PopChangePassword(int handle, const char16_t* user, const char16_t* oldPassword,
                      const char16_t* newPassword) {
    NarrowText narrowUser(user);
    NarrowText narrowOld(oldPassword);
    NarrowText narrowNew(newPassword);
    return PopChangePassword(handle, narrowUser.get(), narrowOld.get(), narrowNew.get());
}
