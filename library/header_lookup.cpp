// One header field of a message ("XTND XLST field n") and its sender
// ("XSENDER n", else the address in the "From" field), with the server's
// refusal of either extension remembered for the session.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/text_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRefusedXlst = 4;
constexpr DWORD kRefusedXsender = 32;
constexpr int kListLineSize = 255;
constexpr int kFromValueSize = 256;

// The session when it is logged in and idle, else null with the code set.
PopSession* FindReady(int handle) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return nullptr;
    if (!PopIsLoggedIn(session)) {
        PopSetLastError(POP_ERROR_NOT_LOGGED_IN);
        return nullptr;
    }
    if (PopIsBusy(session)) {
        PopSetLastError(POP_ERROR_BUSY);
        return nullptr;
    }
    return session;
}

// The piece ends in a LF with no CR before it.
bool EndsInBareLf(const char* piece, int length) {
    return length > 0 && piece[length - 1] == '\n' && (length < 2 || piece[length - 2] != '\r');
}

// The terminating "." line (as the list line reader takes it).
bool EndsTheList(const char* piece) {
    std::string copy(piece);
    const char* value;
    size_t length;
    return !PopParseListLine(copy.data(), &value, &length);
}

int CopyOut(const char* text, size_t length, char* buffer, int bufferSize) {
    if (buffer == nullptr) return static_cast<int>(length);
    if (length > static_cast<size_t>(bufferSize - 1)) length = static_cast<size_t>(bufferSize - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
    return static_cast<int>(length);
}

}  // namespace

int PopGetHeaderValue(int handle, int number, const char* field, char* buffer, int bufferSize) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (field == nullptr || *field == 0 || buffer == nullptr || bufferSize < 2)
        return PopFail(POP_ERROR_INVALID_PARAMETER);
    if ((session = FindReady(handle)) == nullptr) return -1;
    if (session->mailbox.extensionFlags & kRefusedXlst) return PopFail(POP_ERROR_INVALID_COMMAND);
    buffer[0] = 0;

    std::vector<char> argument(std::strlen(field) + 16);
    std::snprintf(argument.data(), argument.size(), "%s %d", field, number);
    if (!PopSendCommand(handle, "XTND XLST", argument.data())) {
        // Only the server's "-ERR" is a refusal. A field name that cannot
        // make a command line is the caller's fault, and a failed exchange
        // (a write, a read, a time-out) keeps its own code: the server
        // refused nothing, and its answer may yet come.
        if (PopGetLastError() != 0) return -1;
        if ((session = PopFindSession(handle)) != nullptr) session->mailbox.extensionFlags |= kRefusedXlst;
        return PopFail(POP_ERROR_INVALID_COMMAND);
    }
    if ((session = PopFindSession(handle)) == nullptr) return -1;
    DWORD savedMode = session->reader.Mode();
    session->reader.SetMode(savedMode | POP_MODE_LINE);

    // A list line ends at CR LF: a piece that ends in a bare LF goes on in
    // the next, unless that one begins a numbered line or ends the list, so
    // the value keeps what came before the LF.
    int result = 0;
    std::string line;
    auto takeLine = [&] {
        if (line.empty()) return;
        const char* value;
        size_t length;
        if (PopParseListLine(line.data(), &value, &length)) result = CopyOut(value, length, buffer, bufferSize);
        line.clear();
    };
    char piece[kListLineSize + 1];
    for (;;) {
        int r = PopReadData(handle, piece, kListLineSize);
        if (r <= 0) break;
        piece[r] = 0;
        if (EndsTheList(piece)) break;
        if (PopIsDigit(piece[0])) takeLine();
        size_t room = kListLineSize - std::min<size_t>(line.size(), kListLineSize);
        line.append(piece, std::min<size_t>(static_cast<size_t>(r), room));
        if (!EndsInBareLf(piece, r)) takeLine();
    }
    takeLine();
    if ((session = PopFindSession(handle)) != nullptr) session->reader.SetMode(savedMode);
    return result;
}

int PopGetMessageSender(int handle, int number, char* buffer, int bufferSize) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (buffer != nullptr && bufferSize < 2) return PopFail(POP_ERROR_INVALID_PARAMETER);
    if ((session = FindReady(handle)) == nullptr) return -1;
    if (buffer) buffer[0] = 0;

    if (!(session->mailbox.extensionFlags & kRefusedXsender)) {
        char argument[16];
        std::snprintf(argument, sizeof argument, "%d", number);
        int accepted = PopSendCommand(handle, "XSENDER", argument);
        if ((session = PopFindSession(handle)) == nullptr) return -1;
        // A failed exchange is no refusal, and "XTND XLST" sent after a
        // timed-out "XSENDER" would take its late answer for its own.
        if (!accepted && PopGetLastError() != 0) return 0;
        if (accepted) {
            const char* text = session->exchange.replyText;
            size_t length = std::strlen(text);
            while (length > 0 && PopIsSpace(text[length - 1])) --length;
            return CopyOut(text, length, buffer, bufferSize);
        }
        session->mailbox.extensionFlags |= kRefusedXsender;
    }
    if (session->mailbox.extensionFlags & kRefusedXlst) return 0;

    char from[kFromValueSize];
    if (PopGetHeaderValue(handle, number, "From", from, sizeof from) <= 0) return 0;
    const char* start;
    size_t length;
    PopPickSender(from, &start, &length);
    return CopyOut(start, length, buffer, bufferSize);
}

int PopGetHeaderValue(int handle, int number, const char16_t* field, char16_t* buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize < 2) {
        if (PopFindSession(handle) != nullptr) PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    NarrowText narrowField(field);
    std::vector<char> narrow(static_cast<size_t>(bufferSize));
    if (PopGetHeaderValue(handle, number, narrowField.get(), narrow.data(), bufferSize) < 0) return -1;
    return CopyToWide(narrow.data(), buffer, bufferSize);
}

int PopGetMessageSender(int handle, int number, char16_t* buffer, int bufferSize) {
    if (buffer == nullptr) return PopGetMessageSender(handle, number, static_cast<char*>(nullptr), bufferSize);
    if (bufferSize < 2) {
        if (PopFindSession(handle) != nullptr) PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    char narrow[kFromValueSize];
    if (PopGetMessageSender(handle, number, narrow, sizeof narrow) < 0) return -1;
    return CopyToWide(narrow, buffer, bufferSize);
}
