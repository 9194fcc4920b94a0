// A test module that counts the DllMain calls it gets in the environment
// (POP_TEST_ATTACHES, POP_TEST_DETACHES), which outlives the module, and
// refuses its load while POP_TEST_REFUSE_ATTACH is set.
#include "platform/base.h"

#include <cstdlib>
#include <string>

namespace {

void Increment(const char* name) {
    const char* value = std::getenv(name);
    ::setenv(name, std::to_string((value != nullptr ? std::atoi(value) : 0) + 1).c_str(), 1);
}

BOOL Main(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        Increment("POP_TEST_ATTACHES");
        return std::getenv("POP_TEST_REFUSE_ATTACH") == nullptr;
    }
    if (reason == DLL_PROCESS_DETACH) Increment("POP_TEST_DETACHES");
    return TRUE;
}

const ModuleExport kExports[] = {
    {"DllMain", reinterpret_cast<FARPROC>(static_cast<DllMainProc>(&Main))},
};
const ModuleDescriptor kDescriptor{"ATTACHTEST.DLL", kExports, 1, nullptr, 0};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &kDescriptor;
}
