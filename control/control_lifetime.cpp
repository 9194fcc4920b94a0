// The control object: creation, saved settings, the connection settings'
// setters, the one start of the socket interface, reset and destruction,
// the window, the design-time drawing and scripting safety.
#include "control/pop_client_ctrl.h"

#include "control/net_names.h"
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "platform/base.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using control_detail::Dotted;
using control_detail::OfficialName;

constexpr UINT kBitmapId = 201;
constexpr int kSizePixels = 28;
constexpr DWORD kKnownOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
// Saved settings are safe to load from anywhere; callers are not: a caller
// names the files the control writes and sends and the socket library it
// loads, so only a trusted host may drive it.
constexpr DWORD kSafeOptions = INTERFACESAFE_FOR_UNTRUSTED_DATA;

// The extent the control always answers, in HIMETRIC, found once.
SIZEL FixedExtent() {
    static const SIZEL extent = [] {
        HDC display = CreateCompatibleDC(nullptr);
        SIZEL size{MulDiv(kSizePixels, 2540, GetDeviceCaps(display, LOGPIXELSX)),
                   MulDiv(kSizePixels, 2540, GetDeviceCaps(display, LOGPIXELSY))};
        DeleteDC(display);
        return size;
    }();
    return extent;
}

bool IsAddress(winsock::u_long address) { return address != 0xFFFFFFFF && address != 0; }

}  // namespace

const CLSID CLSID_PopClient = {0x071D194E, 0x6B3D, 0x42DC, {0x83, 0xE5, 0x82, 0xBD, 0xC6, 0x1A, 0x7F, 0x89}};
const IID DIID__DPopClient = {0xCB82A740, 0x1172, 0x4EDE, {0x84, 0x87, 0x66, 0x5A, 0x03, 0x23, 0x1D, 0xF3}};
const IID DIID__DPopClientEvents = {0xD395A343, 0x1FF2, 0x4BE6, {0xBE, 0xEB, 0x5E, 0xDE, 0x83, 0x74, 0x9E, 0xCD}};

const ControlClassInfo& CPopClientCtrl::ClassInfo() {
    // User type name: string 1. Status bits 132497: redraw on resize, no link
    // source, inside-out, active when visible, invisible at run time, client
    // site before the settings.
    static const ControlClassInfo info = {"PopClient", CLSID_PopClient, DIID__DPopClient, DIID__DPopClientEvents,
                                          &Members(), &Events(), 1, 132497};
    return info;
}

HRESULT CPopClientCtrl::CreateInstance(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    auto* control = new (std::nothrow) CPopClientCtrl();
    if (control == nullptr) return E_OUTOFMEMORY;
    HRESULT status = control->QueryInterface(iid, object);
    control->Release();
    return status;
}

IClassFactory* CPopClientCtrl::Factory() {
    static CObjectFactory factory(CLSID_PopClient, &CPopClientCtrl::CreateInstance);
    return &factory;
}

CPopClientCtrl::CPopClientCtrl() : COleControl(ClassInfo()) {
    objectSafety_.outer = this;
    SetInitialSize(kSizePixels, kSizePixels);
}

CPopClientCtrl::~CPopClientCtrl() {
    if (sessionHandle != -1) PopDisconnect(sessionHandle);
    sessionHandle = -1;
    WipeText(Password);
    WipeText(NewPassword);
    if (networkReady) net::SocketCleanup();
    if (Trace != 0) {
        Trace = 0;
        net::SocketTraceStop();
    }
}

void* CPopClientCtrl::QueryExtraInterface(REFIID iid) {
    if (iid == IID_IObjectSafety) return static_cast<IObjectSafety*>(&objectSafety_);
    return nullptr;
}

void CPopClientCtrl::RunTimeOnly() {
    if (DesignTime()) ThrowError(CTL_E_GETNOTSUPPORTED);
}

// ---- Saved settings ----

void CPopClientCtrl::DoPropExchange(CPropExchange* exchange) {
    DWORD version = 0;
    exchange->ExchangeVersion(version, 0x00010000);
    COleControl::DoPropExchange(exchange);
    PX_Bool(exchange, "AutoResolve", AutoResolve);
    PX_Bool(exchange, "Binary", Binary);
    PX_Bool(exchange, "Blocking", Blocking);
    PX_String(exchange, "HostAddress", HostAddress);
    PX_String(exchange, "HostName", HostName);
    PX_Bool(exchange, "LineBreak", LineBreak);
    PX_Short(exchange, "RemotePort", RemotePort);
    PX_String(exchange, "RemoteService", RemoteService);
    PX_Short(exchange, "Timeout", Timeout);
    PX_String(exchange, "Username", Username);
    if (exchange->IsLoading()) ApplyLoadedSettings();
}

