/*
 * Drives the control in tests through its COM interfaces. A constructed host creates the control,
 * gives it a Site, initialises it and advises the sink, in that order; the destructor closes and
 * releases it and checks the reference counts. Put, Get and Call turn a member name into an id,
 * invoke it and pass the status and exception record through Finish into an Outcome, on which the
 * typed getters build. Events travel the other way, from the control into EventSink::Invoke, which
 * records them and then runs the test's handler. PumpUntil keeps the thread's messages moving
 * while a test waits.
 */
#include "tests/control/control_host.h"

#include "control/pop_client_ctrl.h"
#include "module/resources.h"
#include "platform/base.h"
#include "platform/window.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

// Passes through c_str(), so the text ends at its first zero character; Wide keeps such
// characters.
Value Text(const std::string& text) {
    Value v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringFromNarrow(text.c_str());
    return v;
}
Value Wide(const std::u16string& text) {
    Value v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
}
Value Short(short number) {
    Value v;
    v.vt = VT_I2;
    v.iVal = number;
    return v;
}
Value Long(int32_t number) {
    Value v;
    v.vt = VT_I4;
    v.lVal = number;
    return v;
}
Value Bool(bool value) {
    Value v;
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, all bits set, so a C++ bool must not be stored as it is.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

namespace {

// Converts into a fresh variant and leaves the argument alone. A value with no text form gives
// "?", so the recorded arguments keep their positions.
std::string AsText(const VARIANT& v) {
    Value text;
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return "?";
    return NarrowFromBSTR(text.bstrVal);
}

}  // namespace

// The event interface's own id is refused, so the control has to make do with IDispatch.
HRESULT EventSink::QueryInterface(REFIID iid, void** object) {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT EventSink::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}

HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    Event event{id, {}};
    // DISPPARAMS holds the arguments last first, so counting down restores their order: with two
    // arguments, rgvarg[1] is recorded first, as argument 0.
    for (UINT i = params->cArgs; i-- > 0;) {
        const VARIANT& arg = params->rgvarg[i];
        EXPECT_TRUE(arg.vt & VT_BYREF) << "event " << id << " argument " << params->cArgs - 1 - i;
        event.arguments.push_back(AsText(arg));
    }
    // Recorded before the handler runs, so the record keeps the values the control sent even when
    // the handler overwrites them.
    events.push_back(event);
    if (onEvent) onEvent(events.back(), params);
    return S_OK;
}

std::vector<DISPID> EventSink::Ids() const {
    std::vector<DISPID> ids;
    for (const Event& e : events) ids.push_back(e.id);
    return ids;
}

// The container's site: answers the user-mode ambient (or none).
class ControlHost::Site final : public IOleClientSite, public IDispatch {
public:
    explicit Site(Mode mode) : mode_(mode) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // Both bases derive from IUnknown; answering it through IOleClientSite each time keeps the
        // single identity pointer COM requires. A NoAmbient site refuses IDispatch, which leaves
        // the control no way to ask for an ambient.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
            *object = static_cast<IOleClientSite*>(this);
        } else if (iid == IID_IDispatch && mode_ != Mode::NoAmbient) {
            *object = static_cast<IDispatch*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    // Only counts: the host deletes the site itself, so reaching zero frees nothing.
    ULONG Release() override { return --references_; }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_AMBIENT_USERMODE) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_BOOL;
        result->boolVal = mode_ == Mode::Run ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    void SetMode(Mode mode) { mode_ = mode; }

private:
    Mode mode_;
    ULONG references_ = 1;
};

void StartControlForTests() {
    StartLibraryForTests();
    AfxSetResourceHandle(PopResourceModule());
}

ControlHost::ControlHost(Mode mode) {
    StartControlForTests();
    void* object = nullptr;
    // Leaves the host with one reference, the one the destructor gives up. Each further interface
    // queried below is released again, or that final count would not be 0.
    EXPECT_EQ(CPopClientCtrl::Factory()->CreateInstance(nullptr, IID_IDispatch, &object), S_OK);
    control = static_cast<IDispatch*>(object);
    site_ = new Site(mode);
    // The container sets the site first, then loads or initialises.
    IOleObject* ole = Query<IOleObject>(IID_IOleObject);
    ole->SetClientSite(site_);
    ole->Release();
    IPersistPropertyBag* persist = Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    persist->InitNew();
    persist->Release();
    IConnectionPointContainer* container = Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(container->FindConnectionPoint(DIID__DPopClientEvents, &point), S_OK);
    // Advised last, so nothing fired during the set-up above reaches the sink.
    EXPECT_EQ(point->Advise(&sink, &cookie_), S_OK);
    point->Release();
    container->Release();
}

// Close comes before the final Release so that the control can drop its site and sink while both
// still exist. No Unadvise is made here: the sink's count must return to its initial 1 through the
// control's own clean-up.
ControlHost::~ControlHost() {
    IOleObject* ole = Query<IOleObject>(IID_IOleObject);
    ole->Close(0);
    ole->Release();
    EXPECT_EQ(control->Release(), 0u) << "the host held the last reference";
    EXPECT_EQ(sink.references, 1u) << "the control let go of the sink";
    delete site_;
}

