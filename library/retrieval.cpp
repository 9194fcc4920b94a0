// Retrieval ("RETR n", "TOP n 0") that leaves the session in multi-line
// data, the store of a whole message into a file or onto the clipboard, and
// the transfer status.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/text_forms.h"

#include "net/socket_layer.h"
#include "platform/clipboard.h"
#include "platform/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kStoreBlockStep = 4096;

// A size as a 32-bit unsigned result: the largest one when it does not fit.
DWORD LimitToDword(int64_t value) { return value > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<DWORD>(value); }

// Makes the message the current one, its data next to read.
int Begin(int handle, int number, int64_t size, const char* uid, DWORD* sizeOut) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    session->mailbox.currentMessage = number;
    session->mailbox.messageSize = size;
    std::memcpy(session->mailbox.messageUid, uid, sizeof session->mailbox.messageUid);
    session->mailbox.bytesReceived = 0;
    if (sizeOut) *sizeOut = LimitToDword(size);
    session->reader.StartData();
    if (PopIsNonBlocking(session)) {
        net::WSAAsyncSelect(session->connection.socket, session->connection.asyncWindow,
                            session->connection.asyncMessage, winsock::FD_READ);
        // Data that came in the same segment as the reply is read already:
        // no socket event will announce it.
        PopAnnounceWaiting(handle);
    }
    return 0;
}

// The questions may go out with the retrieval: the server listed
// PIPELINING in a "CAPA" already read (none is asked for this) and the
// session blocks.
bool MayPipeline(int handle) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr || PopIsNonBlocking(session) || session->mailbox.capabilities == nullptr) return false;
    int kept = PopGetLastError();
    bool offered = PopHasCapability(handle, "PIPELINING") == 1;
    PopSetLastError(kept);
    return offered;
}

// Replies are still owed and can no longer be told apart: the connection
// is closed, so none of them is read as a later reply.
int Abandon(int handle, int code) {
    if (PopSession* session = PopFindSession(handle)) PopDropConnectionOwed(session, code);
    return PopFail(code);
}

// Reads the next owed reply of lines sent ahead: PopReadReply's result,
// the code in last error.
int ReadOwed(int handle) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return 0;
    session->reader.ExpectReply();
    session->exchange.replyPending = 1;
    return PopReadReply(handle);
}

// "LIST n" (unless the size is known), "UIDL n" (unless the id is) and
// "RETR n" (or "TOP n 0") in one write, then their replies in order, each
// read whatever the one before said.
int RetrievePipelined(int handle, int number, DWORD* sizeOut, bool headersOnly, int64_t size, char* uid) {
    bool askSize = size <= 0;
    bool askUid = uid[0] == 0;
    char lines[96];
    int length = 0;
    if (askSize) length += std::snprintf(lines + length, sizeof lines - length, "LIST %d\r\n", number);
    if (askUid) length += std::snprintf(lines + length, sizeof lines - length, "UIDL %d\r\n", number);
    length += std::snprintf(lines + length, sizeof lines - length, headersOnly ? "TOP %d 0\r\n" : "RETR %d\r\n", number);
    if (!PopSendAhead(handle, lines, static_cast<size_t>(length))) return -1;

    bool first = true;
    // The next reply: the first is owed from the send.
    auto next = [&]() {
        bool wasFirst = first;
        first = false;
        return wasFirst ? PopReadReply(handle) : ReadOwed(handle);
    };
    int failure = 0;
    PopSession* session = nullptr;
    int code = 0;
    if (askSize) {
        int listed = next();
        code = PopGetLastError();
        session = PopFindSession(handle);
        if (session == nullptr) return -1;
        if (code != 0) return Abandon(handle, code);
        if (!listed)
            failure = POP_ERROR_INVALID_MESSAGE;
        else if (!PopParseListSize(session->exchange.replyText, &size))
            failure = POP_ERROR_INVALID_RESPONSE;
        else
            PopNoteMessageSize(session, number, size);
    }
    if (askUid) {
        int identified = next();
        code = PopGetLastError();
        session = PopFindSession(handle);
        if (session == nullptr) return -1;
        // A refused "UIDL" or one answered with no status line leaves the
        // message without an id, as when it is asked alone.
        if (code != 0 && code != POP_ERROR_UNEXPECTED_REPLY) return Abandon(handle, code);
        if (identified && code == 0) {
            PopParseUid(session->exchange.replyText, uid);
            PopNoteMessageUid(session, number, uid);
        }
    }

    int retrieved = next();
    code = PopGetLastError();
    session = PopFindSession(handle);
    if (session == nullptr) return -1;
    // Neither "+OK" nor "-ERR": the message may follow all the same.
    if (code == POP_ERROR_UNEXPECTED_REPLY) return Abandon(handle, code);
    if (code != 0) return -1;
    if (!retrieved) return PopFail(failure != 0 ? failure : POP_ERROR_INVALID_MESSAGE);
    if (failure != 0) {
        // The message came though its size did not: it is read and dropped.
        session->reader.StartData();
        char sink[POP_READ_BUFFER_SIZE];
        for (int n; (n = PopReadData(handle, sink, sizeof sink)) != 0;) {
            if (n < 0) return Abandon(handle, PopGetLastError() != 0 ? PopGetLastError() : POP_ERROR_READ);
        }
        return PopFail(failure);
    }
    return Begin(handle, number, size, uid, sizeOut);
}

