// Base services: threads, time, per-thread storage, locks, modules, string
// resources and code-page conversion.
#pragma once

#include "platform/win_types.h"

#include <mutex>
#include <string>
#include <vector>

// Threads and time.
DWORD GetCurrentThreadId();
DWORD GetTickCount();  // milliseconds since an arbitrary start, wraps at 2^32
void Sleep(DWORD milliseconds);

// Per-thread storage slots.
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
DWORD TlsAlloc();
BOOL TlsFree(DWORD slot);
void* TlsGetValue(DWORD slot);
BOOL TlsSetValue(DWORD slot, void* value);

// A re-entrant lock.
struct CRITICAL_SECTION {
    std::recursive_mutex* mutex = nullptr;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// The thread's platform error (module loading, files).
DWORD GetLastError();
void SetLastError(DWORD code);
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Modules. A loadable module is a shared object that defines the C symbol
// PlatformModuleDescriptor, returning its export table and string table; its
// entry points are found only through that table, so no symbol of a module
// can shadow one of the C library. A module name without a slash maps to a
// file next to the program or next to the platform library: "WSOCK32.DLL"
// becomes libwsock32.so, and a module's own file name ("libwsock32.so") is
// taken as it is. A name holding a slash is loaded as given.
struct ModuleExport {
    const char* name;
    FARPROC entry;
};
struct ModuleString {
    UINT id;
    const char* text;
};
struct ModuleDescriptor {
    const char* name;
    const ModuleExport* exports;
    size_t exportCount;
    const ModuleString* strings;
    size_t stringCount;
};
extern "C" {
using PlatformModuleDescriptorProc = const ModuleDescriptor* (*)();
}

HMODULE LoadLibraryA(const char* name);
// Our own: the files LoadLibraryA tries, in order, for a name without a
// slash (after the modules built into the program); none for other names.
std::vector<std::string> ModuleSearchPaths(const char* name);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, const char* name);
// A module may export "DllMain"; it is called with DLL_PROCESS_ATTACH once
// the module is loaded (FALSE fails the load with ERROR_DLL_INIT_FAILED) and
// with DLL_PROCESS_DETACH before the last FreeLibrary unloads it.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
using DllMainProc = BOOL (*)(HINSTANCE instance, DWORD reason, void* reserved);
// Path of the module's file; the program's own path for a null module.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
// A module linked into the program itself (its descriptor must outlive it).
HMODULE RegisterBuiltinModule(const ModuleDescriptor* descriptor);

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
// Kept for the callers that switch missing-file boxes off; there are no boxes.
UINT SetErrorMode(UINT mode);

// Copies at most size - 1 characters of string id and a zero; returns the
// count copied, 0 when the module has no such string.
int LoadStringA(HMODULE module, UINT id, char* buffer, int size);

// Code pages: CP_ACP is the locale's character set (UTF-8 when the locale
// names none); wide text is UTF-16. Both return the count written (or needed
// when the output size is 0), counting the terminator when length is -1;
// 0 on failure. A character the target cannot hold becomes '?' (narrow) or
// U+FFFD (wide), as the platform's default conversion does.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length,
                        char16_t* wide, int wideSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int length,
                        char* text, int size, const char* defaultChar, BOOL* usedDefault);

// The platform's version record.
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
BOOL GetVersionExA(OSVERSIONINFOA* info);