void CPopClientCtrl::ApplyLoadedSettings() {
    try {
        if (!HostAddress.empty()) {
            SetHostAddress(HostAddress);
        } else if (!HostName.empty()) {
            SetHostName(HostName);
        }
        if (RemotePort != 0) {
            SetRemotePort(RemotePort);
        } else if (!RemoteService.empty()) {
            SetRemoteService(RemoteService);
        }
    } catch (const DispatchException&) {
        // A setting that cannot be applied leaves the load as far as it got.
    }
}

void CPopClientCtrl::OnResetState() {
    COleControl::OnResetState();
    if (sessionHandle != -1) Disconnect();
    Action = POP_ACTION_NONE;
    closedFlag = false;
    Connected = false;
    sessionHandle = -1;
    localAddressCache = 0;
    localAddress6Cache.clear();
    messageFromCache.clear();
    messageSizeCache = 0;
    messageIdCache.clear();
    WipeText(NewPassword);
    WipeText(Password);
    RecvLen = 0;
    State = POP_STATE_NO_SESSION;
    Username.clear();
}

// ---- The socket interface ----

bool CPopClientCtrl::EnsureNetwork() {
    if (networkReady || DesignTime()) return true;
    std::string name = Library.substr(0, 126);
    winsock::WSADATA data{};
    if (net::SocketStartup(name.empty() ? nullptr : name.c_str(), 0x0101, &data) != 0) return false;
    char path[127];
    if (GetModuleFileNameA(net::SocketLibraryHandle(), path, sizeof path) > 0) Library = path;
    networkReady = true;
    Vendor = data.szDescription;
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d", data.wHighVersion & 0xFF, (data.wHighVersion >> 8) & 0xFF);
    Version = version;
    if (Trace != 0) Trace = net::SocketTraceStart(TraceFile.empty() ? nullptr : TraceFile.c_str(), TraceFlags);
    return true;
}

// ---- Connection settings ----

void CPopClientCtrl::SetHostAddress(std::string value) {
    HostAddress = value;
    SetModifiedFlag();
    if (value.empty()) return;
    HostName.clear();
    if (DesignTime()) return;
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    winsock::u_long address = net::inet_addr(value.c_str());
    if (!IsAddress(address)) ThrowError(CTL_E_INVALIDPROPERTYVALUE);
    if (AutoResolve) HostName = OfficialName(address);
}

void CPopClientCtrl::SetHostName(std::string value) {
    HostName = value;
    SetModifiedFlag();
    if (value.empty()) return;
    HostAddress.clear();
    if (DesignTime()) return;
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    winsock::u_long address = net::inet_addr(value.c_str());
    if (IsAddress(address)) {
        HostAddress = value;
        HostName.clear();
        if (AutoResolve) HostName = OfficialName(address);
        return;
    }
    if (!AutoResolve) return;
    winsock::hostent* entry = net::gethostbyname(value.c_str());
    if (entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr)
        HostAddress = Dotted(entry->h_addr_list[0]);
}

void CPopClientCtrl::SetAutoResolve(bool value) {
    AutoResolve = value;
    SetModifiedFlag();
}

void CPopClientCtrl::SetRemotePort(short value) {
    RemotePort = value;
    RemoteService.clear();
    SetModifiedFlag();
    if (value == 0 || DesignTime()) return;
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    winsock::servent* entry = net::getservbyport(net::htons(static_cast<winsock::u_short>(value)), nullptr);
    if (entry != nullptr && entry->s_name != nullptr) RemoteService = entry->s_name;
}

void CPopClientCtrl::SetRemoteService(std::string value) {
    // As the standard conversion reads it: blanks, a sign, digits. A number
    // that is no port is refused and changes nothing: cut to 16 bits it
    // would quietly name another port.
    long number = 0;
    if (!value.empty() && !DesignTime()) {
        errno = 0;
        number = std::strtol(value.c_str(), nullptr, 10);
        if (errno == ERANGE || number < 0 || number > 65535) ThrowError(CTL_E_INVALIDPROPERTYVALUE);
    }
    RemotePort = 0;
    RemoteService = value;
    SetModifiedFlag();
    if (value.empty() || DesignTime()) return;
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    RemotePort = static_cast<short>(static_cast<uint16_t>(number));  // 32768 and above read as negative
    if (RemotePort != 0) return;
    winsock::servent* entry = net::getservbyname(value.c_str(), nullptr);
    if (entry != nullptr) RemotePort = static_cast<short>(net::ntohs(static_cast<winsock::u_short>(entry->s_port)));
}

