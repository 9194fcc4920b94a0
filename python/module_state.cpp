// The extension's module state: the error class, a handler's pending
// exception, and the texts of failures.
#include "python/extension_parts.h"

#include <cctype>

namespace popext {

PyObject* comErrorClass = nullptr;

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

}  // namespace popext

using popext::comErrorClass;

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
