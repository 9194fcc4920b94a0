// The event sink: an event from the object reaches the Python object's
// On<Event> method.
#include "python/extension_parts.h"

#include "platform/base.h"

namespace popext {

// Carries an event from the automation object into Python and its answer back. It takes the
// interpreter's lock, looks up the handler by the event's name, calls it with the converted
// arguments and stores what it returns through the by-reference ones. A missing handler counts as
// success. A failing one has its error kept for the code that let the event run, while the source
// sees only DISP_E_EXCEPTION.
HRESULT PythonSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    if (owner_ == nullptr) return S_OK;
    PyGILState_STATE gil = PyGILState_Ensure();
    HRESULT status = S_OK;
    PyObject* owner = owner_;
    Py_INCREF(owner);  // a handler may drop the script's last reference
    auto event = events_->find(id);
    // An event without a description is named by its number: id 5 looks for On5.
    std::string handlerName = "On" + (event != events_->end() ? event->second.name : std::to_string(id));
    PyObject* name = PyUnicode_FromString(handlerName.c_str());
    // The generic lookup bypasses DispatchGetAttr, so a missing handler causes no call back into
    // the object.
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
            // Arguments arrive last first; the references noted below keep these reversed indexes,
            // but in the handler's order.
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
            // A tuple of any other length is treated as one value for the last reference.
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

}  // namespace popext