void CPopClientCtrl::SetTimeout(short value) {
    Timeout = value;
    SetModifiedFlag();
    if (sessionHandle == -1) return;
    if (Timeout < 0 || Timeout > 600) Timeout = 600;
    if (PopSetTimeout(sessionHandle, Timeout) == -1) RaiseLibraryError();
}

bool CPopClientCtrl::MakeHiddenWindow() { return GetSafeHwnd() != nullptr || RecreateControlWindow(); }

void CPopClientCtrl::SetBlocking(bool value) {
    if (!value && !MakeHiddenWindow()) ThrowError(CTL_E_INVALIDPROPERTYVALUE);
    Blocking = value;
    SetModifiedFlag();
    if (sessionHandle == -1) return;
    if (value) {
        PopAttachWindow(sessionHandle, nullptr, 0);
    } else {
        PopAttachWindow(sessionHandle, GetSafeHwnd(), POP_SOCKET_MESSAGE);
    }
}

std::string CPopClientCtrl::GetLibrary() {
    RunTimeOnly();
    return Library;
}

void CPopClientCtrl::SetLibrary(std::string value) {
    if (networkReady) ThrowError(CTL_E_SETNOTPERMITTED);
    Library = value;
    SetModifiedFlag();
}

bool CPopClientCtrl::GetTrace() {
    RunTimeOnly();
    return Trace != 0;
}

void CPopClientCtrl::SetTrace(bool value) {
    if (value == (Trace != 0)) return;
    Trace = value ? 1 : 0;
    if (!networkReady) return;
    if (!value) {
        net::SocketTraceStop();
    } else {
        Trace = net::SocketTraceStart(TraceFile.empty() ? nullptr : TraceFile.c_str(), TraceFlags);
    }
}

std::string CPopClientCtrl::GetTraceFile() {
    RunTimeOnly();
    return TraceFile;
}

void CPopClientCtrl::SetTraceFile(std::string value) {
    TraceFile = value;
    if (networkReady && Trace != 0) net::SocketSetTraceFile(TraceFile.empty() ? nullptr : TraceFile.c_str());
}

int32_t CPopClientCtrl::GetTraceFlags() {
    RunTimeOnly();
    return static_cast<int32_t>(TraceFlags);
}

void CPopClientCtrl::SetTraceFlags(int32_t value) {
    TraceFlags = static_cast<uint32_t>(value);
    if (networkReady && Trace != 0) net::SocketSetTraceFlags(TraceFlags);
}

bool CPopClientCtrl::GetSecure() {
    RunTimeOnly();
    return (SecurityOptions & POP_OPTION_SECURE) != 0;
}

void CPopClientCtrl::SetSecure(bool value) {
    if (value) {
        SecurityOptions |= POP_OPTION_SECURE;
    } else {
        SecurityOptions &= ~static_cast<uint32_t>(POP_OPTION_SECURE);
    }
}

int32_t CPopClientCtrl::GetSecurityOptions() {
    RunTimeOnly();
    return static_cast<int32_t>(SecurityOptions & ~static_cast<uint32_t>(POP_OPTION_SECURE));
}

void CPopClientCtrl::SetSecurityOptions(int32_t value) {
    if (value != 0) {
        SecurityOptions |= static_cast<uint32_t>(value);
    } else {
        SecurityOptions &= static_cast<uint32_t>(POP_OPTION_SECURE);
    }
}

void CPopClientCtrl::ApplyDataMode() {
    if (sessionHandle == -1) return;
    DWORD bits = (LineBreak ? POP_MODE_LINE : 0) | (Binary ? POP_MODE_8BIT : 0);
    PopSetDataMode(sessionHandle, bits);
}

void CPopClientCtrl::SetBinary(bool value) {
    Binary = value;
    SetModifiedFlag();
    ApplyDataMode();
}

void CPopClientCtrl::SetLineBreak(bool value) {
    LineBreak = value;
    SetModifiedFlag();
    ApplyDataMode();
}

