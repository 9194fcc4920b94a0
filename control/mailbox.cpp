// What the host asks of the mailbox and the selected message, and the raw
// command with its result; each query raises the library's failure.
#include "control/pop_client_ctrl.h"

#include "library/popclient.h"

short CPopClientCtrl::GetMessageNumber() {
    // Readable at design time as well, and a read changes nothing: the
    // value is the host's own, with no network behind it.
    return Message;
}

void CPopClientCtrl::SetMessageNumber(short value) {
    SelectMessage(value);
    SetModifiedFlag();
}

short CPopClientCtrl::GetMessageCount() {
    RunTimeOnly();
    if (sessionHandle == -1) return 0;
    int count = PopGetMessageCount(sessionHandle);
    if (count == -1) {
        RaiseLibraryError();
        return 0;
    }
    // More messages than 16 bits hold read as the largest number, not a
    // wrapped one; the same for LastMessage.
    return Count16(static_cast<uint32_t>(count));
}

// The mailbox's last message number and size from the session's counters,
// 0 and 0 with no session or when the host suppressed the failure.
void CPopClientCtrl::MailboxStatus(int* last, int* size) {
    RunTimeOnly();
    *last = 0;
    *size = 0;
    if (sessionHandle == -1) return;
    // A failure writes nothing, so both stay 0.
    if (PopGetMailboxStatus(sessionHandle, last, size) == -1) RaiseLibraryError();
}

short CPopClientCtrl::GetLastMessage() {
    int last = 0;
    int size = 0;
    MailboxStatus(&last, &size);
    return Count16(static_cast<uint32_t>(last));
}

int32_t CPopClientCtrl::GetMailboxSize() {
    int last = 0;
    int size = 0;
    MailboxStatus(&last, &size);
    return size;
}

int32_t CPopClientCtrl::GetMessageSize() {
    RunTimeOnly();
    if (messageSizeCache != 0) return messageSizeCache;
    int size = PopGetMessageSize(sessionHandle, Message);
    if (size == -1) RaiseLibraryError();
    messageSizeCache = size;  // a suppressed failure is remembered until the next selection
    return messageSizeCache;
}

void CPopClientCtrl::MailboxStatus64(int64_t* count, int64_t* last, int64_t* size) {
    RunTimeOnly();
    *count = 0;
    *last = 0;
    *size = 0;
    if (sessionHandle == -1) return;
    int64_t counted = PopGetMailboxStatus64(sessionHandle, last, size);
    if (counted == -1) {
        RaiseLibraryError();
        return;
    }
    *count = counted;
}

double CPopClientCtrl::GetMessageCount64() {
    int64_t count = 0, last = 0, size = 0;
    MailboxStatus64(&count, &last, &size);
    return static_cast<double>(count);
}

double CPopClientCtrl::GetLastMessage64() {
    int64_t count = 0, last = 0, size = 0;
    MailboxStatus64(&count, &last, &size);
    return static_cast<double>(last);
}

double CPopClientCtrl::GetMailboxSize64() {
    int64_t count = 0, last = 0, size = 0;
    MailboxStatus64(&count, &last, &size);
    return static_cast<double>(size);
}

// Asks the library each time: it answers the current message's size
// without an exchange.
double CPopClientCtrl::GetMessageSize64() {
    RunTimeOnly();
    int64_t size = PopGetMessageSize64(sessionHandle, Message);
    if (size == -1) {
        RaiseLibraryError();
        return 0;
    }
    return static_cast<double>(size);
}

// A text about the selected message, asked once per selection: a failure
// is raised, and a suppressed one leaves the cache empty.
std::string CPopClientCtrl::CachedMessageText(std::string& cache, int (*query)(int, int, char*, int)) {
    RunTimeOnly();
    if (cache.empty()) {
        char text[128] = {};
        if (query(sessionHandle, Message, text, sizeof text) == -1) RaiseLibraryError();
        cache = text;
    }
    return cache;
}

std::string CPopClientCtrl::GetMessageFrom() {
    return CachedMessageText(messageFromCache, static_cast<int (*)(int, int, char*, int)>(&PopGetMessageSender));
}

std::string CPopClientCtrl::GetMessageID() {
    return CachedMessageText(messageIdCache, static_cast<int (*)(int, int, char*, int)>(&PopGetMessageUid));
}

std::string CPopClientCtrl::GetHeaderField() {
    RunTimeOnly();
    return HeaderField;
}

void CPopClientCtrl::SetHeaderField(std::string value) {
    HeaderField = value;
    SetModifiedFlag();
}

std::string CPopClientCtrl::GetHeaderValue() {
    RunTimeOnly();
    if (sessionHandle == -1) return {};
    char text[256] = {};
    if (PopGetHeaderValue(sessionHandle, Message, HeaderField.c_str(), text, sizeof text) == -1) {
        RaiseLibraryError();
        return {};
    }
    return text;
}

std::string CPopClientCtrl::GetCommand() {
    RunTimeOnly();
    return Command;
}

void CPopClientCtrl::SetCommand(std::string value) {
    Command = value;
    SetModifiedFlag();
    if (Command.empty()) return;
    // A "-ERR" leaves the thread's error at 0: no event, no exception; the
    // host reads ResultCode and ResultString.
    if (PopSendCommand(sessionHandle, Command.c_str(), nullptr) == 0) RaiseLibraryError();
}

short CPopClientCtrl::GetResultCode() {
    RunTimeOnly();
    if (sessionHandle == -1) return static_cast<short>(savedResultCode);
    return static_cast<short>(PopReadReply(sessionHandle));
}

std::string CPopClientCtrl::GetResultString() {
    RunTimeOnly();
    if (sessionHandle == -1) return savedResultString;
    char text[128] = {};
    if (PopGetResultString(sessionHandle, text, sizeof text) == -1) return {};
    return text;
}

void CPopClientCtrl::SetFileName(std::string value) {
    // At design time the write is refused with the read's error (394).
    RunTimeOnly();
    FileName = value;
}

BSTR CPopClientCtrl::GetNewPassword() {
    RunTimeOnly();
    return SysAllocStringFromNarrow(NewPassword.data(), static_cast<int>(NewPassword.size()));
}

void CPopClientCtrl::SetNewPassword(BSTR value) { StoreSecret(NewPassword, value); }
