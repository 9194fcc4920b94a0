// The client handshake: the provider's tokens to the server, the server's
// bytes to the provider until the context is established, and the server
// certificate's check against the host name.
#include "net/secure_channel_internal.h"

#include "net/socket_layer.h"
#include "platform/base.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace net {

namespace {

// Error statuses are negative, while SEC_E_OK is zero and the SEC_I_ codes are positive.
// SEC_E_INCOMPLETE_MESSAGE is negative as well, so a caller that wants to read on must test for it
// first.
bool Failed(SECURITY_STATUS status) { return status < 0; }

// Sends the provider's token, if any, and releases it.
int SendToken(SecBuffer& token, winsock::SOCKET socket, const SecureWaiter& waiter) {
    if (token.pvBuffer == nullptr) return SECURE_OK;
    int code = SECURE_OK;
    if (token.cbBuffer > 0)
        code = SendAll(socket, static_cast<const BYTE*>(token.pvBuffer), static_cast<int>(token.cbBuffer), waiter,
                       SecureWait::Drain);
    // The provider allocated the token (ISC_REQ_ALLOCATE_MEMORY), so it is released whatever the
    // send returned. That holds for SECURE_ERROR_GONE too, since the token is no part of the
    // channel. An empty token is not sent but still freed.
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return code;
}

// Zeroing the words keeps SecureRelease from deleting the context twice, and tells the end of
// SecureTokenLoop that there is none.
void DeleteContext(SecureChannel& channel) {
    if (!HasHandle(channel.contextHandle)) return;
    CtxtHandle context = HandleOf(channel.contextHandle);
    DeleteSecurityContext(&context);
    channel.contextHandle[0] = channel.contextHandle[1] = 0;
}

// The first call: a new context and the client's hello (or, on an
// established context, the hello of a renegotiation).
int FirstStep(SecureChannel& channel, winsock::SOCKET socket, const char* hostName, const SecureWaiter& waiter,
              bool fresh) {
    CredHandle credentials = HandleOf(channel.credentialsHandle);
    CtxtHandle context = HandleOf(channel.contextHandle);
    CtxtHandle made{};
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    TimeStamp expiry{};
    // A fresh handshake passes no context, names the host and receives its handle in made. A
    // renegotiation passes the existing context and no name.
    channel.securityStatus = InitializeSecurityContextA(
        &credentials, fresh ? static_cast<CtxtHandle*>(nullptr) : &context, fresh ? hostName : nullptr,
        kHandshakeRequest, 0ul, SECURITY_NATIVE_DREP, static_cast<SecBufferDesc*>(nullptr), 0ul,
        fresh ? &made : static_cast<CtxtHandle*>(nullptr), &output, &attributes, &expiry);
    // Stored before the status is judged, so that a context made by a failing call can still be
    // deleted by SecureRelease.
    if (fresh && (made.dwLower != 0 || made.dwUpper != 0)) StoreHandle(channel.contextHandle, made);
    // The client has only spoken its first message here, so the one good answer is a request to
    // continue; even SEC_E_OK counts as failure.
    if (channel.securityStatus != SEC_I_CONTINUE_NEEDED) {
        if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
        return SECURE_ERROR_INIT;
    }
    int code = SendToken(token, socket, waiter);
    // The session, and the channel inside it, were freed during the wait, so this return must come
    // before DeleteContext.
    if (code == SECURE_ERROR_GONE) return code;
    if (code != SECURE_OK) {
        // The token never reached the server: no handshake can follow.
        DeleteContext(channel);
        return SECURE_ERROR_CONTEXT;
    }
    return SECURE_OK;
}

}  // namespace

