// One command line out, one reply line back: building and sending the line,
// reading the reply (classified by library/reply_line.cpp), and bringing
// a session back into step.
#include "library/diagnostics.h"
#include "library/reply_line.h"
#include "library/session.h"
#include "library/text_forms.h"
#include "library/transport.h"

#include "net/socket_layer.h"

#include <cstring>
#include <string>
#include <string.h>

namespace {

bool HoldsLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// A reply line is taken up to 511 octets. The greeting is read further, up
// to one read buffer, for its APOP timestamp: servers greet at length, past
// RFC 1939's 512 octets; what lies beyond that is dropped unseen.
constexpr int kReplyLineSize = 511;
constexpr int kGreetingLineSize = POP_READ_BUFFER_SIZE;

// Copies as much of text as fits with its zero; the bytes copied.
int CopyCut(const char* text, char* buffer, int size) {
    size_t length = std::strlen(text);
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int SendCommand(int handle, const char* command, const char* argument, bool fromConnect);
// PopReadReply; with continuation, a SASL continuation ("+ text") is taken
// too: 2.
int ReadReply(int handle, bool continuation);

// Sends count bytes of line whole, unless the thread is inside another
// blocking wait or the connection is closed: true with the reply now owed,
// else false with the code recorded. The caller wipes the line.
bool SendLine(int handle, const char* line, int count) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return false;
    // A handler running inside a wait of this thread: the platform refuses
    // such a send, and our socket layer does not for a non-blocking socket,
    // so the refusal is made here (its reply would put the exchange out of
    // step).
    // A connection the server (or the library) has closed takes no command.
    int refusal = net::WSAIsBlocking() ? POP_ERROR_WRITE
                  : s->connection.connectionClosed && s->reader.readCount == 0 ? POP_ERROR_CLOSED
                                                             : 0;
    if (refusal != 0) {
        PopSetLastError(refusal);
        return false;
    }
    s->reader.ExpectReply();
    bool wouldBlock = false;
    int sent = PopTransportSend(handle, line, count, &wouldBlock);
    if (sent != count) {
        // A failed send has its code; a short one or a full socket not yet.
        if (sent >= 0 || wouldBlock) PopSetLastError(POP_ERROR_WRITE);
        return false;
    }
    s = PopFindSession(handle);
    if (s == nullptr) return false;
    s->exchange.replyPending = 1;
    return true;
}

}  // namespace

int PopSendCommand(int handle, const char* command, const char* argument) {
    return SendCommand(handle, command, argument, false);
}

int PopSendConnectCommand(int handle, const char* command, const char* argument) {
    return SendCommand(handle, command, argument, true);
}

namespace {

int SendCommand(int handle, const char* command, const char* argument, bool fromConnect) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    // The connect's own command goes out while the connect is running.
    bool refused = fromConnect ? (s->exchange.replyPending || s->reader.InData() || s->exchange.busy) : PopIsBusy(s);
    if (refused) {
        PopSetLastError(POP_ERROR_BUSY);
        return 0;
    }
    if (command == nullptr || command[0] == '\0') {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool hasArgument = argument != nullptr && argument[0] != '\0';
    // A line break inside either would put a second command on the wire.
    if (HoldsLineBreak(command) || (hasArgument && HoldsLineBreak(argument))) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t commandLength = std::strlen(command);
    size_t length = commandLength + 2;
    if (length >= sizeof s->exchange.commandLine) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t argumentLength = hasArgument ? std::strlen(argument) : 0;
    if (hasArgument) {
        length += argumentLength + 1;
        if (length >= sizeof s->exchange.commandLine) {
            PopSetLastError(POP_ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    char* line = s->exchange.commandLine;
    std::memcpy(line, command, commandLength);
    size_t at = commandLength;
    if (hasArgument) {
        line[at++] = ' ';
        std::memcpy(line + at, argument, argumentLength);
        at += argumentLength;
    }
    line[at++] = '\r';
    line[at++] = '\n';
    line[at] = '\0';
    s->reader.ExpectReply();

    PopShowLine(handle, POP_LINE_SENT, line, length);
    bool sent = SendLine(handle, line, static_cast<int>(length));
    // The line may hold a password: it does not stay in the record.
    if (PopSession* again = PopFindSession(handle))
        ::explicit_bzero(again->exchange.commandLine, sizeof again->exchange.commandLine);
    if (!sent) return 0;
    return PopReadReply(handle);
}

}  // namespace

int PopSendAhead(int handle, const char* lines, size_t length) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    if (PopIsBusy(s)) {
        PopSetLastError(POP_ERROR_BUSY);
        return 0;
    }
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(std::memchr(lines + at, '\n', length - at));
        size_t next = end != nullptr ? static_cast<size_t>(end - lines) + 1 : length;
        PopShowLine(handle, POP_LINE_SENT, lines + at, next - at);
        at = next;
    }
    return SendLine(handle, lines, static_cast<int>(length)) ? 1 : 0;
}

int PopSendCommand(int handle, const char16_t* command, const char16_t* argument) {
    NarrowText narrowCommand(command);
    NarrowText narrowArgument(argument);
    return PopSendCommand(handle, narrowCommand.get(), narrowArgument.get());
}

int PopReadReply(int handle) { return ReadReply(handle, false); }

namespace {

int ReadReply(int handle, bool continuation) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    if (!s->exchange.replyPending) return s->exchange.positiveReply;
    s->exchange.replyPending = 0;
    char line[kGreetingLineSize + 1];
    PopSetLastError(0);
    int n = PopReadData(handle, line, s->exchange.greetingPending ? kGreetingLineSize : kReplyLineSize);
    if (n < 0) return 0;
    // The reader hands over what came before a time-out or a close; a line
    // that stops there is no reply (a cut "+OK 2 10" is not a size of 10),
    // and after a time-out its rest would be read as the next reply.
    if (n > 0 && line[n - 1] != '\n') {
        int code = PopGetLastError();
        if (code == POP_ERROR_TIMEOUT || code == POP_ERROR_CLOSED) return 0;
    }
    s = PopFindSession(handle);
    if (s == nullptr) return 0;
    line[n] = '\0';
    PopShowLine(handle, POP_LINE_RECEIVED, line, static_cast<size_t>(n));
    // The reply ended a line: what follows starts at a line start.
    s->reader.AtLineStart();
    int positive = 0;
    const char* text = nullptr;
    if (!PopClassifyReply(line, &positive, &text)) {
        // A SASL challenge: "+", a blank and the (base64) text.
        if (continuation && line[0] == '+' && (line[1] == ' ' || line[1] == '\r' || line[1] == '\n')) {
            PopSetLastError(0);
            PopNotify(handle, POP_NOTIFY_REPLY, 0);
            return PopFindSession(handle) == nullptr ? -1 : 2;
        }
        PopNotify(handle, POP_NOTIFY_REPLY, POP_ERROR_INVALID_RESPONSE);
        PopSetLastError(POP_ERROR_UNEXPECTED_REPLY);
        return 0;
    }
    s = PopFindSession(handle);
    if (s == nullptr) return 0;
    s->exchange.positiveReply = positive;
    if (s->exchange.greetingPending) {
        s->exchange.greetingPending = 0;
        if (positive) PopTakeTimestamp(text, s->apopTimestamp, sizeof s->apopTimestamp);
    }
    // The text of the reply's first 511 octets, however far the greeting went.
    if (n > kReplyLineSize) line[kReplyLineSize] = '\0';
    std::strncpy(s->exchange.replyText, text, sizeof s->exchange.replyText - 1);
    s->exchange.replyText[sizeof s->exchange.replyText - 1] = '\0';
    // Kept so a caller can tell a locked mailbox from a wrong password.
    if (positive)
        s->exchange.responseCode[0] = '\0';
    else
        PopTakeResponseCode(s->exchange.replyText, s->exchange.responseCode, sizeof s->exchange.responseCode);
    PopSetLastError(0);
    PopNotify(handle, POP_NOTIFY_REPLY, 0);
    s = PopFindSession(handle);
    return s == nullptr ? positive : s->exchange.positiveReply;
}

}  // namespace

