// The certificate library's interface ("crypt32.dll"): certificate
// contexts, stores, chains, the chain policy check and name texts, with the
// entry-point signatures the system binds by name.
#pragma once

#include "platform/win_types.h"

using ALG_ID = unsigned int;
using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
using HCRYPTPROV = uintptr_t;

// 100-nanosecond units since 1 January 1601, UTC.
struct FILETIME {
    // The two halves form one 64-bit count, (high << 32) | low. To compare two times, join the
    // halves first or compare the high parts before the low ones.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
// The calendar fields come out in UTC, as the count is; no local time zone is applied.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// A counted byte run: cbData gives the length and no terminator marks the end, so the bytes may
// contain zeros. The struct has no destructor and frees nothing, so copying it copies just the
// pointer.
struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;

// The parts of a certificate the system reads.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CERT_NAME_BLOB Issuer;
    // NotBefore and NotAfter bound the validity period; a chain checked at a time outside them
    // carries CERT_TRUST_IS_NOT_TIME_VALID.
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
};
// Contexts are reference counted by the library: each one obtained or duplicated is given back
// with CertFreeCertificateContext. pCertInfo is the decoded view of the cbCertEncoded bytes at
// pbCertEncoded and is valid as long as the context is.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// The two encodings use separate bits, so one DWORD can carry both: 0x1 | 0x10000 is 0x10001.
constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Chains.
constexpr DWORD CERT_TRUST_NO_ERROR = 0;
// These are single bits that can be set together. An expired certificate under an untrusted root
// gives 0x1 | 0x20 = 0x21, so test for one error with a mask and for a clean result by comparing
// with zero.
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x100;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
// One certificate of a chain with its own trust status. Element 0 is the end certificate and later
// elements are the issuers, towards the root.
struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
};
// rgpElement is an array of cElement pointers. TrustStatus here sums up the whole chain, so look
// at the elements to find which certificate caused an error.
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
};
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Usages are object identifiers in dotted text, such as szOID_PKIX_KP_CLIENT_AUTH, counted by
// cUsageIdentifier.
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};
struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
// The caller sets cbSize to the struct's size before the call, which is how the library tells
// which layout it was given. The same holds for the other parameter structs with a cbSize.
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

// The chain policy check.
constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
// What pvExtraPolicyPara points at depends on the policy number passed beside it: for
// CERT_CHAIN_POLICY_SSL it is an SSL_EXTRA_CERT_CHAIN_POLICY_PARA. The void pointer means the
// compiler can't check the pairing.
struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
// The verdict is in dwError, not in the call's return value: TRUE says that the check could be
// carried out, and the chain passes when dwError is also zero. The two indexes locate the chain
// and element at fault, or are -1 when the error belongs to no single one.
struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};
// Names the side whose certificate is being checked, not the side that checks: a client that
// verifies its server passes AUTHTYPE_SERVER.
constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;
// The extra input of the SSL policy. pwszServerName is UTF-16 text to compare with the names in
// the end certificate; a mismatch is reported as CERT_E_CN_NO_MATCH.
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    char16_t* pwszServerName;
};

// Trust errors of the policy check.
constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
// Unlike the CERT_TRUST bits, these are whole values reported one at a time, so compare them with
// ==. Their top bit is set, which makes them negative when held in a LONG.
constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr DWORD CERT_E_CHAINING = 0x800B010A;
constexpr DWORD CERT_E_REVOKED = 0x800B010C;
constexpr DWORD CERT_E_UNTRUSTEDTESTROOT = 0x800B010D;
constexpr DWORD CERT_E_REVOCATION_FAILURE = 0x800B010E;
constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
constexpr DWORD CERT_E_UNTRUSTEDCA = 0x800B0112;
constexpr DWORD CERT_E_INVALID_POLICY = 0x800B0113;
constexpr DWORD CERT_E_INVALID_NAME = 0x800B0114;
constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;

