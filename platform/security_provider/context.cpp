// Client security contexts: the handshake driven by whole or partial server
// bytes, the context's attributes, and its end.
#include "platform/security_provider/security_provider.h"

#include <openssl/err.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// OpenSSL calls this when the server asks for a client certificate. 1 supplies one, 0 goes on
// without, and -1 suspends the handshake, which SSL_get_error then reports as
// SSL_ERROR_WANT_X509_LOOKUP.
int ClientCertificate(SSL* ssl, X509** certificate, EVP_PKEY** key) {
    auto* context = static_cast<sspi::Context*>(SSL_get_app_data(ssl));
    if (context->certificate != nullptr && context->key != nullptr) {
        // OpenSSL releases the certificate and key it receives, so it gets references of its own
        // and the context keeps its pair for the final free.
        X509_up_ref(context->certificate);
        EVP_PKEY_up_ref(context->key);
        *certificate = context->certificate;
        *key = context->key;
        return 1;
    }
    // The caller is told once (incomplete credentials); asked again, the
    // handshake goes on without a certificate.
    if (!context->certificateAsked) {
        context->certificateAsked = true;
        return -1;
    }
    return 0;
}

// Called with the three bits listed in NewClient, so the default case stands for TLS 1.3.
int VersionOf(DWORD bit) {
    switch (bit) {
    case SP_PROT_TLS1_1_CLIENT:
        return TLS1_1_VERSION;
    case SP_PROT_TLS1_2_CLIENT:
        return TLS1_2_VERSION;
    default:
        return TLS1_3_VERSION;
    }
}

// Gives the context its own references, so the credential may go away first. The id is recorded
// even without a certificate, so the same credential is not taken again; in that case a
// certificate already held stays.
void TakeCertificate(sspi::Context* context, const sspi::Credential* credential, DWORD id) {
    context->credential = id;
    if (credential->certificate == nullptr) return;
    X509_free(context->certificate);
    EVP_PKEY_free(context->key);
    X509_up_ref(credential->certificate);
    EVP_PKEY_up_ref(credential->key);
    context->certificate = credential->certificate;
    context->key = credential->key;
}

// Builds the SSL objects for one connection. On failure it releases everything made so far and
// returns null.
sspi::Context* NewClient(const sspi::Credential* credential, DWORD id, const char* target) {
    auto* context = new sspi::Context;
    context->sslContext = SSL_CTX_new(TLS_client_method());
    if (context->sslContext == nullptr) {
        delete context;
        return nullptr;
    }
    SSL_CTX* ssl = context->sslContext;
    // Lowest version first: the loop takes the first enabled bit as the minimum and the last as
    // the maximum.
    const DWORD order[] = {SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_3_CLIENT};
    int lowest = 0;
    int highest = 0;
    for (DWORD bit : order) {
        if (!(credential->protocols & bit)) continue;
        if (lowest == 0) lowest = VersionOf(bit);
        highest = VersionOf(bit);
    }
    SSL_CTX_set_min_proto_version(ssl, lowest);
    SSL_CTX_set_max_proto_version(ssl, highest);
    // A version range cannot have a gap. With TLS 1.1 and 1.3 enabled the range also covers 1.2,
    // which must then be switched off by option.
    if (lowest < TLS1_2_VERSION && highest > TLS1_2_VERSION && !(credential->protocols & SP_PROT_TLS1_2_CLIENT))
        SSL_CTX_set_options(ssl, SSL_OP_NO_TLSv1_2);
    // The caller validates the server's certificate itself.
    SSL_CTX_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_cert_cb(ssl, &ClientCertificate);
    // The SSL_CTX belongs to this one connection, so cached sessions would have no later
    // connection to serve.
    SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);
    context->ssl = SSL_new(ssl);
    BIO* input = sspi::NewInputBio(&context->input);
    context->output = BIO_new(BIO_s_mem());
    if (context->ssl == nullptr || input == nullptr || context->output == nullptr) {
        // Until SSL_set_bio the two BIOs still belong to this function and must be freed one by
        // one; these free calls accept null.
        BIO_free(input);
        BIO_free(context->output);
        SSL_free(context->ssl);
        SSL_CTX_free(context->sslContext);
        delete context;
        return nullptr;
    }
    // The SSL object now owns both BIOs and SSL_free releases them. context->output remains as a
    // borrowed pointer through which TakeOutput drains the handshake bytes.
    SSL_set_bio(context->ssl, input, context->output);
    // Lets ClientCertificate get from the SSL object back to its context.
    SSL_set_app_data(context->ssl, context);
    SSL_set_connect_state(context->ssl);
    if (target != nullptr && *target != '\0') {
        unsigned char address[16];
        bool isAddress = ::inet_pton(AF_INET, target, address) == 1 || ::inet_pton(AF_INET6, target, address) == 1;
        // Server name indication carries names, never addresses.
        if (!isAddress) SSL_set_tlsext_host_name(context->ssl, target);
    }
    TakeCertificate(context, credential, id);
    return context;
}

