// A test host for the control that knows it only as a host does: it makes
// the control through its class factory, sets a container site (with or
// without a user-mode ambient), and reaches every member by name through
// IDispatch. Events arrive at an advised sink that records them and may
// change their by-reference arguments.
//
//   ControlHost host;                       // run mode
//   host.Put("HostName", Text("localhost"));
//   EXPECT_EQ(host.GetText("HostAddress"), "127.0.0.1");
//   host.sink.onEvent = [](const Event& e, DISPPARAMS* p) { ... };
//   host.Call("Connect");
#pragma once

#include "platform/automation/automation.h"
#include "platform/control_framework/ole_control.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A variant that releases what it holds.
struct Value : VARIANT {
    Value() { VariantInit(this); }
    Value(const Value& other) {
        VariantInit(this);
        VariantCopy(this, &other);
    }
    Value& operator=(const Value& other) {
        VariantCopy(this, &other);
        return *this;
    }
    ~Value() { VariantClear(this); }
};
Value Text(const std::string& text);
// A text of this length, zero characters included.
Value Wide(const std::u16string& text);
Value Short(short number);
Value Long(int32_t number);
Value Bool(bool value);

struct Event {
    DISPID id;
    std::vector<std::string> arguments;  // each argument's value as text, first first
};

class EventSink : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::vector<Event> events;
    // Runs inside the event, after it is recorded; params as they came.
    std::function<void(const Event&, DISPPARAMS*)> onEvent;
    ULONG references = 1;
    std::vector<DISPID> Ids() const;
};

class ControlHost {
public:
    enum class Mode { Run, Design, NoAmbient };
    explicit ControlHost(Mode mode = Mode::Run);
    ~ControlHost();
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // The outcome of one call: its status, result and exception record.
    struct Outcome {
        HRESULT status = S_OK;
        Value result;
        SCODE scode = 0;
        std::string description;
        DWORD helpContext = 0;
    };
    Outcome Put(const std::string& name, const VARIANT& value);
    Outcome Get(const std::string& name);
    Outcome Call(const std::string& name, std::vector<Value> arguments = {});
    // The arguments as they are, owned by the caller: an array the member
    // fills is the caller's own, as in a host's call.
    Outcome CallShared(const std::string& name, std::vector<VARIANT> arguments);

    // Reads that expect success.
    std::string GetText(const std::string& name);
    int32_t GetNumber(const std::string& name);
    bool GetBool(const std::string& name);

    // Changes the ambient user mode and tells the control.
    void SetUserMode(bool run);
    std::string Save();
    HRESULT Load(const std::string& text);
    bool IsDirty();
    template <class I>
    I* Query(const IID& iid) {
        void* found = nullptr;
        return SUCCEEDED(control->QueryInterface(iid, &found)) ? static_cast<I*>(found) : nullptr;
    }

    IDispatch* control = nullptr;
    EventSink sink;

private:
    DISPID IdOf(const std::string& name);
    class Site;
    Site* site_ = nullptr;
    DWORD cookie_ = 0;
};

// Starts the library once for the test process and points the control
// framework at the module's resources.
void StartControlForTests();
// Pumps the thread's messages until done() or the time (ms) runs out.
bool PumpUntil(const std::function<bool()>& done, int milliseconds = 5000);
