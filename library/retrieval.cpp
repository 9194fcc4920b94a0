// Retrieval ("RETR n", "TOP n 0") that leaves the session in multi-line
// data, the store of a whole message into a file or onto the clipboard, and
// the transfer status.
#include "library/mailbox_parse.h"
#include "library/session.h"
#include "library/text_forms.h"

#include "net/socket_layer.h"
#include "platform/clipboard.h"
#include "platform/memory.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
    if (!PopIsLoggedIn(session)) return PopFail(POP_ERROR_NOT_LOGGED_IN);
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

// Where a store into a file writes: a regular file (or a new name) through
// a temporary file beside it that takes its place once the message is
// whole; anything else in place.
struct StoreFile {
    int file = -1;
    std::string path;       // the file the name finally means
    std::string temporary;  // empty when written in place
};

// Follows symbolic links to the file the name finally means, or to the
// name a dangling link gives; exists tells which. False on a link loop or
// a path that cannot be looked at.
bool ResolveTarget(const char* fileName, std::string& path, struct stat& info, bool& exists) {
    path = fileName;
    for (int hop = 0; hop < 40; ++hop) {
        if (::lstat(path.c_str(), &info) != 0) {
            exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            return true;
        }
        char link[PATH_MAX];
        ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0) return false;
        link[length] = 0;
        // A relative link is read from the link's own folder; the kernel
        // resolves the joined name as it would the link.
        size_t slash = path.rfind('/');
        if (link[0] == '/' || slash == std::string::npos)
            path = link;
        else
            path = path.substr(0, slash + 1) + link;
    }
    return false;
}

// Opens what a store writes into; -1 when nothing can be made.
int OpenStoreFile(const char* fileName, StoreFile& target) {
    static std::atomic<unsigned> counter{0};
    struct stat info {};
    bool exists = false;
    if (!ResolveTarget(fileName, target.path, info, exists)) return -1;
    if (exists && !S_ISREG(info.st_mode)) {
        // A device, FIFO or socket cannot be replaced and is written as
        // it is; a folder fails to open.
        target.file = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return target.file;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        target.temporary = target.path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        int file = ::open(target.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          exists ? 0600 : 0666);
        if (file < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (exists) {
            // The replacement keeps the target's owner where we may give
            // it, and its mode (set after, as a change of owner clears
            // the set-id bits).
            if (::fchown(file, info.st_uid, info.st_gid) != 0 && ::fchown(file, static_cast<uid_t>(-1), info.st_gid) != 0) {
                // Not ours to give: the file stays ours.
            }
            if (::fchmod(file, info.st_mode & 07777) != 0) {
                ::close(file);
                ::unlink(target.temporary.c_str());
                break;
            }
        }
        target.file = file;
        return file;
    }
    target.temporary.clear();
    return -1;
}

// Closes the store's file. A whole message's temporary file takes the
// target's place; an unfinished one is removed, so the target stays as it
// was. False when the file could not be finished.
bool CloseStoreFile(StoreFile& target, bool whole) {
    if (target.file < 0) return true;
    bool done = ::close(target.file) == 0 && whole;
    target.file = -1;
    if (!target.temporary.empty()) {
        if (done && ::rename(target.temporary.c_str(), target.path.c_str()) != 0) done = false;
        if (!done) ::unlink(target.temporary.c_str());
        target.temporary.clear();
    }
    return done;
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

    bool clipboard = fileName == nullptr || *fileName == 0;
    int pending = 0;
    HGLOBAL block = nullptr;
    size_t received = 0;
    DWORD listed = 0;
    StoreFile target;
    if (PopRetrieveMessage(handle, number, &listed) != 0) {
        pending = PopGetLastError();
    } else {
        // The clipboard's block has room for the listed size and more, so an
        // exact size never grows it; a file is written block by block and
        // needs only the working window.
        size_t blockSize = clipboard ? listed / kStoreBlockStep * kStoreBlockStep + 2 * kStoreBlockStep
                                     : 2 * kStoreBlockStep;
        block = GlobalAlloc(GHND, blockSize);
        char* data = block ? static_cast<char*>(GlobalLock(block)) : nullptr;
        if (data == nullptr) {
            pending = POP_ERROR_MEMORY;
        } else if ((session = PopFindSession(handle)) == nullptr) {
            pending = POP_ERROR_INVALID_HANDLE;
        } else {
            session->storeBlock = block;
        }
        // A file that cannot be made or written fails the store only once
        // the whole message is read, so the session stays in step.
        int storeError = 0;
        while (pending == 0) {
            size_t at = clipboard ? received : 0;
            if (clipboard && blockSize - received < kStoreBlockStep) {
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
            int r = PopReadData(handle, data + at, kStoreBlockStep);
            if (r < 0) {
                pending = PopGetLastError();
                break;
            }
            if (r == 0) break;
            received += static_cast<size_t>(r);
            // The file is made with the first bytes: an empty message
            // stores nothing.
            if (!clipboard && storeError == 0 &&
                ((target.file < 0 && OpenStoreFile(fileName, target) < 0) ||
                 !WriteWhole(target.file, data, static_cast<size_t>(r))))
                storeError = POP_ERROR_STORE;
            PopNotify(handle, POP_NOTIFY_PROGRESS, 0);
            if (PopFindSession(handle) == nullptr) {
                // Closing the session unlocked the block; the store ends here.
                GlobalFree(block);
                CloseStoreFile(target, false);
                return PopFail(POP_ERROR_INVALID_HANDLE);
            }
        }
        session = PopFindSession(handle);
        if (session == nullptr) {
            // Closed while a read waited: its release unlocked the block.
            if (block) GlobalFree(block);
            CloseStoreFile(target, false);
            return PopFail(POP_ERROR_INVALID_HANDLE);
        }
        if (data != nullptr) {
            // The reader may have used its window past the bytes it
            // delivered; beyond that window the block is still zero from
            // its allocation, so only the window needs clearing.
            size_t at = clipboard ? received : 0;
            size_t used = blockSize - at < kStoreBlockStep ? blockSize - at : kStoreBlockStep;
            std::memset(data + at, 0, used);
            GlobalUnlock(block);
        }
        if (!clipboard) {
            if (block) GlobalFree(block);
            if (pending == 0) pending = storeError;
            if (!CloseStoreFile(target, pending == 0) && pending == 0) pending = POP_ERROR_STORE;
        } else {
            if (pending == 0 && received > 0 &&
                GlobalReAlloc(block, received + 1, GMEM_MOVEABLE | GMEM_ZEROINIT) == nullptr)
                pending = POP_ERROR_MEMORY;
            if (pending != 0 || received == 0) {
                if (block) GlobalFree(block);
            } else {
                pending = StoreToClipboard(block);
            }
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
