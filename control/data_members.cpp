// The data members: reading what the server sends after a retrieval or a
// multi-line command (as text, into a byte array, or as RecvData), the
// readiness and close indicators, the multi-line flag, and the sending
// members, which move no data.
#include "control/pop_client_ctrl.h"

#include "library/popclient.h"
#include "net/socket_layer.h"
#include "platform/base.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Unlocks an array's storage however the read ends.
class ArrayAccess {
public:
    explicit ArrayAccess(SAFEARRAY* array) : array_(array) {
        if (FAILED(SafeArrayAccessData(array_, &data_))) data_ = nullptr;
    }
    ~ArrayAccess() {
        if (data_ != nullptr) SafeArrayUnaccessData(array_);
    }
    ArrayAccess(const ArrayAccess&) = delete;
    ArrayAccess& operator=(const ArrayAccess&) = delete;
    char* Data() const { return static_cast<char*>(data_); }

private:
    SAFEARRAY* array_;
    void* data_ = nullptr;
};

// The array and length arguments of ReadBytes and WriteBytes: the array,
// and the count to move (the element count when omitted, negative or too
// large).
struct ByteArguments {
    SAFEARRAY* array;
    short length;
};

ByteArguments CheckByteArguments(VARIANT* value, OptionalVariant length) {
    if (value->vt != (VT_ARRAY | VT_UI1) || value->parray == nullptr)
        COleControl::ThrowError(CTL_E_ILLEGALFUNCTIONCALL);
    short requested = -1;
    if (length.Present()) {
        if (length.value->vt == VT_ERROR) COleControl::ThrowError(CTL_E_ILLEGALFUNCTIONCALL);
        VARIANT converted;
        VariantInit(&converted);
        HRESULT status = VariantChangeType(&converted, length.value, 0, VT_I2);
        if (FAILED(status)) COleControl::ThrowError(status);
        requested = converted.iVal;
    }
    SAFEARRAY* array = value->parray;
    if (SafeArrayGetDim(array) != 1) COleControl::ThrowError(CTL_E_ILLEGALFUNCTIONCALL);
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    int64_t count = static_cast<int64_t>(upper) - lower + 1;
    if (count < 0) count = 0;
    if (requested < 0 || requested > count)
        requested = CPopClientCtrl::Count16(static_cast<uint32_t>(count > 0xFFFFFFFF ? 0xFFFFFFFF : count));
    return {array, requested};
}

}  // namespace

// Left unfilled: the reader writes before anything is taken from it, so a
// read costs the bytes it moves, not the size asked; and kept, so a read
// costs no allocation either.
CPopClientCtrl::ReadScratch::ReadScratch(CPopClientCtrl& control, short n) : control_(control) {
    if (n < 0) return;
    short size = n > 0 ? n : 1;
    if (control.readScratchLent) {
        own_.reset(new (std::nothrow) char[size]);
        data_ = own_.get();
        return;
    }
    if (size > control.readScratchSize) {
        control.readScratch.reset(new (std::nothrow) char[size]);
        control.readScratchSize = control.readScratch != nullptr ? size : 0;
    }
    data_ = control.readScratch.get();
    lent_ = data_ != nullptr;
    control.readScratchLent = lent_;
}

CPopClientCtrl::ReadScratch::~ReadScratch() {
    if (lent_) control_.readScratchLent = false;
}

int CPopClientCtrl::ReadIntoBuffer(char* buffer, short n) {
    readReported = false;
    if (sessionHandle == -1) {
        // As the library reports a missing session, not whatever the
        // thread last held.
        PopSetLastError(POP_ERROR_INVALID_HANDLE);
        return -1;
    }
    if (n == 0) return 0;
    int inData = 0;
    PopGetMultiLine(sessionHandle, &inData);
    if (inData == 0 && PipelineOwnsStream()) return 0;  // the bytes there are the pipeline's next replies
    State = POP_STATE_TRANSFERRING;
    int r = PopReadData(sessionHandle, buffer, n);
    State = POP_STATE_IDLE;
    if (r != -1) {
        RecvLen = Count16(static_cast<uint32_t>(r));
        return r;
    }
    RecvLen = 0;
    if (PopGetLastError() != POP_ERROR_CLOSED || closedFlag) return -1;
    closedFlag = true;
    if (!Blocking) FireEvent(POP_EVENT_DISCONNECT);
    if (inData == 0) return 0;  // closed between replies: the end of the data
    // Closed before the message's terminating line: the data is cut, and
    // must not look complete.
    PopSetLastError(POP_ERROR_CLOSED);
    ReportError();
    readReported = true;
    return -1;
}

