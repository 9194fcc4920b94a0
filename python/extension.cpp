// The popclient extension: dispatch objects whose attributes are the
// object's properties and methods (names looked up without regard to case
// through GetIDsOfNames, kinds and parameters read from the type
// information), events delivered to a handler's On<Event> methods through
// the object's connection point, and the message pump.
#include "python/variant_conversion.h"

#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "platform/automation/type_info.h"
#include "platform/base.h"
#include "platform/window.h"

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---- Module state ----

PyObject* comErrorClass = nullptr;  // popclient.ComError, handed over by __init__.py

// An exception raised by an event handler, raised again when the call of
// the script that let the event in (a member call or pump) returns.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
} pending;

void KeepHandlerError() {
    if (pending.type != nullptr) {
        PyErr_Clear();  // the first one is the one raised
        return;
    }
    PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
}

// True when a handler's exception was put back as the current error.
bool RaisePendingError() {
    if (pending.type == nullptr) return false;
    PyErr_Restore(pending.type, pending.value, pending.traceback);
    pending = {};
    return true;
}

std::string Lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* StatusText(HRESULT status) {
    switch (status) {
    case DISP_E_MEMBERNOTFOUND: return "Member not found";
    case DISP_E_PARAMNOTFOUND: return "Parameter not found";
    case DISP_E_TYPEMISMATCH: return "Type mismatch";
    case DISP_E_UNKNOWNNAME: return "Unknown name";
    case DISP_E_NONAMEDARGS: return "No named arguments";
    case DISP_E_BADVARTYPE: return "Bad variable type";
    case DISP_E_OVERFLOW: return "Out of present range";
    case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters";
    case E_NOINTERFACE: return "No such interface supported";
    case E_OUTOFMEMORY: return "Out of memory";
    case E_INVALIDARG: return "One or more arguments are invalid";
    case CLASS_E_CLASSNOTAVAILABLE: return "Class not available";
    default: return "";
    }
}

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

// The member's name, then its parameters' names.
std::vector<std::string> NamesOf(ITypeInfo* info, MEMBERID id, UINT most) {
    std::vector<BSTR> names(most + 1, nullptr);
    UINT count = 0;
    std::vector<std::string> narrow;
    if (FAILED(info->GetNames(id, names.data(), most + 1, &count))) return narrow;
    for (UINT i = 0; i < count; ++i) {
        narrow.push_back(NarrowFromBSTR(names[i]));
        SysFreeString(names[i]);
    }
    return narrow;
}

std::shared_ptr<Members> Describe(ITypeInfo* info) {
    auto members = std::make_shared<Members>();
    TYPEATTR* attributes = nullptr;
    if (FAILED(info->GetTypeAttr(&attributes))) return members;
    WORD functions = attributes->cFuncs;
    info->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < functions; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        Member& m = (*members)[f->memid];
        std::vector<std::string> names =
            NamesOf(info, f->memid, f->invkind == INVOKE_FUNC ? static_cast<UINT>(f->cParams) : 0);
        if (m.name.empty()) {
            m.id = f->memid;
            if (!names.empty()) m.name = names[0];
        }
        if (f->invkind == INVOKE_PROPERTYGET) {
            m.get = true;
            m.type = f->elemdescFunc.tdesc.vt;
        }
        if (f->invkind == INVOKE_PROPERTYPUT) {
            m.put = true;
            if (!m.get && f->cParams > 0) m.type = f->lprgelemdescParam[0].tdesc.vt;
        }
        if (f->invkind == INVOKE_FUNC) {
            m.method = true;
            m.type = f->elemdescFunc.tdesc.vt;
            for (SHORT p = 0; p < f->cParams; ++p)
                m.params.push_back({f->lprgelemdescParam[p].tdesc.vt, f->lprgelemdescParam[p].paramdesc.wParamFlags,
                                    static_cast<size_t>(p) + 1 < names.size() ? names[p + 1] : std::string()});
        }
        info->ReleaseFuncDesc(f);
    }
    return members;
}

