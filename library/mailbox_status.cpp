// Mailbox counters, message sizes ("LIST n") and unique identifiers
// ("UIDL n"), with the current message's answers kept in the session.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/text_forms.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

struct PopMessageFacts {
    struct Known {
        int64_t size = 0;
        std::string uid;
    };
    std::unordered_map<int, Known> messages;
};

namespace {

// A server may list any number of messages; past this many, what is not
// kept is asked again.
constexpr size_t kMaxKeptMessages = 1 << 20;

PopMessageFacts::Known* Known(PopSession* session, int number) {
    if (session->mailbox.facts == nullptr) session->mailbox.facts = new PopMessageFacts;
    auto& messages = session->mailbox.facts->messages;
    auto found = messages.find(number);
    if (found != messages.end()) return &found->second;
    if (messages.size() >= kMaxKeptMessages) return nullptr;
    return &messages[number];
}

const PopMessageFacts::Known* Kept(const PopSession* session, int number) {
    if (session->mailbox.facts == nullptr) return nullptr;
    auto found = session->mailbox.facts->messages.find(number);
    return found != session->mailbox.facts->messages.end() ? &found->second : nullptr;
}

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
    // The longest int, "-2147483648", takes 12 bytes with its zero.
    char argument[16];
    std::snprintf(argument, sizeof argument, "%d", number);
    if (PopSendCommand(handle, command, argument)) return true;
    // An error the send has already recorded is kept.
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

void PopNoteMessageSize(PopSession* session, int number, int64_t size) {
    if (size <= 0) return;
    if (PopMessageFacts::Known* known = Known(session, number)) known->size = size;
}

void PopNoteMessageUid(PopSession* session, int number, const char* uid) {
    if (uid == nullptr || uid[0] == 0) return;
    if (PopMessageFacts::Known* known = Known(session, number)) known->uid.assign(uid, strnlen(uid, 127));
}

int64_t PopKnownMessageSize(const PopSession* session, int number) {
    if (number == session->mailbox.currentMessage && session->mailbox.messageSize > 0)
        return session->mailbox.messageSize;
    const PopMessageFacts::Known* known = Kept(session, number);
    return known != nullptr ? known->size : 0;
}

bool PopKnownMessageUid(const PopSession* session, int number, char uid[128]) {
    uid[0] = 0;
    if (number == session->mailbox.currentMessage && session->mailbox.messageUid[0] != 0) {
        std::memcpy(uid, session->mailbox.messageUid, 128);
        return true;
    }
    const PopMessageFacts::Known* known = Kept(session, number);
    if (known == nullptr || known->uid.empty()) return false;
    std::memcpy(uid, known->uid.c_str(), known->uid.size() + 1);
    return true;
}

void PopForgetMessageFacts(PopSession* session) {
    delete session->mailbox.facts;
    session->mailbox.facts = nullptr;
}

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
    PopNoteMessageSize(session, number, size);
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
        PopNoteMessageUid(session, number, uid);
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
        // Only a non-null pointer: with bufferSize below 1 the narrow overload returns -1 before
        // writing to it.
        char none;
        return PopGetMessageUid(handle, number, &none, bufferSize);  // its checks, in their order
    }
    // Holds the longest identifier, 127 characters and the zero, so any cut to bufferSize is left
    // to CopyToWide.
    char narrow[128];
    if (PopGetMessageUid(handle, number, narrow, sizeof narrow) < 0) return -1;
    return CopyToWide(narrow, buffer, bufferSize);
}
