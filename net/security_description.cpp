// The security of an established channel in the enumerations' terms: the
// negotiated protocol and algorithms, the certificate's status, dates and
// names.
#include "net/secure_channel_internal.h"

#include <cstdlib>
#include <cstring>

namespace net {

namespace {

// The whole value must equal one client flag: a mask with two protocols set, or a server-side
// flag, falls through to pop3sOther.
DWORD ProtocolOf(DWORD bits) {
    switch (bits) {
    case SP_PROT_SSL2_CLIENT:
        return pop3sProtocolSSL2;
    case SP_PROT_SSL3_CLIENT:
        return pop3sProtocolSSL3;
    case SP_PROT_PCT1_CLIENT:
        return pop3sProtocolPCT1;
    case SP_PROT_TLS1_CLIENT:
        return pop3sProtocolTLS1;
    case SP_PROT_TLS1_1_CLIENT:
        return pop3sProtocolTLS11;
    case SP_PROT_TLS1_2_CLIENT:
        return pop3sProtocolTLS12;
    case SP_PROT_TLS1_3_CLIENT:
        return pop3sProtocolTLS13;
    default:
        return pop3sOther;
    }
}

// Algorithms without a case of their own, AES among them, come out as pop3sOther; SecureDescribe
// still reports their key length through cipherStrength.
DWORD CipherOf(ALG_ID algorithm) {
    switch (algorithm) {
    case CALG_RC2:
        return pop3sCipherRC2;
    case CALG_RC4:
        return pop3sCipherRC4;
    case CALG_DES:
        return pop3sCipherDES;
    case CALG_3DES:
        return pop3sCipherDES3;
    case CALG_SKIPJACK:
        return pop3sCipherSkipjack;
    default:
        return pop3sOther;
    }
}

// SHA-256 and the other later hashes have no case here and give pop3sOther.
DWORD HashOf(ALG_ID algorithm) {
    switch (algorithm) {
    case CALG_MD5:
        return pop3sHashMD5;
    case CALG_SHA1:
        return pop3sHashSHA;
    default:
        return pop3sOther;
    }
}

// Both RSA identifiers, key exchange and signature, count as RSA; an exchange not listed, such as
// ephemeral elliptic-curve Diffie-Hellman, gives pop3sOther.
DWORD ExchangeOf(ALG_ID algorithm) {
    switch (algorithm) {
    case CALG_RSA_KEYX:
    case CALG_RSA_SIGN:
        return pop3sKeyExchangeRSA;
    case CALG_KEA_KEYX:
        return pop3sKeyExchangeKEA;
    case CALG_DH_EPHEM:
        return pop3sKeyExchangeDH;
    default:
        return pop3sOther;
    }
}

// Several trust failures fold into the one untrusted status, and a nonzero code not listed becomes
// invalid, so an unfamiliar error can't pass for a valid certificate.
DWORD StatusOf(DWORD error) {
    switch (error) {
    case 0:
        return pop3sCertificateValid;
    case CERT_E_CN_NO_MATCH:
        return pop3sCertificateNoMatch;
    case CERT_E_EXPIRED:
        return pop3sCertificateExpired;
    case CERT_E_REVOKED:
        return pop3sCertificateRevoked;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
    case CERT_E_UNTRUSTEDCA:
        return pop3sCertificateUntrusted;
    default:
        return pop3sCertificateInvalid;
    }
}

// The name as text, asking for its length in the same form it is written
// in (the plus and the no-plus forms differ in length).
char* NameText(const CERT_NAME_BLOB& name, DWORD type) {
    // The certificate entries have no wrapper like the provider's, so they are called straight
    // from the table, which must already be bound.
    SecurityApiTable& api = SecurityApi();
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // With no buffer the call returns the size needed, terminating null included: a 10-character
    // name gives 11, and 12 bytes are then allocated.
    DWORD length = api.CertNameToStrA(kEncoding, &name, type, nullptr, 0);
    if (length == 0) return nullptr;
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (text != nullptr) api.CertNameToStrA(kEncoding, &name, type, text, length);
    return text;
}

}  // namespace

// The texts in info are borrowed from the channel: they last until the next call here or
// SecureFreeTexts. If the connection query fails, the function returns before touching the earlier
// texts.
int SecureDescribe(SecureChannel& channel, PopSecurityInfo* info) {
    SecurityApiTable& api = SecurityApi();
    CtxtHandle context = HandleOf(channel.contextHandle);
    SecPkgContext_ConnectionInfo connection{};
    channel.securityStatus =
        QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, static_cast<void*>(&connection));
    if (channel.securityStatus != SEC_E_OK) return SECURE_ERROR_CONTEXT;
    info->protocol = ProtocolOf(connection.dwProtocol);
    info->cipher = CipherOf(connection.aiCipher);
    info->cipherStrength = connection.dwCipherStrength;
    info->hash = HashOf(connection.aiHash);
    info->hashStrength = connection.dwHashStrength;
    info->keyExchange = ExchangeOf(connection.aiExch);
    // This translates the error already held in the channel; the certificate isn't checked again
    // here.
    info->certificateStatus = StatusOf(channel.certificateError);

    // Clearing the pointers along with freeing matters because the return below, taken when there
    // is no certificate, would otherwise leave them dangling, to be freed a second time later.
    std::free(channel.issuerText);
    std::free(channel.subjectText);
    channel.issuerText = nullptr;
    channel.subjectText = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    // Having no server certificate still counts as success: the connection fields are filled,
    // while names and dates keep the zeroes the caller put there.
    if (QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, static_cast<void*>(&certificate)) !=
            SEC_E_OK ||
        certificate == nullptr)
        return SECURE_OK;
    // These parts lie inside the certificate context, so names and dates must be copied out before
    // the context is freed below.
    const CERT_INFO* parts = certificate->pCertInfo;
    // Several values of one relative name: joined by a blank in the
    // issuer's text, by " + " in the subject's.
    channel.issuerText = NameText(parts->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG);
    channel.subjectText = NameText(parts->Subject, CERT_X500_NAME_STR);
    // Either pointer may be null, when the name could not be converted or memory ran out; the
    // result is still SECURE_OK.
    info->issuer = channel.issuerText;
    info->subject = channel.subjectText;
    // The conversion applies no time zone, so both dates stay in UTC.
    FileTimeToSystemTime(&parts->NotBefore, &info->issued);
    FileTimeToSystemTime(&parts->NotAfter, &info->expires);
    api.CertFreeCertificateContext(certificate);
    return SECURE_OK;
}

// A null buffer asks for the length alone, so a caller can size its buffer and call again.
int SecureServerCertificate(SecureChannel& channel, unsigned char* buffer, int size) {
    SecurityApiTable& api = SecurityApi();
    CtxtHandle context = HandleOf(channel.contextHandle);
    PCCERT_CONTEXT certificate = nullptr;
    if (QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, static_cast<void*>(&certificate)) !=
            SEC_E_OK ||
        certificate == nullptr)
        return 0;
    const int length = static_cast<int>(certificate->cbCertEncoded);
    // A buffer that is too small is left untouched, yet the full length is returned: 1200 bytes of
    // certificate with a size of 1000 copies nothing and returns 1200. The caller must compare the
    // result with its size.
    if (buffer != nullptr && size >= length) std::memcpy(buffer, certificate->pbCertEncoded, certificate->cbCertEncoded);
    // The query handed over a reference of its own, which is released here whether or not the
    // bytes were copied.
    api.CertFreeCertificateContext(certificate);
    return length;
}

}  // namespace net
