// A loadable module with one small automation class for the Python host's
// tests: properties of each automation type, a method with a by-reference
// argument, one that fills a byte array in place, one that raises, events
// with by-reference arguments fired at once or from the message queue, and
// a count of live objects behind DllCanUnloadNow.
#include "platform/automation/automation.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch_table.h"
#include "platform/automation/type_info.h"
#include "platform/base.h"
#include "platform/window.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

namespace {

const CLSID CLSID_Sample = {0x6E1F3C20, 0x52A4, 0x4B7E, {0x9A, 0x10, 0x3D, 0x55, 0x21, 0x7C, 0x80, 0x01}};
const IID DIID_Sample = {0x6E1F3C21, 0x52A4, 0x4B7E, {0x9A, 0x10, 0x3D, 0x55, 0x21, 0x7C, 0x80, 0x01}};
const IID DIID_SampleEvents = {0x6E1F3C22, 0x52A4, 0x4B7E, {0x9A, 0x10, 0x3D, 0x55, 0x21, 0x7C, 0x80, 0x01}};

// These ids tie Events(), which describes the events, to the Invoke calls in Fire and WindowProc.
// A host matches an incoming id against the described one, so both sides have to use the same
// constant.
constexpr DISPID kEventChanged = 1;
constexpr DISPID kEventPing = 2;
// 0x0400 is WM_USER, where the numbers private to a window class begin, so this cannot clash with
// the system messages the same window receives.
constexpr UINT kLaterMessage = 0x0400 + 7;
constexpr const char* kWindowClass = "SampleObjectWindow";

std::atomic<long> liveObjects{0};

class CSample final : public ComObject<IDispatch, IConnectionPointContainer, IProvideClassInfo2> {
public:
    // The cast names one base because the object reaches IUnknown through three interfaces, and a
    // plain conversion to it would be ambiguous.
    CSample() : events_(static_cast<IDispatch*>(this), DIID_SampleEvents) {
        ++liveObjects;
        VariantInit(&data_);
        // A static local runs its initializer once per process, however many objects are made;
        // registering the same class name a second time would fail. If registration fails, window_
        // stays null and the object works without Later.
        static const bool registered = [] {
            WNDCLASSA windowClass{};
            windowClass.lpfnWndProc = &CSample::WindowProc;
            windowClass.lpszClassName = kWindowClass;
            return RegisterClassA(&windowClass) != 0;
        }();
        if (registered) {
            window_ = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            // Messages sent during CreateWindowExA arrive before this pointer is stored.
            // WindowProc then sees null and leaves them to DefWindowProcA.
            SetWindowLongA(window_, GWL_USERDATA, reinterpret_cast<intptr_t>(this));
        }
    }
    ~CSample() {
        // Sinks go first, so nothing fires into the host during teardown. The window goes next, so
        // a Ping still in the queue cannot reach a destroyed object through the stored pointer.
        events_.UnadviseAll();
        if (window_ != nullptr) DestroyWindow(window_);
        VariantClear(&data_);
        --liveObjects;
    }

