// Certificate stores: the personal store "MY" (a directory of PEM
// certificate and key pairs), stores in memory, certificate contexts and
// their key property.
#include "platform/certificate_library/certificate_library.h"

#include "platform/base.h"

#include <openssl/pem.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace certs {

namespace {

// Keeps certificates in reference-counted stores and hands out contexts that point straight into
// the stored records. The personal store is filled from a directory when it is opened, while a
// memory store starts empty and grows by encoded certificates; both ways end in AddCertificate. A
// context holds its reference on the whole store, not on one certificate, so closing a store
// leaves held contexts usable. The last release frees the store with all its certificates.
// Searches follow the order of adding and consume the previous context they are given.
std::vector<BYTE> Encoded(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(name, &der);
    std::vector<BYTE> bytes;
    if (length > 0) bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

void FreeCertificate(Certificate* certificate) {
    X509_free(certificate->x509);
    delete certificate;
}

// The text must be longer than the suffix, so a file named just ".crt" is not taken for a
// certificate with an empty base name.
bool EndsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

X509* ReadCertificateFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    // Reads the first certificate in the file and leaves any after it. The result is null when
    // none can be parsed.
    X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return x509;
}

}  // namespace

Certificate* CertificateOf(PCCERT_CONTEXT context) {
    return reinterpret_cast<Certificate*>(const_cast<CERT_CONTEXT*>(context));
}

void AddReference(Store* store) { store->references.fetch_add(1); }

void ReleaseReference(Store* store) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. From then on
    // each context of this store is invalid.
    if (store->references.fetch_sub(1) != 1) return;
    for (Certificate* certificate : store->certificates) FreeCertificate(certificate);
    delete store;
}

Store* NewStore() { return new Store; }

// A missing, unreadable or pre-1601 time gives a zero FILETIME.
FILETIME FileTimeOf(const ASN1_TIME* time) {
    FILETIME result{};
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return result;
    // timegm reads the parts as UTC. 1970-01-01 becomes 11644473600 seconds and 116444736000000000
    // ticks, split into high 0x019DB1DE and low 0xD53E8000.
    int64_t seconds = static_cast<int64_t>(::timegm(&parts)) + 11644473600;
    if (seconds < 0) return result;
    uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000u;
    result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

// Takes over x509 whether it succeeds or not, so callers must not free it afterwards.
Certificate* AddCertificate(Store* store, X509* x509, const std::string& keyPath) {
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    if (length <= 0) {
        X509_free(x509);
        return nullptr;
    }
    auto* certificate = new Certificate;
    certificate->encoded.assign(der, der + length);
    OPENSSL_free(der);
    certificate->x509 = x509;
    certificate->keyPath = keyPath;
    certificate->store = store;
    certificate->issuer = Encoded(X509_get_issuer_name(x509));
    certificate->subject = Encoded(X509_get_subject_name(x509));
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x509)) {
        certificate->serial.assign(serial->data, serial->data + serial->length);
    }
    CERT_INFO& info = certificate->info;
    // OpenSSL counts versions from zero, so a version 3 certificate is stored as 2.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
    // The blobs point into the record's own vectors, so those must be filled first and left
    // unchanged afterwards. The store keeps pointers to records, so its growing list does not move
    // them.
    info.SerialNumber = {static_cast<DWORD>(certificate->serial.size()), certificate->serial.data()};
    info.Issuer = {static_cast<DWORD>(certificate->issuer.size()), certificate->issuer.data()};
    info.Subject = {static_cast<DWORD>(certificate->subject.size()), certificate->subject.data()};
    info.NotBefore = FileTimeOf(X509_get0_notBefore(x509));
    info.NotAfter = FileTimeOf(X509_get0_notAfter(x509));
    CERT_CONTEXT& context = certificate->context;
    context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    context.pbCertEncoded = certificate->encoded.data();
    context.cbCertEncoded = static_cast<DWORD>(certificate->encoded.size());
    context.pCertInfo = &certificate->info;
    context.hCertStore = store;
    store->certificates.push_back(certificate);
    return certificate;
}

std::string PersonalStoreDirectory() {
    if (const char* set = std::getenv("POPCLIENT_CERTIFICATE_STORE"); set != nullptr && *set != '\0') return set;
    // A relative path is ignored and the lookup goes on to HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::string(config) + "/popclient/certificates";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/popclient/certificates";
}

}  // namespace certs

using certs::Certificate;
using certs::Store;

