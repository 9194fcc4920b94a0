// PopSubmitMessage: "XTND XMIT", then the message from a file or the
// clipboard as multi-line data, dot-stuffed, then the server's verdict.
#include "library/session.h"
#include "library/text_forms.h"

#include "platform/clipboard.h"
#include "platform/memory.h"
#include "platform/window.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kTransferSize = 512;

// The bytes as they go out: a bare LF sent as CR LF, so that the server
// (which ends lines at CR LF) and the dot-stuffing agree on where lines
// start; dot-stuffed; every byte delivered even when the socket takes fewer
// at a time.
class Sender {
public:
    explicit Sender(int handle) : handle_(handle) {}

    // 0, or the error to report.
    int Send(const char* data, size_t count) {
        char out[2 * kTransferSize];
        size_t used = 0;
        for (size_t i = 0; i < count; ++i) {
            if (used + 2 > sizeof out) {
                if (int error = Write(out, used); error != 0) return error;
                used = 0;
            }
            char c = data[i];
            if (c == '.' && atLineStart_) out[used++] = '.';
            if (c == '\n' && last_ != '\r') out[used++] = '\r';
            out[used++] = c;
            atLineStart_ = c == '\n';
            last_ = c;
            sentAny_ = true;
        }
        return Write(out, used);
    }

    // The terminating line. A text that ended its last line (every LF goes
    // out after a CR), and an empty one, need only ".\r\n", so the server
    // gets the text as it was.
    int Finish() {
        bool endsLine = !sentAny_ || last_ == '\n';
        return endsLine ? Write(".\r\n", 3) : Write("\r\n.\r\n", 5);
    }

private:
    int Write(const char* data, size_t length) {
        while (length > 0) {
            PopSetLastError(0);
            int sent = PopWrite(handle_, data, static_cast<int>(length));
            if (sent < 0) return PopGetLastError();
            int error = PopGetLastError();
            if (static_cast<size_t>(sent) < length && error != 0) return error;
            if (sent == 0) return POP_ERROR_WRITE;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return 0;
    }

    int handle_;
    bool atLineStart_ = true;
    bool sentAny_ = false;
    char last_ = 0;
};

// One waiting message of the thread, dispatched between two blocks. The
// data is not finished yet, so the session counts as busy meanwhile: a
// handler's command would otherwise land inside the message. No reply is
// owed, so a handler reading the last reply gets it at once.
void DispatchOneMessage(int handle) {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return;
    if (PopSession* session = PopFindSession(handle)) session->exchange.busy = 1;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    if (PopSession* session = PopFindSession(handle)) session->exchange.busy = 0;
}

// A refused command or message is a failure of the submission too.
int ExchangeError() {
    int error = PopGetLastError();
    return error != 0 ? error : POP_ERROR_SUBMIT;
}

int StartTransfer(int handle) { return PopSendCommand(handle, "XTND XMIT", nullptr) ? 0 : ExchangeError(); }

int FinishTransfer(int handle, Sender& sender) {
    if (int error = sender.Finish(); error != 0) return error;
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return POP_ERROR_INVALID_HANDLE;
    session->exchange.replyPending = 1;
    return PopReadReply(handle) ? 0 : ExchangeError();
}

int SubmitFile(int handle, const char* fileName) {
    // A name that is no regular file (a directory, a pipe that would block
    // the open) is refused before anything is sent.
    struct stat status;
    if (::stat(fileName, &status) != 0 || !S_ISREG(status.st_mode)) return POP_ERROR_SUBMIT;
    int file = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (file < 0) return POP_ERROR_SUBMIT;
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        return POP_ERROR_SUBMIT;
    }
    if (int error = StartTransfer(handle); error != 0) {
        ::close(file);
        return error;
    }
    Sender sender(handle);
    char buffer[kTransferSize];
    for (;;) {
        ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // a read failure counts as the end
        if (int error = sender.Send(buffer, static_cast<size_t>(count)); error != 0) {
            ::close(file);
            return error;
        }
        DispatchOneMessage(handle);
    }
    ::close(file);
    return FinishTransfer(handle, sender);
}

int SubmitClipboard(int handle) {
    if (!OpenClipboard(nullptr)) return POP_ERROR_CLIPBOARD;
    HGLOBAL block = GetClipboardData(CF_TEXT);
    const char* locked = block ? static_cast<const char*>(GlobalLock(block)) : nullptr;
    if (locked == nullptr) {
        CloseClipboard();
        return POP_ERROR_CLIPBOARD;
    }
    // A copy, and the clipboard let go before any wait: a handler run while
    // the bytes go out may empty the clipboard and free its block.
    std::string text(locked, strnlen(locked, GlobalSize(block)));
    GlobalUnlock(block);
    CloseClipboard();
    int error = StartTransfer(handle);
    Sender sender(handle);
    size_t length = text.size();
    for (size_t offset = 0; error == 0 && offset < length; offset += kTransferSize) {
        size_t count = length - offset < kTransferSize ? length - offset : kTransferSize;
        error = sender.Send(text.data() + offset, count);
        if (error == 0 && count < kTransferSize) DispatchOneMessage(handle);
    }
    return error != 0 ? error : FinishTransfer(handle, sender);
}

}  // namespace

int PopSubmitMessage(int handle, const char* fileName) {
    PopSession* session = PopFindSession(handle);
    if (session == nullptr) return -1;
    int kept = PopGetLastError();
    HWND window = session->connection.asyncWindow;
    UINT message = session->connection.asyncMessage;
    if (window != nullptr && PopAttachWindow(handle, nullptr, 0) != 0) return -1;

    int pending = fileName != nullptr && *fileName != 0 ? SubmitFile(handle, fileName) : SubmitClipboard(handle);

    if (window != nullptr && PopAttachWindow(handle, window, message) != 0) return -1;
    if (pending != 0) {
        PopSetLastError(pending);
        return -1;
    }
    PopSetLastError(kept);
    return 0;
}

int PopSubmitMessage(int handle, const char16_t* fileName) {
    NarrowText name(fileName);
    return PopSubmitMessage(handle, name.get());
}
