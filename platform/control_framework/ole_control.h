// The base of a control: the interfaces a container uses (site, extent,
// ambient changes, frozen events, saved settings, drawing), property
// exchange with a property bag, the modified flag, events, automation
// exceptions, and the control's own hidden window.
#pragma once

#include "platform/automation/automation.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch_table.h"
#include "platform/automation/type_info.h"
#include "platform/control_framework/gdi.h"

#include <string>
#include <type_traits>

extern const IID IID_IOleClientSite;
extern const IID IID_IOleObject;
extern const IID IID_IOleControl;
extern const IID IID_IPropertyBag;
extern const IID IID_IPersistPropertyBag;
extern const IID IID_IViewObject;
extern const IID IID_IObjectSafety;

// Standard control errors: status 0x800A0000 + n.
constexpr SCODE CTL_E_ILLEGALFUNCTIONCALL = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 5);
constexpr SCODE CTL_E_OUTOFMEMORY = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 7);
constexpr SCODE CTL_E_DEVICEUNAVAILABLE = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 68);
constexpr SCODE CTL_E_INVALIDPROPERTYVALUE = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 380);
constexpr SCODE CTL_E_SETNOTSUPPORTED = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 383);
constexpr SCODE CTL_E_SETNOTPERMITTED = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 387);
constexpr SCODE CTL_E_GETNOTSUPPORTED = MAKE_SCODE(SEVERITY_ERROR, FACILITY_CONTROL, 394);

constexpr DISPID DISPID_AMBIENT_USERMODE = -709;
constexpr DWORD DVASPECT_CONTENT = 1;

// Scripting safety.
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

// The container's site; its ambient properties come from its IDispatch.
struct IOleClientSite : IUnknown {};

struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;  // HIMETRIC
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    // The class's identity for the container: its class, its user type name
    // (the caller frees it with SysFreeString) and its status bits.
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(DWORD form, OLECHAR** name) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
};

struct IOleControl : IUnknown {
    virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;
};

struct IPropertyBag : IUnknown {
    // value->vt names the type wanted (VT_EMPTY: as stored); E_INVALIDARG
    // when the bag has no such property.
    virtual HRESULT Read(const OLECHAR* name, VARIANT* value, void* errorLog) = 0;
    virtual HRESULT Write(const OLECHAR* name, VARIANT* value) = 0;
};

struct IPersistPropertyBag : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag, void* errorLog) = 0;
    virtual HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) = 0;
    // S_OK when modified since the last load or save, else S_FALSE.
    virtual HRESULT IsDirty() = 0;
};

struct IViewObject : IUnknown {
    virtual HRESULT Draw(DWORD aspect, HDC device, const RECT* bounds) = 0;
};

struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;
};

// A property bag kept as text: one "Name=value" line per property in the
// order written. Values are texts with backslash, CR and LF escaped as
// \\, \r and \n; a line without "=" is ignored when loading.
class CPropertyBagText : public IPropertyBag {
public:
    CPropertyBagText() = default;
    explicit CPropertyBagText(const std::string& text) { SetText(text); }
    virtual ~CPropertyBagText() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 2; }  // owned by its creator
    ULONG Release() override { return 1; }
    HRESULT Read(const OLECHAR* name, VARIANT* value, void* errorLog) override;
    HRESULT Write(const OLECHAR* name, VARIANT* value) override;

    void SetText(const std::string& text);
    std::string Text() const;

private:
    struct Entry {
        std::u16string name;
        std::u16string value;
    };
    std::vector<Entry> entries_;
};

// Property exchange: loading from a bag, saving into one, or the reset
// form (loading with nothing to read). Without defaults, a property the
// bag lacks (or cannot convert) leaves the field as it is.
class CPropExchange {
public:
    enum class Mode { Load, Save, Reset };
    CPropExchange(Mode mode, IPropertyBag* bag) : mode_(mode), bag_(bag) {}
    bool IsLoading() const { return mode_ != Mode::Save; }
    Mode GetMode() const { return mode_; }
    // The format version, "_Version" as (major << 16) | minor.
    bool ExchangeVersion(DWORD& versionLoaded, DWORD versionDefault);
    // True when the value was read or written.
    bool ExchangeProp(const char* name, VARTYPE type, void* field);

private:
    Mode mode_;
    IPropertyBag* bag_;
};
bool PX_Bool(CPropExchange* exchange, const char* name, bool& value);
bool PX_Short(CPropExchange* exchange, const char* name, short& value);
bool PX_Long(CPropExchange* exchange, const char* name, int32_t& value);
bool PX_String(CPropExchange* exchange, const char* name, std::string& value);

// The module whose string table and bitmaps the controls use.
void AfxSetResourceHandle(HMODULE module);
HMODULE AfxGetResourceHandle();

// A picture made from a bitmap, rendered into a device.
class CPictureHolder {
public:
    CPictureHolder() = default;
    ~CPictureHolder();
    CPictureHolder(const CPictureHolder&) = delete;
    CPictureHolder& operator=(const CPictureHolder&) = delete;
    // Takes over the bitmap when transferOwnership is true.
    bool CreateFromBitmap(HBITMAP bitmap, bool transferOwnership);
    void Render(HDC device, const RECT& bounds, const RECT& windowBounds);

private:
    HBITMAP bitmap_ = nullptr;
    bool owned_ = false;
};