// Each "name.crt" (or "name.pem") whose key lies beside it as "name.key".
// A missing directory is an empty store; one that cannot be read is none.
HCERTSTORE crypt_CertOpenSystemStoreA(HCRYPTPROV, const char* storeName) {
    if (storeName == nullptr || strcasecmp(storeName, "MY") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::string directory = certs::PersonalStoreDirectory();
    Store* store = certs::NewStore();
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        // errno must be read before another call can change it. A path that does not exist gives
        // an empty store that the caller still has to close.
        if (errno == ENOENT || errno == ENOTDIR) return store;
        certs::ReleaseReference(store);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    // readdir promises no order, so sorting makes searches run the same way on each opening. If
    // "a.crt" and "a.pem" share "a.key", both are added, "a.crt" first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!certs::EndsWith(name, ".crt") && !certs::EndsWith(name, ".pem")) continue;
        // Both suffixes have 4 characters, so "work.pem" leads to "work.key".
        std::string keyPath = directory + "/" + name.substr(0, name.size() - 4) + ".key";
        struct stat status{};
        // The key needs to exist as a regular file, or as a link to one; its contents are not read
        // here.
        if (::stat(keyPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // A file that does not parse is skipped, and the rest of the directory still loads.
        if (X509* x509 = certs::ReadCertificateFile(directory + "/" + name)) certs::AddCertificate(store, x509, keyPath);
    }
    return store;
}

HCERTSTORE crypt_CertOpenStore(uintptr_t provider, DWORD, HCRYPTPROV, DWORD, const void*) {
    if (provider != CERT_STORE_PROV_MEMORY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return certs::NewStore();
}

// Drops the reference made at opening. Contexts still held keep the store and its certificates
// alive.
BOOL crypt_CertCloseStore(HCERTSTORE store, DWORD) {
    if (store != nullptr) certs::ReleaseReference(static_cast<Store*>(store));
    return TRUE;
}

BOOL crypt_CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD, const BYTE* encoded, DWORD length, DWORD,
                                            PCCERT_CONTEXT* added) {
    if (added != nullptr) *added = nullptr;
    if (store == nullptr || encoded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // d2i_X509 moves the pointer it is given, so it gets a copy. The record keeps its own
    // encoding, and the caller's buffer may go away after the call.
    const unsigned char* cursor = encoded;
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (x509 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Certificate* certificate = certs::AddCertificate(static_cast<Store*>(store), x509, {});
    if (certificate == nullptr) return FALSE;
    if (added != nullptr) {
        // Needed only when a context is handed out; without that, the store alone owns the
        // certificate.
        certs::AddReference(certificate->store);
        *added = &certificate->context;
    }
    return TRUE;
}

PCCERT_CONTEXT crypt_CertDuplicateCertificateContext(PCCERT_CONTEXT certificate) {
    if (certificate != nullptr) certs::AddReference(certs::CertificateOf(certificate)->store);
    return certificate;
}

BOOL crypt_CertFreeCertificateContext(PCCERT_CONTEXT certificate) {
    if (certificate != nullptr) certs::ReleaseReference(certs::CertificateOf(certificate)->store);
    return TRUE;
}

// Walks the store one certificate per call, with the last result passed as previous. That context
// is released on each path, even when the search type is refused.
PCCERT_CONTEXT crypt_CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void*,
                                                PCCERT_CONTEXT previous) {
    auto* from = static_cast<Store*>(store);
    if (from == nullptr || findType != CERT_FIND_ANY) {
        if (previous != nullptr) crypt_CertFreeCertificateContext(previous);
        return nullptr;
    }
    size_t next = 0;
    if (previous != nullptr) {
        auto at = std::find(from->certificates.begin(), from->certificates.end(), certs::CertificateOf(previous));
        // With three certificates, a previous one at index 1 leads to index 2, and one at index 2
        // ends the walk. A context that is not in this store ends it as well.
        next = at == from->certificates.end() ? from->certificates.size() : static_cast<size_t>(at - from->certificates.begin()) + 1;
        crypt_CertFreeCertificateContext(previous);
    }
    if (next >= from->certificates.size()) return nullptr;
    certs::AddReference(from);
    return &from->certificates[next]->context;
}

// Only the key property: the key file's path as a wide container name.
BOOL crypt_CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD property, void* data, DWORD* size) {
    if (certificate == nullptr || size == nullptr || property != CERT_KEY_PROV_INFO_PROP_ID) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = certs::CertificateOf(certificate)->keyPath;
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (units <= 0) return FALSE;
    // The structure and the name share one block. A path of 8 ASCII characters takes 9 units with
    // its terminator, so 18 bytes follow the structure.
    DWORD needed = static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) + static_cast<size_t>(units) * sizeof(char16_t));
    if (data == nullptr || *size < needed) {
        *size = needed;
        // A null buffer is a plain size query and succeeds; a buffer that is too small fails, but
        // the caller still learns the size needed.
        if (data == nullptr) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    *info = {};
    // The name lies directly behind the structure in the caller's buffer. The pointer is good
    // while that buffer lives, and a copy of the block would still point into the old one.
    info->pwszContainerName = reinterpret_cast<char16_t*>(info + 1);
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, info->pwszContainerName, units);
    info->dwKeySpec = 1;
    *size = needed;
    return TRUE;
}