// A size and an id the session already read are not asked again: a
// retrieval after a listing is its "RETR" alone.
int Retrieve(int handle, int number, DWORD* sizeOut, bool headersOnly) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (!session->mailbox.loggedIn) return PopFail(POP_ERROR_NOT_LOGGED_IN);
    int64_t size = PopKnownMessageSize(session, number);
    char uid[128];
    bool knownUid = PopKnownMessageUid(session, number, uid);
    if ((size <= 0 || !knownUid) && MayPipeline(handle))
        return RetrievePipelined(handle, number, sizeOut, headersOnly, size, uid);
    if (size <= 0 && (size = PopGetMessageSize64(handle, number)) == -1) return -1;
    if (!knownUid && PopGetMessageUid(handle, number, uid, sizeof uid) < 0) {
        uid[0] = 0;
        // Only an answered "UIDL" (refused, or not a status line) lets the
        // retrieval go on: an answer still owed would be read as the answer
        // to "RETR" and its data as the message, and a half-sent line would
        // run into the next command.
        int code = PopGetLastError();
        if (code != POP_ERROR_INVALID_MESSAGE && code != POP_ERROR_UNEXPECTED_REPLY) return -1;
    }

    char argument[24];
    std::snprintf(argument, sizeof argument, headersOnly ? "%d 0" : "%d", number);
    if (!PopSendCommand(handle, headersOnly ? "TOP" : "RETR", argument)) {
        int code = PopGetLastError();
        if (code == 0) PopSetLastError(POP_ERROR_INVALID_MESSAGE);
        // Neither "+OK" nor "-ERR": the message may follow all the same, and
        // its lines must never be taken for later replies.
        if (code == POP_ERROR_UNEXPECTED_REPLY && (session = PopFindSession(handle)) != nullptr) {
            PopDropConnection(session, code);
        }
        return -1;
    }
    return Begin(handle, number, size, uid, sizeOut);
}

// Writes every byte, however the system splits the write.
bool WriteWhole(int file, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(file, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Puts the message's bytes into the file; the block is freed in every case.
int StoreToFile(HGLOBAL block, size_t received, const char* fileName) {
    int file = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        GlobalFree(block);
        return POP_ERROR_STORE;
    }
    int error = 0;
    if (const char* data = static_cast<const char*>(GlobalLock(block))) {
        if (!WriteWhole(file, data, received)) error = POP_ERROR_STORE;
        GlobalUnlock(block);
    } else {
        error = POP_ERROR_MEMORY;
    }
    if (::close(file) != 0 && error == 0) error = POP_ERROR_STORE;
    GlobalFree(block);
    return error;
}

// Hands the block to the clipboard as text, or frees it.
int StoreToClipboard(HGLOBAL block) {
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return POP_ERROR_CLIPBOARD;
    }
    EmptyClipboard();
    int error = 0;
    if (SetClipboardData(CF_TEXT, block) == nullptr) {
        GlobalFree(block);
        error = POP_ERROR_CLIPBOARD;
    }
    CloseClipboard();
    return error;
}

}  // namespace

int PopRetrieveMessage(int handle, int number, DWORD* size) { return Retrieve(handle, number, size, false); }

int PopRetrieveHeaders(int handle, int number, DWORD* size) { return Retrieve(handle, number, size, true); }