short CPopClientCtrl::Read(BSTR* buffer, short length) {
    if (length == 0) return 0;
    ReadScratch scratch(*this, length);
    char* bytes = scratch.Data();
    if (bytes == nullptr) {
        RecvLen = 0;
        ThrowError(CTL_E_OUTOFMEMORY);
    }
    int r = ReadIntoBuffer(bytes, length);
    SysFreeString(*buffer);
    *buffer = nullptr;
    *buffer = SysAllocStringFromNarrow(bytes, r);
    if (*buffer == nullptr) ThrowError(CTL_E_OUTOFMEMORY);
    return static_cast<short>(r);
}

BSTR CPopClientCtrl::GetRecvData() {
    RunTimeOnly();
    BSTR text = nullptr;
    short r = Read(&text, RecvLen);
    if (r == -1) {
        SysFreeString(text);
        if (!readReported) LastError = static_cast<short>(PopGetLastError());
        if (LastError != 0 || !readReported) RaiseCode(LastError);
        return SysAllocStringLen(nullptr, 0);
    }
    return text != nullptr ? text : SysAllocStringLen(nullptr, 0);
}

short CPopClientCtrl::ReadBytes(VARIANT* value, OptionalVariant length) {
    ByteArguments arguments = CheckByteArguments(value, length);
    // The reader may use its whole buffer while it decodes, past the count
    // it returns; the array's elements after the bytes read keep theirs.
    ReadScratch scratch(*this, arguments.length);
    char* bytes = scratch.Data();
    if (bytes == nullptr) ThrowError(CTL_E_OUTOFMEMORY);
    ArrayAccess access(arguments.array);  // locked while handlers may run
    if (access.Data() == nullptr) ThrowError(CTL_E_ILLEGALFUNCTIONCALL);
    int r = ReadIntoBuffer(bytes, arguments.length);
    if (r > 0) std::memcpy(access.Data(), bytes, static_cast<size_t>(r));
    return static_cast<short>(r);
}

short CPopClientCtrl::WriteFromBuffer(int n) {
    if (n == 0) return 0;
    PopSetLastError(POP_ERROR_INVALID_PARAMETER);
    State = POP_STATE_IDLE;
    SendLen = 0;
    LastError = POP_ERROR_INVALID_PARAMETER;
    return -1;
}

short CPopClientCtrl::Write(BSTR* buffer, short length) {
    int n = static_cast<int>(SysStringLen(*buffer));
    if (length < n) n = length;
    if (n <= 0) return 0;
    int bytes = WideCharToMultiByte(CP_ACP, 0, *buffer, n, nullptr, 0, nullptr, nullptr);
    return WriteFromBuffer(bytes);
}

short CPopClientCtrl::WriteBytes(VARIANT* value, OptionalVariant length) {
    ByteArguments arguments = CheckByteArguments(value, length);
    return WriteFromBuffer(arguments.length);
}

short CPopClientCtrl::GetRecvLen() {
    RunTimeOnly();
    return RecvLen;
}

void CPopClientCtrl::SetRecvLen(short value) {
    RecvLen = value;
    SetModifiedFlag();
}

short CPopClientCtrl::GetRecvNext() {
    RunTimeOnly();
    if (sessionHandle == -1) return 0;
    return PendingBytes(PopGetBytesWaiting(sessionHandle));
}

void CPopClientCtrl::SetSendData(std::string value) {
    if (static_cast<int>(value.size()) < SendLen) SendLen = static_cast<short>(value.size());
    if (WriteFromBuffer(SendLen) == -1) RaiseCode(LastError);
}

short CPopClientCtrl::GetSendLen() {
    RunTimeOnly();
    return SendLen;
}

void CPopClientCtrl::SetSendLen(short value) {
    SendLen = value;
    SetModifiedFlag();
}

bool CPopClientCtrl::GetIsReadable() {
    RunTimeOnly();
    if (sessionHandle == -1) return false;
    PopSocket socket = PopGetSocket(sessionHandle);
    if (socket == POP_INVALID_SOCKET || net::WSAIsBlocking()) return false;
    if (PopGetBytesWaiting(sessionHandle) > 0) return true;
    winsock::fd_set readable;
    winsock::WsFdZero(&readable);
    winsock::WsFdSet(socket, &readable);
    winsock::timeval now{0, 0};
    return net::select(0, &readable, nullptr, nullptr, &now) > 0;
}

bool CPopClientCtrl::GetIsClosed() {
    RunTimeOnly();
    return closedFlag;
}

bool CPopClientCtrl::GetMultiLine() {
    RunTimeOnly();
    if (sessionHandle == -1) return false;
    int value = 0;
    PopGetMultiLine(sessionHandle, &value);
    return value != 0;  // whatever non-zero value the library holds
}

void CPopClientCtrl::SetMultiLine(bool value) {
    if (PipelineOwnsStream()) return;  // PipelineNext sets it for each reply
    if (sessionHandle != -1) PopSetMultiLine(sessionHandle, value ? 1 : 0);
}