// ---- Event sink ----

struct DispatchObject;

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
    PythonSink* sink = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
};

struct DispatchObject {
    PyObject_HEAD ObjectState* state;
};

PyTypeObject* dispatchObjectType = nullptr;
PyTypeObject* methodObjectType = nullptr;

struct MethodObject {
    PyObject_HEAD PyObject* owner;
    DISPID id;
    const Member* member;  // in the owner's members, which it keeps alive
};

bool IsDispatchObject(PyObject* object) { return PyObject_TypeCheck(object, dispatchObjectType); }
ObjectState& StateOf(PyObject* object) { return *reinterpret_cast<DispatchObject*>(object)->state; }

PyObject* NewDispatchObject(PyTypeObject* type, IDispatch* dispatch) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* state = new ObjectState;
    state->dispatch = dispatch;
    dispatch->AddRef();
    UINT count = 0;
    ITypeInfo* info = nullptr;
    if (SUCCEEDED(dispatch->GetTypeInfoCount(&count)) && count > 0 &&
        SUCCEEDED(dispatch->GetTypeInfo(0, 0, &info)) && info != nullptr) {
        state->members = Describe(info);
        info->Release();
    }
    reinterpret_cast<DispatchObject*>(self)->state = state;
    return self;
}

void Unadvise(ObjectState& state) {
    if (state.sink == nullptr) return;
    state.sink->Detach();
    if (state.point != nullptr) {
        state.point->Unadvise(state.cookie);
        state.point->Release();
        state.point = nullptr;
    }
    state.sink->Release();
    state.sink = nullptr;
}

