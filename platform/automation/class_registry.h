// The class registry: the part of the platform's registry that classes,
// ProgIDs and type libraries are registered in (HKEY_CLASSES_ROOT), kept as
// one text file per user.
//
// Its place is POPCLIENT_CLASS_REGISTRY, else
// $XDG_CONFIG_HOME/popclient/classes.reg, else
// ~/.config/popclient/classes.reg. The file names the modules that
// CoCreateInstance loads, so a file that another user may write (group or
// other write bit, or owned by another user than root), or a file in a
// folder of that kind, is refused as a whole with ERROR_ACCESS_DENIED.
// Writes lock a file beside it, write a new copy (mode 0600, under a name
// made unique on the spot) and rename it into place, so a reader never sees
// half a file.
//
// Keys are paths of names separated by "\" and compared without regard to
// case ("CLSID\{...}\InprocServer32"); each key holds named text values, the
// default value under the empty name.
#pragma once

#include "platform/base.h"  // ERROR_FILE_NOT_FOUND: no such key or value

#include <string>

struct HKEY__;
using HKEY = HKEY__*;
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000));

constexpr DWORD REG_SZ = 1;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_BAD_ARGUMENTS = 160;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;

// Sets a text value (type REG_SZ, data a zero-ended text, size in bytes with
// the zero or 0 to take its length), making the key and its parents.
LONG RegSetKeyValueA(HKEY key, const char* subKey, const char* valueName, DWORD type, const void* data,
                     DWORD size);
// Reads a text value into data (size in bytes, with the zero, in and out);
// ERROR_MORE_DATA with the size needed when it does not fit, and a null data
// only asks for the size. ERROR_FILE_NOT_FOUND for a missing key or value.
LONG RegGetValueA(HKEY key, const char* subKey, const char* valueName, DWORD flags, DWORD* type, void* data,
                  DWORD* size);
// Removes the key with all its values and subkeys; ERROR_FILE_NOT_FOUND
// when there is no such key.
LONG RegDeleteTreeA(HKEY key, const char* subKey);

// Our own: where the registry file is (the setting or its default).
std::string ClassRegistryPath();
// Our own: why the registry cannot be used, as a sentence for the person
// ("the class registry P is refused: other users may write its folder F"),
// or empty when it can (a registry not made yet can).
std::string ClassRegistryProblem();
