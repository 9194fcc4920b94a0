// Creating registered objects: the thread's use of the object services,
// class identities as text, ProgIDs, and creation through the class
// factory of the module the class registry names.
//
//   CoInitialize(nullptr);
//   CLSID clsid;
//   CLSIDFromProgID(u"Vantrel.PopClientCtrl.1", &clsid);
//   IDispatch* control = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, (void**)&control);
//   ... control->Release();
//   CoUninitialize();   // the last one frees the modules no longer in use
#pragma once

#include "platform/automation/automation.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

// The entry points a class module exports by these names.
using DllGetClassObjectProc = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowProc = HRESULT (*)();
using DllRegisterServerProc = HRESULT (*)();

// S_OK for the thread's first call, S_FALSE for each further one; every
// call needs its CoUninitialize. The reserved argument is ignored.
HRESULT CoInitialize(void* reserved);
// The last call of the process frees the class modules that answer
// DllCanUnloadNow with S_OK.
void CoUninitialize();
// Asks each class module loaded by CoGetClassObject whether it can go, and
// frees those that say S_OK.
void CoFreeUnusedLibraries();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 39 characters with the zero;
// returns that count, or 0 when size is too small.
int StringFromGUID2(REFGUID guid, OLECHAR* text, int size);
// CO_E_CLASSSTRING for a text of another form.
HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid);
// The class a ProgID names in the class registry; CO_E_CLASSSTRING when it
// names none, REGDB_E_READREGDB when the registry cannot be read or is
// refused.
HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* clsid);

// Loads the module registered for the class (its InprocServer32 path, which
// must be absolute) and asks its DllGetClassObject. CO_E_NOTINITIALIZED
// before CoInitialize on this thread; REGDB_E_CLASSNOTREG for a class not
// registered; CO_E_DLLNOTFOUND when the module does not load;
// CO_E_ERRORINDLL when it has no DllGetClassObject. The module stays loaded
// until CoFreeUnusedLibraries finds it unused.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);
// CoGetClassObject for IClassFactory, then CreateInstance(outer, iid).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// Our own narrow forms, for code that keeps narrow text.
std::string StringFromGUIDNarrow(REFGUID guid);
bool GUIDFromStringNarrow(const std::string& text, GUID* guid);
