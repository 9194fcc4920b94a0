// The control base: identity, dispatch, events, the container's calls,
// saved settings and the control window.
#include "platform/control_framework/ole_control.h"

#include "platform/base.h"
#include "platform/control_framework/ole_module.h"
#include "platform/window.h"

#include <atomic>
#include <cstring>

const IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IOleControl = {0xB196B288, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IPersistPropertyBag = {0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};

namespace {

// Atomic, so that one thread may set the handle while another reads it; null until
// AfxSetResourceHandle is called.
std::atomic<HMODULE> resourceModule{nullptr};

constexpr const char* kWindowClass = "ControlFrameworkWindow";

// Default descriptions for ThrowError; a code not listed here gets an empty text.
const char* StandardText(SCODE sc) {
    switch (sc) {
    case CTL_E_ILLEGALFUNCTIONCALL: return "Illegal function call";
    case CTL_E_OUTOFMEMORY: return "Out of memory";
    case CTL_E_DEVICEUNAVAILABLE: return "Device unavailable";
    case CTL_E_INVALIDPROPERTYVALUE: return "Invalid property value";
    case CTL_E_SETNOTSUPPORTED: return "Property is read-only";
    case CTL_E_SETNOTPERMITTED: return "Property cannot be set at run time";
    case CTL_E_GETNOTSUPPORTED: return "Property is write-only";
    default: return "";
    }
}

// These give the static refusals the void* signature that the dispatch table's handlers take. They
// leave by exception, never by returning.
void RefuseRead(void*) { COleControl::GetNotSupported(); }
void RefuseWrite(void*) { COleControl::SetNotSupported(); }

}  // namespace

void AfxSetResourceHandle(HMODULE module) { resourceModule = module; }
HMODULE AfxGetResourceHandle() { return resourceModule.load(); }

CPictureHolder::~CPictureHolder() {
    if (owned_) DeleteObject(bitmap_);
}

// Replaces the held bitmap, deleting the old one only if it was owned. With transferOwnership
// false the caller must keep the bitmap alive as long as this holder may render it. A null bitmap
// empties the holder and returns false.
bool CPictureHolder::CreateFromBitmap(HBITMAP bitmap, bool transferOwnership) {
    if (owned_) DeleteObject(bitmap_);
    bitmap_ = bitmap;
    owned_ = transferOwnership;
    return bitmap != nullptr;
}

void CPictureHolder::Render(HDC device, const RECT& bounds, const RECT&) {
    if (bitmap_ != nullptr) DrawBitmap(device, bitmap_, bounds);
}

// The class info is kept by reference and must outlive the control. The reference count starts at
// 1, so the creator already holds a reference and ends it with Release.
COleControl::COleControl(const ControlClassInfo& info)
    : info_(info), events_(static_cast<IDispatch*>(this), info.eventsIid) {
    AfxOleLockApp();  // the module stays loaded while a control lives
}

COleControl::~COleControl() {
    AfxOleUnlockApp();
    events_.UnadviseAll();
    DestroyControlWindow();
    if (site_ != nullptr) site_->Release();
}

// Each cast picks one base, whose address within the object may differ from the others. IUnknown
// is answered with the IDispatch base, so a host that compares IUnknown pointers sees one
// identity, also when it asks through classInfo_.
HRESULT COleControl::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    void* found = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == info_.dispatchIid) {
        found = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        found = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IOleObject) {
        found = static_cast<IOleObject*>(this);
    } else if (iid == IID_IOleControl) {
        found = static_cast<IOleControl*>(this);
    } else if (iid == IID_IPersistPropertyBag) {
        found = static_cast<IPersistPropertyBag*>(this);
    } else if (iid == IID_IViewObject) {
        found = static_cast<IViewObject*>(this);
    } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
        found = static_cast<IProvideClassInfo2*>(&classInfo_);
    } else {
        // The reference for this pointer is added below, so an override returns it without adding
        // one itself, or null when it has no such interface.
        found = QueryExtraInterface(iid);
    }
    *object = found;
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT COleControl::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = CreateDispatchTypeInfo(*info_.members, info_.dispatchIid);
    return S_OK;
}

