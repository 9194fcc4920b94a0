// Module loading by name, export tables and string resources.
#include "platform/base.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <string>
#include <vector>

// What a module handle points to. A built-in module has no library and an empty path, and starts
// with one reference from its registration.
struct HINSTANCE__ {
    void* library = nullptr;  // null for a module built into the program
    const ModuleDescriptor* descriptor = nullptr;
    std::string path;
    int references = 0;
};

namespace {

struct ModuleRegistry {
    // Re-entrant, since a module's DllMain may load other modules.
    std::recursive_mutex lock;
    // A list, because handles are the addresses of its elements: adding or erasing other modules
    // must not move them.
    std::list<HINSTANCE__> modules;
};
ModuleRegistry& Registry() {
    static ModuleRegistry registry;
    return registry;
}

std::atomic<UINT> errorMode{0};

// readlink does not terminate the buffer, so the string is built from the returned length. Empty
// when the link cannot be read.
std::string ProgramPath() {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Asks the dynamic linker which file holds LoadLibraryA itself. An empty result makes the loader
// skip this directory.
std::string PlatformLibraryDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) == 0 || info.dli_fname == nullptr) return {};
    return DirectoryOf(info.dli_fname);
}

// "WSOCK32.DLL" -> "libwsock32.so"; a module's own file name
// ("libpopclientctrl.so") stays as it is.
std::string FileNameFor(const char* name) {
    std::string base(name);
    if (base.size() > 6 && base.starts_with("lib") && base.ends_with(".so")) return base;
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* suffix : {".dll", ".so"}) {
        size_t length = std::strlen(suffix);
        if (base.size() > length && base.compare(base.size() - length, length, suffix) == 0) {
            base.resize(base.size() - length);
            break;
        }
    }
    return "lib" + base + ".so";
}

bool SameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // At least one string has ended here; they match if both have, so "abc" and "abcd" differ.
    return *a == *b;
}

// Compares resolved paths exactly. Built-in modules are passed over; LoadLibraryA matches those by
// name.
HMODULE FindLoaded(ModuleRegistry& registry, const std::string& path) {
    for (HINSTANCE__& module : registry.modules)
        if (module.library != nullptr && module.path == path) return &module;
    return nullptr;
}

// The entry a module exports under name, or null; sets no error.
FARPROC FindExport(const ModuleDescriptor* descriptor, const char* name) {
    for (size_t i = 0; i < descriptor->exportCount; ++i)
        if (std::strcmp(descriptor->exports[i].name, name) == 0) return descriptor->exports[i].entry;
    return nullptr;
}

// A module's optional DllMain, told of its load and unload with its handle.
BOOL CallDllMain(HMODULE module, DWORD reason) {
    // DllMain is looked up like any other export. A module without one counts as having accepted
    // the call.
    auto entry = reinterpret_cast<DllMainProc>(FindExport(module->descriptor, "DllMain"));
    return entry != nullptr ? entry(module, reason, nullptr) : TRUE;
}

