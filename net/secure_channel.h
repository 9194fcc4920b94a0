// The secure channel: the security provider and certificate library bound
// once per process, and the steps of one secure connection (credentials,
// handshake, server certificate check, records, security information) over
// a channel record that the session embeds. The steps see only that record
// and the socket; they return a code (0 or one of the library's error
// numbers) and never touch the session. Waits are the caller's: a step asks
// its waiter, which may dispatch messages and so end the session.
#pragma once

#include "net/security_info.h"
#include "platform/sspi.h"
#include "platform/winsock.h"

#include <atomic>

namespace net {

// Codes a step returns; the numbers are the library's error codes.
constexpr int SECURE_OK = 0;
constexpr int SECURE_ERROR_GONE = 26705;  // the session ended during a wait
constexpr int SECURE_ERROR_MEMORY = 26706;
constexpr int SECURE_ERROR_PARAMETER = 26707;
constexpr int SECURE_ERROR_HOST = 26708;
constexpr int SECURE_ERROR_TIMEOUT = 26711;
constexpr int SECURE_ERROR_READ = 26713;
constexpr int SECURE_ERROR_WRITE = 26714;
constexpr int SECURE_ERROR_BUSY = 26718;
constexpr int SECURE_ERROR_CANCELED = 26719;
constexpr int SECURE_ERROR_INIT = 26781;
constexpr int SECURE_ERROR_CONTEXT = 26782;
constexpr int SECURE_ERROR_CREDENTIALS = 26783;
constexpr int SECURE_ERROR_CERTIFICATE = 26784;
// Failed, with no code of its own to record.
constexpr int SECURE_FAILED = -1;

// Room for the received bytes of many records, so that long data is read
// from the socket in large pieces.
constexpr int SECURE_BUFFER_SIZE = 512 * 1024;

// A session's security state, in the session record's order.
struct SecureChannel {
    int secured;
    DWORD protocolMask;
    DWORD certificateError;
    char* issuerText;
    char16_t* issuerTextWide;
    char* subjectText;
    char16_t* subjectTextWide;
    int securityStatus;
    SCHANNEL_CRED channelCredentials;
    DWORD credentialsHandle[2];
    DWORD contextHandle[2];
    DWORD streamSizes[5];
    BYTE* cipherBuffer;
    BYTE* plainBuffer;
    DWORD cipherCount;
    DWORD plainCount;
    int extraPending;
    // The one client certificate the renewed credentials point at, and the
    // chain that holds it.
    PCCERT_CONTEXT clientCertificate;
    PCCERT_CHAIN_CONTEXT clientChain;
    // Held received bytes start at cipherStart in cipherBuffer; the
    // undelivered plaintext at plainStart (handed out from where the
    // provider opened it, so no copy of its own is made).
    DWORD cipherStart;
    BYTE* plainStart;
    // The last renewal found a certificate whose key file was refused.
    int clientKeyRefused;
    // Set by the caller before a receive inside long data: with no whole
    // record held, the socket is waited for before it is read, so that the
    // wait (which may gather a batch) decides how much one read takes,
    // rather than reading each record as it arrives.
    int gatherReads;
};

// What a step waits for. The waiter returns SECURE_OK when the socket is
// ready (or, in non-blocking mode, at once), SECURE_ERROR_GONE when the
// session was freed meanwhile (the channel must not be touched again), or
// the wait's failure code (time-out, cancel, busy, read or write failure),
// having raised any notification the wait owes.
// Handshake and Drain (finishing a record already partly sent) always wait;
// Receive and Send only in blocking mode.
enum class SecureWait { Handshake, Receive, Send, Drain };
struct SecureWaiter {
    int (*wait)(void* context, SecureWait kind);
    void* context;
};

// The process-wide state: the two libraries, the provider's function table
// (its first 28 entries), the certificate entries and the personal store.
#define POP_SECURITY_API_NAMES(X) \
    X(AcquireCredentialsHandleA) \
    X(FreeCredentialsHandle) \
    X(InitializeSecurityContextA) \
    X(DeleteSecurityContext) \
    X(QueryContextAttributesA) \
    X(FreeContextBuffer) \
    X(EncryptMessage) \
    X(DecryptMessage)

#define POP_CERTIFICATE_API_NAMES(X) \
    X(CertOpenSystemStoreA) \
    X(CertCloseStore) \
    X(CertFreeCertificateContext) \
    X(CertFindCertificateInStore) \
    X(CertFindChainInStore) \
    X(CertVerifyCertificateChainPolicy) \
    X(CertFreeCertificateChain) \
    X(CertGetCertificateChain) \
    X(CertGetNameStringA) \
    X(CertNameToStrA)

struct SecurityApiTable {
    HMODULE providerLibrary = nullptr;
    HMODULE certificateLibrary = nullptr;
#define POP_SECURITY_SLOT(name) decltype(SecurityFunctionTableA::name) name = nullptr;
    POP_SECURITY_API_NAMES(POP_SECURITY_SLOT)
#undef POP_SECURITY_SLOT
#define POP_CERTIFICATE_SLOT(name) name##_proc name = nullptr;
    POP_CERTIFICATE_API_NAMES(POP_CERTIFICATE_SLOT)
#undef POP_CERTIFICATE_SLOT
    HCERTSTORE personalStore = nullptr;
    std::atomic<bool> attempted{false};
    std::atomic<bool> ready{false};
};
SecurityApiTable& SecurityApi();

void TraceSecurityStatus(const char* name, SECURITY_STATUS status);

template <typename Entry, typename... Arguments>
SECURITY_STATUS CallSecurityEntry(Entry SecurityApiTable::*slot, const char* name, Arguments... arguments) {
    Entry entry = SecurityApi().*slot;
    if (entry == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;
    SECURITY_STATUS status = entry(arguments...);
    TraceSecurityStatus(name, status);
    return status;
}

// Wrappers: the entry's own name and arguments; a missing entry gives
// SEC_E_UNSUPPORTED_FUNCTION, and each call's status goes to the trace.
#define POP_SECURITY_WRAPPER(name)                                                 \
    template <typename... Arguments>                                               \
    SECURITY_STATUS name(Arguments... arguments) {                                 \
        return CallSecurityEntry(&SecurityApiTable::name, #name, arguments...);    \
    }
POP_SECURITY_API_NAMES(POP_SECURITY_WRAPPER)
#undef POP_SECURITY_WRAPPER

// ---- The process ----

// 0 when the process is ready for secure sessions, else 26781. A failed
// start is not tried again until SecureShutdown. A personal store that
// cannot be opened gives 26783 with the process ready.
int SecureStartup();
void SecureShutdown();
bool SecureStartAttempted();
bool SecureReady();

// ---- One connection ----

// Frees what the channel owns outside the session's buffers (texts).
void SecureFreeTexts(SecureChannel& channel);
// Outbound credentials for the protocols of protocolMask: 0, 26781, 26783.
int SecureAcquireCredentials(SecureChannel& channel);
// Credentials with a client certificate the server accepts: 0, or a code
// when none could be made (the handshake goes on regardless).
int SecureRenewClientCredentials(SecureChannel& channel);
// Deletes the context and frees the credentials.
void SecureRelease(SecureChannel& channel);
// The client handshake over the connected socket, host name as the target.
int SecureHandshake(SecureChannel& channel, winsock::SOCKET socket, const char* hostName,
                    const SecureWaiter& waiter);
// Chain and SSL server policy with the host name; 26784 with
// certificateError set when the certificate fails.
int SecureVerifyServer(SecureChannel& channel, const char* hostName);
// At most length decrypted bytes into buffer; *count is 0 when the server
// closed the channel or the connection and nothing is left.
int SecureReceive(SecureChannel& channel, winsock::SOCKET socket, char* buffer, int length,
                  const SecureWaiter& waiter, int* count);
// Every byte of data, sealed into as many records as it needs.
int SecureSend(SecureChannel& channel, winsock::SOCKET socket, const char* data, int length,
               const SecureWaiter& waiter);
// True when decrypted or received bytes wait in the channel, so a read can
// deliver without the socket becoming readable.
bool SecureHasPending(const SecureChannel& channel);
// Fills info (already zeroed, size set) for a secure session: 0 or 26782.
// The texts are rebuilt into the channel and belong to it.
int SecureDescribe(SecureChannel& channel, PopSecurityInfo* info);
// The server certificate's DER bytes: their count (copied into buffer when
// size holds them), 0 when the channel has none.
int SecureServerCertificate(SecureChannel& channel, unsigned char* buffer, int size);

}  // namespace net