void DispatchDealloc(PyObject* self) {
    ObjectState* state = reinterpret_cast<DispatchObject*>(self)->state;
    if (state != nullptr) {
        Unadvise(*state);
        if (state->dispatch != nullptr) state->dispatch->Release();
        delete state;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

// Finds the id of a name through the object's GetIDsOfNames; false with
// no Python error when the object has no such name.
bool IdOf(ObjectState& state, const std::string& name, DISPID* id) {
    std::string key = Lowered(name);
    auto known = state.ids.find(key);
    if (known != state.ids.end()) {
        *id = known->second;
        return true;
    }
    BSTR wide = SysAllocStringFromNarrow(name.c_str());
    HRESULT status = state.dispatch->GetIDsOfNames(IID_NULL, &wide, 1, 0, id);
    SysFreeString(wide);
    if (FAILED(status)) return false;
    state.ids.emplace(key, *id);
    return true;
}

const Member* MemberOf(ObjectState& state, DISPID id) {
    if (state.members == nullptr) return nullptr;
    auto found = state.members->find(id);
    return found != state.members->end() ? &found->second : nullptr;
}

// One Invoke with Python arguments (first first). A method's by-reference
// arguments come back after its result as a tuple; a bytearray passed as an
// argument gets what the callee wrote into the array.
PyObject* InvokeMember(ObjectState& state, DISPID id, WORD flags, PyObject* const* args, Py_ssize_t count,
                       const Member* member) {
    std::vector<OwnedVariant> values(count);
    std::vector<VARIANT> passed(count);
    std::vector<Py_ssize_t> references;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param* param = member != nullptr && i < static_cast<Py_ssize_t>(member->params.size())
                                 ? &member->params[i]
                                 : nullptr;
        if (args[i] == Py_None && param != nullptr && (param->flags & PARAMFLAG_FOPT)) {
            values[i].vt = VT_ERROR;
            values[i].scode = DISP_E_PARAMNOTFOUND;
        } else if (!PythonToVariant(args[i], &values[i])) {
            return nullptr;
        }
        Py_ssize_t slot = count - 1 - i;
        if (param != nullptr && (param->vt & VT_BYREF)) {
            VARTYPE base = param->vt & static_cast<VARTYPE>(~VT_BYREF);
            if (base != VT_VARIANT && values[i].vt != base) {
                HRESULT status = VariantChangeType(&values[i], &values[i], 0, base);
                if (FAILED(status)) return RaiseComError(status, StatusText(status), "", 0, static_cast<int>(i));
            }
            VariantInit(&passed[slot]);
            passed[slot].vt = VT_VARIANT | VT_BYREF;
            passed[slot].pvarVal = &values[i];
            references.push_back(i);
        } else {
            passed[slot] = values[i];  // a view: values keeps what it owns
        }
    }
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{passed.data(), nullptr, static_cast<UINT>(count), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    OwnedVariant result;
    EXCEPINFO exception{};
    UINT argumentError = static_cast<UINT>(-1);
    IDispatch* dispatch = state.dispatch;
    dispatch->AddRef();  // a handler may drop the object meanwhile
    PyThreadState* thread = PyEval_SaveThread();
    HRESULT status = dispatch->Invoke(id, IID_NULL, 0, flags, &params, &result, &exception, &argumentError);
    PyEval_RestoreThread(thread);
    dispatch->Release();

    std::string description = NarrowFromBSTR(exception.bstrDescription);
    std::string source = NarrowFromBSTR(exception.bstrSource);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    for (Py_ssize_t i = 0; i < count; ++i) CopyBackBytes(values[i], args[i]);
    if (RaisePendingError()) return nullptr;
    if (status == DISP_E_EXCEPTION) {
        HRESULT code = exception.scode != 0 ? exception.scode : static_cast<HRESULT>(0x80040000u + exception.wCode);
        return RaiseComError(code, description.c_str(), source.c_str(), exception.dwHelpContext);
    }
    if (FAILED(status)) {
        int argument = argumentError < static_cast<UINT>(count) ? static_cast<int>(count - 1 - argumentError) : -1;
        return RaiseComError(status, StatusText(status), "", 0, argument);
    }
    PyObject* value = VariantToPython(result);
    if (value == nullptr || references.empty()) return value;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(references.size()) + 1);
    PyTuple_SET_ITEM(tuple, 0, value);
    for (size_t r = 0; r < references.size(); ++r) {
        PyObject* out = VariantToPython(values[references[r]]);
        if (out == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(r) + 1, out);
    }
    return tuple;
}

PyObject* NewMethod(PyObject* owner, DISPID id, const Member* member) {
    auto* method = PyObject_New(MethodObject, methodObjectType);
    if (method == nullptr) return nullptr;
    Py_INCREF(owner);
    method->owner = owner;
    method->id = id;
    method->member = member;
    return reinterpret_cast<PyObject*>(method);
}

PyObject* DispatchGetAttr(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr || text[0] == '_') return nullptr;  // keep the AttributeError
    PyErr_Clear();
    ObjectState& state = StateOf(self);
    DISPID id;
    if (!IdOf(state, text, &id)) {
        PyErr_Format(PyExc_AttributeError, "the object has no member '%s'", text);
        return nullptr;
    }
    const Member* member = MemberOf(state, id);
    if (member != nullptr && member->method) return NewMethod(self, id, member);
    if (member == nullptr && state.members == nullptr) {
        // Without type information a name is read as a property; one that
        // wants arguments is a method.
        PyObject* value = InvokeMember(state, id, DISPATCH_PROPERTYGET | DISPATCH_METHOD, nullptr, 0, nullptr);
        if (value != nullptr || !PyErr_ExceptionMatches(comErrorClass)) return value;
        PyObject *type, *error, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        PyObject* code = error != nullptr ? PyObject_GetAttrString(error, "code") : nullptr;
        unsigned long status = code != nullptr ? PyLong_AsUnsignedLong(code) : 0;
        Py_XDECREF(code);
        if (status == static_cast<uint32_t>(DISP_E_BADPARAMCOUNT) ||
            status == static_cast<uint32_t>(DISP_E_PARAMNOTFOUND)) {
            Py_XDECREF(type);
            Py_XDECREF(error);
            Py_XDECREF(traceback);
            PyErr_Clear();
            return NewMethod(self, id, nullptr);
        }
        PyErr_Restore(type, error, traceback);
        return nullptr;
    }
    return InvokeMember(state, id, DISPATCH_PROPERTYGET, nullptr, 0, member);
}