// Each pass reads if it must, gives the held bytes to the provider, sends the token it answers
// with, and keeps what it did not use. The loop ends when the context stands, a step fails or the
// connection gives out; the stream sizes are then fetched for the record layer.
int SecureTokenLoop(SecureChannel& channel, winsock::SOCKET socket, const SecureWaiter& waiter, DWORD initialHeld) {
    // A separate buffer, because a wait can end the session while this one must still be freed
    // here.
    auto* input = static_cast<BYTE*>(std::malloc(SECURE_BUFFER_SIZE));
    if (input == nullptr) return SECURE_ERROR_MEMORY;
    DWORD held = initialHeld;
    if (held > 0) std::memcpy(input, channel.cipherBuffer + channel.cipherStart, held);
    bool readAllowed = true;
    bool credentialsRenewed = false;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // Bytes left from an earlier read are used before more is asked for; otherwise the loop
        // could wait for data the server has already sent. Only an empty buffer or an incomplete
        // message calls for a read.
        if (held == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (readAllowed) {
                int code = waiter.wait(waiter.context, SecureWait::Handshake);
                if (code != SECURE_OK) {
                    std::free(input);
                    return code;
                }
                // New bytes go behind those held: with 100 held, reading starts at offset 100 with
                // room for 65436.
                int count = net::recv(socket, reinterpret_cast<char*>(input) + held,
                                      static_cast<int>(SECURE_BUFFER_SIZE - held), 0);
                if (count <= 0) break;
                held += static_cast<DWORD>(count);
            } else {
                readAllowed = true;
            }
        }
        // The second buffer goes in empty. The provider turns it into SECBUFFER_EXTRA when bytes
        // at the end of the first were not used, with their count in cbBuffer.
        SecBuffer in[2] = {{held, SECBUFFER_TOKEN, input}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, in};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        CredHandle credentials = HandleOf(channel.credentialsHandle);
        CtxtHandle context = HandleOf(channel.contextHandle);
        ULONG attributes = 0;
        TimeStamp expiry{};
        status = InitializeSecurityContextA(&credentials, &context, static_cast<const char*>(nullptr),
                                            kHandshakeRequest, 0ul, SECURITY_NATIVE_DREP, &inputDescription, 0ul,
                                            static_cast<CtxtHandle*>(nullptr), &output, &attributes, &expiry);
        channel.securityStatus = status;
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
            (Failed(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
            // A failure still sends the provider's alert to the server.
            int code = SendToken(token, socket, waiter);
            if (code != SECURE_OK) {
                std::free(input);
                // Tested before DeleteContext, which would touch the freed channel.
                if (code == SECURE_ERROR_GONE) return code;
                DeleteContext(channel);
                return SECURE_ERROR_CONTEXT;
            }
        } else if (token.pvBuffer != nullptr) {
            FreeContextBuffer(token.pvBuffer);
        }
        // Must come before the Failed test, which would take this status for an error. held stays
        // as it is, so the next read completes the message.
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (status == SEC_E_OK) {
            // Bytes after the last handshake message are the record
            // layer's, decrypted before anything more is read.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
                // The unused bytes are the last ones: with 1000 held and 200 extra, the copy
                // starts at input + 800.
                std::memcpy(channel.cipherBuffer, input + held - in[1].cbBuffer, in[1].cbBuffer);
                channel.cipherCount = in[1].cbBuffer;
                channel.extraPending = 1;
            } else {
                channel.cipherCount = 0;
                channel.extraPending = 0;
            }
            channel.cipherStart = 0;
            break;
        }
        if (Failed(status)) break;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The same bytes go to the provider again with the renewed (or
            // unchanged) credentials.
            SecureRenewClientCredentials(channel);
            credentialsRenewed = true;
            readAllowed = false;
            status = SEC_I_CONTINUE_NEEDED;
            continue;
        }
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            // Source and target may overlap, hence memmove: with 500 held and 300 extra, bytes 200
            // to 499 move to 0 to 299.
            std::memmove(input, input + held - in[1].cbBuffer, in[1].cbBuffer);
            held = in[1].cbBuffer;
        } else {
            held = 0;
        }
    }
    // This includes SEC_E_INCOMPLETE_MESSAGE, left over when the connection ended in the middle of
    // a message.
    if (Failed(status)) DeleteContext(channel);
    std::free(input);

    // This query decides the result for every way out of the loop. A deleted context has no handle
    // and counts as SEC_E_INVALID_HANDLE, and securityStatus now holds the query's status instead
    // of the handshake's.
    CtxtHandle context = HandleOf(channel.contextHandle);
    SecPkgContext_StreamSizes sizes{};
    channel.securityStatus = HasHandle(channel.contextHandle)
                                 ? QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, static_cast<void*>(&sizes))
                                 : SEC_E_INVALID_HANDLE;
    if (channel.securityStatus != SEC_E_OK) {
        // A refused client key explains the failure better than the handshake.
        return credentialsRenewed && channel.clientKeyRefused ? SECURE_ERROR_CREDENTIALS : SECURE_ERROR_CONTEXT;
    }
    channel.streamSizes[0] = sizes.cbHeader;
    channel.streamSizes[1] = sizes.cbTrailer;
    channel.streamSizes[2] = sizes.cbMaximumMessage;
    channel.streamSizes[3] = sizes.cBuffers;
    channel.streamSizes[4] = sizes.cbBlockSize;
    return SECURE_OK;
}

