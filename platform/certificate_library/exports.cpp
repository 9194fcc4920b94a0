// The module's export table: the ten entry points the system binds and the
// ones the security provider uses, under their own names.
#include "platform/certificate_library/certificate_library.h"

#include "platform/base.h"

namespace {

// The static_cast compiles only if crypt_ plus the name has the signature of its _proc type;
// reinterpret_cast alone would accept any function. CertCloseStore becomes the string
// "CertCloseStore" paired with the address of crypt_CertCloseStore.
#define CERTIFICATE_EXPORT(name) {#name, reinterpret_cast<FARPROC>(static_cast<name##_proc>(&crypt_##name))}

const ModuleExport kExports[] = {
    CERTIFICATE_EXPORT(CertOpenSystemStoreA),
    CERTIFICATE_EXPORT(CertCloseStore),
    CERTIFICATE_EXPORT(CertFreeCertificateContext),
    CERTIFICATE_EXPORT(CertFindCertificateInStore),
    CERTIFICATE_EXPORT(CertFindChainInStore),
    CERTIFICATE_EXPORT(CertVerifyCertificateChainPolicy),
    CERTIFICATE_EXPORT(CertFreeCertificateChain),
    CERTIFICATE_EXPORT(CertGetCertificateChain),
    CERTIFICATE_EXPORT(CertGetNameStringA),
    CERTIFICATE_EXPORT(CertNameToStrA),
    CERTIFICATE_EXPORT(CertOpenStore),
    CERTIFICATE_EXPORT(CertAddEncodedCertificateToStore),
    CERTIFICATE_EXPORT(CertDuplicateCertificateContext),
    CERTIFICATE_EXPORT(CertGetCertificateContextProperty),
};

// The count is taken from the array, so a line added to the table is exported without another
// change.
const ModuleDescriptor kDescriptor{"crypt32.dll", kExports, sizeof kExports / sizeof kExports[0], nullptr, 0};

}  // namespace

// C linkage and default visibility keep this name findable by a plain symbol lookup.
extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    return &kDescriptor;
}