DISPID ControlHost::IdOf(const std::string& name) {
    BSTR wide = SysAllocStringFromNarrow(name.c_str());
    // Stays DISPID_UNKNOWN if the lookup fails; the test is marked failed but the caller's Invoke
    // still goes ahead with that id.
    DISPID id = DISPID_UNKNOWN;
    HRESULT status = control->GetIDsOfNames(IID_NULL, &wide, 1, 0, &id);
    SysFreeString(wide);
    EXPECT_EQ(status, S_OK) << "no member " << name;
    return id;
}

namespace {

// Copies the exception's text before freeing its strings, which the caller of Invoke owns. The
// strings are freed whatever the status; a zeroed record holds null ones, which SysFreeString
// accepts.
ControlHost::Outcome Finish(HRESULT status, EXCEPINFO& exception, ControlHost::Outcome outcome) {
    outcome.status = status;
    if (status == DISP_E_EXCEPTION) {
        outcome.scode = exception.scode;
        outcome.description = NarrowFromBSTR(exception.bstrDescription);
        outcome.helpContext = exception.dwHelpContext;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return outcome;
}

}  // namespace

ControlHost::Outcome ControlHost::Put(const std::string& name, const VARIANT& value) {
    Value copy;
    VariantCopy(&copy, &value);
    // A property put must name its value argument DISPID_PROPERTYPUT; the value is the single,
    // named argument.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&copy, &named, 1, 1};
    EXCEPINFO exception{};
    HRESULT status = control->Invoke(IdOf(name), IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &exception,
                                     nullptr);
    return Finish(status, exception, {});
}

ControlHost::Outcome ControlHost::Get(const std::string& name) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXCEPINFO exception{};
    Outcome outcome;
    HRESULT status = control->Invoke(IdOf(name), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &outcome.result,
                                     &exception, nullptr);
    return Finish(status, exception, outcome);
}

// The raw variants share the strings and arrays of the Values in arguments, which free them after
// the call. Since those Values are themselves copies, an array the member fills is lost to the
// test; CallShared avoids that.
ControlHost::Outcome ControlHost::Call(const std::string& name, std::vector<Value> arguments) {
    return CallShared(name, std::vector<VARIANT>(arguments.begin(), arguments.end()));  // the copies stay ours
}

ControlHost::Outcome ControlHost::CallShared(const std::string& name, std::vector<VARIANT> arguments) {
    // DISPPARAMS wants the last argument first: Read(buffer, 100) is sent as 100, buffer.
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception{};
    Outcome outcome;
    HRESULT status = control->Invoke(IdOf(name), IID_NULL, 0, DISPATCH_METHOD, &params, &outcome.result,
                                     &exception, nullptr);
    return Finish(status, exception, outcome);
}

std::string ControlHost::GetText(const std::string& name) {
    Outcome o = Get(name);
    EXPECT_EQ(o.status, S_OK) << name;
    EXPECT_EQ(o.result.vt, VT_BSTR) << name;
    return o.result.vt == VT_BSTR ? NarrowFromBSTR(o.result.bstrVal) : std::string("?");
}

// Accepts a 16-bit or 32-bit result and widens either to 32 bits; another type fails the test even
// if it converts.
int32_t ControlHost::GetNumber(const std::string& name) {
    Outcome o = Get(name);
    EXPECT_EQ(o.status, S_OK) << name;
    Value number;
    EXPECT_EQ(VariantChangeType(&number, &o.result, 0, VT_I4), S_OK) << name;
    EXPECT_TRUE(o.result.vt == VT_I2 || o.result.vt == VT_I4) << name << " type " << o.result.vt;
    return number.lVal;
}

bool ControlHost::GetBool(const std::string& name) {
    Outcome o = Get(name);
    EXPECT_EQ(o.status, S_OK) << name;
    EXPECT_EQ(o.result.vt, VT_BOOL) << name;
    return o.result.boolVal != 0;
}

// The site's answer changes before the notification, because the control may ask for the ambient
// again from inside it.
void ControlHost::SetUserMode(bool run) {
    site_->SetMode(run ? Mode::Run : Mode::Design);
    IOleControl* ole = Query<IOleControl>(IID_IOleControl);
    ole->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE);
    ole->Release();
}

std::string ControlHost::Save() {
    CPropertyBagText bag;
    IPersistPropertyBag* persist = Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    EXPECT_EQ(persist->Save(&bag, TRUE, TRUE), S_OK);
    persist->Release();
    return bag.Text();
}

// Returns the status unchecked, so a test can also load text that the control should reject.
HRESULT ControlHost::Load(const std::string& text) {
    CPropertyBagText bag(text);
    IPersistPropertyBag* persist = Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    HRESULT status = persist->Load(&bag, nullptr);
    persist->Release();
    return status;
}

bool ControlHost::IsDirty() {
    IPersistPropertyBag* persist = Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    HRESULT status = persist->IsDirty();
    persist->Release();
    // S_OK means dirty; S_FALSE is a success code too, so SUCCEEDED would not tell them apart.
    return status == S_OK;
}

bool PumpUntil(const std::function<bool()>& done, int milliseconds) {
    DWORD start = GetTickCount();
    for (;;) {
        // Taken before the queue is drained and handed to the wait below, so a message posted in
        // between differs from those already seen.
        DWORD sequence = GetQueueSequence();
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (done()) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms. Since done() is asked first, it gets at least one chance even with a time of
        // 0.
        if (GetTickCount() - start > static_cast<DWORD>(milliseconds)) return false;
        MsgWaitForDescriptors(sequence, nullptr, 0, 20000);
    }
}
