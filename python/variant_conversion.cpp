#include "python/variant_conversion.h"

#include <cstring>
#include <new>

namespace {

// The length comes from the string's own byte count, so embedded nulls survive. Naming the byte
// order, rather than passing 0, keeps a leading U+FEFF as text instead of consuming it as a byte
// order mark, and "surrogatepass" lets unpaired surrogates through.
PyObject* TextToPython(BSTR text) {
    if (text == nullptr) return PyUnicode_FromStringAndSize("", 0);
    int order = -1;  // little-endian, as char16_t is here
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), SysStringByteLen(text), "surrogatepass",
                                 &order);
}

// UTF-16 straight into the automation string, lone surrogates kept: the
// text may be a password, and an encoded copy on the way would stay behind
// in freed memory. Null with a Python error set.
BSTR TextFromPython(PyObject* object) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(object) < 0) return nullptr;
#endif
    const int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    const Py_ssize_t count = PyUnicode_GET_LENGTH(object);
    size_t units = 0;
    for (Py_ssize_t i = 0; i < count; ++i) units += PyUnicode_READ(kind, data, i) > 0xFFFF ? 2 : 1;
    if (units > 0x3FFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "text too long for an automation string");
        return nullptr;
    }
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (text == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    size_t at = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0xFFFF) {
            c -= 0x10000;
            text[at++] = static_cast<OLECHAR>(0xD800 + (c >> 10));
            text[at++] = static_cast<OLECHAR>(0xDC00 + (c & 0x3FF));
        } else {
            text[at++] = static_cast<OLECHAR>(c);
        }
    }
    return text;
}

// A bytearray's export, held for as long as an array lends its storage:
// the bytearray cannot be resized under the callee meanwhile.
void ReleaseView(void* context) {
    auto* view = static_cast<Py_buffer*>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    PyBuffer_Release(view);
    PyGILState_Release(gil);
    delete view;
}

// A bytearray becomes an array over its own storage: what the callee
// writes lands in place, and a call costs nothing for the elements it does
// not touch. Null with a Python error set.
SAFEARRAY* ArrayOverByteArray(PyObject* object) {
    auto* view = new (std::nothrow) Py_buffer;
    if (view == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (PyObject_GetBuffer(object, view, PyBUF_WRITABLE) != 0) {
        delete view;
        return nullptr;
    }
    if (view->len > 0x7FFFFFFF) {
        PyBuffer_Release(view);
        delete view;
        PyErr_SetString(PyExc_OverflowError, "byte array too long");
        return nullptr;
    }
    SAFEARRAY* array = SafeArrayCreateVectorOver(view->buf, 0, static_cast<ULONG>(view->len), ReleaseView, view);
    if (array == nullptr) {
        PyBuffer_Release(view);
        delete view;
        PyErr_NoMemory();
    }
    return array;
}

}  // namespace

bool LendByteArray(PyObject* object, VARIANT* value, Py_buffer* view) {
    if (PyObject_GetBuffer(object, view, PyBUF_WRITABLE) != 0) return false;
    if (view->len > 0x7FFFFFFF) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_OverflowError, "byte array too long");
        return false;
    }
    SAFEARRAY* array = SafeArrayCreateVectorOver(view->buf, 0, static_cast<ULONG>(view->len), nullptr, nullptr);
    if (array == nullptr) {
        PyBuffer_Release(view);
        PyErr_NoMemory();
        return false;
    }
    value->vt = VT_ARRAY | VT_UI1;
    value->parray = array;
    return true;
}

namespace {

PyObject* BytesFromArray(SAFEARRAY* array) {
    if (array == nullptr) return PyBytes_FromStringAndSize("", 0);
    if (SafeArrayGetDim(array) != 1) {
        PyErr_SetString(PyExc_TypeError, "only one-dimensional byte arrays convert to bytes");
        return nullptr;
    }
    // These defaults describe an empty range. Both bounds are inclusive, so 0 to 4 gives 5 bytes
    // and 0 to -1 gives none; widening before the subtraction keeps extreme bounds from
    // overflowing LONG.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
    Py_ssize_t count = high >= low ? static_cast<Py_ssize_t>(high) - low + 1 : 0;
    void* data = nullptr;
    if (count == 0 || FAILED(SafeArrayAccessData(array, &data))) return PyBytes_FromStringAndSize("", 0);
    PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(data), count);
    // The bytes object already has its own copy, so the array can be unlocked here, and it is
    // unlocked even if that allocation returned null.
    SafeArrayUnaccessData(array);
    return bytes;
}