HRESULT COleControl::ClassInfo::GetClassInfo(ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    const ControlClassInfo& c = owner_.info_;
    *info = CreateClassTypeInfo(c.clsid, *c.members, c.dispatchIid, c.events, c.eventsIid);
    return S_OK;
}

HRESULT COleControl::ClassInfo::GetGUID(DWORD kind, GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    // The events interface is the only identity offered; another kind is refused with the output
    // set to IID_NULL.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = IID_NULL;
        return E_INVALIDARG;
    }
    *guid = owner_.info_.eventsIid;
    return S_OK;
}

HRESULT COleControl::GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids) {
    return DispatchGetIDsOfNames(*info_.members, names, count, ids);
}

HRESULT COleControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* exception, UINT* argumentError) {
    // Works on a copy for this call, because the member table is const and belongs to the class,
    // not to one control. The name and the two refusal handlers are filled into the copy.
    DispatchTable table = *info_.members;
    table.className = info_.name;
    table.refuseRead = &RefuseRead;
    table.refuseWrite = &RefuseWrite;
    AddRef();  // a handler may release the host's last reference meanwhile
    HRESULT status = DispatchInvoke(table, DispatchObject(), id, flags, params, result, exception, argumentError);
    Release();
    return status;
}

HRESULT COleControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    // A control has a single source of events, so just its events interface finds a connection
    // point.
    if (iid != info_.eventsIid) return CONNECT_E_NOCONNECTION;
    *point = &events_;
    events_.AddRef();
    return S_OK;
}

HRESULT COleControl::SetClientSite(IOleClientSite* site) {
    // The new site is referenced before the old one is released; otherwise setting the same site
    // again could drop its last reference. OnSetClientSite runs after site_ is stored, so an
    // override can already read ambient properties, and it is not called when the site is cleared.
    if (site != nullptr) site->AddRef();
    if (site_ != nullptr) site_->Release();
    site_ = site;
    if (site_ != nullptr) OnSetClientSite();
    return S_OK;
}

HRESULT COleControl::GetClientSite(IOleClientSite** site) {
    if (site == nullptr) return E_POINTER;
    *site = site_;
    if (site_ != nullptr) site_->AddRef();
    return S_OK;
}

HRESULT COleControl::SetExtent(DWORD aspect, SIZEL* size) {
    if (size == nullptr) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    // OnSetExtent gets a copy that it may adjust before it is stored. A refusal leaves both
    // extent_ and the caller's size unchanged.
    SIZEL asked = *size;
    if (!OnSetExtent(&asked)) return E_FAIL;
    extent_ = asked;
    return S_OK;
}

HRESULT COleControl::GetExtent(DWORD aspect, SIZEL* size) {
    if (size == nullptr) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    *size = extent_;
    return S_OK;
}

// The save option is ignored and nothing is saved here. Clearing the site releases the reference
// that SetClientSite took.
HRESULT COleControl::Close(DWORD) {
    DestroyControlWindow();
    return SetClientSite(nullptr);
}

HRESULT COleControl::GetUserClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = info_.clsid;
    return S_OK;
}

HRESULT COleControl::GetUserType(DWORD, OLECHAR** name) {
    if (name == nullptr) return E_POINTER;
    char text[256] = {};
    *name = nullptr;
    // The output is already null at this point, so a missing string fails with no text for the
    // caller to free.
    if (LoadStringA(AfxGetResourceHandle(), info_.userTypeNameId, text, sizeof text) <= 0) return E_FAIL;
    *name = SysAllocStringFromNarrow(text);
    return S_OK;
}

HRESULT COleControl::GetMiscStatus(DWORD, DWORD* status) {
    if (status == nullptr) return E_POINTER;
    *status = info_.miscStatus;
    return S_OK;
}

HRESULT COleControl::OnAmbientPropertyChange(DISPID id) {
    OnAmbientPropertyChanged(id);
    return S_OK;
}

HRESULT COleControl::FreezeEvents(BOOL freeze) {
    // Freezes nest, and the hook runs just on the first freeze and the last thaw. After two
    // freezes and one thaw the count is 1 and events are still held back; a thaw without a freeze
    // is ignored.
    if (freeze) {
        ++freezeCount_;
        if (freezeCount_ == 1) OnFreezeEvents(true);
    } else if (freezeCount_ > 0) {
        --freezeCount_;
        if (freezeCount_ == 0) OnFreezeEvents(false);
    }
    return S_OK;
}