    // IUnknown, IDispatch and DIID_Sample all yield the same pointer. COM compares objects by
    // their IUnknown pointer, so that answer must not vary, and a dispatch-only interface needs
    // nothing beyond IDispatch.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID_Sample) {
            *object = static_cast<IDispatch*>(this);
        } else if (iid == IID_IConnectionPointContainer) {
            *object = static_cast<IConnectionPointContainer*>(this);
        } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
            *object = static_cast<IProvideClassInfo2*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 1;
        return S_OK;
    }
    // The description is built from the table that GetIDsOfNames and Invoke also use, so a member
    // added to Members() shows up in all three.
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        *info = CreateDispatchTypeInfo(Members(), DIID_Sample);
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids) override {
        return DispatchGetIDsOfNames(Members(), names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argumentError) override {
        AddRef();  // a handler may drop the host's last reference meanwhile
        HRESULT status = DispatchInvoke(Members(), this, id, flags, params, result, exception, argumentError);
        Release();
        // The status is held in a local because Release may have destroyed the object by now; no
        // member may be touched from here on.
        return status;
    }

    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (point == nullptr) return E_POINTER;
        *point = nullptr;
        if (iid != DIID_SampleEvents) return CONNECT_E_NOCONNECTION;
        *point = &events_;
        // The caller receives a counted reference, although the connection point is a member of
        // this object and not a separate allocation.
        events_.AddRef();
        return S_OK;
    }

    HRESULT GetClassInfo(ITypeInfo** info) override {
        *info = CreateClassTypeInfo(CLSID_Sample, Members(), DIID_Sample, &Events(), DIID_SampleEvents);
        return S_OK;
    }
    // A host can pass the id it gets here straight to FindConnectionPoint, which accepts that same
    // id.
    HRESULT GetGUID(DWORD kind, GUID* guid) override {
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        *guid = DIID_SampleEvents;
        return S_OK;
    }

    // Members.
    int32_t GetNumber() { return number_; }
    void SetNumber(int32_t value) { number_ = value; }
    short GetSmall() { return small_; }
    void SetSmall(short value) { small_ = value; }
    bool GetFlag() { return flag_; }
    void SetFlag(bool value) { flag_ = value; }
    std::string GetText() { return text_; }
    void SetText(std::string value) { text_ = std::move(value); }
    VARIANT* GetData() {
        static thread_local VARIANT copy;
        // VariantInit forgets the previous call's contents without freeing them. VariantClear here
        // would free a string or array that the earlier result already owns.
        VariantInit(&copy);
        VariantCopy(&copy, &data_);
        return &copy;  // the result takes over what the copy owns
    }
    // VariantCopy first clears what data_ held, then duplicates strings and arrays, so the caller
    // keeps ownership of its own value.
    void SetData(VARIANT* value) { VariantCopy(&data_, value); }
    int32_t GetLastValue() { return lastValue_; }
    std::string GetLastName() { return lastName_; }

    // An absent b counts as 1: Add(5) gives 6, Add(5, 2) gives 7.
    int32_t Add(int32_t a, std::optional<int32_t> b) { return a + b.value_or(1); }
    void Fail(int32_t code, std::string text) {
        // The sum is made in unsigned arithmetic and then cast, so no signed overflow occurs. Code
        // 5 gives the SCODE 0x800A0005, while the last field carries the plain 5.
        throw DispatchException{static_cast<SCODE>(0x800A0000u + static_cast<uint32_t>(code)), text,
                                static_cast<DWORD>(code)};
    }
    // Upper-cases the caller's text in place; returns its length.
    short Shout(BSTR* text) {
        std::string narrow = NarrowFromBSTR(*text);
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // may be; hence the cast to unsigned char first.
        for (char& c : narrow) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The text was copied to narrow above, so the old string can go. The caller's variable
        // then owns the new one and frees it as usual.
        SysFreeString(*text);
        *text = SysAllocStringFromNarrow(narrow.c_str());
        return static_cast<short>(narrow.size());
    }
    // Writes 0, 1, 2 ... into the caller's byte array, as a reader into a
    // buffer does; the array keeps its size.
    short Fill(VARIANT* value) {
        // The type is checked before parray is read, because that field is valid only for array
        // variants.
        if (value->vt != (VT_ARRAY | VT_UI1)) throw DispatchException{DISP_E_TYPEMISMATCH, "not a byte array"};
        // These defaults describe an empty range: -1 - 0 + 1 is 0 elements. Bounds 0 to 3 give a
        // count of 4 and the bytes 0, 1, 2, 3.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(value->parray, 1, &low);
        SafeArrayGetUBound(value->parray, 1, &high);
        void* data = nullptr;
        SafeArrayAccessData(value->parray, &data);
        short count = static_cast<short>(high - low + 1);
        for (short i = 0; i < count; ++i) static_cast<BYTE*>(data)[i] = static_cast<BYTE>(i);
        // Ends the lock taken by SafeArrayAccessData; an array left locked cannot be resized or
        // destroyed by its owner.
        SafeArrayUnaccessData(value->parray);
        return count;
    }
    // Where the caller's byte array keeps its elements (an address, exact
    // in a double), to tell a lent buffer from a copy.
    double Storage(VARIANT* value) {
        if (value->vt != (VT_ARRAY | VT_UI1)) throw DispatchException{DISP_E_TYPEMISMATCH, "not a byte array"};
        return static_cast<double>(reinterpret_cast<uintptr_t>(value->parray->pvData));
    }
    // Fires Changed(value, name) with both by reference and keeps what the
    // handlers left in them.
    void Fire(int32_t value, std::string name) {
        VARIANT args[2];
        BSTR text = SysAllocStringFromNarrow(name.c_str());
        // DISPPARAMS lists arguments from last to first, so Value sits in args[1] and Name in
        // args[0]. Both variants only point at locals and own nothing, so neither needs clearing.
        args[1].vt = VT_I4 | VT_BYREF;
        args[1].plVal = &value;
        args[0].vt = VT_BSTR | VT_BYREF;
        args[0].pbstrVal = &text;
        DISPPARAMS params{args, nullptr, 2, 0};
        events_.Invoke(kEventChanged, &params);
        // With no handler connected, these keep the values passed in. A handler that replaces the
        // name changes text itself, so the read and the free below act on the new string.
        lastValue_ = value;
        lastName_ = NarrowFromBSTR(text);
        SysFreeString(text);
    }
    // Fires Ping from the message queue, count times.
    void Later(short count) {
        // Posting returns at once, so each Ping fires only when the thread that created the object
        // runs its message loop. A count of zero or less posts nothing.
        for (short i = 0; i < count; ++i) PostMessageA(window_, kLaterMessage, 0, 0);
    }

    static const DispatchTable& Members() {
        using C = CSample;
        // A null setter makes LastValue and LastName read-only; Fire is what changes them. The
        // numbers are the DISPIDs that hosts call by.
        static const DispatchEntry members[] = {
            DispatchProperty<&C::GetNumber, &C::SetNumber>("Number", 1),
            DispatchProperty<&C::GetSmall, &C::SetSmall>("Small", 2),
            DispatchProperty<&C::GetFlag, &C::SetFlag>("Flag", 3),
            DispatchProperty<&C::GetText, &C::SetText>("Text", 4),
            DispatchProperty<&C::GetData, &C::SetData>("Data", 5),
            DispatchProperty<&C::GetLastValue, nullptr>("LastValue", 6),
            DispatchProperty<&C::GetLastName, nullptr>("LastName", 7),
            DispatchMethod<&C::Add>("Add", 10, {"A", "B"}),
            DispatchMethod<&C::Fail>("Fail", 11, {"Code", "Text"}),
            DispatchMethod<&C::Shout>("Shout", 12, {"Text"}),
            DispatchMethod<&C::Fill>("Fill", 13, {"Value"}),
            DispatchMethod<&C::Fire>("Fire", 14, {"Value", "Name"}),
            DispatchMethod<&C::Later>("Later", 15, {"Count"}),
            DispatchMethod<&C::Storage>("Storage", 16, {"Value"}),
        };
        static const DispatchTable table = {"Sample", members, std::size(members), nullptr, nullptr};
        return table;
    }
    static const DispatchTable& Events() {
        // These entries only describe outgoing calls, so they carry no functions to run. The order
        // Value, Name is the declared one, the reverse of the array in Fire.
        static const DispatchEntry events[] = {
            {{"Changed", kEventChanged, MemberKind::Method, VT_EMPTY, 2,
              {{"Value", VT_I4 | VT_BYREF, false}, {"Name", VT_BSTR | VT_BYREF, false}}},
             nullptr, nullptr},
            {{"Ping", kEventPing, MemberKind::Method, VT_EMPTY, 0, {}}, nullptr, nullptr},
        };
        static const DispatchTable table = {"SampleEvents", events, std::size(events), nullptr, nullptr};
        return table;
    }