int PopSendSaslLine(int handle, const char* data, size_t length) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (PopIsBusy(s)) {
        PopSetLastError(POP_ERROR_BUSY);
        return -1;
    }
    // Sized once: a buffer outgrown would be freed with the credential in it.
    std::string line;
    line.reserve(length + 2);
    line.append(data, length);
    line += "\r\n";
    PopShowSaslLine(handle, data, length);
    bool sent = SendLine(handle, line.data(), static_cast<int>(line.size()));
    // The line holds a credential.
    ::explicit_bzero(line.data(), line.size());
    if (!sent) return -1;
    int result = ReadReply(handle, true);
    if (result == 0 && PopGetLastError() != 0) return -1;
    return result;
}

int PopGetResultString(int handle, char* buffer, int size) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (buffer == nullptr || size <= 0) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (s->exchange.replyPending) {
        PopReadReply(handle);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
    }
    return CopyCut(s->exchange.replyText, buffer, size);
}

int PopGetResultString(int handle, char16_t* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        PopGetResultString(handle, static_cast<char*>(nullptr), size);  // records the code
        return 0;
    }
    char narrow[512];
    int length = PopGetResultString(handle, narrow, sizeof narrow);
    if (length < 0) return -1;
    return CopyToWide(narrow, buffer, size);
}

int PopFlush(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    for (;;) {
        s->reader.DropBuffered();
        if (PopTransportPoll(handle, 1) != 1) break;
        s = PopFindSession(handle);
        if (s == nullptr) return 0;
        int count = PopTransportReceive(handle, s->reader.readBuffer, POP_READ_BUFFER_SIZE);
        s = PopFindSession(handle);
        if (s == nullptr) return 0;
        if (count <= 0) break;
    }
    s = PopFindSession(handle);
    if (s == nullptr) return 0;
    // Bytes the reader withheld belong to the abandoned data too; left, they
    // would come out in front of the NOOP reply.
    bool inData = s->reader.InData();
    s->reader.AbandonData();
    if (inData) {
        if (PopIsNonBlocking(s)) net::WSAAsyncSelect(s->connection.socket, s->connection.asyncWindow, 0, 0);
    }
    return PopSendCommand(handle, "NOOP", nullptr);
}

int PopGetResponseCode(int handle, char* buffer, int size) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (buffer == nullptr || size <= 0) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    return CopyCut(s->exchange.responseCode, buffer, size);
}

int PopGetResponseCode(int handle, char16_t* buffer, int size) {
    if (buffer == nullptr || size <= 0) return PopGetResponseCode(handle, static_cast<char*>(nullptr), size);
    char narrow[sizeof(PopExchange::responseCode)];
    if (PopGetResponseCode(handle, narrow, sizeof narrow) < 0) return -1;
    return CopyToWide(narrow, buffer, size);
}