int PopStoreMessage(int handle, int number, const char* fileName) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (session->storeBlock != nullptr) return PopFail(POP_ERROR_BUSY);
    int kept = PopGetLastError();

    HWND window = session->connection.asyncWindow;
    UINT message = session->connection.asyncMessage;
    if (window != nullptr && PopAttachWindow(handle, nullptr, 0) != 0) return -1;
    session = PopFindSession(handle);
    if (session == nullptr) return -1;
    bool lineMode = (session->reader.Mode() & POP_MODE_LINE) != 0;
    session->reader.SetMode(session->reader.Mode() & ~POP_MODE_LINE);

    int pending = 0;
    HGLOBAL block = nullptr;
    size_t received = 0;
    DWORD listed = 0;
    if (PopRetrieveMessage(handle, number, &listed) != 0) {
        pending = PopGetLastError();
    } else {
        // Room for the listed size and more, so an exact size never grows it.
        size_t blockSize = listed / kStoreBlockStep * kStoreBlockStep + 2 * kStoreBlockStep;
        block = GlobalAlloc(GHND, blockSize);
        char* data = block ? static_cast<char*>(GlobalLock(block)) : nullptr;
        if (data == nullptr) {
            pending = POP_ERROR_MEMORY;
        } else if ((session = PopFindSession(handle)) == nullptr) {
            pending = POP_ERROR_INVALID_HANDLE;
        } else {
            session->storeBlock = block;
        }
        while (pending == 0) {
            if (blockSize - received < kStoreBlockStep) {
                GlobalUnlock(block);
                data = nullptr;
                if (GlobalReAlloc(block, blockSize + kStoreBlockStep, GMEM_MOVEABLE | GMEM_ZEROINIT) != nullptr) {
                    blockSize += kStoreBlockStep;
                    data = static_cast<char*>(GlobalLock(block));
                }
                if (data == nullptr) {
                    pending = POP_ERROR_MEMORY;
                    break;
                }
            }
            int r = PopReadData(handle, data + received, kStoreBlockStep);
            if (r < 0) {
                pending = PopGetLastError();
                break;
            }
            if (r == 0) break;
            received += static_cast<size_t>(r);
            PopNotify(handle, POP_NOTIFY_PROGRESS, 0);
            if (PopFindSession(handle) == nullptr) {
                // Closing the session unlocked the block; the store ends here.
                GlobalFree(block);
                return PopFail(POP_ERROR_INVALID_HANDLE);
            }
        }
        session = PopFindSession(handle);
        if (session == nullptr) {
            // Closed while a read waited: its release unlocked the block.
            if (block) GlobalFree(block);
            return PopFail(POP_ERROR_INVALID_HANDLE);
        }
        if (data != nullptr) {
            // The reader may have used its window past the bytes it
            // delivered; beyond that window the block is still zero from
            // its allocation, so only the window needs clearing.
            size_t used = blockSize - received < kStoreBlockStep ? blockSize - received : kStoreBlockStep;
            std::memset(data + received, 0, used);
            GlobalUnlock(block);
        }
        bool clipboard = fileName == nullptr || *fileName == 0;
        if (pending == 0 && received > 0 &&
            GlobalReAlloc(block, received + (clipboard ? 1 : 0), GMEM_MOVEABLE | GMEM_ZEROINIT) == nullptr)
            pending = POP_ERROR_MEMORY;
        if (pending != 0 || received == 0) {
            if (block) GlobalFree(block);
        } else if (!clipboard) {
            pending = StoreToFile(block, received, fileName);
        } else {
            pending = StoreToClipboard(block);
        }
    }

    session = PopFindSession(handle);
    if (session == nullptr) return -1;
    session->storeBlock = nullptr;
    if (lineMode) session->reader.SetMode(session->reader.Mode() | POP_MODE_LINE);
    if (window != nullptr && PopAttachWindow(handle, window, message) != 0) return -1;
    if (pending != 0) return PopFail(pending);
    PopSetLastError(kept);
    return 0;
}

int PopStoreMessage(int handle, int number, const char16_t* fileName) {
    NarrowText name(fileName);
    return PopStoreMessage(handle, number, name.get());
}

int PopGetTransferStatus(int handle, DWORD* size) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (size) *size = LimitToDword(session->mailbox.messageSize);
    return PopLimitToInt(session->mailbox.bytesReceived);
}

int64_t PopGetTransferStatus64(int handle, int64_t* size) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    if (size) *size = session->mailbox.messageSize;
    return session->mailbox.bytesReceived;
}
