// "DELE n" marks a message for deletion; "RSET" takes every mark back and
// "STAT" refreshes the counters.
#include "library/mailbox_parse.h"
#include "library/session.h"

#include <cstdio>

namespace {

// Deletion and reset keep the mailbox counters in step with the server without asking it after
// each "DELE". PopDeleteMessage moves the message's size into deletedSize and lowers messageCount
// once the server has accepted. PopReset undoes both locally, then lets "STAT" correct them. Both
// clear the current message first.
void ForgetCurrentMessage(PopSession* session) {
    session->mailbox.currentMessage = 0;
    session->mailbox.messageUid[0] = 0;
    session->mailbox.messageSize = 0;
    session->mailbox.bytesReceived = 0;
}

}  // namespace

int PopDeleteMessage(int handle, int number) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (!PopIsLoggedIn(session)) {
        PopSetLastError(POP_ERROR_NOT_LOGGED_IN);
        return -1;
    }
    // The size is fetched before "DELE" goes out; -1 ends the call with nothing marked.
    int64_t size = PopGetMessageSize64(handle, number);
    if (size == -1) return -1;
    if ((session = PopFindSession(handle)) == nullptr) return -1;
    ForgetCurrentMessage(session);

    char argument[16];
    std::snprintf(argument, sizeof argument, "%d", number);
    if (!PopSendCommand(handle, "DELE", argument)) {
        // Error 0 after a failed command means the server itself refused; other codes are kept.
        if (PopGetLastError() == 0) PopSetLastError(POP_ERROR_INVALID_MESSAGE);
        return -1;
    }
    if ((session = PopFindSession(handle)) == nullptr) return -1;
    session->mailbox.deletedSize += size;
    // Not below 0 after a "STAT" that failed and left the count 0.
    if (session->mailbox.messageCount > 0) session->mailbox.messageCount -= 1;
    return 0;
}

int PopReset(int handle) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return 0;
    session->mailbox.messageCount = session->mailbox.lastMessage;
    session->mailbox.deletedSize = 0;
    ForgetCurrentMessage(session);
    if (!PopSendCommand(handle, "RSET", nullptr)) return 0;
    // "RSET" has succeeded by now, so a failing "STAT" still returns 1 and leaves the restored
    // count.
    if (!PopSendCommand(handle, "STAT", nullptr)) return 1;
    if ((session = PopFindSession(handle)) == nullptr) return 1;
    PopApplyStat(session);
    return 1;
}
