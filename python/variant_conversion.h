// Values between variants and Python: None, int, bool, float, str, bytes
// (byte safe arrays) and dispatch objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "platform/automation/automation.h"

// A variant that frees what it holds.
struct OwnedVariant : VARIANT {
    OwnedVariant() { VariantInit(this); }
    ~OwnedVariant() { VariantClear(this); }
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
};

// A new reference, or null with a Python error set. References are read
// through; a dispatch interface becomes a dispatch object.
PyObject* VariantToPython(const VARIANT& value);
// Fills an empty variant; false with a Python error set. bytes, bytearray
// and other buffers become a byte array (a bytearray's over its own
// storage, the others copied), int VT_I4 (VT_UI4 above its range).
bool PythonToVariant(PyObject* object, VARIANT* value);
// A non-empty bytearray as an array over its storage, for the length of one
// call: the caller keeps the export in view and releases it once the array
// is gone (no heap record, no second take of the interpreter's lock). False
// with a Python error set.
bool LendByteArray(PyObject* object, VARIANT* value, Py_buffer* view);
// Stores a Python value through a by-reference variant, converted to the
// referenced type; false with a Python error set.
bool StoreThroughReference(const VARIANT& reference, PyObject* object);
// Copies a byte array's elements back into a writable Python buffer of the
// same size (a bytearray the callee filled in place).
void CopyBackBytes(const VARIANT& value, PyObject* object);

// Made by the dispatch object's module (wraps and holds a reference).
PyObject* WrapDispatch(IDispatch* dispatch);
// The interface a dispatch object holds (borrowed), or null for anything else.
IDispatch* DispatchOf(PyObject* object);
// Raises popclient.ComError for a failed status; returns null.
PyObject* RaiseComError(HRESULT status, const char* description, const char* source = "", DWORD helpContext = 0,
                        int argument = -1);
