// Dispatch objects, whose attributes are the object's properties and
// methods, and the method objects their methods are read as.
#include "python/extension_parts.h"

#include "platform/automation/type_info.h"
#include "platform/base.h"

namespace popext {

// Turns attribute access on a Python object into GetIDsOfNames and Invoke calls on an automation
// object. A read or write resolves the name to an id and, where type information exists, to a
// member description; InvokeMember then converts the arguments, makes the call and converts the
// result or error back. A member described as a method is not invoked on reading but wrapped in a
// method object, which reaches InvokeMember when called. The per-object state holds the dispatch
// reference, the name caches and the event sink. Both type pointers are null until the module's
// start fills them.
PyTypeObject* dispatchObjectType = nullptr;
PyTypeObject* methodObjectType = nullptr;


// Takes its own reference on dispatch, which must not be null; the caller still releases the one
// it holds. Type information is optional: without it members stays null, and DispatchGetAttr finds
// out by calling whether a name is a property or a method.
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

// Ends event delivery; a second call finds sink null and does nothing. The sink is detached before
// the connection point is told, so an event fired during Unadvise does not reach an owner that is
// being destroyed. The sink's own reference goes last, since the point may use it until then.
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

// The state is null when creation stopped after the allocation. The events are disconnected while
// the dispatch reference is still held, and the type is read before the memory that names it is
// freed.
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
    // The cache key is lowered, so "Count" and "count" share one entry and one GetIDsOfNames call.
    // A failed lookup is not cached and is asked again next time.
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

// Null means either no type information at all or an id that it does not list; DispatchGetAttr
// tells the two apart by testing members itself. The pointer goes into the map, so it is valid
// only as long as the state keeps that map.
const Member* MemberOf(ObjectState& state, DISPID id) {
    if (state.members == nullptr) return nullptr;
    auto found = state.members->find(id);
    return found != state.members->end() ? &found->second : nullptr;
}

// Whether another thread state exists, in this interpreter or another: only
// then can a thread want the interpreter's lock while a call runs. Alone, a
// call keeps the lock; giving it up and taking it back again cost more than
// a read of buffered bytes. (A thread that starts meanwhile waits for the
// call's end; handlers run on this thread and find the lock held.)
bool OtherThreadStates(PyThreadState* self) {
    // A missing or second interpreter counts as another thread, so in doubt the lock is given up.
    PyInterpreterState* first = PyInterpreterState_Head();
    if (first == nullptr || PyInterpreterState_Next(first) != nullptr) return true;
    PyThreadState* head = PyInterpreterState_ThreadHead(first);
    return head != self || PyThreadState_Next(head) != nullptr;
}

// One Invoke with Python arguments (first first). A method's by-reference
// arguments come back after its result as a tuple; a bytearray passed as an
// argument gets what the callee wrote into the array.
PyObject* InvokeMember(ObjectState& state, DISPID id, WORD flags, PyObject* const* args, Py_ssize_t count,
                       const Member* member) {
    // A few arguments (every member of the control) take no allocation.
    constexpr Py_ssize_t kInPlace = 3;
    // Bytearrays lent for the call, given back after the arrays over them
    // are gone (declared first, so destroyed last).
    struct LentViews {
        Py_buffer views[kInPlace];
        bool lent[kInPlace] = {};
        ~LentViews() {
            for (Py_ssize_t i = 0; i < kInPlace; ++i)
                if (lent[i]) PyBuffer_Release(&views[i]);
        }
    } lentViews;
    OwnedVariant valuesInPlace[kInPlace];
    VARIANT passedInPlace[kInPlace];
    std::vector<OwnedVariant> valuesMore(count > kInPlace ? count : 0);
    std::vector<VARIANT> passedMore(count > kInPlace ? count : 0);
    OwnedVariant* values = count > kInPlace ? valuesMore.data() : valuesInPlace;
    VARIANT* passed = count > kInPlace ? passedMore.data() : passedInPlace;
    Py_ssize_t referencesInPlace[kInPlace];
    std::vector<Py_ssize_t> referencesMore(count > kInPlace ? count : 0);
    Py_ssize_t* references = count > kInPlace ? referencesMore.data() : referencesInPlace;
    size_t referenceCount = 0;
    // Values keep the caller's order while passed is filled from the back, as DISPPARAMS wants the
    // last argument first: with three arguments, args[0] goes to slot 2 and args[2] to slot 0.
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param* param = member != nullptr && i < static_cast<Py_ssize_t>(member->params.size())
                                 ? &member->params[i]
                                 : nullptr;
        // None for an optional parameter becomes the automation convention for an argument left
        // out, so the callee applies its default.
        if (args[i] == Py_None && param != nullptr && (param->flags & PARAMFLAG_FOPT)) {
            values[i].vt = VT_ERROR;
            values[i].scode = DISP_E_PARAMNOTFOUND;
        } else if (count <= kInPlace && PyByteArray_CheckExact(args[i]) && PyByteArray_GET_SIZE(args[i]) > 0) {
            // Lending needs a slot in lentViews, hence the count test above; in longer calls a
            // bytearray takes the PythonToVariant path. The flag is set only after success, so an
            // early return releases just the views that were obtained.
            if (!LendByteArray(args[i], &values[i], &lentViews.views[i])) return nullptr;
            lentViews.lent[i] = true;
        } else if (!PythonToVariant(args[i], &values[i])) {
            return nullptr;
        }
        Py_ssize_t slot = count - 1 - i;
        // The value is first brought to the declared type, then passed as a reference to the
        // variant in values. The callee thus writes straight into values[i], where the result
        // tuple is read from later.
        if (param != nullptr && (param->vt & VT_BYREF)) {
            VARTYPE base = param->vt & static_cast<VARTYPE>(~VT_BYREF);
            if (base != VT_VARIANT && values[i].vt != base) {
                HRESULT status = VariantChangeType(&values[i], &values[i], 0, base);
                if (FAILED(status)) return RaiseComError(status, StatusText(status), "", 0, static_cast<int>(i));
            }
            VariantInit(&passed[slot]);
            passed[slot].vt = VT_VARIANT | VT_BYREF;
            passed[slot].pvarVal = &values[i];
            references[referenceCount++] = i;
        } else {
            passed[slot] = values[i];  // a view: values keeps what it owns
        }
    }
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{count > 0 ? passed : nullptr, nullptr, static_cast<UINT>(count), 0};
    // A property put must name its new value with DISPID_PROPERTYPUT, or Invoke implementations
    // may reject the call.
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    OwnedVariant result;
    EXCEPINFO exception{};
    UINT argumentError = static_cast<UINT>(-1);
    IDispatch* dispatch = state.dispatch;
    dispatch->AddRef();  // a handler may drop the object meanwhile
    // A null thread records that the lock was kept. Where it was given up, no Python object may be
    // touched until PyEval_RestoreThread has run.
    PyThreadState* thread = OtherThreadStates(PyThreadState_Get()) ? PyEval_SaveThread() : nullptr;
    HRESULT status = dispatch->Invoke(id, IID_NULL, 0, flags, &params, &result, &exception, &argumentError);
    if (thread != nullptr) PyEval_RestoreThread(thread);
    dispatch->Release();