int DispatchSetAttr(PyObject* self, PyObject* name, PyObject* value) {
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return -1;
    bool handlerObject = Py_TYPE(self) != dispatchObjectType;
    ObjectState& state = StateOf(self);
    DISPID id;
    if (value == nullptr || text[0] == '_') return PyObject_GenericSetAttr(self, name, value);
    // A handler class keeps its own attributes beside the object's members.
    if (handlerObject) {
        PyObject* existing = PyObject_GenericGetAttr(self, name);
        if (existing != nullptr) {
            Py_DECREF(existing);
            return PyObject_GenericSetAttr(self, name, value);
        }
        PyErr_Clear();
    }
    if (!IdOf(state, text, &id)) {
        if (handlerObject) return PyObject_GenericSetAttr(self, name, value);
        PyErr_Format(PyExc_AttributeError, "the object has no member '%s'", text);
        return -1;
    }
    PyObject* done = InvokeMember(state, id, DISPATCH_PROPERTYPUT, &value, 1, nullptr);
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

PyObject* DispatchNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* other = nullptr;
    if (!PyArg_ParseTuple(args, "O!:CDispatch", dispatchObjectType, &other)) return nullptr;
    (void)kwargs;
    return NewDispatchObject(type, StateOf(other).dispatch);
}

PyObject* DispatchDir(PyObject* self, PyObject*) {
    PyObject* names = PyList_New(0);
    ObjectState& state = StateOf(self);
    if (state.members != nullptr) {
        for (const auto& [id, member] : *state.members) {
            PyObject* name = PyUnicode_FromString(member.name.c_str());
            PyList_Append(names, name);
            Py_DECREF(name);
        }
    }
    PyObject* own = PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (own != nullptr) {
        PyObject* joined = PySequence_InPlaceConcat(names, own);
        Py_XDECREF(joined);
        Py_DECREF(own);
    }
    return names;
}

PyObject* DispatchRepr(PyObject* self) {
    return PyUnicode_FromFormat("<popclient dispatch object at %p>", StateOf(self).dispatch);
}

PyMethodDef dispatchMethods[] = {
    {"__dir__", DispatchDir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void MethodDealloc(PyObject* self) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    Py_DECREF(method->owner);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* MethodCall(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "automation methods take no keyword arguments");
        return nullptr;
    }
    return InvokeMember(StateOf(method->owner), method->id, DISPATCH_METHOD, &PyTuple_GET_ITEM(args, 0),
                        PyTuple_GET_SIZE(args), method->member);
}

PyObject* MethodRepr(PyObject* self) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromFormat("<popclient method %s>", method->member != nullptr ? method->member->name.c_str() : "?");
}

// ---- Descriptions for help ----

// (name, kind, type, readable, writable, ((name, type, flags), ...)): kind
// "method" or "property", types as variant types; the package makes
// docstrings and signatures of them.
PyObject* MemberToPython(const Member& m) {
    PyObject* params = PyTuple_New(static_cast<Py_ssize_t>(m.params.size()));
    if (params == nullptr) return nullptr;
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        PyObject* param = Py_BuildValue("(sII)", p.name.c_str(), static_cast<unsigned>(p.vt),
                                        static_cast<unsigned>(p.flags));
        if (param == nullptr) {
            Py_DECREF(params);
            return nullptr;
        }
        PyTuple_SET_ITEM(params, static_cast<Py_ssize_t>(i), param);
    }
    return Py_BuildValue("(ssIOON)", m.name.c_str(), m.method ? "method" : "property", static_cast<unsigned>(m.type),
                         m.get ? Py_True : Py_False, m.put ? Py_True : Py_False, params);
}

