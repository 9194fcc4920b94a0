// Object creation from the class registry: the thread's initialisation,
// identities as text, ProgIDs, class modules and their factories.
#include "platform/automation/object_creation.h"

#include "platform/automation/class_registry.h"
#include "platform/base.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// CoInitialize calls of this thread not yet undone; CoGetClassObject refuses to work while it is
// zero.
thread_local int threadInitializations = 0;
// The same count summed over the threads; its return to zero starts the unloading of modules.
std::atomic<int> processInitializations{0};

struct ClassModule {
    HMODULE module;
    DllCanUnloadNowProc canUnloadNow;
};
// Each module is listed once, and its entry stands for one LoadLibraryA reference. The lock guards
// the list.
struct LoadedModules {
    std::mutex lock;
    std::vector<ClassModule> modules;
};
LoadedModules& Loaded() {
    static LoadedModules loaded;
    return loaded;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each digit shifts in four bits, so "1F" gives 1 and then 31; eight digits fill the value. The
// length is not checked here: text must reach to at + digits, which GUIDFromStringNarrow ensures
// with its size test.
bool ReadHex(const std::string& text, size_t at, size_t digits, uint32_t& value) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int digit = HexValue(text[at + i]);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

// Null text and text with a character out of range both give an empty string, which the callers
// refuse with CO_E_CLASSSTRING.
std::string NarrowFromWide(const OLECHAR* text) {
    std::string narrow;
    for (; text != nullptr && *text != 0; ++text) {
        if (*text > 0x7E) return {};  // identities and ProgIDs are ASCII
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

// The default value of a key, or false.
bool ReadDefault(const std::string& key, std::string& value, LONG& status) {
    char buffer[4096];
    // Room for 4095 characters and the zero. A longer value fails with ERROR_MORE_DATA, which
    // callers report as REGDB_E_READREGDB, apart from a missing key.
    DWORD size = sizeof buffer;
    status = RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) return false;
    value = buffer;
    return true;
}

}  // namespace

HRESULT CoInitialize(void*) {
    ++processInitializations;
    // S_FALSE is a success too: a nested call counts and needs its own CoUninitialize.
    return threadInitializations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    // A surplus call is ignored, so it cannot use up the count of another thread.
    if (threadInitializations == 0) return;
    --threadInitializations;
    if (--processInitializations == 0) CoFreeUnusedLibraries();
}

void CoFreeUnusedLibraries() {
    std::vector<HMODULE> unused;
    {
        LoadedModules& loaded = Loaded();
        std::lock_guard guard(loaded.lock);
        // A module that exports no DllCanUnloadNow stays loaded, as there is no way to ask whether
        // its objects are gone.
        std::erase_if(loaded.modules, [&](const ClassModule& m) {
            if (m.canUnloadNow == nullptr || m.canUnloadNow() != S_OK) return false;
            unused.push_back(m.module);
            return true;
        });
    }
    // Done after the lock is released, since unloading runs the module's own exit code, which
    // could call back in here and wait for the lock its thread holds.
    for (HMODULE module : unused) FreeLibrary(module);
}

std::string StringFromGUIDNarrow(REFGUID guid) {
    // 38 characters and the zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool GUIDFromStringNarrow(const std::string& text, GUID* guid) {
    if (guid == nullptr || text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    uint32_t part = 0;
    GUID out{};
    if (!ReadHex(text, 1, 8, part)) return false;
    out.Data1 = part;
    if (!ReadHex(text, 10, 4, part)) return false;
    out.Data2 = static_cast<WORD>(part);
    if (!ReadHex(text, 15, 4, part)) return false;
    out.Data3 = static_cast<WORD>(part);
    // Where the digit pairs of Data4 start; the step from 22 to 25 passes over the dash at 24.
    static constexpr size_t kBytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytes[i], 2, part)) return false;
        out.Data4[i] = static_cast<BYTE>(part);
    }
    *guid = out;
    return true;
}

int StringFromGUID2(REFGUID guid, OLECHAR* text, int size) {
    // size counts characters, the zero included; a shorter buffer is left untouched.
    if (text == nullptr || size < 39) return 0;
    std::string narrow = StringFromGUIDNarrow(guid);
    for (size_t i = 0; i < narrow.size(); ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
    text[narrow.size()] = 0;
    return 39;
}

HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    return GUIDFromStringNarrow(NarrowFromWide(text), clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::string name = NarrowFromWide(progId);
    // A backslash would make the name a path to a deeper key instead of one ProgID.
    if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    std::string text;
    LONG status = ERROR_SUCCESS;
    if (!ReadDefault(name + "\\CLSID", text, status))
        return status == ERROR_FILE_NOT_FOUND ? CO_E_CLASSSTRING : REGDB_E_READREGDB;
    return GUIDFromStringNarrow(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (threadInitializations == 0) return CO_E_NOTINITIALIZED;
    std::string path;
    LONG status = ERROR_SUCCESS;
    // A class that is not registered is told apart from a registry that could not be read.
    if (!ReadDefault("CLSID\\" + StringFromGUIDNarrow(clsid) + "\\InprocServer32", path, status))
        return status == ERROR_FILE_NOT_FOUND ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
    // A relative path would load whatever the current directory holds.
    if (path.empty() || path[0] != '/') return CO_E_DLLNOTFOUND;
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    auto getClassObject = reinterpret_cast<DllGetClassObjectProc>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    {
        // The object services keep one reference to each class module.
        LoadedModules& loaded = Loaded();
        std::lock_guard guard(loaded.lock);
        bool known = false;
        // LoadLibraryA adds a reference on each call, even for a module already loaded. The first
        // one is kept in the list and later ones are given back, so a single FreeLibrary in
        // CoFreeUnusedLibraries balances them.
        for (const ClassModule& m : loaded.modules) known = known || m.module == module;
        if (known) {
            FreeLibrary(module);
        } else {
            loaded.modules.push_back(
                {module, reinterpret_cast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"))});
        }
    }
    // Called without the lock, so a module may create objects of other classes while it makes its
    // factory.
    return getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT status = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(status)) return status;
    status = factory->CreateInstance(outer, iid, object);
    // The factory is needed for this one object only and is released whether or not the creation
    // succeeded.
    factory->Release();
    return status;
}
