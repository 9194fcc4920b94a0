// Outbound credentials: the protocols a context may offer and at most one
// client certificate, whose private key is read from the store's key file
// (which must be readable by its owner alone).
#include "platform/security_provider/security_provider.h"

#include "platform/base.h"

#include <openssl/pem.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the caller's SCHANNEL_CRED into a Credential record behind a handle, and later frees it.
// Acquiring checks the package, direction and structure version, masks the protocols, parses the
// first certificate, then takes the key container name from the certificate library and opens it
// as the path of a PEM file. The key must match the certificate before the record enters the
// handle table; until then the acquiring function owns record, certificate and key and frees them
// on failure.
constexpr DWORD kSupportedProtocols = SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

std::string KeyFileOf(PCCERT_CONTEXT certificate) {
    const sspi::CertificateEntries* entries = sspi::Certificates();
    if (entries == nullptr) return {};
    DWORD size = 0;
    // Called with no buffer to learn the size; the second call fills a block of that size, to
    // which pwszContainerName belongs.
    if (!entries->CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    std::vector<BYTE> block(size);
    if (!entries->CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return {};
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // The count includes the terminator, so 0 is a failure and 1 an empty name; both give an empty
    // path, which ReadKeyFile refuses.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, info->pwszContainerName, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string path(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, info->pwszContainerName, -1, path.data(), bytes, nullptr, nullptr);
    // Drops the terminator: for "/k.pem" bytes is 7 and the path keeps 6 characters.
    path.resize(static_cast<size_t>(bytes - 1));
    return path;
}

// The key of the file, or null. A key file that others may read is refused:
// the secret would not be the user's alone.
EVP_PKEY* ReadKeyFile(const std::string& path, SECURITY_STATUS* status) {
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        *status = SEC_E_UNKNOWN_CREDENTIALS;
        return nullptr;
    }
    // The mask covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    if ((info.st_mode & 077) != 0) {
        *status = SEC_E_NO_CREDENTIALS;
        return nullptr;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    EVP_PKEY* key = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) std::fclose(file);
    if (key == nullptr) *status = SEC_E_UNKNOWN_CREDENTIALS;
    return key;
}

}  // namespace

SECURITY_STATUS sspi_AcquireCredentialsHandleA(const char*, const char* package, ULONG credentialUse, void*,
                                               void* authData, void*, void*, CredHandle* credential,
                                               TimeStamp* expiry) {
    if (package == nullptr || std::strcmp(package, UNISP_NAME_A) != 0) return SEC_E_SECPKG_NOT_FOUND;
    if (credential == nullptr || credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    auto* record = static_cast<const SCHANNEL_CRED*>(authData);
    if (record == nullptr || record->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    DWORD protocols = record->grbitEnabledProtocols & kSupportedProtocols;
    // Nothing this provider can speak (the old protocols are not among them).
    if (protocols == 0) return SEC_E_ALGORITHM_MISMATCH;

    auto* made = new sspi::Credential;
    made->protocols = protocols;
    made->flags = record->dwFlags;
    if (record->cCreds > 0 && record->paCred != nullptr && record->paCred[0] != nullptr) {
        PCCERT_CONTEXT certificate = record->paCred[0];
        // d2i_X509 advances the pointer it is given, so it gets a copy.
        const unsigned char* cursor = certificate->pbCertEncoded;
        made->certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificate->cbCertEncoded));
        SECURITY_STATUS status = SEC_E_OK;
        // The status stays SEC_E_OK when the certificate does not parse or the key does not match;
        // the return below then substitutes SEC_E_UNKNOWN_CREDENTIALS.
        made->key = made->certificate != nullptr ? ReadKeyFile(KeyFileOf(certificate), &status) : nullptr;
        if (made->key == nullptr || X509_check_private_key(made->certificate, made->key) != 1) {
            X509_free(made->certificate);
            EVP_PKEY_free(made->key);
            delete made;
            return status != SEC_E_OK ? status : SEC_E_UNKNOWN_CREDENTIALS;
        }
    }
    sspi::NewCredential(made, credential);
    if (expiry != nullptr) *expiry = {0xFFFFFFFF, 0x7FFFFFFF};
    return SEC_E_OK;
}

SECURITY_STATUS sspi_FreeCredentialsHandle(CredHandle* credential) {
    sspi::Credential* record = sspi::FindCredential(credential);
    if (record == nullptr) return SEC_E_INVALID_HANDLE;
    // Credential has no destructor, so the OpenSSL objects are released before the table deletes
    // the record that points to them.
    X509_free(record->certificate);
    EVP_PKEY_free(record->key);
    sspi::DropCredential(credential);
    return SEC_E_OK;
}