// A tuple of the members' descriptions, in dispatch id order.
PyObject* MembersToPython(const Members& members) {
    PyObject* all = PyTuple_New(static_cast<Py_ssize_t>(members.size()));
    if (all == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [id, member] : members) {
        PyObject* one = MemberToPython(member);
        if (one == nullptr) {
            Py_DECREF(all);
            return nullptr;
        }
        PyTuple_SET_ITEM(all, i++, one);
    }
    return all;
}

PyObject* MethodMember(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    if (method->member == nullptr) Py_RETURN_NONE;  // an object without type information
    return MemberToPython(*method->member);
}

PyObject* MethodName(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromString(method->member != nullptr ? method->member->name.c_str() : "?");
}

PyGetSetDef methodGetSets[] = {
    {"_member", MethodMember, nullptr, nullptr, nullptr},
    {"__name__", MethodName, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- The sink's calls ----

HRESULT PythonSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    if (owner_ == nullptr) return S_OK;
    PyGILState_STATE gil = PyGILState_Ensure();
    HRESULT status = S_OK;
    PyObject* owner = owner_;
    Py_INCREF(owner);  // a handler may drop the script's last reference
    auto event = events_->find(id);
    std::string handlerName = "On" + (event != events_->end() ? event->second.name : std::to_string(id));
    PyObject* name = PyUnicode_FromString(handlerName.c_str());
    PyObject* handler = PyObject_GenericGetAttr(owner, name);
    Py_DECREF(name);
    UINT count = params != nullptr ? params->cArgs : 0;
    if (handler == nullptr) {
        PyErr_Clear();  // no handler for this event
    } else {
        PyObject* args = PyTuple_New(count);
        bool built = true;
        std::vector<UINT> references;
        for (UINT i = 0; i < count && built; ++i) {
            const VARIANT& arg = params->rgvarg[count - 1 - i];
            PyObject* value = VariantToPython(arg);
            if (value == nullptr) {
                built = false;
                break;
            }
            PyTuple_SET_ITEM(args, i, value);
            if (arg.vt & VT_BYREF) references.push_back(count - 1 - i);
        }
        PyObject* result = built ? PyObject_Call(handler, args, nullptr) : nullptr;
        // A returned tuple sets the by-reference arguments in order; one
        // value sets the last of them.
        if (result != nullptr && result != Py_None && !references.empty()) {
            bool stored = true;
            if (PyTuple_Check(result) && PyTuple_GET_SIZE(result) == static_cast<Py_ssize_t>(references.size())) {
                for (size_t r = 0; r < references.size() && stored; ++r)
                    stored = StoreThroughReference(params->rgvarg[references[r]], PyTuple_GET_ITEM(result, r));
            } else {
                stored = StoreThroughReference(params->rgvarg[references.back()], result);
            }
            if (!stored) {
                Py_DECREF(result);
                result = nullptr;
            }
        }
        if (result == nullptr) {
            KeepHandlerError();
            status = DISP_E_EXCEPTION;
        }
        Py_XDECREF(result);
        Py_DECREF(args);
        Py_DECREF(handler);
    }
    Py_DECREF(owner);
    PyGILState_Release(gil);
    return status;
}

// ---- Module functions ----

// The object's event interface and its description, through the class's
// information; false with a Python error set when it names none.
bool EventsOf(ObjectState& state, IID* eventsIid, std::shared_ptr<Members>* events) {
    IProvideClassInfo2* provider = nullptr;
    HRESULT status = state.dispatch->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&provider));
    if (FAILED(status)) return RaiseComError(status, "the object does not describe its events"), false;
    ITypeInfo* classInfo = nullptr;
    status = provider->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, eventsIid);
    if (SUCCEEDED(status)) status = provider->GetClassInfo(&classInfo);
    provider->Release();
    if (FAILED(status)) return RaiseComError(status, "the object does not describe its events"), false;
    for (UINT i = 0; *events == nullptr; ++i) {
        int flags = 0;
        HREFTYPE reference = 0;
        if (FAILED(classInfo->GetImplTypeFlags(i, &flags)) || FAILED(classInfo->GetRefTypeOfImplType(i, &reference)))
            break;
        ITypeInfo* info = nullptr;
        if ((flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) ==
                (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE) &&
            SUCCEEDED(classInfo->GetRefTypeInfo(reference, &info))) {
            *events = Describe(info);
            info->Release();
        }
    }
    classInfo->Release();
    if (*events == nullptr) return RaiseComError(TYPE_E_ELEMENTNOTFOUND, "the class names no event interface"), false;
    return true;
}

