// The session the control owns: connect with the login, disconnect,
// cancel, the operations on messages and the mailbox, and Action, which
// runs them by number.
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
    State = POP_STATE_CONNECTING;
    Connected = false;
    if (!Blocking) {
        sessionHandle = PopConnect(host.c_str(), RemotePort, Timeout, static_cast<int>(SecurityOptions),
                                   GetSafeHwnd(), POP_SOCKET_MESSAGE);
    } else {
        sessionHandle = PopConnect(host.c_str(), RemotePort, Timeout, static_cast<int>(SecurityOptions));
        State = POP_STATE_IDLE;
        Connected = sessionHandle != -1;
    }
    if (sessionHandle == -1) return ReportError();
    MakeHiddenWindow();
    closedFlag = false;  // a new connection's close is news again
    pipelineHandle = -1;  // a pipeline of a session before is gone with it
    capabilitiesHandle = -1;  // handles are reused: this session's "CAPA" is still to ask
    PopSetNotifyWindow(sessionHandle, GetSafeHwnd(), POP_NOTIFY_MESSAGE);
    if (Blocking) return CompleteLogin(false);
    return 0;
}

short CPopClientCtrl::CompleteLogin(bool withEvent) {
    securityInfo = PopSecurityInfo{};
    securityInfo.size = sizeof securityInfo;  // the record is larger than 72 bytes with 64-bit texts
    PopGetSecurityInfo(sessionHandle, &securityInfo);
    if (withEvent) {
        State = POP_STATE_IDLE;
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
    if (PopGetResultString(sessionHandle, text, sizeof text) > 0) savedResultString = text;
    PopDisconnect(sessionHandle);
    PopSetLastError(POP_ERROR_LOGIN);
    Connected = false;
    sessionHandle = -1;
    State = POP_STATE_NO_SESSION;
    return ReportError();
}

short CPopClientCtrl::Disconnect() {
    if (sessionHandle != -1 && PopDisconnect(sessionHandle) == -1) return ReportError();
    Connected = false;
    sessionHandle = -1;
    State = POP_STATE_NO_SESSION;
    Message = 0;
    return 0;
}

short CPopClientCtrl::Cancel() {
    if (State == POP_STATE_CONNECTING) {
        if (net::WSAIsBlocking()) net::WSACancelBlockingCall();
        // A non-blocking attempt has its session already: the attempt ends
        // here, as a failed one does, so no login follows the cancel.
        if (sessionHandle != -1) {
            int attempt = sessionHandle;
            sessionHandle = -1;
            Connected = false;
            State = POP_STATE_NO_SESSION;
            Message = 0;
            PopFreeSession(attempt);
        }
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

// Before the session's first retrieval, whether the server offers
// PIPELINING: the library then sends a retrieval's "LIST n" and "UIDL n"
// with its "RETR n", one wait instead of three. Asked once per session,
// blocking only; a server that refuses "CAPA" is retrieved from in lock
// step. False when the question failed, with ReportError's result in code;
// a busy session is left to the retrieval to report.
bool CPopClientCtrl::LearnPipelining(short* code) {
    if (!Blocking || sessionHandle == -1 || capabilitiesHandle == sessionHandle) return true;
    int kept = PopGetLastError();
    if (PopHasCapability(sessionHandle, "PIPELINING") != -1) {
        capabilitiesHandle = sessionHandle;
        PopSetLastError(kept);
        return true;
    }
    int failure = PopGetLastError();
    if (failure == POP_ERROR_BUSY) {
        PopSetLastError(kept);
        return true;
    }
    capabilitiesHandle = sessionHandle;
    // An answer that is no status line is taken as a refusal.
    if (failure == POP_ERROR_UNEXPECTED_REPLY) {
        PopSetLastError(kept);
        return true;
    }
    *code = ReportError();
    return false;
}

short CPopClientCtrl::RetrieveHeaders() {
    if (short code = 0; !LearnPipelining(&code)) return code;
    DWORD size = 0;
    if (PopRetrieveHeaders(sessionHandle, Message, &size) == -1) return ReportError();
    messageSizeCache = Size32(size);
    return 0;
}

short CPopClientCtrl::RetrieveMessage() {
    if (short code = 0; !LearnPipelining(&code)) return code;
    DWORD size = 0;
    if (PopRetrieveMessage(sessionHandle, Message, &size) == -1) return ReportError();
    messageSizeCache = Size32(size);
    return 0;
}

short CPopClientCtrl::DeleteSelected() {
    if (PopDeleteMessage(sessionHandle, Message) == -1) return ReportError();
    return 0;
}

short CPopClientCtrl::GetHeaderText(short message) {
    SelectMessage(message);
    return RetrieveHeaders();
}

short CPopClientCtrl::GetMessageText(short message) {
    SelectMessage(message);
    return RetrieveMessage();
}

short CPopClientCtrl::DeleteMessage(short message) {
    SelectMessage(message);
    return DeleteSelected();
}

short CPopClientCtrl::StoreMessage(short message, std::string fileName) {
    if (short code = 0; !LearnPipelining(&code)) return code;
    if (PopStoreMessage(sessionHandle, message, fileName.c_str()) == -1) return ReportError();
    return 0;
}

short CPopClientCtrl::Reset() {
    SelectMessage(0);
    if (sessionHandle != -1) PopReset(sessionHandle);  // reports nothing, whatever the server said
    return 0;
}

// The texts are copies (Action passes Password and NewPassword themselves),
// wiped however the change ends.
short CPopClientCtrl::ChangePassword(std::string oldPassword, std::string newPassword) {
    WipeOnExit wipeOld{oldPassword};
    WipeOnExit wipeNew{newPassword};
    RefuseZeros(oldPassword);
    RefuseZeros(newPassword);
    if (PopChangePassword(sessionHandle, Username.c_str(), oldPassword.c_str(), newPassword.c_str()) == 0)
        return ReportError();
    WipeText(Password);
    Password = newPassword;
    WipeText(NewPassword);
    return 0;
}

short CPopClientCtrl::SendMessage(std::string fileName) {
    if (PopSubmitMessage(sessionHandle, fileName.c_str()) == -1) return ReportError();
    return 0;
}

short CPopClientCtrl::GetAction() {
    RunTimeOnly();
    return Action;
}

void CPopClientCtrl::SetAction(short value) {
    Action = value;
    short code = 0;
    switch (value) {
    case POP_ACTION_NONE: return;
    case POP_ACTION_CONNECT: code = Connect(); break;
    case POP_ACTION_DISCONNECT: code = Disconnect(); break;
    case POP_ACTION_GET_HEADER: code = RetrieveHeaders(); break;
    case POP_ACTION_GET_MESSAGE: code = RetrieveMessage(); break;
    case POP_ACTION_DELETE_MESSAGE: code = DeleteSelected(); break;
    case POP_ACTION_RESET: code = Reset(); break;
    case POP_ACTION_CANCEL: code = Cancel(); break;
    case POP_ACTION_STORE_MESSAGE: code = StoreMessage(Message, FileName); break;
    case POP_ACTION_SEND_MESSAGE: code = SendMessage(FileName); break;
    case POP_ACTION_CHANGE_PASSWORD: code = ChangePassword(Password, NewPassword); break;
    default: ThrowError(CTL_E_INVALIDPROPERTYVALUE);
    }
    if (code != 0) RaiseCode(code);
}
