// The popclient extension: dispatch objects whose attributes are the
// object's properties and methods (names looked up without regard to case
// through GetIDsOfNames, kinds and parameters read from the type
// information), events delivered to a handler's On<Event> methods through
// the object's connection point, and the message pump. This file holds the
// module's functions and its start; extension_parts.h names the others.
#include "python/extension_parts.h"

#include <structmember.h>

#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "platform/automation/type_info.h"
#include "platform/base.h"
#include "platform/window.h"

#include <chrono>
#include <memory>
#include <string>

using namespace popext;

namespace {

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

// Empties the queue, including messages that arrive while others are being dispatched. Pump calls
// it without the interpreter lock, so that handlers run from a window procedure can take it.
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
    // A value of -1 stands for no limit, so a negative timeout from the script is raised to 0 and
    // not mistaken for it.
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
        // Read before the queue is emptied and handed to the wait below, so that a message
        // arriving between the two can be noticed and not slept through.
        DWORD sequence = GetQueueSequence();
        int count = DispatchWaiting();
        PyEval_RestoreThread(thread);
        // Checked before the count, so a handler's exception is raised even though messages were
        // dispatched.
        if (RaisePendingError()) return nullptr;
        if (count > 0) return PyLong_FromLong(count);
        int64_t wait = kSliceMicroseconds;
        if (seconds >= 0) {
            // With a timeout of 0.25 seconds and no messages, the waits are about 100000, 100000
            // and 50000 microseconds. With 0 the queue is looked at once and the function returns
            // 0.
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) return PyLong_FromLong(0);
            if (left < wait) wait = left;
        }
        thread = PyEval_SaveThread();
        MsgWaitForDescriptors(sequence, nullptr, 0, wait);
        PyEval_RestoreThread(thread);
        // A signal handler that raises, as Ctrl-C does by default, leaves its exception set, and
        // it is passed on from here.
        if (PyErr_CheckSignals() != 0) return nullptr;
    }
}


// _can_unload_now(path): the module's own DllCanUnloadNow answer.
PyObject* CanUnloadNow(PyObject*, PyObject* args) {
    const char* path;
    if (!PyArg_ParseTuple(args, "s:_can_unload_now", &path)) return nullptr;
    // Takes a load reference of its own, so the module stays mapped while its function runs;
    // FreeLibrary gives it back once the answer is in.
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) return RaiseComError(E_FAIL, "the module does not load");
    auto canUnload = reinterpret_cast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"));
    HRESULT status = canUnload != nullptr ? canUnload() : E_FAIL;
    FreeLibrary(module);
    if (FAILED(status)) return RaiseComError(status, "the module has no DllCanUnloadNow");
    // S_OK means that the module can go. Other success codes, S_FALSE above all, give False.
    return PyBool_FromLong(status == S_OK);
}

// The module holds its own reference to the class. Until one is set, RaiseComError raises
// RuntimeError.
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
    // Set after success only, so a thread whose start failed tries again at its next Dispatch. A
    // thread that was already initialised gets S_FALSE, which counts as success.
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

// The size of -1 says that the module keeps its state in globals and can't be set up separately
// for several interpreters.
PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT, "popclient._popclient", nullptr, -1, moduleMethods,
                                 nullptr, nullptr, nullptr, nullptr};

}  // namespace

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
    static PyMemberDef methodMembers[] = {
        {const_cast<char*>("__vectorcalloffset__"), T_PYSSIZET,
         static_cast<Py_ssize_t>(offsetof(MethodObject, vectorcall)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot methodSlots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&MethodDealloc)},
        {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
        {Py_tp_repr, reinterpret_cast<void*>(&MethodRepr)},
        {Py_tp_getset, methodGetSets},
        {Py_tp_members, methodMembers},
        {0, nullptr},
    };
    static PyType_Spec methodSpec = {"popclient.CMethod", sizeof(MethodObject), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, methodSlots};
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
