// The session the control owns: connect with the login, disconnect,
// cancel, and the retrieval and store that make Read and Progress events.
#include "control/pop_client_ctrl.h"

#include "library/popclient.h"
#include "net/socket_layer.h"

#include <cstring>

short CPopClientCtrl::Connect() {
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    if (sessionHandle != -1) {
        PopSetLastError(POP_ERROR_BUSY);
        return ReportError();
    }
    const std::string& host = !HostAddress.empty() ? HostAddress : HostName;
    State = 2;
    Connected = false;
    if (!Blocking) {
        sessionHandle = PopConnect(host.c_str(), RemotePort, Timeout, static_cast<int>(SecurityOptions),
                                   GetSafeHwnd(), POP_SOCKET_MESSAGE);
    } else {
        sessionHandle = PopConnect(host.c_str(), RemotePort, Timeout, static_cast<int>(SecurityOptions));
        State = 1;
        Connected = sessionHandle != -1;
    }
    if (sessionHandle == -1) return ReportError();
    MakeHiddenWindow();
    closedFlag = false;  // a new connection's close is news again
    PopSetNotifyWindow(sessionHandle, GetSafeHwnd(), POP_NOTIFY_MESSAGE);
    if (Blocking) return CompleteLogin(false);
    return 0;
}

short CPopClientCtrl::CompleteLogin(bool withEvent) {
    securityInfo = PopSecurityInfo{};
    securityInfo.size = sizeof securityInfo;  // the record is larger than 72 bytes with 64-bit texts
    PopGetSecurityInfo(sessionHandle, &securityInfo);
    if (withEvent) {
        State = 1;
        Connected = true;
    }
    savedResultCode = 0;
    savedResultString.clear();
    if (PopLogin(sessionHandle, Username.c_str(), Password.c_str()) != -1) {
        Message = PopGetMessageCount(sessionHandle) > 0 ? 1 : 0;
        ApplyDataMode();
        if (withEvent) FireEvent(POP_EVENT_CONNECT);
        return 0;
    }
    savedResultCode = PopReadReply(sessionHandle);
    char text[128] = {};
    if (PopGetResultString(sessionHandle, text, 127) > 0) savedResultString = text;
    PopDisconnect(sessionHandle);
    PopSetLastError(POP_ERROR_LOGIN);
    Connected = false;
    sessionHandle = -1;
    State = 0;
    return ReportError();
}

short CPopClientCtrl::Disconnect() {
    if (sessionHandle != -1 && PopDisconnect(sessionHandle) == -1) return ReportError();
    Connected = false;
    sessionHandle = -1;
    State = 0;
    Message = 0;
    return 0;
}

short CPopClientCtrl::Cancel() {
    if (State == 2) {
        if (net::WSAIsBlocking()) net::WSACancelBlockingCall();
        FireEvent(POP_EVENT_CANCEL);
        return 0;
    }
    if (sessionHandle != -1 && PopCancel(sessionHandle) == -1) return ReportError();
    return 0;
}

void CPopClientCtrl::SelectMessage(short message) {
    Message = message;
    messageSizeCache = 0;
    messageFromCache.clear();
    messageIdCache.clear();
}

short CPopClientCtrl::GetMessageText(short message) {
    SelectMessage(message);
    DWORD size = 0;
    if (PopRetrieveMessage(sessionHandle, Message, &size) == -1) return ReportError();
    messageSizeCache = static_cast<int32_t>(size);
    return 0;
}

short CPopClientCtrl::StoreMessage(short message, std::string fileName) {
    if (PopStoreMessage(sessionHandle, message, fileName.c_str()) == -1) return ReportError();
    return 0;
}

short CPopClientCtrl::GetMessageCount() {
    RunTimeOnly();
    if (sessionHandle == -1) return 0;
    int count = PopGetMessageCount(sessionHandle);
    if (count == -1) {
        RaiseLibraryError();
        return 0;
    }
    return static_cast<short>(count);
}