// Returns the module at path with one more reference, loading it if needed. The caller holds the
// registry lock. Most failures return null without an error code, which LoadLibraryA then fills
// in; a refusal by DllMain sets its own.
HMODULE OpenModule(ModuleRegistry& registry, const std::string& path) {
    if (HMODULE loaded = FindLoaded(registry, path)) {
        // A module already loaded is not attached again: DllMain runs for the first load, later
        // loads just count.
        ++loaded->references;
        return loaded;
    }
    if (::access(path.c_str(), R_OK) != 0) return nullptr;
    // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call.
    // RTLD_LOCAL keeps the module's symbols from satisfying those of libraries loaded later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto descriptorProc = reinterpret_cast<PlatformModuleDescriptorProc>(::dlsym(library, "PlatformModuleDescriptor"));
    const ModuleDescriptor* descriptor = descriptorProc ? descriptorProc() : nullptr;
    // A library that does not supply a descriptor is not a module, even though it loaded.
    if (descriptor == nullptr) {
        ::dlclose(library);
        return nullptr;
    }
    char resolved[PATH_MAX];
    // The resolved path is stored so that FindLoaded recognises the same file when it is asked for
    // through a link or another spelling.
    std::string fullPath = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    // The entry goes in before DllMain runs, because DllMain is given the handle, and a nested
    // load of the same path must find this entry rather than start a second one.
    registry.modules.push_back({library, descriptor, fullPath, 1});
    HMODULE module = &registry.modules.back();
    if (!CallDllMain(module, DLL_PROCESS_ATTACH)) {
        registry.modules.pop_back();
        ::dlclose(library);
        // LoadLibraryA looks for this code and leaves it in place instead of reporting the module
        // as not found.
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return module;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ModuleRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    SetLastError(0);
    HMODULE module = nullptr;
    if (std::strchr(name, '/') != nullptr) {
        char resolved[PATH_MAX];
        module = OpenModule(registry, ::realpath(name, resolved) ? std::string(resolved) : std::string(name));
    } else {
        for (HINSTANCE__& builtin : registry.modules) {
            if (builtin.library == nullptr && SameName(builtin.descriptor->name, name)) {
                ++builtin.references;
                return &builtin;
            }
        }
        for (const std::string& path : ModuleSearchPaths(name)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr) continue;
            if ((module = OpenModule(registry, resolved)) != nullptr) break;
        }
    }
    if (module == nullptr && GetLastError() != ERROR_DLL_INIT_FAILED) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

std::vector<std::string> ModuleSearchPaths(const char* name) {
    std::vector<std::string> paths;
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return paths;
    std::string file = FileNameFor(name);
    for (const std::string& directory : {DirectoryOf(ProgramPath()), PlatformLibraryDirectory()}) {
        if (directory.empty()) continue;
        std::string path = directory + "/" + file;
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

// Finds the handle by comparing addresses, without reading through it, so an unknown handle gives
// an error instead of a bad access.
BOOL FreeLibrary(HMODULE module) {
    ModuleRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    for (auto it = registry.modules.begin(); it != registry.modules.end(); ++it) {
        if (&*it != module) continue;
        // A built-in module stays registered whatever its count, as it has no library to unload.
        if (--it->references <= 0 && it->library != nullptr) {
            // DllMain must run while its code is still mapped, and the entry goes last because the
            // iterator supplies both the handle and the library.
            CallDllMain(&*it, DLL_PROCESS_DETACH);
            ::dlclose(it->library);
            registry.modules.erase(it);
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Export names are compared with their case, unlike module names.
    FARPROC entry = FindExport(module->descriptor, name);
    if (entry == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return entry;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    std::string path = (module == nullptr || module->library == nullptr) ? ProgramPath() : module->path;
    // One byte is kept for the terminator: a 20-character path and a size of 8 give 7 characters
    // and a return value of 7. A null or built-in module answers with the program's path.
    DWORD count = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
    std::memcpy(buffer, path.data(), count);
    buffer[count] = '\0';
    return count;
}

// Keeps the descriptor pointer, so the descriptor must outlive the registration. DllMain is not
// called for a built-in module.
HMODULE RegisterBuiltinModule(const ModuleDescriptor* descriptor) {
    ModuleRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.modules.push_back({nullptr, descriptor, {}, 1});
    return &registry.modules.back();
}

// Swaps in one atomic step and returns the previous mode, so that a caller can restore it.
UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }

// Copies at most size - 1 characters and returns their number without the terminator. An unknown
// id gives an empty string, 0 and an error code; an empty text also returns 0 but sets no error.
int LoadStringA(HMODULE module, UINT id, char* buffer, int size) {
    if (module == nullptr || buffer == nullptr || size <= 0) return 0;
    const ModuleDescriptor* descriptor = module->descriptor;
    for (size_t i = 0; i < descriptor->stringCount; ++i) {
        if (descriptor->strings[i].id != id) continue;
        size_t length = std::min(std::strlen(descriptor->strings[i].text), static_cast<size_t>(size - 1));
        std::memcpy(buffer, descriptor->strings[i].text, length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    }
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}
