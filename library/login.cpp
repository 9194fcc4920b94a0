// PopLogin: USER and PASS, or APOP with the MD5 digest of the greeting's
// timestamp and the password; then "STAT" for the mailbox counters.
#include "library/mailbox_parse.h"
#include "library/md5.h"
#include "library/sasl_login.h"
#include "library/session.h"
#include "library/text_forms.h"

#include <cstdio>
#include <cstring>

namespace {

// Holds the digest input, then the command argument; never overrun.
constexpr size_t kApopBufferSize = 132;

bool Empty(const char* text) { return text == nullptr || *text == 0; }

int LoginApop(int handle, PopSession* session, const char* user, const char* password) {
    if (session->apopTimestamp[0] == 0) return PopFail(POP_ERROR_AUTH_TYPE);
    if (Empty(user) || Empty(password)) return PopFail(POP_ERROR_INVALID_PARAMETER);
    size_t stampLength = std::strlen(session->apopTimestamp);
    size_t passwordLength = std::strlen(password);
    size_t userLength = std::strlen(user);
    // The digest input and the argument each need a terminating zero too.
    if (stampLength + passwordLength >= kApopBufferSize || userLength + 1 + 32 >= kApopBufferSize)
        return PopFail(POP_ERROR_INVALID_PARAMETER);

    char work[kApopBufferSize];
    std::memcpy(work, session->apopTimestamp, stampLength);
    std::memcpy(work + stampLength, password, passwordLength);
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, work, stampLength + passwordLength);
    BYTE digest[16];
    Md5Final(&context, digest);

    std::memcpy(work, user, userLength);
    char* p = work + userLength;
    *p++ = ' ';
    for (BYTE b : digest) p += std::snprintf(p, 3, "%02x", b);
    int accepted = PopSendCommand(handle, "APOP", work);
    // The digest proves the password: leave no copy of either behind.
    std::memset(work, 0, sizeof work);
    std::memset(digest, 0, sizeof digest);
    if (!accepted) return PopFail(POP_ERROR_AUTH_FAILED);
    return 0;
}

}  // namespace

int PopLogin(int handle, int method, const char* user, const char* password) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (PopIsLoggedIn(session)) return PopFail(POP_ERROR_ALREADY_AUTHENTICATED);
    if (method == POP_AUTH_USER) {
        if (!PopSendCommand(handle, "USER", user)) return PopFail(POP_ERROR_LOGIN);
        if (!PopSendCommand(handle, "PASS", password)) return PopFail(POP_ERROR_AUTH_FAILED);
    } else if (method == POP_AUTH_APOP) {
        if (LoginApop(handle, session, user, password) != 0) return -1;
    } else if (int mechanism = method & ~POP_AUTH_ALLOW_UNSECURED;
               mechanism == POP_AUTH_SASL_PLAIN || mechanism == POP_AUTH_SASL_XOAUTH2) {
        if (PopLoginSasl(handle, mechanism, user, password, (method & POP_AUTH_ALLOW_UNSECURED) != 0) != 0)
            return -1;
    } else {
        return PopFail(POP_ERROR_AUTH_TYPE);
    }

    // A handler may have closed the session while the replies were awaited.
    session = PopFindSession(handle);
    if (session == nullptr) return -1;
    PopSetState(session, PopSessionState::Transaction);
    // The transaction state may announce more than authorization did.
    PopForgetCapabilities(session);
    session->mailbox.messageCount = 0;
    session->mailbox.lastMessage = 0;
    session->mailbox.mailboxSize = 0;
    // The login stands whatever "STAT" gives; a failed one leaves the
    // counters 0 and its code, so that 0 messages is never taken for the
    // server's answer (PopGetMailboxStatus64 fails with it).
    bool answered = PopSendCommand(handle, "STAT", nullptr) != 0;
    int code = PopGetLastError();
    session = PopFindSession(handle);
    if (session == nullptr) return 0;
    if (answered)
        code = PopApplyStat(session);
    else if (code == 0)
        code = POP_ERROR_UNEXPECTED_REPLY;  // "-ERR": no counters to be had
    session->mailbox.statusError = code;
    PopSetLastError(code);
    return 0;
}

int PopApplyStat(PopSession* session) {
    int64_t count = 0;
    int64_t size = 0;
    if (!PopParseStat(session->exchange.replyText, &count, &size)) return POP_ERROR_INVALID_RESPONSE;
    session->mailbox.messageCount = count;
    session->mailbox.lastMessage = count;
    session->mailbox.mailboxSize = size;
    session->mailbox.statusError = 0;
    return 0;
}

int PopLogin(int handle, const char* user, const char* password) {
    return PopLogin(handle, POP_AUTH_USER, user, password);
}

int PopLogin(int handle, int method, const char16_t* user, const char16_t* password) {
    NarrowText narrowUser(user);
    NarrowText narrowPassword(password);
    return PopLogin(handle, method, narrowUser.get(), narrowPassword.get());
}

int PopLogin(int handle, const char16_t* user, const char16_t* password) {
    return PopLogin(handle, POP_AUTH_USER, user, password);
}
