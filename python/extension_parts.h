// What the pieces of the popclient extension share: the module's state
// (module_state.cpp), the members as the type information describes them
// (type_descriptions.cpp), the event sink (event_sink.cpp) and the dispatch
// and method objects (dispatch_objects.cpp); extension.cpp holds the
// module's functions and its start.
#pragma once

#include "python/variant_conversion.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace popext {

// ---- Module state ----

extern PyObject* comErrorClass;  // popclient.ComError, handed over by __init__.py
// Keeps the exception an event handler raised, to raise it again when the
// script's call that let the event in returns.
void KeepHandlerError();
// True when a handler's exception was put back as the current error.
bool RaisePendingError();
std::string Lowered(std::string text);
const char* StatusText(HRESULT status);

// ---- Type descriptions ----

struct Param {
    VARTYPE vt;
    USHORT flags;
    std::string name;  // for help
};
struct Member {
    DISPID id = DISPID_UNKNOWN;
    std::string name;
    bool get = false;
    bool put = false;
    bool method = false;
    VARTYPE type = VT_EMPTY;  // a method's result or the property's type
    std::vector<Param> params;  // a method's
};
using Members = std::map<DISPID, Member>;

std::shared_ptr<Members> Describe(ITypeInfo* info);
// A member's description for help, and a tuple of them in dispatch id order.
PyObject* MemberToPython(const Member& m);
PyObject* MembersToPython(const Members& members);

// ---- Event sink ----

class PythonSink final : public ComObject<IDispatch> {
public:
    PythonSink(PyObject* owner, std::shared_ptr<Members> events) : owner_(owner), events_(std::move(events)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    // The Python object is going away: no event reaches it any more.
    void Detach() { owner_ = nullptr; }

private:
    PyObject* owner_;  // borrowed: the object detaches the sink as it ends
    std::shared_ptr<Members> events_;
};

// ---- Dispatch objects ----

struct ObjectState {
    IDispatch* dispatch = nullptr;
    std::shared_ptr<Members> members;  // null when the object has no type information
    std::unordered_map<std::string, DISPID> ids;  // lowered name to id, as GetIDsOfNames answered
    // The same by interned name (the names a script's code reads), each
    // held: a member read in a loop costs one lookup, no text made.
    std::unordered_map<PyObject*, std::pair<DISPID, const Member*>> internedIds;
    PythonSink* sink = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    ObjectState() = default;
    ObjectState(const ObjectState&) = delete;
    ObjectState& operator=(const ObjectState&) = delete;
    ~ObjectState() {
        for (auto& entry : internedIds) Py_DECREF(entry.first);
    }
};

struct DispatchObject {
    PyObject_HEAD ObjectState* state;
};

extern PyTypeObject* dispatchObjectType;
extern PyTypeObject* methodObjectType;

struct MethodObject {
    PyObject_HEAD PyObject* owner;
    DISPID id;
    const Member* member;  // in the owner's members, which it keeps alive
    vectorcallfunc vectorcall;  // a call takes its arguments as they lie, no tuple made
};

inline bool IsDispatchObject(PyObject* object) { return PyObject_TypeCheck(object, dispatchObjectType); }
inline ObjectState& StateOf(PyObject* object) { return *reinterpret_cast<DispatchObject*>(object)->state; }

PyObject* NewDispatchObject(PyTypeObject* type, IDispatch* dispatch);
void Unadvise(ObjectState& state);
// The two types' slots.
PyObject* DispatchNew(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void DispatchDealloc(PyObject* self);
PyObject* DispatchGetAttr(PyObject* self, PyObject* name);
int DispatchSetAttr(PyObject* self, PyObject* name, PyObject* value);
PyObject* DispatchRepr(PyObject* self);
extern PyMethodDef dispatchMethods[];
void MethodDealloc(PyObject* self);
PyObject* MethodVectorcall(PyObject* self, PyObject* const* args, size_t count, PyObject* names);
PyObject* MethodRepr(PyObject* self);
extern PyGetSetDef methodGetSets[];

}  // namespace popext
