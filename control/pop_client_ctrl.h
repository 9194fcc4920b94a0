// CPopClientCtrl: the control that owns one library session and gives a
// host its settings, methods and events by name.
#pragma once

#include "library/popclient.h"
#include "platform/automation/class_factory.h"
#include "platform/control_framework/ole_control.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Hosts drive one mail session through a table of names and ids: each entry calls a Get/Set pair
// or a session method, and these work on sessionHandle, which is -1 while no session is open. At
// run time the host and port setters start the socket interface through EnsureNetwork before they
// look anything up, and so does Connect. Session methods answer with a short code, 0 for success
// and otherwise the result of ReportError; Action raises a non-zero code as an error. News from
// the library comes back as a window message that WindowProc hands to OnPopNotify.
extern const CLSID CLSID_PopClient;
extern const IID DIID__DPopClient;
extern const IID DIID__DPopClientEvents;

// Private messages on the control's window.
constexpr UINT POP_SOCKET_MESSAGE = 2025;
// Given to PopSetNotifyWindow after a successful connect and picked out by WindowProc. It has to
// differ from the socket message, which WindowProc leaves to the base class.
constexpr UINT POP_NOTIFY_MESSAGE = 2026;

// The values of State, as the host reads them.
constexpr short POP_STATE_NO_SESSION = 0;
constexpr short POP_STATE_IDLE = 1;
constexpr short POP_STATE_CONNECTING = 2;
constexpr short POP_STATE_TRANSFERRING = 4;  // a data read or write is inside the library

// The operations Action starts, by number.
constexpr short POP_ACTION_NONE = 0;
constexpr short POP_ACTION_CONNECT = 1;
constexpr short POP_ACTION_DISCONNECT = 2;
constexpr short POP_ACTION_GET_HEADER = 3;
constexpr short POP_ACTION_GET_MESSAGE = 4;
constexpr short POP_ACTION_DELETE_MESSAGE = 5;
constexpr short POP_ACTION_RESET = 6;
constexpr short POP_ACTION_CANCEL = 7;
constexpr short POP_ACTION_STORE_MESSAGE = 8;
constexpr short POP_ACTION_SEND_MESSAGE = 9;
constexpr short POP_ACTION_CHANGE_PASSWORD = 10;

// Event dispatch ids.
constexpr DISPID POP_EVENT_CONNECT = 1;
// Each of these ids is also the id of a row in Events. A host binds its handlers by number, so a
// renumbered event would no longer reach them.
constexpr DISPID POP_EVENT_DISCONNECT = 2;
constexpr DISPID POP_EVENT_LASTERROR = 3;
constexpr DISPID POP_EVENT_READ = 4;
constexpr DISPID POP_EVENT_CANCEL = 5;
constexpr DISPID POP_EVENT_PROGRESS = 6;

class CPopClientCtrl : public COleControl {
public:
    // A new control asked for iid, as its class factory answers.
    static HRESULT CreateInstance(REFIID iid, void** object);
    static const ControlClassInfo& ClassInfo();
    // The class's factory, which the control module hands out.
    static IClassFactory* Factory();
    // A count as a 16-bit result: limited to 32,767 rather than wrapped.
    static short Count16(uint32_t count) { return static_cast<short>(count > 32767 ? 32767 : count); }
    // A size for a 32-bit signed property or event argument: the largest
    // one when it does not fit, never a wrapped or negative one.
    static int32_t Size32(int64_t size) { return static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size); }

protected:
    // Converted to void* from this class's own pointer, because the table entries are members of
    // CPopClientCtrl. A void* made from a base pointer could carry the wrong offset.
    void* DispatchObject() override { return this; }
    void* QueryExtraInterface(REFIID iid) override;
    void DoPropExchange(CPropExchange* exchange) override;
    void OnResetState() override;
    void OnDraw(HDC device, const RECT& bounds, const RECT& invalid) override;
    void OnSetClientSite() override;
    bool OnSetExtent(SIZEL* size) override;
    void OnAmbientPropertyChanged(DISPID id) override;
    void OnFreezeEvents(bool frozen) override;
    LRESULT WindowProc(UINT message, WPARAM first, LPARAM second) override;

