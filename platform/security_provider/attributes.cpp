// The attributes of an established context: record sizes, the server's
// certificate, the issuers it accepts for a client certificate, and the
// negotiated protocol and algorithms.
#include "platform/security_provider/security_provider.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Room for the record's own overhead and a short record OpenSSL may have
// queued before it (a key update, an alert).
constexpr ULONG kHeaderSize = 5;
constexpr ULONG kTrailerSize = 320 + 64;
// The most plaintext one TLS record may carry, 2 to the power of 14 bytes.
constexpr ULONG kMaximumMessage = 16384;

// Copies the server's certificates into a fresh memory store and returns the context of its own
// certificate. The result is null whenever the status is an error.
SECURITY_STATUS RemoteCertificate(sspi::Context* context, PCCERT_CONTEXT* result) {
    *result = nullptr;
    const sspi::CertificateEntries* entries = sspi::Certificates();
    // Borrowed from the SSL object, so it is not freed here; null until the server's certificate
    // has arrived.
    X509* peer = SSL_get0_peer_certificate(context->ssl);
    if (entries == nullptr || peer == nullptr) return SEC_E_CERT_UNKNOWN;
    HCERTSTORE store = entries->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    auto add = [&](X509* x509, PCCERT_CONTEXT* added) {
        unsigned char* der = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
        // below, which also accepts the null left by a failure.
        int length = i2d_X509(x509, &der);
        BOOL done = length > 0 && entries->CertAddEncodedCertificateToStore(
                                      store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                      static_cast<DWORD>(length), CERT_STORE_ADD_ALWAYS, added);
        OPENSSL_free(der);
        return done;
    };
    // Success is judged by whether leaf was filled, not by what add returns.
    PCCERT_CONTEXT leaf = nullptr;
    add(peer, &leaf);
    // The rest of what the server sent, for building its chain.
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(context->ssl)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* other = sk_X509_value(sent, i);
            // On the client side the sent chain includes the server's own certificate. It is left
            // out because CERT_STORE_ADD_ALWAYS would store it a second time.
            if (X509_cmp(other, peer) != 0) add(other, nullptr);
        }
    }
    // The context holds the store from here on.
    entries->CertCloseStore(store, 0);
    *result = leaf;
    return leaf != nullptr ? SEC_E_OK : SEC_E_CERT_UNKNOWN;
}

// Lists the authorities the server named when asking for a client certificate, as encoded names.
// No list is a success with zero issuers.
SECURITY_STATUS IssuerList(sspi::Context* context, SecPkgContext_IssuerListInfoEx* result) {
    *result = {};
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(context->ssl);
    int count = names != nullptr ? sk_X509_NAME_num(names) : 0;
    if (count <= 0) return SEC_E_OK;
    std::vector<std::vector<BYTE>> encoded;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        unsigned char* der = nullptr;
        int length = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        // A name that cannot be encoded is dropped, so the reported count can be lower than the
        // server's.
        if (length > 0) {
            encoded.emplace_back(der, der + length);
            bytes += static_cast<size_t>(length);
        }
        OPENSSL_free(der);
    }
    // One block, freed with FreeContextBuffer: the blobs, then their bytes.
    auto* block = static_cast<BYTE*>(std::malloc(encoded.size() * sizeof(CERT_NAME_BLOB) + bytes + 1));
    // The extra byte keeps the request above zero even if no name was encoded, so null here means
    // that memory ran out.
    if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
    // For names of 100, 120 and 80 bytes, three blobs come first, then 300 bytes; the names start
    // at offsets 0, 100 and 220 of that area.
    BYTE* at = block + encoded.size() * sizeof(CERT_NAME_BLOB);
    for (size_t i = 0; i < encoded.size(); ++i) {
        std::memcpy(at, encoded[i].data(), encoded[i].size());
        // Each blob points into the same block, so the names live exactly as long as the array and
        // need no free of their own.
        blobs[i] = {static_cast<DWORD>(encoded[i].size()), at};
        at += encoded[i].size();
    }
    result->aIssuers = blobs;
    result->cIssuers = static_cast<DWORD>(encoded.size());
    return SEC_E_OK;
}

// Gives the client-side protocol bit, or 0 for a version not listed.
DWORD ProtocolOf(int version) {
    switch (version) {
    case TLS1_3_VERSION:
        return SP_PROT_TLS1_3_CLIENT;
    case TLS1_2_VERSION:
        return SP_PROT_TLS1_2_CLIENT;
    case TLS1_1_VERSION:
        return SP_PROT_TLS1_1_CLIENT;
    case TLS1_VERSION:
        return SP_PROT_TLS1_CLIENT;
    default:
        return 0;
    }
}

// The mode is dropped and the key size kept: AES-128 in GCM, CBC or CCM is CALG_AES_128 alike.
// Ciphers not listed, such as ChaCha20, give 0.
ALG_ID CipherOf(int nid) {
    switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm:
        return CALG_AES_128;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm:
        return CALG_AES_256;
    case NID_des_ede3_cbc:
        return CALG_3DES;
    case NID_rc4:
        return CALG_RC4;
    default:
        return 0;
    }
}

