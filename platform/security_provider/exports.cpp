// The module's one export, InitSecurityInterfaceA, and the function table
// it returns in the published layout.
#include "platform/security_provider/security_provider.h"

#include "platform/base.h"

namespace {

// Builds the security function table on the first call and returns the address of that same static
// table on later ones. PlatformModuleDescriptor leads a loader here: its descriptor points to the
// export list, which pairs the function's name with its address.
SecurityFunctionTableA* InitSecurityInterfaceA() {
    static SecurityFunctionTableA table = [] {
        SecurityFunctionTableA made{};
        made.dwVersion = 1;
        made.AcquireCredentialsHandleA = &sspi_AcquireCredentialsHandleA;
        made.FreeCredentialsHandle = &sspi_FreeCredentialsHandle;
        made.InitializeSecurityContextA = &sspi_InitializeSecurityContextA;
        made.DeleteSecurityContext = &sspi_DeleteSecurityContext;
        made.QueryContextAttributesA = &sspi_QueryContextAttributesA;
        made.FreeContextBuffer = &sspi_FreeContextBuffer;
        made.EncryptMessage = &sspi_EncryptMessage;
        made.DecryptMessage = &sspi_DecryptMessage;
        return made;
    }();
    return &table;
}

// The static_cast lets the compiler check the signature against INIT_SECURITY_INTERFACE_A before
// reinterpret_cast erases it.
const ModuleExport kExports[] = {
    {"InitSecurityInterfaceA", reinterpret_cast<FARPROC>(static_cast<INIT_SECURITY_INTERFACE_A>(&InitSecurityInterfaceA))},
};

const ModuleDescriptor kDescriptor{POP_PROVIDER_NAME, kExports, sizeof kExports / sizeof kExports[0], nullptr, 0};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &kDescriptor;
}
