// The security provider and certificate library: binding once per process,
// the personal store, and the wrappers through which every provider call
// goes (missing-entry results, one trace line per call).
#include "net/secure_channel.h"
#include "net/socket_layer.h"

#include "platform/base.h"

namespace net {

namespace {

// The version word and 27 entries, each pointer-sized.
static_assert(sizeof(SecurityFunctionTableA) == 28 * sizeof(void*));

void ClearBinding(SecurityApiTable& api) {
#define POP_CLEAR_SECURITY(name) api.name = nullptr;
    POP_SECURITY_API_NAMES(POP_CLEAR_SECURITY)
#undef POP_CLEAR_SECURITY
#define POP_CLEAR_CERTIFICATE(name) api.name = nullptr;
    POP_CERTIFICATE_API_NAMES(POP_CLEAR_CERTIFICATE)
#undef POP_CLEAR_CERTIFICATE
}

// FreeLibrary can unmap the code that the bound entries point into, so both callers run
// ClearBinding first. Either handle may be null here, because one library can load while the other
// does not.
void Unload(SecurityApiTable& api) {
    if (api.providerLibrary != nullptr) FreeLibrary(api.providerLibrary);
    if (api.certificateLibrary != nullptr) FreeLibrary(api.certificateLibrary);
    api.providerLibrary = nullptr;
    api.certificateLibrary = nullptr;
}

// Undoes a partial bind. The attempted flag stays set, so later starts fail at once instead of
// loading again, until SecureShutdown clears it.
int Fail(SecurityApiTable& api) {
    ClearBinding(api);
    Unload(api);
    return SECURE_ERROR_INIT;
}

}  // namespace

SecurityApiTable& SecurityApi() {
    static SecurityApiTable table;
    return table;
}

bool SecureStartAttempted() { return SecurityApi().attempted.load(); }
bool SecureReady() { return SecurityApi().ready.load(); }

int SecureStartup() {
    SecurityApiTable& api = SecurityApi();
    // A repeated start reports only whether binding worked: if just the store was missing, the
    // first call returned SECURE_ERROR_CREDENTIALS and later ones return SECURE_OK.
    if (api.attempted.load()) return api.ready.load() ? SECURE_OK : SECURE_ERROR_INIT;
    api.attempted = true;

    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version)) return SECURE_ERROR_INIT;
    const char* providerName = nullptr;
    // A major version of 3 or less leaves the name null and fails below. Version 4.0 on the
    // Windows 95 platform picks secur32.dll, version 6.2 on the NT platform picks security.dll.
    if (version.dwMajorVersion > 3) {
        if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) providerName = "security.dll";
        if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) providerName = "secur32.dll";
    }
    if (providerName == nullptr) return SECURE_ERROR_INIT;
    // Keeps Windows from showing an error box when a DLL is missing. The mode is process-wide, so
    // the previous one is put back right after both loads.
    UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    api.providerLibrary = LoadLibraryA(providerName);
    api.certificateLibrary = LoadLibraryA("crypt32.dll");
    SetErrorMode(previousMode);
    if (api.providerLibrary == nullptr || api.certificateLibrary == nullptr) return Fail(api);

    bool complete = true;
#define POP_BIND_CERTIFICATE(name)                                                              \
    api.name = reinterpret_cast<name##_proc>(GetProcAddress(api.certificateLibrary, #name)); \
    complete = complete && api.name != nullptr;
    POP_CERTIFICATE_API_NAMES(POP_BIND_CERTIFICATE)
#undef POP_BIND_CERTIFICATE
    if (!complete) return Fail(api);

    // The provider hands out its entries in one table. They are copied as they stand, so a null
    // entry stays null and does not fail the start.
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(GetProcAddress(api.providerLibrary, "InitSecurityInterfaceA"));
    SecurityFunctionTableA* table = init != nullptr ? init() : nullptr;
    if (table == nullptr) return Fail(api);
#define POP_BIND_SECURITY(name) api.name = table->name;
    POP_SECURITY_API_NAMES(POP_BIND_SECURITY)
#undef POP_BIND_SECURITY

    // Without the store secure sessions still work with servers that ask
    // for no client certificate.
    api.personalStore = api.CertOpenSystemStoreA(0, "MY");
    api.ready = true;
    return api.personalStore != nullptr ? SECURE_OK : SECURE_ERROR_CREDENTIALS;
}

void SecureShutdown() {
    SecurityApiTable& api = SecurityApi();
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version)) return;
    // The store has to be closed while crypt32.dll is still bound and loaded; after ClearBinding
    // there is no entry left to close it with.
    if (api.personalStore != nullptr && api.CertCloseStore != nullptr) api.CertCloseStore(api.personalStore, 0);
    api.personalStore = nullptr;
    ClearBinding(api);
    Unload(api);
    api.ready = false;
    api.attempted = false;
}

// The unsigned cast suits the hex format: SEC_E_INCOMPLETE_MESSAGE prints as 0x80090318.
void TraceSecurityStatus(const char* name, SECURITY_STATUS status) {
    SocketTracePrintf(0, "%s returned 0x%08X", name, static_cast<unsigned>(status));
}

}  // namespace net
