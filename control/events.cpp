// Error reporting (the one path of every library failure) and the events
// made from the library's notifications.
#include "control/pop_client_ctrl.h"

#include "library/popclient.h"
#include "net/socket_layer.h"
#include "platform/base.h"

#include <cstdio>

namespace {

constexpr long kPendingBytesRequest = static_cast<long>(0x4004667F);  // FIONREAD

// The module's text for a code, empty when it has none.
std::string ErrorText(short code) {
    char text[256] = {};
    if (LoadStringA(AfxGetResourceHandle(), static_cast<UINT>(static_cast<int>(code)), text, sizeof text) <= 0)
        return {};
    return text;
}

}  // namespace

short CPopClientCtrl::ReportError() {
    LastError = static_cast<short>(PopGetLastError());
    if (LastError == 0) return 0;
    std::string text = ErrorText(LastError);
    if (text.empty()) {
        char unknown[48];
        std::snprintf(unknown, sizeof unknown, "Unknown control error %d", LastError);
        text = unknown;
    }
    short code = LastError;
    BSTR errorString = SysAllocStringFromNarrow(text.c_str());
    short response = 1;
    FireEvent(POP_EVENT_LASTERROR, &code, &errorString, &response);
    SysFreeString(errorString);  // whatever text the handler left in it
    State = POP_STATE_IDLE;
    if (response == 0) LastError = 0;
    return LastError;
}

// Returns normally when the host suppressed the error, so callers still need a result of their
// own, as GetMessageCount has with its 0.
void CPopClientCtrl::RaiseLibraryError() {
    short code = ReportError();
    if (code != 0) RaiseCode(code);
}

void CPopClientCtrl::RaiseCode(short code) {
    // The code is added to the base 0x800A0000, so 1000 becomes 0x800A03E8.
    ThrowError(static_cast<SCODE>(0x800A0000u + static_cast<uint32_t>(static_cast<int32_t>(code))), ErrorText(code),
               static_cast<DWORD>(static_cast<int32_t>(code)));
}

LRESULT CPopClientCtrl::OnPopNotify(WPARAM, LPARAM second) {
    int code = static_cast<int>(static_cast<DWORD>(second) & 0xFFFF);
    int error = static_cast<int>((static_cast<DWORD>(second) >> 16) & 0xFFFF);
    switch (code) {
    case POP_NOTIFY_CONNECT:
        if (error == 0) {
            CompleteLogin(true);
        } else {
            // The library keeps a session whose connect failed; it is
            // released here so failed attempts do not fill the table.
            int failed = sessionHandle;
            sessionHandle = -1;
            Connected = false;
            State = POP_STATE_NO_SESSION;
            Message = 0;
            int recorded = PopGetLastError();
            if (failed != -1) PopFreeSession(failed);
            PopSetLastError(recorded);
            ReportError();
        }
        break;
    case POP_NOTIFY_CLOSE:
        closedFlag = true;
        FireEvent(POP_EVENT_DISCONNECT);
        break;
    case POP_NOTIFY_READ:
        FireReadEvent();
        break;
    case POP_NOTIFY_PROGRESS:
        FireProgressEvent();
        break;
    case POP_NOTIFY_CANCEL:
        FireEvent(POP_EVENT_CANCEL);
        break;
    default:
        break;
    }
    return 0;
}

void CPopClientCtrl::FireReadEvent() {
    int waiting = PopGetBytesWaiting(sessionHandle);
    if (waiting == -1) return;  // no session
    short count = PendingBytes(waiting);
    FireEvent(POP_EVENT_READ, &count);
}

short CPopClientCtrl::PendingBytes(int waiting) {
    if (waiting == -1) return 0;
    uint32_t count = static_cast<uint32_t>(waiting);
    // The socket is asked only when the library reports nothing waiting.
    if (count == 0) {
        winsock::u_long pending = 0;
        PopSocket socket = PopGetSocket(sessionHandle);
        if (socket != POP_INVALID_SOCKET && net::ioctlsocket(socket, kPendingBytesRequest, &pending) == 0)
            count = pending;
    }
    return Count16(count);
}

void CPopClientCtrl::FireProgressEvent() {
    if (sessionHandle == -1) return;
    // The whole figures for the percentage; the 32-bit arguments stop at
    // their largest value past 2 GiB.
    int64_t size = 0;
    int64_t copied = PopGetTransferStatus64(sessionHandle, &size);
    if (copied == -1) return;
    LONG bytesCopied = Size32(copied);
    LONG messageSize = Size32(size);
    short percent = 0;
    if (size != 0) {
        double ratio = static_cast<double>(copied) * 100.0 / static_cast<double>(size);
        percent = ratio >= 100.0 ? 100 : static_cast<short>(ratio);
    }
    FireEvent(POP_EVENT_PROGRESS, &bytesCopied, &messageSize, &percent);
}

short CPopClientCtrl::GetLastErrorCode() {
    RunTimeOnly();
    return LastError;
}

void CPopClientCtrl::SetLastErrorCode(short value) {
    LastError = value;
    // The library's error is set too, since ReportError takes its code from there.
    PopSetLastError(value);
    SetModifiedFlag();
}