private:
    static LRESULT WindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
        auto* self = reinterpret_cast<CSample*>(GetWindowLongA(window, GWL_USERDATA));
        if (message != kLaterMessage || self == nullptr) return DefWindowProcA(window, message, first, second);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // A Ping handler may drop the last outside reference. This one keeps events_ and the
        // window alive until the call has returned.
        self->AddRef();
        self->events_.Invoke(kEventPing, &none);
        self->Release();
        return 0;
    }

    CConnectionPoint events_;
    HWND window_ = nullptr;
    int32_t number_ = 0;
    short small_ = 0;
    bool flag_ = false;
    std::string text_;
    VARIANT data_;
    int32_t lastValue_ = 0;
    std::string lastName_;
};

HRESULT CreateSample(REFIID iid, void** object) {
    auto* sample = new CSample;
    HRESULT status = sample->QueryInterface(iid, object);
    // Gives up the creator's own reference. After a successful query the caller's reference keeps
    // the object alive; after a failed one this destroys it.
    sample->Release();
    return status;
}

CObjectFactory factory(CLSID_Sample, &CreateSample);

HRESULT DllGetClassObjectEntry(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_Sample) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

// A held factory lock blocks unloading even with no objects alive, since the host may still create
// more.
HRESULT DllCanUnloadNowEntry() { return liveObjects.load() == 0 && ClassFactoryLockCount() == 0 ? S_OK : S_FALSE; }

const ModuleExport kExports[] = {
    {"DllGetClassObject", reinterpret_cast<FARPROC>(&DllGetClassObjectEntry)},
    {"DllCanUnloadNow", reinterpret_cast<FARPROC>(&DllCanUnloadNowEntry)},
};
const ModuleDescriptor kDescriptor{"SAMPLEOBJ.DLL", kExports, std::size(kExports), nullptr, 0};

}  // namespace

// C linkage and default visibility let a loader find this function by its plain name; the rest
// sits in the unnamed namespace and is reached through the descriptor. The descriptor is static,
// so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &kDescriptor;
}