// Reads through a by-reference variant into a plain one the caller owns.
bool Dereference(const VARIANT& reference, VARIANT* plain) {
    VARTYPE base = reference.vt & static_cast<VARTYPE>(~VT_BYREF);
    if (reference.byref == nullptr) return false;
    // The inner variant may itself be by reference; VariantToPython calls itself on the copy and
    // so resolves that level too.
    if (base == VT_VARIANT) return SUCCEEDED(VariantCopy(plain, reference.pvarVal));
    // The view only borrows the referenced string or array. It is a bare VARIANT and is never
    // cleared, because clearing it would free data that belongs to the reference's owner.
    VARIANT view;
    VariantInit(&view);
    view.vt = base;
    switch (base) {
    case VT_UI1: view.bVal = *reference.pbVal; break;
    case VT_I2: view.iVal = *reference.piVal; break;
    case VT_I4: view.lVal = *reference.plVal; break;
    case VT_UI4: view.ulVal = *reference.pulVal; break;
    case VT_R8: view.dblVal = *reference.pdblVal; break;
    case VT_BOOL: view.boolVal = *reference.pboolVal; break;
    case VT_ERROR: view.scode = *reference.pscode; break;
    case VT_BSTR: view.bstrVal = *reference.pbstrVal; break;
    case VT_ARRAY | VT_UI1: view.parray = *reference.pparray; break;
    default: return false;
    }
    return SUCCEEDED(VariantCopy(plain, &view));  // copies the string or array
}

}  // namespace

PyObject* VariantToPython(const VARIANT& value) {
    if (value.vt & VT_BYREF) {
        // The copy is freed when this block ends, after the recursive call has built a Python
        // object that does not depend on it.
        OwnedVariant plain;
        if (!Dereference(value, &plain)) return RaiseComError(DISP_E_BADVARTYPE, "unsupported reference type");
        return VariantToPython(plain);
    }
    switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: Py_RETURN_NONE;
    case VT_UI1: return PyLong_FromLong(value.bVal);
    case VT_I2: return PyLong_FromLong(value.iVal);
    case VT_I4: return PyLong_FromLong(value.lVal);
    case VT_UI4: return PyLong_FromUnsignedLong(value.ulVal);
    case VT_R8: return PyFloat_FromDouble(value.dblVal);
    case VT_BOOL: return PyBool_FromLong(value.boolVal != VARIANT_FALSE);
    case VT_ERROR:
        // This code is how automation marks an omitted optional argument, so it reads as None
        // rather than as a number.
        if (value.scode == DISP_E_PARAMNOTFOUND) Py_RETURN_NONE;
        // Going through uint32_t gives the status as a positive number: 0x80020005 becomes
        // 2147614725, not a negative value.
        return PyLong_FromUnsignedLong(static_cast<uint32_t>(value.scode));
    case VT_BSTR: return TextToPython(value.bstrVal);
    case VT_ARRAY | VT_UI1: return BytesFromArray(value.parray);
    case VT_DISPATCH:
        if (value.pdispVal == nullptr) Py_RETURN_NONE;
        return WrapDispatch(value.pdispVal);
    default: return RaiseComError(DISP_E_BADVARTYPE, "no Python value for this variant type");
    }
}

