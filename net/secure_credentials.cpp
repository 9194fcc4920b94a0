// A session's credentials: the protocols it offers, the client certificate
// the server asks for, and their release.
#include "net/secure_channel_internal.h"

namespace net {

namespace {

// Only TLS 1.1 and later have a provider bit here: SSL 2.0, SSL 3.0, PCT and
// TLS 1.0 are never offered, whatever the mask says.
DWORD ProviderProtocols(DWORD mask) {
    // The mask and the provider number their protocols separately, so each bit is translated by
    // itself.
    DWORD bits = 0;
    if (mask & pop3sProtocolTLS11) bits |= SP_PROT_TLS1_1_CLIENT;
    if (mask & pop3sProtocolTLS12) bits |= SP_PROT_TLS1_2_CLIENT;
    if (mask & pop3sProtocolTLS13) bits |= SP_PROT_TLS1_3_CLIENT;
    return bits;
}

// Uses channelCredentials as it stands, so the caller fills that first and records the returned
// status itself.
SECURITY_STATUS Acquire(SecureChannel& channel, CredHandle* handle) {
    TimeStamp expiry{};
    return AcquireCredentialsHandleA(static_cast<const char*>(nullptr), UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
                                     static_cast<void*>(nullptr), static_cast<void*>(&channel.channelCredentials),
                                     static_cast<void*>(nullptr), static_cast<void*>(nullptr), handle, &expiry);
}

// The certificate belongs to the chain, so its pointer is cleared together with it.
void FreeClientChain(SecureChannel& channel) {
    if (channel.clientChain != nullptr) SecurityApi().CertFreeCertificateChain(channel.clientChain);
    channel.clientChain = nullptr;
    channel.clientCertificate = nullptr;
}

}  // namespace

// Starts from an empty SCHANNEL_CRED, so no earlier client certificate is offered. The stored
// handle is overwritten, so earlier credentials must have been released.
int SecureAcquireCredentials(SecureChannel& channel) {
    if (!SecureReady()) return SECURE_ERROR_INIT;
    channel.channelCredentials = SCHANNEL_CRED{};
    channel.channelCredentials.dwVersion = SCHANNEL_CRED_VERSION;
    channel.channelCredentials.grbitEnabledProtocols = ProviderProtocols(channel.protocolMask);
    // The first flag keeps the provider from choosing a client certificate by itself;
    // SecureRenewClientCredentials does that when the server asks. The second leaves the server
    // certificate unchecked by the provider, so SecureVerifyServer must follow the handshake.
    channel.channelCredentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    CredHandle handle{};
    channel.securityStatus = Acquire(channel, &handle);
    if (channel.securityStatus != SEC_E_OK) return SECURE_ERROR_CREDENTIALS;
    StoreHandle(channel.credentialsHandle, handle);
    return SECURE_OK;
}

// Called from SecureTokenLoop when the server wants a client certificate. It walks the personal
// store for chains from the issuers the server named and stops at the first one the provider
// accepts.
int SecureRenewClientCredentials(SecureChannel& channel) {
    SecurityApiTable& api = SecurityApi();
    if (!SecureReady()) return SECURE_ERROR_INIT;
    channel.clientKeyRefused = 0;
    CtxtHandle context = HandleOf(channel.contextHandle);
    SecPkgContext_IssuerListInfoEx issuers{};
    channel.securityStatus = QueryContextAttributesA(&context, SECPKG_ATTR_ISSUER_LIST_EX, static_cast<void*>(&issuers));
    if (channel.securityStatus != SEC_E_OK) return SECURE_FAILED;

    CERT_CHAIN_FIND_BY_ISSUER_PARA request{};
    request.cbSize = sizeof request;
    request.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    request.cIssuer = issuers.cIssuers;
    request.rgIssuer = issuers.aIssuers;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CredHandle renewed{};
    bool acquired = false;
    while (!acquired && api.personalStore != nullptr) {
        // The previous chain is freed by the search.
        chain = api.CertFindChainInStore(api.personalStore, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &request,
                                         chain);
        if (chain == nullptr) break;
        // The first element of the first chain is the end certificate. paCred points at the
        // channel's own field rather than a local, so it stays valid after this function returns.
        channel.clientCertificate = chain->rgpChain[0]->rgpElement[0]->pCertContext;
        channel.channelCredentials.cCreds = 1;
        channel.channelCredentials.paCred = &channel.clientCertificate;
        channel.securityStatus = Acquire(channel, &renewed);
        acquired = channel.securityStatus == SEC_E_OK;
        // Stays set while further certificates are tried, so a refused key is still reported when
        // the later ones fail for other reasons.
        if (channel.securityStatus == SEC_E_NO_CREDENTIALS) channel.clientKeyRefused = 1;
    }
    // The provider allocated this list and the search request points into it, so it is freed only
    // after the loop.
    if (issuers.aIssuers != nullptr) FreeContextBuffer(static_cast<void*>(issuers.aIssuers));
    if (!acquired) {
        channel.channelCredentials.cCreds = 0;
        channel.channelCredentials.paCred = nullptr;
        channel.clientCertificate = nullptr;
        if (chain != nullptr) api.CertFreeCertificateChain(chain);
        // A key file that others may read is the one failure with a code.
        return channel.clientKeyRefused ? SECURE_ERROR_CREDENTIALS : SECURE_FAILED;
    }
    // The old credentials are given up only now that new ones exist; a failed search leaves the
    // handshake with those it had.
    CredHandle old = HandleOf(channel.credentialsHandle);
    if (HasHandle(channel.credentialsHandle)) FreeCredentialsHandle(&old);
    StoreHandle(channel.credentialsHandle, renewed);
    // FreeClientChain clears this field too, so the new certificate is kept aside and put back
    // with its chain.
    PCCERT_CONTEXT certificate = channel.clientCertificate;
    FreeClientChain(channel);
    channel.clientChain = chain;
    channel.clientCertificate = certificate;
    return SECURE_OK;
}

// The context goes before the credentials it was made with. Handles are zeroed as they are
// released, so a second call does not release them again.
void SecureRelease(SecureChannel& channel) {
    if (HasHandle(channel.contextHandle)) {
        CtxtHandle context = HandleOf(channel.contextHandle);
        DeleteSecurityContext(&context);
        channel.contextHandle[0] = channel.contextHandle[1] = 0;
    }
    if (HasHandle(channel.credentialsHandle)) {
        CredHandle credentials = HandleOf(channel.credentialsHandle);
        FreeCredentialsHandle(&credentials);
        channel.credentialsHandle[0] = channel.credentialsHandle[1] = 0;
    }
    // The chain is freed through the certificate library's entry, so only while the process is
    // ready.
    if (SecureReady()) FreeClientChain(channel);
    channel.channelCredentials.cCreds = 0;
    channel.channelCredentials.paCred = nullptr;
}

}  // namespace net