PyObject* Advise(PyObject*, PyObject* object) {
    if (!IsDispatchObject(object)) {
        PyErr_SetString(PyExc_TypeError, "a dispatch object is needed");
        return nullptr;
    }
    ObjectState& state = StateOf(object);
    if (state.sink != nullptr) Py_RETURN_NONE;
    IID eventsIid{};
    std::shared_ptr<Members> events;
    if (!EventsOf(state, &eventsIid, &events)) return nullptr;

    IConnectionPointContainer* container = nullptr;
    HRESULT status = state.dispatch->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(status)) return RaiseComError(status, "the object has no connection points");
    IConnectionPoint* point = nullptr;
    status = container->FindConnectionPoint(eventsIid, &point);
    container->Release();
    if (FAILED(status)) return RaiseComError(status, "the object has no connection point for its events");
    auto* sink = new PythonSink(object, events);
    DWORD cookie = 0;
    status = point->Advise(sink, &cookie);
    if (FAILED(status)) {
        sink->Release();
        point->Release();
        return RaiseComError(status, "the connection point refused the handler");
    }
    state.sink = sink;
    state.point = point;
    state.cookie = cookie;
    Py_RETURN_NONE;
}

int DispatchWaiting() {
    int count = 0;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        ++count;
    }
    return count;
}

// pump(timeout=0.0): dispatches the thread's waiting messages (socket
// readiness among them); when there are none, waits up to timeout seconds
// (None: without limit) for some. Returns how many were dispatched.
PyObject* Pump(PyObject*, PyObject* args) {
    PyObject* limit = Py_None;
    if (!PyArg_ParseTuple(args, "|O:pump", &limit)) return nullptr;
    double seconds = -1;
    if (limit != Py_None) {
        seconds = PyFloat_AsDouble(limit);
        if (seconds == -1 && PyErr_Occurred()) return nullptr;
        if (seconds < 0) seconds = 0;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       seconds < 0 ? 0 : seconds));
    constexpr int64_t kSliceMicroseconds = 100000;  // so that Ctrl-C is seen
    for (;;) {
        PyThreadState* thread = PyEval_SaveThread();
        DWORD sequence = GetQueueSequence();
        int count = DispatchWaiting();
        PyEval_RestoreThread(thread);
        if (RaisePendingError()) return nullptr;
        if (count > 0) return PyLong_FromLong(count);
        int64_t wait = kSliceMicroseconds;
        if (seconds >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) return PyLong_FromLong(0);
            if (left < wait) wait = left;
        }
        thread = PyEval_SaveThread();
        MsgWaitForDescriptors(sequence, nullptr, 0, wait);
        PyEval_RestoreThread(thread);
        if (PyErr_CheckSignals() != 0) return nullptr;
    }
}