bool PythonToVariant(PyObject* object, VARIANT* value) {
    VariantInit(value);
    if (object == Py_None) return true;
    if (PyBool_Check(object)) {
        value->vt = VT_BOOL;
        value->boolVal = object == Py_True ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (number == -1 && PyErr_Occurred()) return false;
        if (overflow == 0 && number >= INT32_MIN && number <= INT32_MAX) {
            value->vt = VT_I4;
            value->lVal = static_cast<LONG>(number);
        } else if (overflow == 0 && number > INT32_MAX && number <= UINT32_MAX) {
            value->vt = VT_UI4;
            value->ulVal = static_cast<ULONG>(number);
        } else {
            PyErr_SetString(PyExc_OverflowError, "an automation integer holds 32 bits");
            return false;
        }
        return true;
    }
    if (PyFloat_Check(object)) {
        value->vt = VT_R8;
        value->dblVal = PyFloat_AsDouble(object);
        return true;
    }
    if (PyUnicode_Check(object)) {
        BSTR text = TextFromPython(object);
        if (text == nullptr) return false;
        value->vt = VT_BSTR;
        value->bstrVal = text;
        return true;
    }
    if (PyByteArray_Check(object) && PyByteArray_GET_SIZE(object) > 0) {
        SAFEARRAY* array = ArrayOverByteArray(object);
        if (array == nullptr) return false;
        value->vt = VT_ARRAY | VT_UI1;
        value->parray = array;
        return true;
    }
    if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) return false;
        if (view.len > UINT32_MAX) {
            PyBuffer_Release(&view);
            PyErr_SetString(PyExc_OverflowError, "byte array too long");
            return false;
        }
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(view.len));
        void* data = nullptr;
        if (array == nullptr || (view.len > 0 && FAILED(SafeArrayAccessData(array, &data)))) {
            PyBuffer_Release(&view);
            SafeArrayDestroy(array);
            PyErr_NoMemory();
            return false;
        }
        if (view.len > 0) {
            std::memcpy(data, view.buf, view.len);
            SafeArrayUnaccessData(array);
        }
        PyBuffer_Release(&view);
        value->vt = VT_ARRAY | VT_UI1;
        value->parray = array;
        return true;
    }
    if (IDispatch* dispatch = DispatchOf(object)) {
        dispatch->AddRef();
        value->vt = VT_DISPATCH;
        value->pdispVal = dispatch;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "no automation value for %s", Py_TYPE(object)->tp_name);
    return false;
}

bool StoreThroughReference(const VARIANT& reference, PyObject* object) {
    VARTYPE base = reference.vt & static_cast<VARTYPE>(~VT_BYREF);
    if (!(reference.vt & VT_BYREF) || reference.byref == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the argument is not by reference");
        return false;
    }
    OwnedVariant given;
    if (!PythonToVariant(object, &given)) return false;
    // A reference to a variant accepts any type, so the value goes in as it is, without coercion,
    // and VariantCopy clears what was there.
    if (base == VT_VARIANT) {
        if (FAILED(VariantCopy(reference.pvarVal, &given))) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    // Converting into a separate variant leaves the caller's storage untouched if the conversion
    // fails.
    OwnedVariant converted;
    HRESULT status = VariantChangeType(&converted, &given, 0, base);
    if (FAILED(status)) {
        RaiseComError(status, "the handler's value does not convert to the argument's type");
        return false;
    }
    switch (base) {
    case VT_UI1: *reference.pbVal = converted.bVal; break;
    case VT_I2: *reference.piVal = converted.iVal; break;
    case VT_I4: *reference.plVal = converted.lVal; break;
    case VT_UI4: *reference.pulVal = converted.ulVal; break;
    case VT_R8: *reference.pdblVal = converted.dblVal; break;
    case VT_BOOL: *reference.pboolVal = converted.boolVal; break;
    case VT_BSTR:
        // The old string belongs to the reference and is freed before its pointer is overwritten.
        // The new one is moved rather than copied, so the tag must be emptied or the destructor
        // would free it a second time.
        SysFreeString(*reference.pbstrVal);
        *reference.pbstrVal = converted.bstrVal;
        converted.vt = VT_EMPTY;  // now the reference's
        break;
    default: RaiseComError(DISP_E_BADVARTYPE, "unsupported reference type"); return false;
    }
    return true;
}

void CopyBackBytes(const VARIANT& value, PyObject* object) {
    if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr || !PyByteArray_Check(object)) return;
    // An array made over the bytearray's storage has its bytes in place.
    if (value.parray->pvData == PyByteArray_AS_STRING(object)) return;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(value.parray, 1, &low);
    SafeArrayGetUBound(value.parray, 1, &high);
    Py_ssize_t count = high >= low ? static_cast<Py_ssize_t>(high) - low + 1 : 0;
    void* data = nullptr;
    if (count != PyByteArray_GET_SIZE(object) || count == 0 || FAILED(SafeArrayAccessData(value.parray, &data)))
        return;
    if (data != PyByteArray_AS_STRING(object)) std::memcpy(PyByteArray_AS_STRING(object), data, count);
    SafeArrayUnaccessData(value.parray);
}