struct ControlClassInfo {
    const char* name;  // the source named in automation exceptions
    CLSID clsid;
    IID dispatchIid;
    IID eventsIid;
    const DispatchTable* members;
    const DispatchTable* events;  // descriptions only
    UINT userTypeNameId = 0;      // the string resource of the user type name
    DWORD miscStatus = 0;         // the status bits, the same for every aspect
};

class COleControl
    : public ComObject<IDispatch, IConnectionPointContainer, IOleObject, IOleControl, IPersistPropertyBag, IViewObject> {
public:
    explicit COleControl(const ControlClassInfo& info);
    virtual ~COleControl();
    COleControl(const COleControl&) = delete;
    COleControl& operator=(const COleControl&) = delete;

    // IUnknown: the object ends with its last reference.
    HRESULT QueryInterface(REFIID iid, void** object) override;

    // IDispatch over the class's member table.
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;

    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT Close(DWORD saveOption) override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(DWORD form, OLECHAR** name) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;

    HRESULT OnAmbientPropertyChange(DISPID id) override;
    HRESULT FreezeEvents(BOOL freeze) override;

    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag, void* errorLog) override;
    HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;
    HRESULT IsDirty() override;

    HRESULT Draw(DWORD aspect, HDC device, const RECT* bounds) override;

    // The refusals of a property's missing getter or setter (394, 383).
    [[noreturn]] static void GetNotSupported();
    [[noreturn]] static void SetNotSupported();
    // Raises an automation exception: status sc, the description (the
    // platform's text for a standard control error when none is given) and
    // the help context.
    [[noreturn]] static void ThrowError(SCODE sc, const std::string& description = {}, DWORD helpContext = 0);

protected:
    // The object the member table's rows are bound to.
    virtual void* DispatchObject() = 0;
    // Interfaces beyond the base's (nested interfaces of the control).
    virtual void* QueryExtraInterface(REFIID) { return nullptr; }

    // What a control overrides.
    virtual void DoPropExchange(CPropExchange* exchange);
    virtual void OnResetState();
    virtual void OnDraw(HDC device, const RECT& bounds, const RECT& invalid);
    virtual void OnSetClientSite() {}
    virtual bool OnSetExtent(SIZEL* size);
    virtual void OnAmbientPropertyChanged(DISPID) {}
    virtual void OnFreezeEvents(bool) {}
    virtual LRESULT WindowProc(UINT message, WPARAM first, LPARAM second);

    // The base's own saved entries: the extent and the stock properties.
    void ExchangeExtent(CPropExchange* exchange);
    void ExchangeStockProps(CPropExchange* exchange);

    // Run mode unless the container says design mode; run mode when the
    // container gives no answer.
    bool AmbientUserMode();
    void SetModifiedFlag(bool modified = true) { modified_ = modified; }
    bool IsModified() const { return modified_; }
    void SetInitialSize(int width, int height);  // device pixels
    void InvalidateControl() { ++invalidations_; }
    bool AreEventsFrozen() const { return freezeCount_ > 0; }

    // Fires an event to every sink; nothing while events are frozen, and
    // nothing when the arguments differ from the event table's. The
    // arguments go by reference, so a sink may change them.
    template <class... A>
    void FireEvent(DISPID id, A*... arguments);
    void FireEventParams(DISPID id, VARIANT* reversed, UINT count);

    HWND GetSafeHwnd() const { return window_; }
    // Destroys the control's window, if any, and makes a new hidden one.
    bool RecreateControlWindow();
    void DestroyControlWindow();

private:
    static LRESULT ControlWindowProc(HWND window, UINT message, WPARAM first, LPARAM second);
    void Exchange(CPropExchange::Mode mode, IPropertyBag* bag);

    const ControlClassInfo& info_;
    CConnectionPoint events_;
    // The class's description for script hosts: members, events and the
    // event interface's identity.
    class ClassInfo final : public IProvideClassInfo2 {
    public:
        explicit ClassInfo(COleControl& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override { return owner_.QueryInterface(iid, object); }
        ULONG AddRef() override { return owner_.AddRef(); }
        ULONG Release() override { return owner_.Release(); }
        HRESULT GetClassInfo(ITypeInfo** info) override;
        HRESULT GetGUID(DWORD kind, GUID* guid) override;

    private:
        COleControl& owner_;
    };
    ClassInfo classInfo_{*this};
    IOleClientSite* site_ = nullptr;
    HWND window_ = nullptr;
    SIZEL extent_{0, 0};
    int freezeCount_ = 0;
    bool modified_ = false;
    unsigned invalidations_ = 0;
};

namespace control_detail {
template <class T>
constexpr VARTYPE EventArgType() {
    if constexpr (std::is_same_v<T, SHORT>) return VT_I2;
    else if constexpr (std::is_same_v<T, LONG>) return VT_I4;
    else if constexpr (std::is_same_v<T, ULONG>) return VT_UI4;
    else if constexpr (std::is_same_v<T, BSTR>) return VT_BSTR;
    else static_assert(sizeof(T) == 0, "no automation type for this event argument");
}
}  // namespace control_detail

template <class... A>
void COleControl::FireEvent(DISPID id, A*... arguments) {
    VARIANT forward[sizeof...(A) + 1];
    UINT n = 0;
    ((VariantInit(&forward[n]), forward[n].vt = control_detail::EventArgType<A>() | VT_BYREF,
      forward[n].byref = arguments, ++n),
     ...);
    VARIANT reversed[sizeof...(A) + 1];
    for (UINT i = 0; i < n; ++i) reversed[i] = forward[n - 1 - i];
    FireEventParams(id, reversed, n);
}