// Needs a connected socket and the credentials from SecureAcquireCredentials. Success says nothing
// about the server's identity, which SecureVerifyServer checks afterwards.
int SecureHandshake(SecureChannel& channel, winsock::SOCKET socket, const char* hostName, const SecureWaiter& waiter) {
    if (!SecureReady()) return SECURE_ERROR_INIT;
    int code = FirstStep(channel, socket, hostName, waiter, true);
    if (code != SECURE_OK) return code;
    return SecureTokenLoop(channel, socket, waiter, 0);
}

// The server asked for a new handshake: it runs on the established context
// (a new one would not be the server's peer), starting with the bytes that
// came after the request.
int SecureRenegotiate(SecureChannel& channel, winsock::SOCKET socket, const SecureWaiter& waiter) {
    int code = FirstStep(channel, socket, nullptr, waiter, false);
    if (code != SECURE_OK) return code;
    DWORD held = channel.extraPending ? channel.cipherCount : 0;
    // The counts are cleared because the loop takes over these bytes. It copies them from
    // cipherBuffer at cipherStart, so that offset must stay untouched here.
    channel.cipherCount = 0;
    channel.extraPending = 0;
    return SecureTokenLoop(channel, socket, waiter, held);
}

// Takes the server's certificate from the context, builds its chain and puts it to the SSL policy
// with the host name. Each failure after the ready test leaves certificateError nonzero.
int SecureVerifyServer(SecureChannel& channel, const char* hostName) {
    SecurityApiTable& api = SecurityApi();
    if (!SecureReady()) return SECURE_ERROR_INIT;
    // A check that stops before the policy leaves a trust error recorded,
    // so the certificate is never reported as valid.
    constexpr DWORD kNotChecked = CERT_E_CHAINING;
    CtxtHandle context = HandleOf(channel.contextHandle);
    PCCERT_CONTEXT certificate = nullptr;
    channel.securityStatus =
        QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, static_cast<void*>(&certificate));
    if (channel.securityStatus != SEC_E_OK || certificate == nullptr) {
        channel.certificateError = kNotChecked;
        return SECURE_ERROR_CERTIFICATE;
    }
    int code = SECURE_OK;
    std::vector<char16_t> wideHost;
    if (hostName == nullptr || *hostName == '\0') {
        // Without a name there is nothing to match the certificate against, so the check fails
        // instead of passing over the name.
        code = SECURE_ERROR_HOST;
    } else {
        // The first call only measures. A length of -1 counts the closing zero too, so "mail"
        // needs 5 units and wideHost ends up terminated.
        int units = MultiByteToWideChar(CP_ACP, 0, hostName, -1, nullptr, 0);
        if (units <= 0) {
            code = SECURE_ERROR_HOST;
        } else {
            wideHost.resize(static_cast<size_t>(units));
            MultiByteToWideChar(CP_ACP, 0, hostName, -1, wideHost.data(), units);
        }
    }
    if (code != SECURE_OK) {
        channel.certificateError = kNotChecked;
        api.CertFreeCertificateContext(certificate);
        return code;
    }
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store is passed along because it holds the intermediate certificates
    // the server sent.
    if (!api.CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0, nullptr,
                                     &chain)) {
        if (chain != nullptr) api.CertFreeCertificateChain(chain);
        api.CertFreeCertificateContext(certificate);
        channel.certificateError = kNotChecked;
        return SECURE_ERROR_CERTIFICATE;
    }
    // The zero asks for no error to be ignored. The structure only points at the name, so wideHost
    // must live until the policy call returns.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, 0, wideHost.data()};
    CERT_CHAIN_POLICY_PARA policyPara{sizeof policyPara, 0, &ssl};
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    // The return value tells only whether the policy could be applied; the verdict is in
    // policyStatus.dwError, so both are tested.
    BOOL checked = api.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus);
    // Nothing below needs the chain or the certificate, so freeing them here covers all the
    // remaining returns.
    api.CertFreeCertificateChain(chain);
    api.CertFreeCertificateContext(certificate);
    if (!checked) {
        channel.certificateError = kNotChecked;
        return SECURE_ERROR_CERTIFICATE;
    }
    if (policyStatus.dwError != 0) {
        channel.certificateError = policyStatus.dwError;
        return SECURE_ERROR_CERTIFICATE;
    }
    channel.securityStatus = 0;
    channel.certificateError = 0;
    return SECURE_OK;
}

}  // namespace net
