// The security provider's inner records: credentials, contexts over an
// OpenSSL connection with an input BIO that reads the caller's buffer in
// place and a memory BIO for output, and the handle tables.
#pragma once

#include "platform/sspi.h"

#include <openssl/ssl.h>

#include <string>

namespace sspi {

struct Credential {
    DWORD protocols = 0;  // client protocol bits
    DWORD flags = 0;
    X509* certificate = nullptr;  // the one client certificate, with its key
    EVP_PKEY* key = nullptr;
};

// What the next read of the input BIO serves.
struct InputSpan {
    const BYTE* data = nullptr;
    size_t length = 0;
    size_t taken = 0;
};

struct Context {
    SSL_CTX* sslContext = nullptr;
    SSL* ssl = nullptr;
    BIO* output = nullptr;  // owned by ssl
    InputSpan input;
    DWORD credential = 0;  // the credential handle the certificate came from
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    bool certificateAsked = false;  // the server asked, and the caller was told
    size_t alreadyTaken = 0;        // bytes at the front of the next input already given to OpenSSL
    bool established = false;
};

// Handle tables; a handle is {id, kind mark}. Null for an unknown handle.
Credential* FindCredential(const CredHandle* handle);
Context* FindContext(const CtxtHandle* handle);
void NewCredential(Credential* credential, CredHandle* handle);
void NewContext(Context* context, CtxtHandle* handle);
void DropCredential(const CredHandle* handle);
void DropContext(const CtxtHandle* handle);

// The input BIO reading from the context's span.
BIO* NewInputBio(InputSpan* span);

// The certificate library entries the provider uses (bound on first use).
struct CertificateEntries {
    CertOpenStore_proc CertOpenStore = nullptr;
    CertCloseStore_proc CertCloseStore = nullptr;
    CertAddEncodedCertificateToStore_proc CertAddEncodedCertificateToStore = nullptr;
    CertGetCertificateContextProperty_proc CertGetCertificateContextProperty = nullptr;
};
const CertificateEntries* Certificates();

// A TLS record's whole length when the bytes hold at least its header.
inline size_t RecordLength(const BYTE* bytes) { return 5 + ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]); }
constexpr size_t kRecordHeader = 5;
constexpr size_t kLongestRecord = 5 + 16384 + 2048;

}  // namespace sspi

SECURITY_STATUS sspi_AcquireCredentialsHandleA(const char* principal, const char* package, ULONG credentialUse,
                                               void* logonId, void* authData, void* getKeyFunction,
                                               void* getKeyArgument, CredHandle* credential, TimeStamp* expiry);
SECURITY_STATUS sspi_FreeCredentialsHandle(CredHandle* credential);
SECURITY_STATUS sspi_InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, const char* targetName,
                                                ULONG contextRequest, ULONG reserved1, ULONG targetDataRep,
                                                SecBufferDesc* input, ULONG reserved2, CtxtHandle* newContext,
                                                SecBufferDesc* output, ULONG* contextAttributes, TimeStamp* expiry);
SECURITY_STATUS sspi_DeleteSecurityContext(CtxtHandle* context);
SECURITY_STATUS sspi_QueryContextAttributesA(CtxtHandle* context, ULONG attribute, void* buffer);
SECURITY_STATUS sspi_FreeContextBuffer(void* buffer);
SECURITY_STATUS sspi_EncryptMessage(CtxtHandle* context, ULONG quality, SecBufferDesc* message, ULONG sequence);
SECURITY_STATUS sspi_DecryptMessage(CtxtHandle* context, SecBufferDesc* message, ULONG sequence, ULONG* quality);