HRESULT COleControl::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = info_.clsid;
    return S_OK;
}

// Loading, saving and resetting all run through the same DoPropExchange, so a property listed
// there once takes part in each of them.
void COleControl::Exchange(CPropExchange::Mode mode, IPropertyBag* bag) {
    CPropExchange exchange(mode, bag);
    DoPropExchange(&exchange);
}

HRESULT COleControl::InitNew() {
    // An automation exception must not cross the interface to the container, so it becomes E_FAIL
    // here, as in Load and Save. The modified flag then keeps its value.
    try {
        OnResetState();
    } catch (const DispatchException&) {
        return E_FAIL;
    }
    // Cleared last, so that property code run by the reset cannot leave a fresh control marked as
    // modified.
    SetModifiedFlag(false);
    return S_OK;
}

HRESULT COleControl::Load(IPropertyBag* bag, void*) {
    if (bag == nullptr) return E_POINTER;
    try {
        Exchange(CPropExchange::Mode::Load, bag);
    } catch (const DispatchException&) {
        return E_FAIL;
    }
    SetModifiedFlag(false);
    return S_OK;
}

HRESULT COleControl::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (bag == nullptr) return E_POINTER;
    try {
        Exchange(CPropExchange::Mode::Save, bag);
    } catch (const DispatchException&) {
        return E_FAIL;
    }
    // A container that saves a copy passes clearDirty as false, and the control stays modified.
    if (clearDirty) SetModifiedFlag(false);
    return S_OK;
}

HRESULT COleControl::IsDirty() { return modified_ ? S_OK : S_FALSE; }

HRESULT COleControl::Draw(DWORD aspect, HDC device, const RECT* bounds) {
    if (device == nullptr || bounds == nullptr) return E_INVALIDARG;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    // The whole rectangle is also passed as the invalid part, so OnDraw is asked for a full
    // repaint.
    OnDraw(device, *bounds, *bounds);
    return S_OK;
}

void COleControl::GetNotSupported() { ThrowError(CTL_E_GETNOTSUPPORTED); }
void COleControl::SetNotSupported() { ThrowError(CTL_E_SETNOTSUPPORTED); }

// Leaves by a C++ exception, so code after a call does not run. An empty description counts as
// none given and is replaced by the standard text.
void COleControl::ThrowError(SCODE sc, const std::string& description, DWORD helpContext) {
    throw DispatchException{sc, description.empty() ? StandardText(sc) : description, helpContext};
}

// An override replaces both exchanges, so it must call this method or the two helpers to keep the
// extent and stock entries in the bag.
void COleControl::DoPropExchange(CPropExchange* exchange) {
    ExchangeExtent(exchange);
    ExchangeStockProps(exchange);
}

// There is no bag to read in this mode, so the null pointer is expected.
void COleControl::OnResetState() { Exchange(CPropExchange::Mode::Reset, nullptr); }

void COleControl::OnDraw(HDC, const RECT&, const RECT&) {}

bool COleControl::OnSetExtent(SIZEL*) { return true; }

LRESULT COleControl::WindowProc(UINT message, WPARAM first, LPARAM second) {
    return DefWindowProcA(window_, message, first, second);
}

void COleControl::ExchangeExtent(CPropExchange* exchange) {
    // The locals start from the current extent: saving writes these values, and loading changes
    // them without touching extent_ yet.
    int32_t width = extent_.cx, height = extent_.cy;
    bool readWidth = PX_Long(exchange, "_ExtentX", width);
    bool readHeight = PX_Long(exchange, "_ExtentY", height);
    // Loading needs both values, so a bag with just one of them cannot mix a new width with an old
    // height. The pair then passes through OnSetExtent, which may adjust or refuse it as in
    // SetExtent.
    if (exchange->GetMode() == CPropExchange::Mode::Load && readWidth && readHeight) {
        SIZEL asked{width, height};
        if (OnSetExtent(&asked)) extent_ = asked;
    }
}