// _can_unload_now(path): the module's own DllCanUnloadNow answer.
PyObject* CanUnloadNow(PyObject*, PyObject* args) {
    const char* path;
    if (!PyArg_ParseTuple(args, "s:_can_unload_now", &path)) return nullptr;
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) return RaiseComError(E_FAIL, "the module does not load");
    auto canUnload = reinterpret_cast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"));
    HRESULT status = canUnload != nullptr ? canUnload() : E_FAIL;
    FreeLibrary(module);
    if (FAILED(status)) return RaiseComError(status, "the module has no DllCanUnloadNow");
    return PyBool_FromLong(status == S_OK);
}

PyObject* SetErrorClass(PyObject*, PyObject* type) {
    Py_XDECREF(comErrorClass);
    Py_INCREF(type);
    comErrorClass = type;
    Py_RETURN_NONE;
}

// _describe(object): (members, events), each a tuple of descriptions (see
// MemberToPython); None for what the object does not describe.
PyObject* DescribeObject(PyObject*, PyObject* object) {
    if (!IsDispatchObject(object)) {
        PyErr_SetString(PyExc_TypeError, "a dispatch object is needed");
        return nullptr;
    }
    ObjectState& state = StateOf(object);
    PyObject* members = state.members != nullptr ? MembersToPython(*state.members) : (Py_INCREF(Py_None), Py_None);
    if (members == nullptr) return nullptr;
    IID eventsIid{};
    std::shared_ptr<Members> events;
    PyObject* eventList = nullptr;
    if (EventsOf(state, &eventsIid, &events)) {
        eventList = MembersToPython(*events);
    } else if (PyErr_ExceptionMatches(comErrorClass != nullptr ? comErrorClass : PyExc_RuntimeError)) {
        PyErr_Clear();  // an object without events
        Py_INCREF(Py_None);
        eventList = Py_None;
    }
    if (eventList == nullptr) {
        Py_DECREF(members);
        return nullptr;
    }
    return Py_BuildValue("(NN)", members, eventList);
}

// _class_registry(): the class registry file Dispatch looks classes up in.
PyObject* ClassRegistry(PyObject*, PyObject*) { return PyUnicode_FromString(ClassRegistryPath().c_str()); }

// The thread's use of the object services, once per thread that creates.
bool EnsureObjectServices() {
    static thread_local bool initialized = false;
    if (initialized) return true;
    HRESULT status = CoInitialize(nullptr);
    if (FAILED(status)) {
        RaiseComError(status, "the object services do not start");
        return false;
    }
    initialized = true;
    return true;
}

// A creation's failure text: a class registry that cannot be used says why,
// since it is no sign that the class is not registered.
std::string CreationFailureText(HRESULT status, const char* otherwise) {
    std::string problem = status == REGDB_E_READREGDB ? ClassRegistryProblem() : std::string();
    return problem.empty() ? std::string(otherwise) : problem;
}

// Dispatch(progid): creates the class a ProgID (or a class identifier in
// braces) names in the class registry.
PyObject* Dispatch(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "U:Dispatch", &name)) return nullptr;
    if (!EnsureObjectServices()) return nullptr;
    PyObject* encoded = PyUnicode_AsEncodedString(name, "utf-16-le", "strict");
    if (encoded == nullptr) return nullptr;
    std::u16string wide(reinterpret_cast<const char16_t*>(PyBytes_AS_STRING(encoded)),
                        static_cast<size_t>(PyBytes_GET_SIZE(encoded)) / 2);
    Py_DECREF(encoded);
    CLSID clsid;
    HRESULT status = !wide.empty() && wide[0] == u'{' ? CLSIDFromString(wide.c_str(), &clsid)
                                                        : CLSIDFromProgID(wide.c_str(), &clsid);
    if (FAILED(status)) {
        // Says where it looked, so that a script run elsewhere than where
        // regsvr ran shows the registry it reads.
        std::string path = ClassRegistryPath();
        std::string why = "no class is registered under that name in the class registry " +
                          (path.empty() ? std::string("(none: set POPCLIENT_CLASS_REGISTRY or HOME)") : path);
        return RaiseComError(status, CreationFailureText(status, why.c_str()).c_str());
    }
    IDispatch* dispatch = nullptr;
    PyThreadState* thread = PyEval_SaveThread();  // the module's start can take a while
    status = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    PyEval_RestoreThread(thread);
    if (FAILED(status)) return RaiseComError(status, CreationFailureText(status, StatusText(status)).c_str());
    PyObject* object = NewDispatchObject(dispatchObjectType, dispatch);
    dispatch->Release();
    return object;
}