private:
    // Private so that controls are made through CreateInstance and live by their reference count.
    CPopClientCtrl();
    ~CPopClientCtrl() override;

    static const DispatchTable& Members();
    static const DispatchTable& Events();

    // ---- The object's life and its settings (control/control_lifetime.cpp) ----
    bool EnsureNetwork();
    // Asks for the ambient user mode on each call, so a host that switches mode is noticed without
    // any flag to update here.
    bool DesignTime() { return !AmbientUserMode(); }
    void RunTimeOnly();  // 394 at design time
    void ApplyLoadedSettings();
    void ApplyDataMode();
    bool MakeHiddenWindow();

    std::string GetHostAddress() { return HostAddress; }
    void SetHostAddress(std::string value);
    std::string GetHostName() { return HostName; }
    void SetHostName(std::string value);
    bool GetAutoResolve() { return AutoResolve; }
    void SetAutoResolve(bool value);
    short GetRemotePort() { return RemotePort; }
    void SetRemotePort(short value);
    std::string GetRemoteService() { return RemoteService; }
    void SetRemoteService(std::string value);
    short GetTimeout() { return Timeout; }
    void SetTimeout(short value);
    bool GetBlocking() { return Blocking; }
    void SetBlocking(bool value);
    std::string GetLibrary();
    void SetLibrary(std::string value);
    bool GetTrace();
    void SetTrace(bool value);
    std::string GetTraceFile();
    void SetTraceFile(std::string value);
    int32_t GetTraceFlags();
    void SetTraceFlags(int32_t value);
    bool GetSecure();
    void SetSecure(bool value);
    int32_t GetSecurityOptions();
    void SetSecurityOptions(int32_t value);
    bool GetBinary() { return Binary; }
    void SetBinary(bool value);
    bool GetLineBreak() { return LineBreak; }
    void SetLineBreak(bool value);
    std::string GetUsername() { return Username; }
    void SetUsername(std::string value);
    BSTR GetPassword();
    void SetPassword(BSTR value);
    // Secrets are wiped, the whole buffer, before their memory is reused
    // or freed; a text with a zero in it is refused (it would be cut).
    static void WipeText(std::string& text);
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { WipeText(text); }
    };
    void RefuseZeros(const std::string& value);
    // A secret from the automation string into its field.
    void StoreSecret(std::string& field, BSTR value);
    bool GetDebug();
    void SetDebug(bool value);
    std::string GetVendor();
    std::string GetVersion();
    short GetHandle();
    short GetState();
    bool GetConnected();

    // ---- Session (control/session.cpp) ----
    short Connect();
    short Disconnect();
    short Cancel();
    short GetHeaderText(short message);
    void AboutBox();  // control/about_box.cpp
    short GetMessageText(short message);
    short DeleteMessage(short message);
    short StoreMessage(short message, std::string fileName);
    short Reset();
    short ChangePassword(std::string oldPassword, std::string newPassword);
    short SendMessage(std::string fileName);
    short GetAction();
    void SetAction(short value);
    short CompleteLogin(bool withEvent);
    void SelectMessage(short message);
    short RetrieveHeaders();
    short RetrieveMessage();
    short DeleteSelected();
    bool LearnPipelining(short* code);

    // ---- Mailbox queries (control/mailbox.cpp) ----
    short GetMessageNumber();
    void SetMessageNumber(short value);
    short GetMessageCount();
    void MailboxStatus(int* last, int* size);
    short GetLastMessage();
    int32_t GetMailboxSize();
    int32_t GetMessageSize();
    // Our own: the whole numbers behind the four above, as doubles (exact
    // up to 2^53). A STAT that failed after login is raised (its code).
    void MailboxStatus64(int64_t* count, int64_t* last, int64_t* size);
    double GetMessageCount64();
    double GetLastMessage64();
    double GetMailboxSize64();
    double GetMessageSize64();
    std::string CachedMessageText(std::string& cache, int (*query)(int, int, char*, int));
    std::string GetMessageFrom();
    std::string GetMessageID();
    std::string GetHeaderField();
    void SetHeaderField(std::string value);
    std::string GetHeaderValue();
    std::string GetCommand();
    void SetCommand(std::string value);
    short GetResultCode();
    std::string GetResultString();
    std::string GetFileName() { return FileName; }
    void SetFileName(std::string value);
    BSTR GetNewPassword();
    void SetNewPassword(BSTR value);

    // ---- Data members (control/data_members.cpp) ----
    int ReadIntoBuffer(char* buffer, short n);
    // Scratch for one read: the control's own, kept between reads (a host
    // reads line after line), or for a read from a handler while another
    // waits, one of its own. Data() is null when none can be had.
    class ReadScratch {
    public:
        ReadScratch(CPopClientCtrl& control, short n);
        ~ReadScratch();
        ReadScratch(const ReadScratch&) = delete;
        ReadScratch& operator=(const ReadScratch&) = delete;
        char* Data() const { return data_; }

    private:
        CPopClientCtrl& control_;
        std::unique_ptr<char[]> own_;
        char* data_ = nullptr;
        bool lent_ = false;
    };
    short WriteFromBuffer(int n);
    short Read(BSTR* buffer, short length);
    short Write(BSTR* buffer, short length);
    short ReadBytes(VARIANT* value, OptionalVariant length);
    short WriteBytes(VARIANT* value, OptionalVariant length);
    BSTR GetRecvData();
    short GetRecvLen();
    void SetRecvLen(short value);
    short GetRecvNext();
    void SetSendData(std::string value);
    short GetSendLen();
    void SetSendLen(short value);
    bool GetIsReadable();
    bool GetIsClosed();
    bool GetMultiLine();
    void SetMultiLine(bool value);

    // ---- Pipelined commands, our own (control/pipeline.cpp) ----
    short PipelineOpen(short window);
    short PipelineQueue(std::string command, std::optional<std::string> argument, std::optional<bool> multiLine);
    short PipelineNext();
    short PipelineClose();
    short PipelineResult(int result);

    // ---- Connection indicators (control/connection_info.cpp) ----
    bool GetIsBlocked();
    std::string GetLocalAddress();
    std::string GetLocalName();
    bool FillLocalAddressCache(bool needAddress);
    short GetSocket();
    short GetSocketError();
    int32_t GetSecureCipher();
    int32_t GetSecureHash();
    int32_t GetSecureKeyExchange();
    int32_t GetSecureProtocol();
    short GetCipherStrength();
    short GetHashStrength();
    std::string GetCertificateIssued();
    std::string GetCertificateExpires();
    std::string GetCertificateIssuer();
    std::string GetCertificateSubject();
    int32_t GetCertificateStatus();
    short SecurityField(DWORD value);

    // ---- Events and error reporting (control/events.cpp) ----
    short ReportError();
    void RaiseLibraryError();  // ReportError, then raise a non-zero result
    [[noreturn]] void RaiseCode(short code);  // status 0x800A0000 + code, its text and help context
    LRESULT OnPopNotify(WPARAM first, LPARAM second);
    void FireReadEvent();
    // Bytes readable without waiting: the read buffer's (waiting, from
    // PopGetBytesWaiting; -1 for none), else the socket's.
    short PendingBytes(int waiting);
    void FireProgressEvent();
    short GetLastErrorCode();
    void SetLastErrorCode(short value);

    // ---- Scripting safety ----
    struct XObjectSafety : IObjectSafety {
        // Set by the constructor and not counted: this struct is part of the control it points to,
        // so a counted reference would keep the control alive for good.
        CPopClientCtrl* outer = nullptr;
        HRESULT QueryInterface(REFIID iid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override;
        HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override;
    } objectSafety_;

    // Fields, in the order of the control's data model.
    short Action = POP_ACTION_NONE;
    bool AutoResolve = true;
    bool Binary = false;
    bool Blocking = true;
    // -1 means no session. Test this rather than Connected to see whether there is something to
    // close: during a non-blocking connect the handle is valid while Connected is still false.
    int32_t sessionHandle = -1;
    bool closedFlag = false;
    std::string Command;
    bool Connected = false;
    bool Debug = false;
    std::string FileName;
    std::string HeaderField;
    std::string HostAddress;
    std::string HostName;
    short LastError = 0;
    std::string Library;
    bool LineBreak = true;
    uint32_t localAddressCache = 0;
    std::string localAddress6Cache;  // the socket's own end when it is IPv6

    short Message = 0;
    std::string messageFromCache;
    int32_t messageSizeCache = 0;
    std::string messageIdCache;
    bool networkReady = false;
    std::string NewPassword;
    uint32_t SecurityOptions = 0;
    std::string Password;
    short RecvLen = 0;
    short RemotePort = 0;
    std::string RemoteService;
    short SendLen = 0;
    short State = POP_STATE_NO_SESSION;
    short Timeout = 60;
    int32_t Trace = 0;
    std::string TraceFile;
    uint32_t TraceFlags = 0;
    std::string Username;
    std::string Vendor;
    std::string Version;
    int32_t savedResultCode = 0;
    std::string savedResultString;
    PopSecurityInfo securityInfo{};
    // The last failed read has already gone through ReportError (a message
    // cut by the server's close), so RecvData raises only what it left.
    bool readReported = false;
    // The session whose pipeline is open (-1: none): outside a reply's
    // data the stream holds later replies, which a read or a MultiLine
    // write must leave to PipelineNext.
    int32_t pipelineHandle = -1;
    bool PipelineOwnsStream() const { return pipelineHandle != -1 && pipelineHandle == sessionHandle; }
    std::unique_ptr<char[]> readScratch;
    short readScratchSize = 0;
    bool readScratchLent = false;
    // The session whose "CAPA" was asked for its retrievals (-1: none yet).
    int32_t capabilitiesHandle = -1;
};