void CPopClientCtrl::WipeText(std::string& text) {
    text.resize(text.capacity());  // what a longer text left behind too
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

void CPopClientCtrl::RefuseZeros(const std::string& value) {
    if (value.find('\0') != std::string::npos) ThrowError(CTL_E_INVALIDPROPERTYVALUE);
}

void CPopClientCtrl::SetUsername(std::string value) {
    RefuseZeros(value);
    Username = value;
    SetModifiedFlag();
}

// Straight from the field to the automation string: no narrow copy is left.
BSTR CPopClientCtrl::GetPassword() {
    RunTimeOnly();
    return SysAllocStringFromNarrow(Password.data(), static_cast<int>(Password.size()));
}

void CPopClientCtrl::StoreSecret(std::string& field, BSTR value) {
    std::string text = NarrowFromBSTR(value);
    WipeOnExit wipe{text};
    RefuseZeros(text);
    WipeText(field);
    field = text;
    SetModifiedFlag();
}

void CPopClientCtrl::SetPassword(BSTR value) { StoreSecret(Password, value); }

bool CPopClientCtrl::GetDebug() {
    RunTimeOnly();
    return Debug;
}

void CPopClientCtrl::SetDebug(bool value) {
    Debug = value;
    SetModifiedFlag();
}

std::string CPopClientCtrl::GetVendor() {
    RunTimeOnly();
    return Vendor;
}

std::string CPopClientCtrl::GetVersion() {
    RunTimeOnly();
    return Version;
}

short CPopClientCtrl::GetHandle() {
    RunTimeOnly();
    return static_cast<short>(sessionHandle & 0xFFFF);
}

short CPopClientCtrl::GetState() {
    RunTimeOnly();
    return State;
}

bool CPopClientCtrl::GetConnected() {
    RunTimeOnly();
    return Connected;
}

// ---- Container ----

void CPopClientCtrl::OnSetClientSite() { RecreateControlWindow(); }

bool CPopClientCtrl::OnSetExtent(SIZEL* size) {
    *size = FixedExtent();
    return true;
}

void CPopClientCtrl::OnAmbientPropertyChanged(DISPID id) {
    if (id == DISPID_AMBIENT_USERMODE) InvalidateControl();
}

void CPopClientCtrl::OnFreezeEvents(bool frozen) { PopHoldNotifications(sessionHandle, frozen ? TRUE : FALSE); }

void CPopClientCtrl::OnDraw(HDC device, const RECT& bounds, const RECT& invalid) {
    CPictureHolder picture;
    picture.CreateFromBitmap(LoadBitmapA(AfxGetResourceHandle(), kBitmapId), true);
    picture.Render(device, bounds, invalid);
}

LRESULT CPopClientCtrl::WindowProc(UINT message, WPARAM first, LPARAM second) {
    if (message == POP_NOTIFY_MESSAGE) return OnPopNotify(first, second);
    return COleControl::WindowProc(message, first, second);
}

// ---- Scripting safety ----

HRESULT CPopClientCtrl::XObjectSafety::QueryInterface(REFIID iid, void** object) {
    return outer->QueryInterface(iid, object);
}
ULONG CPopClientCtrl::XObjectSafety::AddRef() { return outer->AddRef(); }
ULONG CPopClientCtrl::XObjectSafety::Release() { return outer->Release(); }

HRESULT CPopClientCtrl::XObjectSafety::GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) {
    if (supported == nullptr || enabled == nullptr) return E_POINTER;
    void* found = nullptr;
    HRESULT status = outer->QueryInterface(iid, &found);
    if (SUCCEEDED(status)) static_cast<IUnknown*>(found)->Release();
    *supported = kKnownOptions;
    *enabled = kSafeOptions;
    return SUCCEEDED(status) ? S_OK : E_NOINTERFACE;
}

HRESULT CPopClientCtrl::XObjectSafety::SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) {
    void* found = nullptr;
    if (FAILED(outer->QueryInterface(iid, &found))) return E_NOINTERFACE;
    static_cast<IUnknown*>(found)->Release();
    if (mask & ~kKnownOptions) return E_FAIL;
    if (mask & enabled & ~kSafeOptions) return E_FAIL;  // never marked safe for untrusted callers
    if (mask & ~enabled & kSafeOptions) return E_FAIL;  // nor marked unsafe for what it is safe for
    return S_OK;
}