// Sorts OpenSSL's reason codes into the statuses a caller can act on. Whatever is not listed,
// including an empty error queue, counts as an illegal message.
SECURITY_STATUS FailureOf(unsigned long error) {
    int reason = ERR_GET_REASON(error);
    switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return SEC_E_UNSUPPORTED_PROTOCOL;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_CIPHERS_AVAILABLE:
        return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        return SEC_E_CERT_UNKNOWN;
    default:
        return SEC_E_ILLEGAL_MESSAGE;
    }
}

// Returns the first buffer of the type, or null when there is no description, no array or no
// match.
SecBuffer* BufferOfType(SecBufferDesc* description, ULONG type) {
    if (description == nullptr || description->pBuffers == nullptr) return nullptr;
    for (ULONG i = 0; i < description->cBuffers; ++i)
        if (description->pBuffers[i].BufferType == type) return &description->pBuffers[i];
    return nullptr;
}

// Hands what OpenSSL wrote to the caller as a token of its own.
bool TakeOutput(sspi::Context* context, SecBuffer* token) {
    size_t pending = BIO_ctrl_pending(context->output);
    // Nothing to send is a success. Bytes with no token buffer to take them are a failure, and
    // they stay queued in the BIO.
    if (pending == 0 || token == nullptr) return pending == 0;
    void* bytes = std::malloc(pending);
    if (bytes == nullptr) return false;
    // The block comes from malloc and passes to the caller, who gives it back through
    // sspi_FreeContextBuffer.
    BIO_read(context->output, bytes, static_cast<int>(pending));
    token->pvBuffer = bytes;
    token->cbBuffer = static_cast<ULONG>(pending);
    return true;
}

}  // namespace

