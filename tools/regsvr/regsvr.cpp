// regsvr: registers a module's classes in the class registry (its
// DllRegisterServer), or removes them again with -u (DllUnregisterServer).
//
//   regsvr [-u] [-s] MODULE
//
// MODULE is a file (made absolute, since the registry keeps the path the
// module was loaded from), else a module's file name or module name found
// beside the platform library, such as libpopclientctrl.so or
// POPCLIENTCTRL.DLL.
#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fputs("usage: regsvr [-u] [-s] MODULE\n"
               "  -u  unregister the module's classes\n"
               "  -s  print nothing on success\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    const char* name = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0) unregister = true;
        else if (std::strcmp(argv[i], "-s") == 0) silent = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return Usage(), 0;
        else if (argv[i][0] == '-' || name != nullptr) return Usage();
        else name = argv[i];
    }
    if (name == nullptr) return Usage();

    // A file is loaded by its absolute path; a bare name the platform's way.
    char resolved[PATH_MAX];
    std::string module = ::realpath(name, resolved) != nullptr ? std::string(resolved) : std::string(name);
    HMODULE loaded = LoadLibraryA(module.c_str());
    if (loaded == nullptr) {
        DWORD error = GetLastError();
        std::string where;
        if (std::vector<std::string> paths = ModuleSearchPaths(module.c_str()); !paths.empty()) {
            where = ": looked for in the current folder, then as " + paths[0];
            for (size_t i = 1; i < paths.size(); ++i) where += (i + 1 == paths.size() ? " and " : ", ") + paths[i];
        } else if (module != name) {
            where = ": tried " + module;
        }
        std::fprintf(stderr, "regsvr: %s: cannot load the module (error %u)%s\n", name, error, where.c_str());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = reinterpret_cast<DllRegisterServerProc>(GetProcAddress(loaded, entry));
    if (call == nullptr) {
        std::fprintf(stderr, "regsvr: %s: the module has no %s\n", name, entry);
        FreeLibrary(loaded);
        return 1;
    }
    HRESULT status = call();
    FreeLibrary(loaded);
    if (FAILED(status)) {
        // A refused registry fails the entry with a code that does not say so.
        std::string problem = ClassRegistryProblem();
        if (problem.empty()) problem = "registry " + ClassRegistryPath();
        std::fprintf(stderr, "regsvr: %s failed with 0x%08X: %s\n", entry, static_cast<unsigned>(status),
                     problem.c_str());
        return 1;
    }
    if (!silent)
        std::printf("%s succeeded for %s (registry %s)\n", entry, name, ClassRegistryPath().c_str());
    return 0;
}