    std::string description;
    std::string source;
    if (status == DISP_E_EXCEPTION) {
        description = NarrowFromBSTR(exception.bstrDescription);
        source = NarrowFromBSTR(exception.bstrSource);
    }
    // The texts were copied above, so the strings can go now. The structure started zeroed and
    // SysFreeString accepts null, so this also holds for calls that raised nothing.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    // Runs before the error checks, so bytes the callee wrote reach the bytearray even when the
    // call failed.
    for (Py_ssize_t i = 0; i < count; ++i) CopyBackBytes(values[i], args[i]);
    // An error kept from an event handler during the call takes precedence over the call's own
    // status and result.
    if (RaisePendingError()) return nullptr;
    if (status == DISP_E_EXCEPTION) {
        // A callee may fill in wCode instead of scode: a wCode of 1004 (0x3EC) gives 0x800403EC.
        HRESULT code = exception.scode != 0 ? exception.scode : static_cast<HRESULT>(0x80040000u + exception.wCode);
        return RaiseComError(code, description.c_str(), source.c_str(), exception.dwHelpContext);
    }
    if (FAILED(status)) {
        // Turns the callee's reversed index back into the caller's: of three arguments, index 0 is
        // Python argument 2. The initial value of all ones fails the comparison and gives -1, for
        // no particular argument.
        int argument = argumentError < static_cast<UINT>(count) ? static_cast<int>(count - 1 - argumentError) : -1;
        return RaiseComError(status, StatusText(status), "", 0, argument);
    }
    PyObject* value = VariantToPython(result);
    if (value == nullptr || referenceCount == 0) return value;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(referenceCount) + 1);
    // The tuple takes over the reference to value, so dropping the tuple on a later failure drops
    // the result too. Two by-reference arguments give a tuple of three, in the caller's order
    // after the result.
    PyTuple_SET_ITEM(tuple, 0, value);
    for (size_t r = 0; r < referenceCount; ++r) {
        PyObject* out = VariantToPython(values[references[r]]);
        if (out == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(r) + 1, out);
    }
    return tuple;
}

// The reference to owner keeps its state alive, and with it the description that member points to.
// MethodDealloc gives it back.
PyObject* NewMethod(PyObject* owner, DISPID id, const Member* member) {
    auto* method = PyObject_New(MethodObject, methodObjectType);
    if (method == nullptr) return nullptr;
    Py_INCREF(owner);
    method->owner = owner;
    method->id = id;
    method->member = member;
    method->vectorcall = &MethodVectorcall;
    return reinterpret_cast<PyObject*>(method);
}

