// What a host needs to know of the loadable control module
// (libpopclientctrl.so, "POPCLIENTCTRL.DLL"): its identities, ProgIDs and
// version record. A host creates the control by its ProgID through
// CoCreateInstance and never links the control's code.
#pragma once

#include "platform/automation/automation.h"

inline constexpr const char* kPopClientCtrlProgId = "Vantrel.PopClientCtrl.1";
inline constexpr const char* kPopClientPropPageProgId = "Vantrel.PopClientPropPage.1";
inline constexpr const char* kPopClientModuleName = "POPCLIENTCTRL.DLL";

// The coclass PopClient, the property page and the type library PopClientCtrl.
inline constexpr CLSID kClsidPopClient = {0x071D194E, 0x6B3D, 0x42DC,
                                          {0x83, 0xE5, 0x82, 0xBD, 0xC6, 0x1A, 0x7F, 0x89}};
inline constexpr CLSID kClsidPopClientPropPage = {0x4F8A2D13, 0x7C6B, 0x4E91,
                                                  {0xB3, 0xD5, 0x0A, 0x9E, 0x8C, 0x1F, 0x6B, 0x27}};
// The dispatch interface _DPopClient and the event interface _DPopClientEvents.
inline constexpr IID kDiidPopClient = {0xCB82A740, 0x1172, 0x4EDE, {0x84, 0x87, 0x66, 0x5A, 0x03, 0x23, 0x1D, 0xF3}};
inline constexpr IID kDiidPopClientEvents = {0xD395A343, 0x1FF2, 0x4BE6,
                                             {0xBE, 0xEB, 0x5E, 0xDE, 0x83, 0x74, 0x9E, 0xCD}};
inline constexpr GUID kLibidPopClientCtrl = {0x9B2C4E61, 0x3F7A, 0x4D8E,
                                             {0xA1, 0xC5, 0x6E, 0x0F, 0x2B, 0x7D, 0x9A, 0x34}};

// The version query's record: the caller sets cbSize to 20.
struct DLLVERSIONINFO {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);
constexpr DWORD DLLVER_PLATFORM_WINDOWS = 1;

using DllGetVersionProc = HRESULT (*)(DLLVERSIONINFO* info);
using DllUnregisterServerProc = HRESULT (*)();

// Results of self-registration.
constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
