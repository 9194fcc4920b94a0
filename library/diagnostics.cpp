// The record of the calling thread's last failed connect, and the hook that
// shows the exchange line by line with its secrets masked.
#include "library/diagnostics.h"

#include "library/session.h"

#include <cstring>
#include <strings.h>

namespace {

// Connect code notes its step and socket error as it goes, and PopNoteConnectFailure joins them
// with the session's reply and certificate into one record that PopGetConnectFailure copies out.
// Separately, sent and received lines pass through the masking functions to a hook. All of this
// state is per thread, so a record or hook set on one thread is not seen on another.
thread_local PopConnectFailure lastFailure{};
thread_local int currentStep = 0;
thread_local int currentSocketError = 0;
thread_local PopLineHook lineHook = nullptr;
thread_local void* lineHookValue = nullptr;

constexpr char kMask[] = "****";

// Cuts to size - 1 characters and always terminates, so size must be at least 1; null gives an
// empty text.
void CopyText(char* to, std::size_t size, const char* from) {
    std::size_t length = from != nullptr ? ::strnlen(from, size - 1) : 0;
    if (length > 0) std::memcpy(to, from, length);
    to[length] = '\0';
}

// The end of the first n words of line (n >= 1), or length when it has fewer.
std::size_t AfterWords(const char* line, std::size_t length, int n) {
    // For "APOP bob digest" and n = 2, at stops at 4, then at 8, just after "bob".
    std::size_t at = 0;
    for (int word = 0; word < n; ++word) {
        while (at < length && line[at] == ' ') ++at;
        while (at < length && line[at] != ' ') ++at;
    }
    return at;
}

bool IsCommand(const char* line, std::size_t length, const char* command) {
    std::size_t n = std::strlen(command);
    // The space or line end after the word keeps "PASSWORD" from matching "PASS".
    return length >= n && ::strncasecmp(line, command, n) == 0 && (length == n || line[n] == ' ');
}

}  // namespace

void PopNoteConnectStep(int step) {
    currentStep = step;
    // An attempt that starts over must not inherit the last one's socket error; later steps keep
    // it.
    if (step <= POP_CONNECT_STEP_CONNECT) currentSocketError = 0;
}

void PopNoteSocketError(int error) { currentSocketError = error; }

void PopNoteConnectFailure(int handle, int code) {
    PopConnectFailure& f = lastFailure;
    // Cleared first, so nothing of an earlier failure stays when the session is gone or the step
    // is too early for a reply.
    f = PopConnectFailure{};
    f.size = sizeof f;
    f.code = code;
    f.step = currentStep;
    f.socketError = currentSocketError;
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return;
    if (currentStep >= POP_CONNECT_STEP_GREETING) {
        CopyText(f.reply, sizeof f.reply, s->exchange.replyText);
        f.replyPositive = s->exchange.positiveReply;
    }
    if (currentStep == POP_CONNECT_STEP_CERTIFICATE) {
        PopSecurityInfo info{};
        info.size = sizeof info;
        if (PopGetSecurityInfo(handle, &info)) {
            f.certificateStatus = info.certificateStatus;
            f.issued = info.issued;
            f.expires = info.expires;
            CopyText(f.issuer, sizeof f.issuer, info.issuer);
            CopyText(f.subject, sizeof f.subject, info.subject);
        }
    }
}

int PopGetConnectFailure(PopConnectFailure* info) {
    // The caller must set size beforehand; a larger structure is accepted, but only this one's
    // bytes are filled.
    if (info == nullptr || info->size < sizeof(PopConnectFailure)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    *info = lastFailure;
    info->size = sizeof(PopConnectFailure);
    return 1;
}

void PopSetLineHook(PopLineHook hook, void* userValue) {
    lineHook = hook;
    lineHookValue = hook != nullptr ? userValue : nullptr;
}

void PopShowLine(int handle, int direction, const char* line, std::size_t length) {
    if (lineHook == nullptr) return;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    // Only what is shown is copied: the secret part never leaves the line.
    char shown[POP_READ_BUFFER_SIZE + 8];
    std::size_t keep = length;
    if (direction == POP_LINE_SENT) {
        int words = IsCommand(line, length, "PASS") ? 1
                    : IsCommand(line, length, "APOP") || IsCommand(line, length, "AUTH") ? 2
                                                                                          : 0;
        // "PASS secret" keeps 4 characters and is shown as "PASS ****"; a bare "PASS" gets no
        // mask.
        if (words > 0) keep = AfterWords(line, length, words);
    }
    // The 8 spare bytes hold the space, the mask and its null, 6 in all. A line cut here ends in
    // the mask too.
    if (keep > POP_READ_BUFFER_SIZE) keep = POP_READ_BUFFER_SIZE;
    std::memcpy(shown, line, keep);
    if (keep < length) {
        shown[keep++] = ' ';
        std::memcpy(shown + keep, kMask, sizeof kMask);
    } else {
        shown[keep] = '\0';
    }
    // The text lives on this stack frame, so a hook that needs it later must copy it.
    lineHook(handle, direction, shown, lineHookValue);
}

void PopShowSaslLine(int handle, const char* line, std::size_t length) {
    if (lineHook == nullptr) return;
    // "AUTH mechanism response" shows its mechanism; a response alone is
    // all secret.
    if (IsCommand(line, length, "AUTH"))
        PopShowLine(handle, POP_LINE_SENT, line, length);
    else
        lineHook(handle, POP_LINE_SENT, kMask, lineHookValue);
}

void PopShowSecured(int handle) {
    if (lineHook != nullptr) lineHook(handle, POP_LINE_SECURED, "", lineHookValue);
}
