// Mailbox counters, message sizes ("LIST n") and unique identifiers
// ("UIDL n"), with the current message's answers kept in the session.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/text_forms.h"

#include <cstdio>
#include <cstring>

namespace {

PopSession* FindLoggedIn(int handle) {
    PopSession* session = PopFindSession(handle);
    if (session != nullptr && !PopIsLoggedIn(session)) {
        PopSetLastError(POP_ERROR_NOT_LOGGED_IN);
        return nullptr;
    }
    return session;
}

// The command with the message number; a "-ERR" becomes 26722.
bool AskAboutMessage(int handle, const char* command, int number) {
    char argument[16];
    std::snprintf(argument, sizeof argument, "%d", number);
    if (PopSendCommand(handle, command, argument)) return true;
    if (PopGetLastError() == 0) PopSetLastError(POP_ERROR_INVALID_MESSAGE);
    return false;
}

// The mailbox's octets less the deleted ones; never below 0, which a
// "STAT" that failed (size 0) followed by deletions would give.
int64_t RemainingSize(const PopSession* session) {
    int64_t size = session->mailbox.mailboxSize - session->mailbox.deletedSize;
    return size < 0 ? 0 : size;
}

}  // namespace

int PopGetMessageCount(int handle) {
    PopSession* session = FindLoggedIn(handle);
    return session ? PopLimitToInt(session->mailbox.messageCount) : -1;
}

int PopGetMailboxStatus(int handle, int* lastMessage, int* mailboxSize) {
    PopSession* session = FindLoggedIn(handle);
    if (session == nullptr) return -1;
    if (lastMessage) *lastMessage = PopLimitToInt(session->mailbox.lastMessage);
    if (mailboxSize) *mailboxSize = PopLimitToInt(RemainingSize(session));
    return PopLimitToInt(session->mailbox.messageCount);
}

int64_t PopGetMailboxStatus64(int handle, int64_t* lastMessage, int64_t* mailboxSize) {
    PopSession* session = FindLoggedIn(handle);
    if (session == nullptr) return -1;
    if (session->mailbox.statusError != 0) {
        PopSetLastError(session->mailbox.statusError);
        return -1;
    }
    if (lastMessage) *lastMessage = session->mailbox.lastMessage;
    if (mailboxSize) *mailboxSize = RemainingSize(session);
    return session->mailbox.messageCount;
}

int PopGetMessageSize(int handle, int number) { return PopLimitToInt(PopGetMessageSize64(handle, number)); }

int64_t PopGetMessageSize64(int handle, int number) {
    PopSession* session = FindLoggedIn(handle);
    if (session == nullptr) return -1;
    if (number == session->mailbox.currentMessage && session->mailbox.messageSize > 0)
        return session->mailbox.messageSize;
    if (!AskAboutMessage(handle, "LIST", number)) return -1;
    session = PopFindSession(handle);
    if (session == nullptr) return -1;
    int64_t size = 0;
    if (!PopParseListSize(session->exchange.replyText, &size)) {
        PopSetLastError(POP_ERROR_INVALID_RESPONSE);
        return -1;
    }
    if (number == session->mailbox.currentMessage) session->mailbox.messageSize = size;
    return size;
}

int PopGetMessageUid(int handle, int number, char* buffer, int bufferSize) {
    PopSession* session = FindLoggedIn(handle);
    if (session == nullptr) return -1;
    if (buffer != nullptr && bufferSize < 1) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    char uid[128];
    if (number == session->mailbox.currentMessage && session->mailbox.messageUid[0] != 0) {
        std::memcpy(uid, session->mailbox.messageUid, sizeof uid);
    } else {
        if (!AskAboutMessage(handle, "UIDL", number)) return -1;
        session = PopFindSession(handle);
        if (session == nullptr) return -1;
        PopParseUid(session->exchange.replyText, uid);
        if (number == session->mailbox.currentMessage) std::memcpy(session->mailbox.messageUid, uid, sizeof uid);
    }
    int length = static_cast<int>(std::strlen(uid));
    if (buffer == nullptr) return length;
    if (length > bufferSize - 1) length = bufferSize - 1;
    std::memcpy(buffer, uid, static_cast<size_t>(length));
    buffer[length] = 0;
    return length;
}

int PopGetMessageUid(int handle, int number, char16_t* buffer, int bufferSize) {
    if (buffer == nullptr) return PopGetMessageUid(handle, number, static_cast<char*>(nullptr), bufferSize);
    if (bufferSize < 1) {
        char none;
        return PopGetMessageUid(handle, number, &none, bufferSize);  // its checks, in their order
    }
    char narrow[128];
    if (PopGetMessageUid(handle, number, narrow, sizeof narrow) < 0) return -1;
    return CopyToWide(narrow, buffer, bufferSize);
}
