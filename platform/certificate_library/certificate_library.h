// The certificate library's inner records: stores, certificates with their
// parsed form, chains; shared by its files.
#pragma once

#include "platform/wincrypt.h"

#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace certs {

struct Store;

// A certificate of a store. The context is the first member, so the
// PCCERT_CONTEXT handed out points at the record.
struct Certificate {
    CERT_CONTEXT context{};
    CERT_INFO info{};
    std::vector<BYTE> encoded;
    std::vector<BYTE> serial;
    std::vector<BYTE> issuer;
    std::vector<BYTE> subject;
    X509* x509 = nullptr;
    std::string keyPath;  // personal store: the private key's file
    Store* store = nullptr;
};

// A store lives while it is open or any context taken from it is held:
// each of those holds one reference.
struct Store {
    std::atomic<int> references{1};
    std::vector<Certificate*> certificates;
};

Certificate* CertificateOf(PCCERT_CONTEXT context);
void AddReference(Store* store);
void ReleaseReference(Store* store);
// Adds a parsed certificate (taking x509) to the store; null on failure.
Certificate* AddCertificate(Store* store, X509* x509, const std::string& keyPath);
Store* NewStore();

// The personal store's directory: POPCLIENT_CERTIFICATE_STORE, else
// $XDG_CONFIG_HOME/popclient/certificates, else
// $HOME/.config/popclient/certificates.
std::string PersonalStoreDirectory();

// The trust store: OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR),
// loaded again when either variable changes.
X509_STORE* TrustStore();

// 100-nanosecond units since 1601 from a certificate time.
FILETIME FileTimeOf(const ASN1_TIME* time);

}  // namespace certs

// Entry points (exports.cpp lists them under the platform's names).
HCERTSTORE crypt_CertOpenSystemStoreA(HCRYPTPROV provider, const char* storeName);
HCERTSTORE crypt_CertOpenStore(uintptr_t provider, DWORD encoding, HCRYPTPROV cryptProvider, DWORD flags,
                               const void* para);
BOOL crypt_CertCloseStore(HCERTSTORE store, DWORD flags);
BOOL crypt_CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD length,
                                            DWORD disposition, PCCERT_CONTEXT* added);
PCCERT_CONTEXT crypt_CertDuplicateCertificateContext(PCCERT_CONTEXT certificate);
BOOL crypt_CertFreeCertificateContext(PCCERT_CONTEXT certificate);
PCCERT_CONTEXT crypt_CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                                const void* findPara, PCCERT_CONTEXT previous);
BOOL crypt_CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD property, void* data, DWORD* size);
BOOL crypt_CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, FILETIME* time,
                                   HCERTSTORE additionalStore, CERT_CHAIN_PARA* chainPara, DWORD flags,
                                   void* reserved, PCCERT_CHAIN_CONTEXT* chain);
void crypt_CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
BOOL crypt_CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                            CERT_CHAIN_POLICY_PARA* policyPara,
                                            CERT_CHAIN_POLICY_STATUS* policyStatus);
PCCERT_CHAIN_CONTEXT crypt_CertFindChainInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                                const void* findPara, PCCERT_CHAIN_CONTEXT previous);
DWORD crypt_CertNameToStrA(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType, char* text, DWORD size);
DWORD crypt_CertGetNameStringA(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, char* name,
                               DWORD size);