// Finding a client chain by issuer.
constexpr DWORD CERT_CHAIN_FIND_BY_ISSUER = 1;
using PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK = BOOL (*)(PCCERT_CONTEXT certificate, void* argument);
// Narrows the search to chains that lead to one of the cIssuer encoded names in rgIssuer.
// pvFindArg is handed to pfnFindCallback as its second argument, and the callback returns FALSE to
// pass over a certificate.
struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
    DWORD cbSize;
    const char* pszUsageIdentifier;
    DWORD dwKeySpec;
    DWORD dwAcquirePrivateKeyFlags;
    DWORD cIssuer;
    CERT_NAME_BLOB* rgIssuer;
    PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK pfnFindCallback;
    void* pvFindArg;
};
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";

// Name texts.
constexpr DWORD CERT_X500_NAME_STR = 3;
// A flag to be ORed with the string type: 3 | 0x20000000 is 0x20000003.
constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
// Makes CertGetNameStringA take the name from the issuer instead of the subject.
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// The store's private key of a certificate: the key file's path as the
// container name (property 2).
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
struct CRYPT_KEY_PROV_INFO {
    char16_t* pwszContainerName;
    char16_t* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void* rgProvParam;
    DWORD dwKeySpec;
};

// Stores in memory and certificates added to them (the provider's use).
constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
// Adds the certificate even if the store already holds the same one, so duplicates are possible.
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
// Matches each certificate, so passing the last result as previous walks the whole store. The call
// releases previous itself; a caller that wants to keep it must duplicate it first.
constexpr DWORD CERT_FIND_ANY = 0;

// The ten entry points bound by name.
using CertOpenSystemStoreA_proc = HCERTSTORE (*)(HCRYPTPROV provider, const char* storeName);
using CertCloseStore_proc = BOOL (*)(HCERTSTORE store, DWORD flags);
using CertFreeCertificateContext_proc = BOOL (*)(PCCERT_CONTEXT certificate);
using CertFindCertificateInStore_proc = PCCERT_CONTEXT (*)(HCERTSTORE store, DWORD encoding, DWORD findFlags,
                                                          DWORD findType, const void* findPara,
                                                          PCCERT_CONTEXT previous);
using CertFindChainInStore_proc = PCCERT_CHAIN_CONTEXT (*)(HCERTSTORE store, DWORD encoding, DWORD findFlags,
                                                          DWORD findType, const void* findPara,
                                                          PCCERT_CHAIN_CONTEXT previous);
using CertVerifyCertificateChainPolicy_proc = BOOL (*)(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                                      CERT_CHAIN_POLICY_PARA* policyPara,
                                                      CERT_CHAIN_POLICY_STATUS* policyStatus);
using CertFreeCertificateChain_proc = void (*)(PCCERT_CHAIN_CONTEXT chain);
using CertGetCertificateChain_proc = BOOL (*)(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, FILETIME* time,
                                             HCERTSTORE additionalStore, CERT_CHAIN_PARA* chainPara, DWORD flags,
                                             void* reserved, PCCERT_CHAIN_CONTEXT* chain);
using CertGetNameStringA_proc = DWORD (*)(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara,
                                         char* name, DWORD size);
using CertNameToStrA_proc = DWORD (*)(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType, char* text,
                                     DWORD size);

// Entries the security provider uses besides the ten.
using CertOpenStore_proc = HCERTSTORE (*)(uintptr_t provider, DWORD encoding, HCRYPTPROV cryptProvider, DWORD flags,
                                         const void* para);
using CertAddEncodedCertificateToStore_proc = BOOL (*)(HCERTSTORE store, DWORD encoding, const BYTE* encoded,
                                                      DWORD length, DWORD disposition, PCCERT_CONTEXT* added);
using CertDuplicateCertificateContext_proc = PCCERT_CONTEXT (*)(PCCERT_CONTEXT certificate);
using CertGetCertificateContextProperty_proc = BOOL (*)(PCCERT_CONTEXT certificate, DWORD property, void* data,
                                                       DWORD* size);
