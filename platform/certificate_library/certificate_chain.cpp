// Certificate chains built against the trust store, the SSL policy check
// with the server name, and finding client chains by issuer.
#include "platform/certificate_library/certificate_library.h"

#include "platform/base.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace certs {

namespace {

// A chain context and everything it points at, in one record.
struct Chain {
    // Must stay the first member: callers get a pointer to this context, and freeing the chain
    // casts that pointer back to the Chain.
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    CERT_SIMPLE_CHAIN* simpleList[1]{};
    // elementList holds addresses into this vector, so it must have its final size before the
    // first address is taken.
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> elementList;
    // Entry 0 is the end certificate in its own store; the later entries are copies that live in
    // issuers.
    std::vector<PCCERT_CONTEXT> held;  // one reference each
    Store* issuers = nullptr;          // the chain's own store for the certificates above the end
};

std::mutex& TrustLock() {
    static std::mutex lock;
    return lock;
}

// Folds a verify error into a trust status bit. Several OpenSSL codes share one bit, and the bits
// of several errors can be combined with OR.
DWORD StatusOfError(int error) {
    switch (error) {
    case X509_V_OK:
        return CERT_TRUST_NO_ERROR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    // An error without a case of its own still sets a bit, so it cannot pass for a chain without
    // errors.
    default:
        return CERT_TRUST_INVALID_EXTENSION;
    }
}

// The static registers one ex data slot for the whole process. The setter in BuildChain and the
// reader in CollectErrors must use the same index.
int StatusIndex() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Keeps verifying after an error, collecting every error's status.
int CollectErrors(int ok, X509_STORE_CTX* context) {
    if (!ok) {
        auto* status = static_cast<DWORD*>(X509_STORE_CTX_get_ex_data(context, StatusIndex()));
        if (status != nullptr) *status |= StatusOfError(X509_STORE_CTX_get_error(context));
    }
    // Returning 1 tells OpenSSL to carry on, so X509_verify_cert can succeed on a chain with
    // errors. The collected status holds the verdict, for example both the expired and the
    // untrusted root bits.
    return 1;
}

// The chain of certificate (end first) with its collected status.
Chain* BuildChain(Certificate* certificate, const FILETIME* time, Store* additional) {
    X509_STORE* trust = TrustStore();
    if (trust == nullptr) return nullptr;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The other certificates of both stores are offered as possible issuers without being trusted.
    // The stack borrows them and takes no references.
    for (Store* store : {certificate->store, additional}) {
        if (store == nullptr) continue;
        for (Certificate* other : store->certificates)
            if (other != certificate) sk_X509_push(untrusted, other->x509);
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    DWORD status = CERT_TRUST_NO_ERROR;
    Chain* chain = nullptr;
    if (context != nullptr && X509_STORE_CTX_init(context, trust, certificate->x509, untrusted) == 1) {
        // These settings come after the init call, which sets up the ex data and the callback
        // afresh. The slot points at a local variable, which is enough because verification ends
        // before this function returns.
        X509_STORE_CTX_set_ex_data(context, StatusIndex(), &status);
        X509_STORE_CTX_set_verify_cb(context, &CollectErrors);
        if (time != nullptr) {
            // Converts 100-nanosecond units since 1601 to seconds since 1970: 116444736000000000
            // ticks are 11644473600 seconds, which gives time 0. With a null time OpenSSL checks
            // against the current time.
            uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
            X509_STORE_CTX_set_time(context, 0, static_cast<time_t>(ticks / 10000000u) - 11644473600);
        }
        int verified = X509_verify_cert(context);
        // A failure that did not go through the callback leaves status empty, so the context's own
        // error code is used instead.
        if (verified != 1 && status == CERT_TRUST_NO_ERROR) status = StatusOfError(X509_STORE_CTX_get_error(context));
        // This stack holds its own reference on each certificate, which sk_X509_pop_free gives
        // back below. It may be null, and then the chain has just the end certificate.
        STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(context);
        chain = new Chain;
        chain->issuers = NewStore();
        int count = built != nullptr ? sk_X509_num(built) : 0;
        chain->elements.resize(static_cast<size_t>(count > 0 ? count : 1));
        // The end certificate is the caller's own record, not a copy, so its key path stays
        // reachable and crypt_CertFindChainInStore can find its place by pointer. The reference
        // keeps its store alive as long as the chain.
        AddReference(certificate->store);
        chain->held.push_back(&certificate->context);
        for (int i = 1; i < count; ++i) {
            X509* above = sk_X509_value(built, i);
            // AddCertificate takes over one reference even when it fails, while the built stack
            // still needs its own.
            X509_up_ref(above);
            Certificate* copy = AddCertificate(chain->issuers, above, {});
            if (copy == nullptr) break;
            // One reference for each held issuer, on top of the one from NewStore. An end
            // certificate with two issuers above it leaves issuers at 1 + 2 = 3.
            AddReference(chain->issuers);
            chain->held.push_back(&copy->context);
        }
        sk_X509_pop_free(built, X509_free);
        // Fits the size to what was really held, since the loop may have stopped early. After this
        // the vector must not grow, because the loop below stores element addresses.
        chain->elements.resize(chain->held.size());
        for (size_t i = 0; i < chain->held.size(); ++i) {
            chain->elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            chain->elements[i].pCertContext = chain->held[i];
            chain->elementList.push_back(&chain->elements[i]);
        }
        chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
        chain->simple.TrustStatus.dwErrorStatus = status;
        chain->simple.cElement = static_cast<DWORD>(chain->elementList.size());
        chain->simple.rgpElement = chain->elementList.data();
        chain->simpleList[0] = &chain->simple;
        chain->context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
        // The same status goes into the simple chain and the context; the policy check reads the
        // one in the context.
        chain->context.TrustStatus.dwErrorStatus = status;
        chain->context.cChain = 1;
        chain->context.rgpChain = chain->simpleList;
    }
    X509_STORE_CTX_free(context);
    // Frees the stack alone, because the certificates in it belong to their stores.
    sk_X509_free(untrusted);
    return chain;
}

// Gives back one reference for each held context and then the chain's own on issuers. A
// certificate that a caller duplicated from the chain keeps its store alive beyond this.
void FreeChain(Chain* chain) {
    for (PCCERT_CONTEXT held : chain->held) ReleaseReference(CertificateOf(held)->store);
    ReleaseReference(chain->issuers);
    delete chain;
}

// The policy's error for a chain status, the most telling first.
DWORD PolicyErrorOf(DWORD status) {
    // One error is reported even when several bits are set, so the order of the tests decides: an
    // expired certificate under an untrusted root yields CERT_E_UNTRUSTEDROOT.
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return CERT_E_CHAINING;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return CERT_E_UNTRUSTEDCA;
    if (status & CERT_TRUST_IS_REVOKED) return CERT_E_REVOKED;
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CERT_E_WRONG_USAGE;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return CERT_E_EXPIRED;
    if (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return CERT_E_REVOCATION_FAILURE;
    if (status != CERT_TRUST_NO_ERROR) return CERT_E_CHAINING;
    return 0;
}

std::string Utf8Of(const char16_t* wide) {
    // The length -1 counts the terminator: "pop" needs 4 bytes, and the final resize cuts the text
    // back to 3. A failed conversion gives an empty string, which the policy check treats as a
    // mismatch.
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.resize(static_cast<size_t>(size - 1));
    return text;
}

bool NameMatches(X509* x509, const std::string& name) {
    // An address is matched against the certificate's addresses, a name
    // against its DNS names (and the common name when it has none).
    if (X509_check_ip_asc(x509, name.c_str(), 0) == 1) return true;
    unsigned char probe[16];
    // The parsed bytes are not used; the probe just tells whether the name is an address. An
    // address that failed the test above must not get a second chance against DNS names or the
    // common name.
    bool isAddress = ::inet_pton(AF_INET, name.c_str(), probe) == 1 || ::inet_pton(AF_INET6, name.c_str(), probe) == 1;
    return !isAddress && X509_check_host(x509, name.c_str(), name.size(), 0, nullptr) == 1;
}

bool UsageAllows(X509* x509, const char* usage) {
    if (usage == nullptr) return true;
    EXTENDED_KEY_USAGE* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) return true;  // no list: any use
    bool found = false;
    char text[80];
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        // The last argument asks for dotted numbers even where OpenSSL knows a name for the usage,
        // so the text compares with a usage given in dotted form.
        OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
        found = std::strcmp(text, usage) == 0;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

// Looks at the issuer of each element, so an authority higher up also counts: if Root issued Sub
// and Sub issued the end certificate, asking for Root matches at the second element. An empty list
// accepts any chain.
bool IssuedByOneOf(const Chain* chain, const CERT_CHAIN_FIND_BY_ISSUER_PARA* para) {
    if (para == nullptr || para->cIssuer == 0) return true;
    for (const CERT_CHAIN_ELEMENT* element : chain->elementList) {
        const CERT_NAME_BLOB& issuer = element->pCertContext->pCertInfo->Issuer;
        for (DWORD i = 0; i < para->cIssuer; ++i) {
            const CERT_NAME_BLOB& wanted = para->rgIssuer[i];
            // Names are compared as encoded bytes, so the same name in another encoding does not
            // match. The length test comes first to keep memcmp within both buffers.
            if (wanted.cbData == issuer.cbData && std::memcmp(wanted.pbData, issuer.pbData, issuer.cbData) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

// The returned store is shared and stays owned here, so callers must not free it. The lock covers
// the reload, not the later use of the pointer.
X509_STORE* TrustStore() {
    static X509_STORE* store = nullptr;
    static std::string loadedFrom;
    std::lock_guard guard(TrustLock());
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* directory = std::getenv("SSL_CERT_DIR");
    // The line break keeps the two values apart: a file "x" with no directory gives "x\n", a
    // directory "x" with no file gives "\nx". An unset variable counts the same as an empty one.
    std::string from = std::string(file ? file : "") + '\n' + (directory ? directory : "");
    if (store != nullptr && from == loadedFrom) return store;
    X509_STORE* fresh = X509_STORE_new();
    // Falls back to the store loaded before, or null on the first call. loadedFrom is left as it
    // was, so the next call tries again.
    if (fresh == nullptr) return store;
    X509_STORE_set_default_paths(fresh);
    // The one replaced stays for the chains still using it.
    static std::vector<X509_STORE*> replaced;
    if (store != nullptr) replaced.push_back(store);
    store = fresh;
    loadedFrom = from;
    return store;
}

}  // namespace certs

using certs::Certificate;

// TRUE means that a chain was built, not that it is trusted; its errors are in TrustStatus. The
// caller owns the result and releases it with crypt_CertFreeCertificateChain.
BOOL crypt_CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT certificate, FILETIME* time,
                                   HCERTSTORE additionalStore, CERT_CHAIN_PARA*, DWORD, void*,
                                   PCCERT_CHAIN_CONTEXT* chain) {
    if (chain != nullptr) *chain = nullptr;
    if (certificate == nullptr || chain == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    certs::Chain* built = certs::BuildChain(certs::CertificateOf(certificate), time,
                                            static_cast<certs::Store*>(additionalStore));
    if (built == nullptr) return FALSE;
    *chain = &built->context;
    return TRUE;
}

void crypt_CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    if (chain != nullptr) certs::FreeChain(reinterpret_cast<certs::Chain*>(const_cast<CERT_CHAIN_CONTEXT*>(chain)));
}

// TRUE means that the check was carried out; the verdict is in dwError. The chain's errors come
// first, then the purpose, then the name, and each later test runs only while no error is set.
BOOL crypt_CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                            CERT_CHAIN_POLICY_PARA* policyPara,
                                            CERT_CHAIN_POLICY_STATUS* policyStatus) {
    if (policy != CERT_CHAIN_POLICY_SSL || chain == nullptr || policyStatus == nullptr || chain->cChain == 0 ||
        chain->rgpChain[0]->cElement == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    policyStatus->dwError = 0;
    policyStatus->lChainIndex = -1;
    policyStatus->lElementIndex = -1;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    Certificate* end = certs::CertificateOf(simple->rgpElement[0]->pCertContext);
    auto* ssl = policyPara != nullptr ? static_cast<SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(policyPara->pvExtraPolicyPara)
                                      : nullptr;
    DWORD error = certs::PolicyErrorOf(chain->TrustStatus.dwErrorStatus);
    // Without SSL parameters the end certificate is judged as a server's, but no name is compared.
    bool server = ssl == nullptr || ssl->dwAuthType != AUTHTYPE_CLIENT;
    if (error == 0 && X509_check_purpose(end->x509, server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT, 0) != 1)
        error = CERT_E_WRONG_USAGE;
    if (error == 0 && server && ssl != nullptr && ssl->pwszServerName != nullptr) {
        std::string name = certs::Utf8Of(ssl->pwszServerName);
        if (name.empty() || !certs::NameMatches(end->x509, name)) error = CERT_E_CN_NO_MATCH;
    }
    if (error != 0) {
        policyStatus->dwError = error;
        policyStatus->lChainIndex = 0;
        // Each error is reported against the end certificate, even when the cause lies with an
        // issuer above it.
        policyStatus->lElementIndex = 0;
    }
    return TRUE;
}

// The next certificate of the store (after previous's end certificate) that
// has a key, may be used as asked, and chains to one of the issuers. The
// previous chain is freed.
PCCERT_CHAIN_CONTEXT crypt_CertFindChainInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void* findPara,
                                                PCCERT_CHAIN_CONTEXT previous) {
    auto* from = static_cast<certs::Store*>(store);
    size_t next = 0;
    if (previous != nullptr) {
        Certificate* last = certs::CertificateOf(previous->rgpChain[0]->rgpElement[0]->pCertContext);
        for (size_t i = 0; from != nullptr && i < from->certificates.size(); ++i)
            if (from->certificates[i] == last) next = i + 1;
        // Freed once its position is known and before the argument check below, so previous is
        // consumed on each path and the caller must not use it again.
        crypt_CertFreeCertificateChain(previous);
    }
    if (from == nullptr || findType != CERT_CHAIN_FIND_BY_ISSUER) return nullptr;
    auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(findPara);
    for (size_t i = next; i < from->certificates.size(); ++i) {
        Certificate* candidate = from->certificates[i];
        // Only certificates read from the personal store carry a key path; those added from
        // encoded bytes have an empty one. This test and the usage test spare building chains for
        // unsuitable candidates.
        if (candidate->keyPath.empty()) continue;
        if (!certs::UsageAllows(candidate->x509, para != nullptr ? para->pszUsageIdentifier : nullptr)) continue;
        // The chain's status is not examined here, so a returned chain may carry errors in
        // TrustStatus. The issuer list alone decides whether it is kept or freed.
        certs::Chain* chain = certs::BuildChain(candidate, nullptr, nullptr);
        if (chain == nullptr) continue;
        if (certs::IssuedByOneOf(chain, para)) return &chain->context;
        certs::FreeChain(chain);
    }
    return nullptr;
}