// One handshake step. Without a context handle it creates the context; with one it continues,
// feeding the server's bytes in and handing OpenSSL's answer out as a token. The caller repeats
// the call until SEC_E_OK or a failure.
SECURITY_STATUS sspi_InitializeSecurityContextA(CredHandle* credential, CtxtHandle* contextHandle,
                                                const char* targetName, ULONG, ULONG, ULONG, SecBufferDesc* input,
                                                ULONG, CtxtHandle* newContext, SecBufferDesc* output,
                                                ULONG* attributes, TimeStamp* expiry) {
    if (attributes != nullptr) *attributes = 0;
    SecBuffer* token = BufferOfType(output, SECBUFFER_TOKEN);
    if (token != nullptr) {
        // Cleared before the first return, so that the caller never sends or frees a stale
        // pointer.
        token->pvBuffer = nullptr;
        token->cbBuffer = 0;
    }
    sspi::Credential* credentialRecord = sspi::FindCredential(credential);
    sspi::Context* context = nullptr;
    if (contextHandle == nullptr) {
        if (credentialRecord == nullptr || newContext == nullptr) return SEC_E_INVALID_HANDLE;
        context = NewClient(credentialRecord, credential->dwLower, targetName);
        if (context == nullptr) return SEC_E_INTERNAL_ERROR;
        // Registered before the handshake runs, because the caller needs the handle for the next
        // step.
        sspi::NewContext(context, newContext);
    } else {
        context = sspi::FindContext(contextHandle);
        if (context == nullptr) return SEC_E_INVALID_HANDLE;
        // Renewed credentials bring the client certificate.
        if (credentialRecord != nullptr && credential->dwLower != context->credential)
            TakeCertificate(context, credentialRecord, credential->dwLower);
    }
    if (expiry != nullptr) *expiry = {0xFFFFFFFF, 0x7FFFFFFF};

    // Buffers are taken by position: the first holds the server's bytes, the second reports what
    // was left over.
    SecBuffer* in = input != nullptr && input->cBuffers > 0 ? &input->pBuffers[0] : nullptr;
    SecBuffer* extra = input != nullptr && input->cBuffers > 1 ? &input->pBuffers[1] : nullptr;
    if (extra != nullptr) {
        extra->BufferType = SECBUFFER_EMPTY;
        extra->cbBuffer = 0;
    }
    const BYTE* bytes = in != nullptr ? static_cast<const BYTE*>(in->pvBuffer) : nullptr;
    size_t length = bytes != nullptr ? in->cbBuffer : 0;
    // When an earlier call asked for the same bytes again, alreadyTaken tells how many at their
    // front OpenSSL has consumed. They are skipped, since feeding them twice would break the
    // handshake. The limit keeps skip within a shorter buffer.
    size_t skip = context->alreadyTaken < length ? context->alreadyTaken : length;
    context->alreadyTaken = 0;
    // Only whole records go in; a header no record can have goes in alone,
    // so that OpenSSL refuses it.
    size_t whole = skip;
    while (whole + sspi::kRecordHeader <= length) {
        size_t record = sspi::RecordLength(bytes + whole);
        if (record > sspi::kLongestRecord) {
            whole += sspi::kRecordHeader;
            break;
        }
        // With 150 bytes holding a record of 100 and the start of one of 80, whole stops at 100,
        // as 100 + 80 exceeds 150. The length includes the header.
        if (whole + record > length) break;
        whole += record;
    }
    context->input = {bytes + skip, whole - skip, 0};
    // SSL_get_error also looks at the thread's error queue, so an old entry could make this step
    // look failed.
    ERR_clear_error();
    int result = SSL_do_handshake(context->ssl);
    int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(context->ssl, result);
    // Counted from the start of the caller's buffer, skipped bytes included, so it can be compared
    // with length.
    size_t taken = skip + context->input.taken;
    // The input pointed into the caller's buffer, which need not outlive this call.
    context->input = {};
    auto giveExtra = [&] {
        if (extra != nullptr && taken < length) {
            // Reports a count without a pointer: the leftover bytes are the last ones of the
            // input. With length 150 and taken 100, cbBuffer is 50.
            extra->BufferType = SECBUFFER_EXTRA;
            extra->cbBuffer = static_cast<ULONG>(length - taken);
        }
    };

    if (error == SSL_ERROR_NONE) {
        context->established = true;
        if (!TakeOutput(context, token)) return SEC_E_INSUFFICIENT_MEMORY;
        giveExtra();
        return SEC_E_OK;
    }
    if (error == SSL_ERROR_WANT_X509_LOOKUP) {
        // The caller repeats the call with the same input, with or without a new certificate. No
        // token is handed out here, so pending output waits in the BIO for that call.
        context->alreadyTaken = taken;
        return SEC_I_INCOMPLETE_CREDENTIALS;
    }
    if (error == SSL_ERROR_WANT_READ) {
        // Must be read before TakeOutput, which empties the BIO.
        bool wrote = BIO_ctrl_pending(context->output) > 0;
        if (!TakeOutput(context, token)) return SEC_E_INSUFFICIENT_MEMORY;
        if (!wrote && whole == skip) {
            // Not one whole record held: the caller offers these bytes again
            // with more.
            context->alreadyTaken = taken;
            return SEC_E_INCOMPLETE_MESSAGE;
        }
        // Reached when there is something to send, as with the opening call that has no input, or
        // when whole records went in without an answer; the token is then empty.
        giveExtra();
        return SEC_I_CONTINUE_NEEDED;
    }
    // The reason has to be read before the queue is cleared.
    SECURITY_STATUS failure = FailureOf(ERR_peek_last_error());
    ERR_clear_error();
    // The alert OpenSSL wrote goes to the server too.
    TakeOutput(context, token);
    // Tells the caller to look for an alert in the token although the call failed.
    if (attributes != nullptr) *attributes = ISC_RET_EXTENDED_ERROR;
    return failure;
}

// SSL_free also releases the two BIOs. The certificate and key are the context's own references,
// so a credential still holding them is unaffected. The handle is dropped last, because the frees
// read their pointers from the context.
SECURITY_STATUS sspi_DeleteSecurityContext(CtxtHandle* contextHandle) {
    sspi::Context* context = sspi::FindContext(contextHandle);
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    SSL_free(context->ssl);
    SSL_CTX_free(context->sslContext);
    X509_free(context->certificate);
    EVP_PKEY_free(context->key);
    sspi::DropContext(contextHandle);
    return SEC_E_OK;
}

// Takes blocks made with malloc, such as the handshake tokens and the issuer list; null is
// accepted.
SECURITY_STATUS sspi_FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}