// The strength is the digest's length in bits. An unlisted hash sets both outputs to 0, so neither
// is left unset.
void HashOf(int nid, ALG_ID* algorithm, DWORD* strength) {
    switch (nid) {
    case NID_md5:
        *algorithm = CALG_MD5;
        *strength = 128;
        break;
    case NID_sha1:
        *algorithm = CALG_SHA1;
        *strength = 160;
        break;
    case NID_sha256:
        *algorithm = CALG_SHA_256;
        *strength = 256;
        break;
    case NID_sha384:
        *algorithm = CALG_SHA_384;
        *strength = 384;
        break;
    default:
        *algorithm = 0;
        *strength = 0;
    }
}

// Tells the finite-field groups of TLS 1.3 from the elliptic-curve ones, since both are negotiated
// in the same way.
bool FiniteFieldGroup(int group) {
    return group == NID_ffdhe2048 || group == NID_ffdhe3072 || group == NID_ffdhe4096 || group == NID_ffdhe6144 ||
           group == NID_ffdhe8192;
}

// The structure is zeroed first, so whatever cannot be determined reads as 0; without a current
// cipher just the protocol is filled in.
void ConnectionInfo(sspi::Context* context, SecPkgContext_ConnectionInfo* info) {
    *info = {};
    SSL* ssl = context->ssl;
    info->dwProtocol = ProtocolOf(SSL_version(ssl));
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr) return;
    int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    info->aiCipher = CipherOf(SSL_CIPHER_get_cipher_nid(cipher));
    info->dwCipherStrength = static_cast<DWORD>(bits);
    // Sealing ciphers have no record hash; the handshake's hash stands for it.
    int digest = SSL_CIPHER_get_digest_nid(cipher);
    if (digest == NID_undef) {
        const EVP_MD* handshake = SSL_CIPHER_get_handshake_digest(cipher);
        // With TLS_AES_256_GCM_SHA384 the cipher has no digest of its own, so the handshake's
        // SHA-384 is reported with a strength of 384.
        digest = handshake != nullptr ? EVP_MD_get_type(handshake) : NID_undef;
    }
    HashOf(digest, &info->aiHash, &info->dwHashStrength);
    int exchange = SSL_CIPHER_get_kx_nid(cipher);
    if (exchange == NID_kx_rsa) {
        info->aiExch = CALG_RSA_KEYX;
    } else if (exchange == NID_kx_dhe) {
        info->aiExch = CALG_DH_EPHEM;
    } else if (exchange == NID_kx_ecdhe) {
        info->aiExch = CALG_ECDH_EPHEM;
    } else if (exchange == NID_kx_any) {
        // The protocol's own exchange: ephemeral, over the group agreed on.
        int group = SSL_get_negotiated_group(ssl);
        // For example, ffdhe2048 reports CALG_DH_EPHEM and X25519 reports CALG_ECDH_EPHEM.
        info->aiExch = FiniteFieldGroup(group) ? CALG_DH_EPHEM : CALG_ECDH_EPHEM;
    }
    EVP_PKEY* exchangeKey = nullptr;
    // A successful call hands over a reference that must be freed. Plain RSA exchange has no
    // temporary key, so its strength stays 0; a P-256 key gives 256.
    if (SSL_get_peer_tmp_key(ssl, &exchangeKey) == 1) {
        info->dwExchStrength = static_cast<DWORD>(EVP_PKEY_get_bits(exchangeKey));
        EVP_PKEY_free(exchangeKey);
    }
}

}  // namespace

// The caller must pass the structure that belongs to the attribute, because the buffer is cast
// unchecked. Sizes and connection information need a finished handshake. The certificate and the
// issuers do not, as the issuer list is wanted while the handshake waits for a client certificate.
SECURITY_STATUS sspi_QueryContextAttributesA(CtxtHandle* contextHandle, ULONG attribute, void* buffer) {
    sspi::Context* context = sspi::FindContext(contextHandle);
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    if (buffer == nullptr) return SEC_E_INTERNAL_ERROR;
    switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        if (!context->established) return SEC_E_INVALID_HANDLE;
        // A caller sizing one buffer for header, message and trailer gets 5 + 16384 + 384 = 16773
        // bytes.
        auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
        *sizes = {kHeaderSize, kTrailerSize, kMaximumMessage, 4, 16};
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
        return RemoteCertificate(context, static_cast<PCCERT_CONTEXT*>(buffer));
    case SECPKG_ATTR_ISSUER_LIST_EX:
        return IssuerList(context, static_cast<SecPkgContext_IssuerListInfoEx*>(buffer));
    case SECPKG_ATTR_CONNECTION_INFO:
        if (!context->established) return SEC_E_INVALID_HANDLE;
        ConnectionInfo(context, static_cast<SecPkgContext_ConnectionInfo*>(buffer));
        return SEC_E_OK;
    default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}