// The id of an attribute's name and its description (null when none),
// through the interned names first.
bool IdOfAttribute(ObjectState& state, PyObject* name, const char* text, DISPID* id, const Member** member) {
    // An interned text has a single string object, so its address can stand for the text and spare
    // the lowering and the string lookup. Other strings take the path through IdOf.
    bool interned = PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name);
    if (interned) {
        auto known = state.internedIds.find(name);
        if (known != state.internedIds.end()) {
            *id = known->second.first;
            *member = known->second.second;
            return true;
        }
    }
    if (!IdOf(state, text, id)) return false;
    *member = MemberOf(state, *id);
    if (interned) {
        // Holding the name keeps its address from being reused by a different string, which would
        // then find this entry. A null description is cached as well.
        Py_INCREF(name);
        state.internedIds.emplace(name, std::make_pair(*id, *member));
    }
    return true;
}

PyObject* DispatchGetAttr(PyObject* self, PyObject* name) {
    // The object's own attributes first (a handler class's too), asked
    // without making the AttributeError that a member name would get.
    PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (found != nullptr || PyErr_Occurred()) return found;
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return nullptr;
    // Names with a leading underscore never reach the object, so Python's probes for special
    // methods cost no call on it.
    if (text[0] == '_') return PyObject_GenericGetAttr(self, name);  // its AttributeError
    ObjectState& state = StateOf(self);
    DISPID id;
    const Member* member = nullptr;
    if (!IdOfAttribute(state, name, text, &id, &member)) {
        PyErr_Format(PyExc_AttributeError, "the object has no member '%s'", text);
        return nullptr;
    }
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
        // The codes are compared as unsigned 32-bit values, because a negative HRESULT would
        // sign-extend where unsigned long has 64 bits and match nothing.
        if (status == static_cast<uint32_t>(DISP_E_BADPARAMCOUNT) ||
            status == static_cast<uint32_t>(DISP_E_PARAMNOTFOUND)) {
            Py_XDECREF(type);
            Py_XDECREF(error);
            Py_XDECREF(traceback);
            PyErr_Clear();
            return NewMethod(self, id, nullptr);
        }
        // A different failure is the property's own error and goes to the caller unchanged.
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
    // A null value is Python's request to delete the attribute, which has no counterpart in
    // Invoke.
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
    const Member* member = nullptr;
    if (!IdOfAttribute(state, name, text, &id, &member)) {
        // On a handler class an unknown name becomes an ordinary Python attribute; a plain
        // dispatch object refuses it, so a misspelt property does not pass unnoticed.
        if (handlerObject) return PyObject_GenericSetAttr(self, name, value);
        PyErr_Format(PyExc_AttributeError, "the object has no member '%s'", text);
        return -1;
    }
    // No description is passed, so None is sent as a value rather than as an omitted argument, and
    // no result tuple is built.
    PyObject* done = InvokeMember(state, id, DISPATCH_PROPERTYPUT, &value, 1, nullptr);
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

// Wraps the automation object of an existing dispatch object, which is how a handler subclass is
// put around it. The two Python objects share the dispatch but have separate states, so caches and
// event sinks are not shared.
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
        // The concatenation extends names itself and returns a further reference to it, which is
        // dropped at once.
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

// Releasing the owner may run DispatchDealloc if this method was its last holder. The type is read
// first and released last, as the instance held a reference to it.
void MethodDealloc(PyObject* self) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    Py_DECREF(method->owner);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* MethodVectorcall(PyObject* self, PyObject* const* args, size_t count, PyObject* names) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    if (names != nullptr && PyTuple_GET_SIZE(names) != 0) {
        PyErr_SetString(PyExc_TypeError, "automation methods take no keyword arguments");
        return nullptr;
    }
    // The raw count may carry the vectorcall offset flag in its top bit, which PyVectorcall_NARGS
    // removes.
    return InvokeMember(StateOf(method->owner), method->id, DISPATCH_METHOD, args, PyVectorcall_NARGS(count),
                        method->member);
}

PyObject* MethodRepr(PyObject* self) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    // A method recognised only by a failed property read has no description, hence the question
    // mark.
    return PyUnicode_FromFormat("<popclient method %s>", method->member != nullptr ? method->member->name.c_str() : "?");
}

}  // namespace popext

using namespace popext;

PyObject* WrapDispatch(IDispatch* dispatch) { return NewDispatchObject(dispatchObjectType, dispatch); }

// The pointer is borrowed: it gets no AddRef, so a caller that outlives the Python object must
// take its own reference. Other objects give null.
IDispatch* DispatchOf(PyObject* object) { return IsDispatchObject(object) ? StateOf(object).dispatch : nullptr; }