PyMethodDef moduleMethods[] = {
    {"Dispatch", Dispatch, METH_VARARGS, "Dispatch(progid): a new object of the class the ProgID names"},
    {"pump", Pump, METH_VARARGS, "pump(timeout=0.0): dispatch the thread's messages, waiting up to timeout seconds"},
    {"_advise", Advise, METH_O, nullptr},
    {"_describe", DescribeObject, METH_O, nullptr},
    {"_class_registry", ClassRegistry, METH_NOARGS, nullptr},
    {"_can_unload_now", CanUnloadNow, METH_VARARGS, nullptr},
    {"_set_error_class", SetErrorClass, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT, "popclient._popclient", nullptr, -1, moduleMethods,
                                 nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* WrapDispatch(IDispatch* dispatch) { return NewDispatchObject(dispatchObjectType, dispatch); }

IDispatch* DispatchOf(PyObject* object) { return IsDispatchObject(object) ? StateOf(object).dispatch : nullptr; }

PyObject* RaiseComError(HRESULT status, const char* description, const char* source, DWORD helpContext,
                        int argument) {
    PyObject* argumentValue = argument >= 0 ? PyLong_FromLong(argument) : (Py_INCREF(Py_None), Py_None);
    PyObject* error = PyObject_CallFunction(comErrorClass != nullptr ? comErrorClass : PyExc_RuntimeError, "ksskN",
                                            static_cast<unsigned long>(static_cast<uint32_t>(status)), description,
                                            source, static_cast<unsigned long>(helpContext), argumentValue);
    if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
    return nullptr;
}

PyMODINIT_FUNC PyInit__popclient() {
    static PyType_Slot dispatchSlots[] = {
        {Py_tp_doc, const_cast<char*>("An automation object: its properties and methods are attributes.")},
        {Py_tp_new, reinterpret_cast<void*>(&DispatchNew)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&DispatchDealloc)},
        {Py_tp_getattro, reinterpret_cast<void*>(&DispatchGetAttr)},
        {Py_tp_setattro, reinterpret_cast<void*>(&DispatchSetAttr)},
        {Py_tp_repr, reinterpret_cast<void*>(&DispatchRepr)},
        {Py_tp_methods, dispatchMethods},
        {0, nullptr},
    };
    static PyType_Spec dispatchSpec = {"popclient.CDispatch", sizeof(DispatchObject), 0,
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, dispatchSlots};
    static PyType_Slot methodSlots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&MethodDealloc)},
        {Py_tp_call, reinterpret_cast<void*>(&MethodCall)},
        {Py_tp_repr, reinterpret_cast<void*>(&MethodRepr)},
        {Py_tp_getset, methodGetSets},
        {0, nullptr},
    };
    static PyType_Spec methodSpec = {"popclient.CMethod", sizeof(MethodObject), 0, Py_TPFLAGS_DEFAULT, methodSlots};
    dispatchObjectType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&dispatchSpec));
    methodObjectType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&methodSpec));
    if (dispatchObjectType == nullptr || methodObjectType == nullptr) return nullptr;
    PyObject* module = PyModule_Create(&moduleDefinition);
    if (module == nullptr) return nullptr;
    Py_INCREF(dispatchObjectType);
    PyModule_AddObject(module, "CDispatch", reinterpret_cast<PyObject*>(dispatchObjectType));
    Py_INCREF(methodObjectType);
    PyModule_AddObject(module, "CMethod", reinterpret_cast<PyObject*>(methodObjectType));
    return module;
}