void COleControl::ExchangeStockProps(CPropExchange* exchange) {
    // Saving writes 0 under this name; a loaded value lands in the local and is dropped.
    int32_t stock = 0;  // the control has no stock properties
    PX_Long(exchange, "_StockProps", stock);
}

// Every path without a usable answer returns true: no site, no IDispatch on the site, a failed
// call or a value that does not convert to a boolean.
bool COleControl::AmbientUserMode() {
    if (site_ == nullptr) return true;
    IDispatch* ambients = nullptr;
    if (FAILED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambients))) || ambients == nullptr)
        return true;
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    HRESULT status = ambients->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value,
                                      nullptr, nullptr);
    ambients->Release();
    bool userMode = true;
    if (SUCCEEDED(status)) {
        VARIANT asBool;
        VariantInit(&asBool);
        // The conversion also accepts a container that answers with another type, such as an
        // integer. Automation's true is -1, hence the test against 0 and not 1.
        if (SUCCEEDED(VariantChangeType(&asBool, &value, 0, VT_BOOL))) userMode = asBool.boolVal != 0;
    }
    // Cleared on success and failure alike, since the answer may hold a string or an object.
    VariantClear(&value);
    return userMode;
}

void COleControl::SetInitialSize(int width, int height) {
    HDC display = CreateCompatibleDC(nullptr);
    // The extent is in hundredths of a millimetre, 2540 to the inch. At 96 pixels per inch, 96
    // pixels become 2540 and 100 become 254000 / 96, rounded to 2646. The extent is set directly,
    // without asking OnSetExtent.
    extent_.cx = MulDiv(width, 2540, GetDeviceCaps(display, LOGPIXELSX));
    extent_.cy = MulDiv(height, 2540, GetDeviceCaps(display, LOGPIXELSY));
    DeleteDC(display);
}

// The arguments come last first, as DISPPARAMS expects them.
void COleControl::FireEventParams(DISPID id, VARIANT* reversed, UINT count) {
    if (AreEventsFrozen()) return;
    // The event table declares each event's arguments; a call that differs
    // from it is the control's mistake and reaches no sink.
    if (info_.events != nullptr) {
        const DispatchEntry* event = DispatchFind(*info_.events, id);
        if (event == nullptr || event->description.paramCount != count) return;
        // The table lists parameters in declared order and the array is reversed, so with three
        // arguments parameter 0 is checked against reversed[2]. Types must match exactly,
        // including the VT_BYREF bit that FireEvent sets.
        for (UINT i = 0; i < count; ++i)
            if (event->description.params[i].type != reversed[count - 1 - i].vt) return;
    }
    DISPPARAMS params{reversed, nullptr, count, 0};
    // A sink may release the last outside reference while it handles the event; this one keeps the
    // control and events_ alive until the call returns.
    AddRef();
    events_.Invoke(id, &params);
    Release();
}

LRESULT COleControl::ControlWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    // Messages sent while the window is being created arrive before its user data is set, and
    // those sent during destruction after it is cleared. Both go to the default procedure and not
    // to the control's WindowProc.
    auto* control = reinterpret_cast<COleControl*>(GetWindowLongA(window, GWL_USERDATA));
    if (control == nullptr || control->window_ != window) return DefWindowProcA(window, message, first, second);
    return control->WindowProc(message, first, second);
}

bool COleControl::RecreateControlWindow() {
    // The window class is shared by all controls and registered once, on the first call. The
    // outcome is remembered, so a failed registration is not tried again.
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &COleControl::ControlWindowProc;
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassA(&windowClass) != 0;
    }();
    if (!registered) return false;
    DestroyControlWindow();
    window_ = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window_ == nullptr) return false;
    // From here on ControlWindowProc can find this control from the window handle alone.
    SetWindowLongA(window_, GWL_USERDATA, reinterpret_cast<intptr_t>(this));
    return true;
}

void COleControl::DestroyControlWindow() {
    if (window_ == nullptr) return;
    // Both links between window and control are cut before DestroyWindow, because that call sends
    // messages. They then cannot reach a control that is itself being destroyed, and a nested call
    // finds window_ null and returns.
    HWND window = window_;
    window_ = nullptr;
    SetWindowLongA(window, GWL_USERDATA, 0);
    DestroyWindow(window);
}
